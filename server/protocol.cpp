// One session from greeting to close: receives each command line, hands it
// to the handler of the current state, sends the replies that end a session
// and brings the maildrop up to date whenever the session had it open.
#include <errno.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "brellis.h"
#include "line_rules.h"
#include "log_limit.h"
#include "platform/socket.h"
#include "protocol.h"
#include "proxy_header.h"
#include "replies.h"
#include "settings.h"

namespace vornel {

namespace {

void LogError(const char* format, int socket, long code) noexcept {
  brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle, format, socket, code);
}

// A client that goes away without QUIT is an ordinary end and is not
// reported; other failures are, at a limited rate.
void LogNetworkError(int socket, int code) noexcept {
  if (code == platform::SocketErrorCode(ECONNRESET) || code == platform::SocketErrorCode(EPIPE)) return;
  LogLimited("%05d network error occured. rc=%ld", socket, static_cast<long>(code));
}

// A balancer that is not trusted sends its PROXY header before it could
// have read the greeting: the client's first bytes show it. The bytes stay
// in the stream for the first command line. True after the line that says
// so; *rc is the receive's result otherwise.
bool RefusedProxyHeader(Session& session, int* rc) noexcept {
  Stream& stream = session.stream;
  const auto limit = std::chrono::milliseconds(ServerSettings().receive_timeout_ms);
  *rc = stream.size() > 0 ? 0 : stream.Fill(Stream::Clock::now() + limit);
  if (*rc != 0 || !LooksLikeProxyHeader(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size())) {
    return false;
  }
  char address[INET6_ADDRSTRLEN];
  platform::FormatAddress(session.peer, address, sizeof address);
  LogLimited("%05d PROXY header from untrusted address %s; connection closed", session.socket(), address);
  return true;
}

// Greeting through the end of the dialogue; returns when the session ends.
// SESSION_LOCKED or SESSION_FAULT when the session must end without an
// update. proxied: the connection came through a trusted balancer.
int Converse(Session& session, bool proxied) noexcept {
  const Settings& settings = ServerSettings();
  std::snprintf(session.text, sizeof session.text, replies::kGreeting, settings.host_name,
                brellis::program_name, settings.version, brellis::program_date);
  int rc = SendReply(session.socket(), session.text);
  if (rc != 0) {
    LogNetworkError(session.socket(), rc);
    return rc;
  }
  session.state = STATE_USER;
  if (!proxied && RefusedProxyHeader(session, &rc)) return SESSION_FAULT;
  while (true) {
    if (rc == 0) rc = ReceiveLine(session.socket(), session.command, 1);
    if (rc == RECEIVE_TIMEOUT) {
      LogLimited("%05d POP3 client timed out.", session.socket());
      return rc;
    }
    if (rc != 0) {
      LogNetworkError(session.socket(), rc);
      return rc;
    }
    if (settings.debug) {
      char shown[kReplyMax];
      MaskForLog(session.command, shown, sizeof shown);
      if (std::snprintf(session.log_text, sizeof session.log_text, "%05d S < %s", session.socket(), shown) >= 0) {
        brellis::log(brellis::kLogToLogFile, session.log_text, brellis::kLogSingle);
      }
    }
    int result = HandleState(session);
    if (result == SESSION_FAULT) return result;
    if (result == SESSION_BAD_LOGIN) result = SESSION_QUIT;
    if (result == SESSION_LOCKED) {
      (void)SendShutdown(session.socket());
      return result;
    }
    if (result == SESSION_QUIT) {
      if (session.shutdown_sent) return result;
      result = SendShutdown(session.socket());
      if (result == SESSION_QUIT) return result;
    }
    if (result > kSocketErrorBase) {
      LogNetworkError(session.socket(), result);
      return result;
    }
    session.state = result;
    rc = 0;
  }
}

}  // namespace

int HandleState(Session& session) noexcept {
  switch (session.state) {
    case STATE_USER:
      return HandleUserState(session);
    case STATE_PASS:
      return HandlePassState(session);
    case STATE_TRANSACTION:
      return HandleTransactionState(session);
    default:
      brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle, "%05d session in unknown state %d; ended",
                            session.socket(), session.state);
      return SESSION_FAULT;
  }
}

int Dispatch(Session& session, const CommandTable& table) noexcept {
  for (std::size_t i = 0; i < table.count; ++i) {
    const Command& command = table.commands[i];
    if (MatchesWord(session.command, command.word)) {
      return command.handler(session, session.command + std::strlen(command.word));
    }
  }
  std::snprintf(session.text, sizeof session.text, table.invalid_format, replies::kInvalidCommand);
  return Reply(session.socket(), session.text, session.state);
}

int SendShutdown(int socket) noexcept {
  const brellis::Trace trace(1003);
  const Settings& settings = ServerSettings();
  char text[kReplyMax];
  std::snprintf(text, sizeof text, replies::kShutdown, settings.host_name, brellis::program_name, settings.version,
                brellis::program_date);
  return Reply(socket, text, SESSION_QUIT);
}

// The session lives on its thread's stack (listener.h), which has room for
// it as long as it stays small.
static_assert(sizeof(Session) <= 8192);

void ServeConnection(platform::Socket connection, bool implicit_tls, const sockaddr_storage* client) noexcept {
  Session session(std::move(connection));
  const int socket = session.socket();
  const StreamBinding binding(session.stream);
  const int rc = platform::PeerAddress(socket, &session.peer);
  if (rc != 0) {
    LogError("%05d ClientThread():getpeername() rc=%ld", socket, rc);
    return;
  }
  char address[INET6_ADDRSTRLEN];
  platform::FormatAddress(session.peer, address, sizeof address);
  if (client != nullptr) session.peer = *client;
  char client_address[INET6_ADDRSTRLEN];
  platform::FormatAddress(session.peer, client_address, sizeof client_address);
  if (ServerSettings().debug && client != nullptr) {
    brellis::LogFormatted(brellis::kLogToLogFile, brellis::kLogSingle, "%05d --- connect from %s via %s", socket,
                          client_address, address);
  } else if (ServerSettings().debug) {
    brellis::LogFormatted(brellis::kLogToLogFile, brellis::kLogSingle, "%05d --- connect from %s", socket, address);
  }
  const Settings& settings = ServerSettings();
  // The client of an implicit-TLS connection speaks first: its first bytes
  // show a PROXY header of a balancer that is not trusted.
  const int proxy_header = implicit_tls && client == nullptr ? PeekProxyHeader(socket, settings.receive_timeout_ms) : 0;
  if (proxy_header == 1) {
    LogLimited("%05d PROXY header from untrusted address %s; connection closed", socket, address);
  } else if (implicit_tls &&
             (proxy_header < 0 || session.stream.StartTls(settings.tls, settings.receive_timeout_ms) != 0)) {
    brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle, "%05d TLS client %s dropped", socket,
                          client_address);
  } else {
    const int ended = Converse(session, client != nullptr);
    if (ended != SESSION_LOCKED && ended != SESSION_FAULT && session.maildrop_lock) {
      // No client hears of it: the failure is logged.
      (void)CommitMaildrop(socket, session.user, session.maildir_path, session.table, session.stored, *session.maildrop_lock);
      session.maildrop_lock.reset();
    }
    session.stream.EndTls();
  }
}

}  // namespace vornel
