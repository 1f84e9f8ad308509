// Connected stream sockets on Linux.
#include "platform/socket.h"
#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

#include "platform/errors.h"

namespace platform {

namespace {

// These wrappers reduce non-blocking stream socket work to small results a caller can branch on.
// Most failures come back as numbers built by SocketErrorCode rather than as raw errno values. A
// caller waits with WaitReadable or WaitWritable, then calls ReceiveSome or SendSome, which may
// still find nothing to do and send it back to waiting. A listener is opened, passed to
// BindForListening, then Listen, then Accept.
int WaitFor(int socket, short events, int timeout_ms) noexcept {
  pollfd p{socket, events, 0};
  const int ready = poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
  if (ready < 0) return errno == EINTR ? 0 : LastSocketError();
  if (ready == 0) return 0;
  if (p.revents & POLLNVAL) return SocketErrorCode(EBADF);
  // POLLERR and POLLHUP also count as ready, so the recv or send that follows picks up the actual
  // error or end of stream.
  return 1;
}

}  // namespace

int SocketErrorCode(int errnum) noexcept { return kSocketErrorBase + BsdErrorNumber(errnum); }

int LastSocketError() noexcept { return SocketErrorCode(errno); }

int WaitReadable(int socket, int timeout_ms) noexcept { return WaitFor(socket, POLLIN, timeout_ms); }

int WaitWritable(int socket, int timeout_ms) noexcept { return WaitFor(socket, POLLOUT, timeout_ms); }

ReceiveResult ReceiveSome(int socket, char* buffer, std::size_t capacity, std::size_t* received,
                          int* error) noexcept {
  *received = 0;
  const ssize_t n = recv(socket, buffer, capacity, MSG_DONTWAIT);
  if (n > 0) {
    *received = static_cast<std::size_t>(n);
    return ReceiveResult::kBytes;
  }
  // A zero-length recv also returns 0, so capacity must be above 0 or an open connection would
  // read as closed.
  if (n == 0) return ReceiveResult::kPeerClosed;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return ReceiveResult::kNothing;
  *error = LastSocketError();
  return ReceiveResult::kError;
}

std::size_t SendSome(int socket, const char* bytes, std::size_t count, int* error) noexcept {
  while (true) {
    const ssize_t n = send(socket, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    // The count may be less than asked; the caller sends the rest itself.
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      *error = 0;
    } else {
      *error = n == 0 ? SocketErrorCode(EPIPE) : LastSocketError();
    }
    return 0;
  }
}

int SetNonBlocking(int socket) noexcept {
  const int flags = fcntl(socket, F_GETFL);
  if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) return LastSocketError();
  return 0;
}

// Zeroing first leaves the family at 0 when the lookup fails, and FormatAddress turns that into an
// empty string.
int PeerAddress(int socket, sockaddr_storage* peer) noexcept {
  *peer = sockaddr_storage{};
  socklen_t length = sizeof *peer;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(peer), &length) != 0) return LastSocketError();
  return 0;
}

void FormatAddress(const sockaddr_storage& address, char* out, std::size_t size) noexcept {
  if (size == 0) return;
  out[0] = '\0';
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, out, static_cast<socklen_t>(size));
  } else if (address.ss_family == AF_INET6) {
    const in6_addr& six = reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&six)) {
      // A mapped address keeps its IPv4 part in the last 4 of 16 bytes, hence the offset of 12.
      inet_ntop(AF_INET, six.s6_addr + 12, out, static_cast<socklen_t>(size));
    } else {
      inet_ntop(AF_INET6, &six, out, static_cast<socklen_t>(size));
    }
  }
}

bool IsConnectedStreamSocket(int descriptor) noexcept {
  int type = 0;
  socklen_t length = sizeof type;
  if (getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return false;
  sockaddr_storage address{};
  socklen_t address_length = sizeof address;
  // An unconnected or listening stream socket passes the type check but has no peer, so it fails
  // here.
  return getpeername(descriptor, reinterpret_cast<sockaddr*>(&address), &address_length) == 0;
}

int Socket::Close() noexcept {
  const int descriptor = release();
  if (descriptor < 0) return 0;
  return close(descriptor) == 0 ? 0 : LastSocketError();
}

// Failure yields a Socket built from -1, so the caller must check it before use.
Socket OpenStreamSocket(int family) noexcept { return Socket(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

int BindForListening(int socket, const sockaddr_storage& address, socklen_t length) noexcept {
  const int on = 1;
  const int off = 0;
  // Best effort: without them the bind below still says whether the port
  // can be had.
  (void)setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // With V6ONLY off, one IPv6 socket also takes IPv4 peers, which appear as mapped addresses. It
  // has to be set before the bind.
  if (address.ss_family == AF_INET6) (void)setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (bind(socket, reinterpret_cast<const sockaddr*>(&address), length) != 0) return LastSocketError();
  return 0;
}

int Listen(int socket, int backlog) noexcept { return listen(socket, backlog) == 0 ? 0 : LastSocketError(); }

// On Linux the accepted socket does not inherit O_NONBLOCK from the listener; ReceiveSome and
// SendSome pass MSG_DONTWAIT and so do not depend on it.
Socket Accept(int listening) noexcept { return Socket(accept4(listening, nullptr, nullptr, SOCK_CLOEXEC)); }

}  // namespace platform
