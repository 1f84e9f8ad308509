// What the server tells a client it can do (CAPA, RFC 2449), the switch to
// TLS on the POP3 port (STLS, RFC 2595), and the refusal of a plain-text
// login where TLS is required.
#include <cstdio>

#include "brellis.h"
#include "protocol.h"
#include "replies.h"
#include "settings.h"

namespace vornel {

namespace {

bool PlaintextAllowed(const Session& session) noexcept {
  return ServerSettings().require_tls == 0 || session.stream.encrypted();
}

}  // namespace

// Commands sent together are read from one buffer and answered in order,
// hence PIPELINING. STLS only where it can be used: before USER, with a
// certificate configured, on a connection not yet encrypted.
int Capa(Session& session, const char*) noexcept {
  const int rc = SendReply(session.socket(), replies::kCapabilities);
  if (rc != 0) return rc;
  char lines[256];
  const bool stls = session.state == STATE_USER && ServerSettings().tls != nullptr && !session.stream.encrypted();
  const int n = std::snprintf(lines, sizeof lines, replies::kCapabilityLines, PlaintextAllowed(session) ? "USER\r\n" : "", stls ? "STLS\r\n" : "",
                              ServerSettings().version);
  const int sent = SendAll(session.socket(), lines, n);
  return sent != 0 ? sent : session.state;
}

// Bytes the client sent after STLS and before the handshake are dropped:
// nothing sent in the clear may count as sent under TLS.
int Stls(Session& session, const char*) noexcept {
  SSL_CTX* context = ServerSettings().tls;
  if (context == nullptr) return Reply(session.socket(), replies::kTlsNotAvailable, session.state);
  if (session.stream.encrypted()) return Reply(session.socket(), replies::kTlsActive, session.state);
  const int rc = SendReply(session.socket(), replies::kBeginTls);
  if (rc != 0) return rc;
  session.stream.Discard();
  const int started = session.stream.StartTls(context, ServerSettings().receive_timeout_ms);
  return started != 0 ? started : session.state;
}

bool RefusePlaintextLogin(const Session& session, int* rc) noexcept {
  if (PlaintextAllowed(session)) return false;
  *rc = Reply(session.socket(), replies::kNeedTls, session.state);
  return true;
}

}  // namespace vornel
