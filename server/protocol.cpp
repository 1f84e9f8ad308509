// One session from greeting to close: receives each command line, hands it
// to the handler of the current state, sends the replies that end a session
// and brings the maildrop up to date whenever the session had it open.
#include <errno.h>
#include <netinet/in.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "brellis.h"
#include "brellis_sessions.h"
#include "connection_limits.h"
#include "line_rules.h"
#include "log_limit.h"
#include "platform/socket.h"
#include "protocol.h"
#include "proxy_header.h"
#include "replies.h"
#include "settings.h"
#include "tls.h"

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

// How the connection is protected: TLS from the first byte, after STLS, or
// not at all.
const char* ConnectionKind(const Session& session) noexcept {
  if (session.implicit_tls) return "pop3s";
  return session.stream.encrypted() ? "stls" : "plain";
}

// One line in Vornel.log for each login, with or without -d, and the
// session's slot in the record that `mailuser who` reads.
void LogLogin(Session& session, const char* address) noexcept {
  session.tally.logged_in = true;
  session.tally.record_slot =
      brellis::sessions::Registry::OfProcess().Add(session.user, address, ConnectionKind(session));
  brellis::LogFormatted(brellis::kLogToLogFile, brellis::kLogSingle, "%05d login: user=%s address=%s via=%s",
                        session.socket(), session.user, address, ConnectionKind(session));
}

// Why a logged-in session ended, from what ended its dialogue.
const char* EndReason(int ended) noexcept {
  switch (ended) {
    case SESSION_QUIT:
      return "quit";
    case RECEIVE_TIMEOUT:
      return "timed out";
    case SESSION_FAULT:
      return "fault";
    default:
      return "connection closed";
  }
}

// The session's counterpart of its login line, after the maildrop update;
// its slot in the record is cleared.
void LogLogout(const Session& session, const char* address, int ended) noexcept {
  brellis::sessions::Registry::OfProcess().Remove(session.tally.record_slot);
  brellis::LogFormatted(brellis::kLogToLogFile, brellis::kLogSingle,
                        "%05d logout: user=%s address=%s via=%s reason=%s top=%d retr=%d del=%d octets=%lld",
                        session.socket(), session.user, address, ConnectionKind(session), EndReason(ended),
                        session.tally.topped, session.tally.retrieved, session.tally.deleted, session.stream.sent());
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
int Converse(Session& session, const char* address, bool proxied) noexcept {
  const Settings& settings = ServerSettings();
  if (settings.greeting != nullptr) {
    std::snprintf(session.text, sizeof session.text, replies::kGreetingSet, settings.greeting);
  } else {
    std::snprintf(session.text, sizeof session.text, replies::kGreeting, settings.host_name,
                  brellis::program_name, settings.version, brellis::program_date);
  }
  int rc = SendReply(session.stream, session.text);
  if (rc != 0) {
    LogNetworkError(session.socket(), rc);
    return rc;
  }
  session.state = STATE_USER;
  if (!proxied && RefusedProxyHeader(session, &rc)) return SESSION_FAULT;
  while (true) {
    if (rc == 0) rc = ReceiveLine(session.stream, session.command, 1);
    if (rc == RECEIVE_TIMEOUT && Stream::Clock::now() >= session.stream.wait_limit()) {
      LogLimited("%05d POP3 client not logged in within %d ms; closed.", session.socket(), settings.login_timeout_ms);
      return rc;
    }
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
    const int state = session.state;
    int result = HandleState(session);
    if (state == STATE_PASS && result == STATE_TRANSACTION) LogLogin(session, address);
    if (result == SESSION_FAULT) return result;
    if (result == SESSION_BAD_LOGIN) result = SESSION_QUIT;
    if (result == SESSION_LOCKED) {
      (void)SendShutdown(session.stream);
      return result;
    }
    if (result == SESSION_QUIT) {
      if (session.shutdown_sent) return result;
      result = SendShutdown(session.stream);
      if (result == SESSION_QUIT) return result;
    }
    if (result > kSocketErrorBase) {
      LogNetworkError(session.socket(), result);
      return result;
    }
    // Logged in: the login time limit is over.
    if (result == STATE_TRANSACTION) session.stream.LimitWaits(Stream::Clock::time_point::max());
    session.state = result;
    rc = 0;
  }
}

}  // namespace

int StartTls(Stream& stream) noexcept {
  SSL_CTX* context = AcquireTlsContext();
  if (context == nullptr) return platform::SocketErrorCode(EPROTO);
  const int rc = stream.StartTls(context, ServerSettings().receive_timeout_ms);
  SSL_CTX_free(context);  // the session holds its own reference
  return rc;
}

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
  return Reply(session.stream, session.text, session.state);
}

int CountMarked(const MessageTable& table) noexcept {
  int marked = 0;
  for (const MessageEntry& entry : table) marked += entry.marked ? 1 : 0;
  return marked;
}

int SendShutdown(Stream& stream) noexcept {
  const brellis::Trace trace(1003);
  const Settings& settings = ServerSettings();
  char text[kReplyMax];
  std::snprintf(text, sizeof text, replies::kShutdown, settings.host_name, brellis::program_name, settings.version,
                brellis::program_date);
  return Reply(stream, text, SESSION_QUIT);
}

// The session lives on its thread's stack (listener.h), which has room for
// it as long as it stays small.
static_assert(sizeof(Session) <= 8192);

void ServeConnection(platform::Socket connection, bool implicit_tls, const sockaddr_storage* client,
                     SessionAdmission* admission) noexcept {
  Session session(std::move(connection));
  const int socket = session.socket();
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
  // Getting logged in, the handshake included, has a time limit whatever
  // the client sends meanwhile.
  session.stream.LimitWaits(Stream::Clock::now() + std::chrono::milliseconds(settings.login_timeout_ms));
  // The client of an implicit-TLS connection speaks first: its first bytes
  // show a PROXY header of a balancer that is not trusted.
  const int proxy_header = implicit_tls && client == nullptr ? PeekProxyHeader(socket, settings.receive_timeout_ms) : 0;
  if (proxy_header == 1) {
    LogLimited("%05d PROXY header from untrusted address %s; connection closed", socket, address);
  } else if (implicit_tls && (proxy_header < 0 || StartTls(session.stream) != 0)) {
    LogLimited("%05d TLS client %s dropped", socket, client_address);
  } else {
    session.implicit_tls = implicit_tls;
    const int ended = Converse(session, client_address, client != nullptr);
    if (ended != SESSION_LOCKED && ended != SESSION_FAULT && session.maildrop_lock) {
      const int marked = CountMarked(session.table);
      // No client hears of it: the failure is logged.
      const bool stored =
          CommitMaildrop(socket, session.user, session.maildir_path, session.table, session.stored, *session.maildrop_lock);
      session.tally.deleted = stored ? marked : 0;
      session.maildrop_lock.reset();
    }
    session.stream.EndTls();
    if (session.tally.logged_in) LogLogout(session, client_address, ended);
  }
  // The session's socket closes as it goes, after its place among the limits.
  if (admission != nullptr) admission->Release();
}

}  // namespace vornel
