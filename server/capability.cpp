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
// The whole answer leaves in one write.
int Capa(Session& session, const char*) noexcept {
  char lines[384];
  const bool stls = session.state == STATE_USER && ServerSettings().tls != nullptr && !session.stream.encrypted();
  int n = std::snprintf(lines, sizeof lines, "%s\r\n", replies::kCapabilities);
  n += std::snprintf(lines + n, sizeof lines - static_cast<std::size_t>(n), replies::kCapabilityLines,
                     PlaintextAllowed(session) ? "USER\r\n" : "", stls ? "STLS\r\n" : "", ServerSettings().version);
  const int sent = SendAll(session.stream, lines, n);
  if (sent != 0) return sent;
  if (ServerSettings().debug) {
    brellis::LogFormatted(brellis::kLogToLogFile, brellis::kLogSingle, "%05d S > %s", session.socket(),
                          replies::kCapabilities);
  }
  return session.state;
}

// Bytes the client sent after STLS and before the handshake are dropped:
// nothing sent in the clear may count as sent under TLS.
int Stls(Session& session, const char*) noexcept {
  if (ServerSettings().tls == nullptr) return Reply(session.stream, replies::kTlsNotAvailable, session.state);
  if (session.stream.encrypted()) return Reply(session.stream, replies::kTlsActive, session.state);
  const int rc = SendReply(session.stream, replies::kBeginTls);
  if (rc != 0) return rc;
  session.stream.Discard();
  const int started = StartTls(session.stream);
  return started != 0 ? started : session.state;
}

bool RefusePlaintextLogin(Session& session, int* rc) noexcept {
  if (PlaintextAllowed(session)) return false;
  *rc = Reply(session.stream, replies::kNeedTls, session.state);
  return true;
}

}  // namespace vornel
