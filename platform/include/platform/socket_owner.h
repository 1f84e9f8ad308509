// The owner of a socket descriptor, and the calls of a listener that make
// or take one: a descriptor that has an owner is closed exactly once, when
// the owner goes, unless it was released.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <utility>

namespace platform {

// One socket descriptor, or none (-1). Moved, never copied.
class [[nodiscard]] Socket {
 public:
  Socket() noexcept = default;
  // Takes descriptor over; a negative one leaves the owner empty.
  [[nodiscard]] explicit Socket(int descriptor) noexcept : descriptor_(descriptor < 0 ? -1 : descriptor) {}
  ~Socket() { Close(); }
  Socket(Socket&& other) noexcept : descriptor_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      Close();
      descriptor_ = other.release();
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int get() const noexcept { return descriptor_; }
  explicit operator bool() const noexcept { return descriptor_ >= 0; }
  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() noexcept { return std::exchange(descriptor_, -1); }
  // Closes now (a no-op when empty); 0 or a socket error code.
  int Close() noexcept;

 private:
  int descriptor_ = -1;
};

// A new TCP socket of family (AF_INET, AF_INET6), close-on-exec. Empty on
// failure, with errno as the system left it.
[[nodiscard]] Socket OpenStreamSocket(int family) noexcept;

// Binds socket to address for listening. An address whose connections of
// an earlier run linger in TIME_WAIT is taken (one held by a live listener
// is still refused), and an IPv6 socket takes IPv4 clients too, whatever
// the host's default. 0 or a socket error code; errno as bind left it.
[[nodiscard]] int BindForListening(int socket, const sockaddr_storage& address, socklen_t length) noexcept;

// 0 or a socket error code; errno as listen left it.
[[nodiscard]] int Listen(int socket, int backlog) noexcept;

// The next connection of listening, close-on-exec. Empty on failure, with
// errno as accept left it (EINTR and ECONNABORTED mean: wait again).
[[nodiscard]] Socket Accept(int listening) noexcept;

}  // namespace platform
