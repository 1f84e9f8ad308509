// A connection's bytes, plain or under TLS, on a non-blocking socket: every
// wait is a poll with a limit, so a silent or a stalled peer ends the session
// instead of holding its thread.
#include "stream.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

#include "brellis.h"
#include "log_limit.h"
#include "platform/socket.h"
#include "session.h"
#include "settings.h"

namespace vornel {

namespace {

// Rounded up, so that a wait never ends before its deadline.
int MsUntil(Stream::Clock::time_point deadline) noexcept {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Stream::Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// What a TLS call that did not finish needs: a byte to read (1), room to
// write (2), or nothing more (the connection failed or ended: the code).
constexpr int kWantRead = 1;
constexpr int kWantWrite = 2;

int TlsOutcome(SSL* tls, int result) noexcept {
  switch (SSL_get_error(tls, result)) {
    case SSL_ERROR_WANT_READ:
      return kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return platform::SocketErrorCode(ECONNRESET);
    case SSL_ERROR_SYSCALL:
      return platform::SocketErrorCode(errno != 0 ? errno : ECONNRESET);
    default:
      return platform::SocketErrorCode(EPROTO);
  }
}

// One TLS call (read, write, handshake step): 0 when it did its work, else
// what it waits for or the code that ends the connection.
template <typename Call>
int TlsStep(SSL* tls, Call call) noexcept {
  ERR_clear_error();
  errno = 0;
  const int result = call();
  return result == 1 ? 0 : TlsOutcome(tls, result);
}

}  // namespace

Stream::~Stream() {
  if (tls_ != nullptr) SSL_free(tls_);
}

void Stream::Consume(std::size_t count) noexcept {
  count = std::min(count, size());
  explicit_bzero(buffer_ + begin_, count);
  begin_ += count;
  if (begin_ == end_) begin_ = end_ = 0;
}

void Stream::Cork(bool on) noexcept {
  if (corked_ == on) return;
  const int value = on ? 1 : 0;
  // Not a TCP socket (a test's socket pair): the writes just go as they are.
  corked_ = setsockopt(socket_, IPPROTO_TCP, TCP_CORK, &value, sizeof value) == 0 && on;
}

void Stream::HoldSegments(bool on) noexcept {
  holding_ = on;
  Cork(on);
}

int Stream::WaitForTls(int wanted, Clock::time_point deadline) noexcept {
  // Waiting for room, the segments held back are not what the peer waits for.
  if (wanted != kWantWrite || !holding_) Cork(false);
  const int ms = MsUntil(std::min(deadline, wait_limit_));
  if (ms == 0) return RECEIVE_TIMEOUT;
  const int ready = wanted == kWantWrite ? platform::WaitWritable(socket_, ms) : platform::WaitReadable(socket_, ms);
  return ready > 1 ? ready : 0;
}

int Stream::Fill(Clock::time_point deadline) noexcept {
  sending_ = false;
  if (end_ == sizeof buffer_) {
    std::memmove(buffer_, buffer_ + begin_, size());
    end_ -= begin_;
    begin_ = 0;
  }
  char* room = buffer_ + end_;
  const std::size_t space = sizeof buffer_ - end_;
  while (true) {
    std::size_t got = 0;
    int wanted = kWantRead;
    if (tls_ != nullptr) {
      wanted = TlsStep(tls_, [&] { return SSL_read_ex(tls_, room, space, &got); });
      if (wanted > kWantWrite) return wanted;
    } else {
      int error = 0;
      switch (platform::ReceiveSome(socket_, room, space, &got, &error)) {
        case platform::ReceiveResult::kPeerClosed:
          return platform::SocketErrorCode(ECONNRESET);
        case platform::ReceiveResult::kError:
          return error;
        default:
          break;
      }
    }
    if (got > 0) {
      end_ += got;
      return 0;
    }
    if (const int rc = WaitForTls(wanted, deadline); rc != 0) return rc;
  }
}

int Stream::Write(const char* bytes, std::size_t count) noexcept {
  const Settings& settings = ServerSettings();
  const auto limit = std::chrono::milliseconds(settings.send_timeout_ms);
  // What the peer must take within each time-out: a reader that takes a
  // little now and then does not hold its session (and maildrop) for ever.
  const long long due = static_cast<long long>(settings.send_min_rate) * settings.send_timeout_ms / 1000;
  if (!sending_) {
    sending_ = true;
    send_deadline_ = Clock::now() + limit;
    send_taken_ = 0;
  }
  while (count > 0) {
    std::size_t sent = 0;
    int wanted = kWantWrite;
    if (tls_ != nullptr) {
      wanted = TlsStep(tls_, [&] { return SSL_write_ex(tls_, bytes, count, &sent); });
      if (wanted > kWantWrite) return wanted;
    } else {
      int error = 0;
      sent = platform::SendSome(socket_, bytes, count, &error);
      if (sent == 0 && error != 0) return error;
    }
    if (sent > 0) {
      bytes += sent;
      count -= sent;
      send_taken_ += static_cast<long long>(sent);
      if (send_taken_ >= due) {
        send_deadline_ = Clock::now() + limit;
        send_taken_ = 0;
      }
      continue;
    }
    const int rc = WaitForTls(wanted, send_deadline_);
    if (rc == RECEIVE_TIMEOUT) return platform::SocketErrorCode(ETIMEDOUT);
    if (rc != 0) return rc;
  }
  if (!holding_) Cork(false);
  return 0;
}

int Stream::StartTls(SSL_CTX* context, int timeout_ms) noexcept {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int rc = platform::SetNonBlocking(socket_);
  if (rc == 0) {
    tls_ = SSL_new(context);
    if (tls_ == nullptr || SSL_set_fd(tls_, socket_) != 1) rc = platform::SocketErrorCode(ENOMEM);
  }
  while (rc == 0) {
    // A flight leaves in one segment; after the last step the session
    // tickets wait for the first reply (or the next wait) to go with it.
    Cork(true);
    const int wanted = TlsStep(tls_, [&] { return SSL_accept(tls_); });
    if (wanted == 0) return 0;
    rc = wanted > kWantWrite ? wanted : WaitForTls(wanted, deadline);
  }
  Cork(false);
  char reason[160] = "time-out";
  if (rc != RECEIVE_TIMEOUT) {
    const unsigned long error = ERR_peek_last_error();
    if (error != 0) {
      ERR_error_string_n(error, reason, sizeof reason);
    } else {
      std::snprintf(reason, sizeof reason, "connection ended, rc=%d", rc);
    }
  }
  // A flood of broken handshakes must not flood the error file.
  LogLimited("%05d TLS handshake failed: %s", socket_, reason);
  if (tls_ != nullptr) SSL_free(tls_);
  tls_ = nullptr;
  return rc == RECEIVE_TIMEOUT ? platform::SocketErrorCode(ETIMEDOUT) : rc;
}

void Stream::EndTls() noexcept {
  if (tls_ == nullptr) return;
  ERR_clear_error();
  (void)SSL_shutdown(tls_);
}

}  // namespace vornel
