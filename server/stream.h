// The byte stream of one connection: the socket, the TLS layer once it is
// on, and the receive buffer from which command lines are cut. The session
// owns it and hands it to the line I/O and to every operation that answers
// the client.
#pragma once

#include <chrono>
#include <cstddef>

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace vornel {

inline constexpr std::size_t kReceiveBufferSize = 4096;

class Stream {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Stream(int socket = -1) noexcept : socket_(socket) {}
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  int socket() const noexcept { return socket_; }
  bool encrypted() const noexcept { return tls_ != nullptr; }

  // Received bytes not yet taken.
  const char* data() const noexcept { return buffer_ + begin_; }
  std::size_t size() const noexcept { return end_ - begin_; }
  // Takes count bytes off the front; they are wiped (they may hold a
  // password).
  void Consume(std::size_t count) noexcept;
  // Drops whatever was received and not yet taken.
  void Discard() noexcept { Consume(size()); }

  // No wait for the peer lasts beyond limit (the login time limit until the
  // login succeeds); Clock::time_point::max() for none.
  void LimitWaits(Clock::time_point limit) noexcept { wait_limit_ = limit; }
  Clock::time_point wait_limit() const noexcept { return wait_limit_; }

  // Receives what is there into the buffer, waiting until deadline for at
  // least one byte: 0, RECEIVE_TIMEOUT, or a socket error code (the peer's
  // end counts as a reset connection).
  [[nodiscard]] int Fill(Clock::time_point deadline) noexcept;

  // Sends count bytes completely; when the peer takes less than the minimum
  // rate's share of one send time-out within it (nothing at all with a
  // rate of 0), ETIMEDOUT's socket error code.
  [[nodiscard]] int Write(const char* bytes, std::size_t count) noexcept;

  // Octets sent completely through SendAll, for the logout line.
  long long sent() const noexcept { return sent_; }
  void CountSent(std::size_t count) noexcept { sent_ += static_cast<long long>(count); }

  // TLS as server over the socket, the handshake within timeout_ms: 0, or a
  // socket error code after the reason went to the error file.
  [[nodiscard]] int StartTls(SSL_CTX* context, int timeout_ms) noexcept;
  // While on, the writes of a long answer leave in full segments rather
  // than one per write; off lets the rest go. Waits for the peer's input
  // still let everything go first.
  void HoldSegments(bool on) noexcept;

  // Sends TLS's closing alert when TLS is on, without waiting for it.
  void EndTls() noexcept;

 private:
  // Waits for what the TLS layer asked for; 0 or an error code.
  int WaitForTls(int wanted, Clock::time_point deadline) noexcept;
  // Holds back partial segments while several small writes are made that
  // the peer needs together (a handshake flight; the session tickets and
  // the first reply), and lets them go: every wait for the peer comes
  // after Cork(false).
  void Cork(bool on) noexcept;

  int socket_;
  SSL* tls_ = nullptr;
  bool corked_ = false;
  bool holding_ = false;
  // The send time-out's window: it runs across the writes of one answer and
  // starts anew with the first write after a receive.
  bool sending_ = false;
  Clock::time_point send_deadline_{};
  long long send_taken_ = 0;
  Clock::time_point wait_limit_ = Clock::time_point::max();
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  long long sent_ = 0;
  char buffer_[kReceiveBufferSize];
};

}  // namespace vornel
