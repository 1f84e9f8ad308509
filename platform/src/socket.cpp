// Connected stream sockets on Linux.
#include "platform/socket.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace platform {

int SocketErrorCode(int errnum) noexcept { return kSocketErrorBase + (errnum > 0 ? errnum : EIO); }

int LastSocketError() noexcept { return SocketErrorCode(errno); }

int WaitReadable(int socket, int timeout_ms) noexcept {
  pollfd p{socket, POLLIN, 0};
  const int ready = poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
  if (ready < 0) return errno == EINTR ? 0 : LastSocketError();
  if (ready == 0) return 0;
  if (p.revents & POLLNVAL) return SocketErrorCode(EBADF);
  return 1;
}

ReceiveResult ReceiveByte(int socket, char* byte, int* error) noexcept {
  const ssize_t n = recv(socket, byte, 1, MSG_DONTWAIT);
  if (n == 1) return ReceiveResult::kByte;
  if (n == 0) return ReceiveResult::kPeerClosed;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return ReceiveResult::kNothing;
  *error = LastSocketError();
  return ReceiveResult::kError;
}

std::size_t SendSome(int socket, const char* bytes, std::size_t count, int* error) noexcept {
  while (true) {
    const ssize_t n = send(socket, bytes, count, MSG_NOSIGNAL);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    *error = n == 0 ? SocketErrorCode(EPIPE) : LastSocketError();
    return 0;
  }
}

int PeerAddress(int socket, sockaddr_in* peer) noexcept {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return LastSocketError();
  *peer = sockaddr_in{};
  if (address.ss_family == AF_INET) {
    *peer = *reinterpret_cast<const sockaddr_in*>(&address);
  } else if (address.ss_family == AF_INET6) {
    // An IPv4 peer of a dual-stack socket is shown by its IPv4 address.
    const auto* six = reinterpret_cast<const sockaddr_in6*>(&address);
    peer->sin_family = AF_INET;
    peer->sin_port = six->sin6_port;
    const unsigned char* b = six->sin6_addr.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&six->sin6_addr)) {
      peer->sin_addr.s_addr = htonl(static_cast<std::uint32_t>(b[12]) << 24 | b[13] << 16 | b[14] << 8 | b[15]);
    }
  }
  return 0;
}

bool IsConnectedStreamSocket(int descriptor) noexcept {
  int type = 0;
  socklen_t length = sizeof type;
  if (getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return false;
  sockaddr_storage address{};
  socklen_t address_length = sizeof address;
  return getpeername(descriptor, reinterpret_cast<sockaddr*>(&address), &address_length) == 0;
}

int CloseSocket(int socket) noexcept { return close(socket) == 0 ? 0 : LastSocketError(); }

}  // namespace platform
