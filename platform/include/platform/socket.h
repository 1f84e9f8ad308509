// Connected stream sockets of the host: the few calls a session needs, with
// failures reported as socket error codes (10000 plus the BSD error number
// of platform/errors.h, so always above 10000).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace platform {

inline constexpr int kSocketErrorBase = 10000;

// The socket error code of errnum / of the last failing call.
[[nodiscard]] int SocketErrorCode(int errnum) noexcept;
[[nodiscard]] int LastSocketError() noexcept;

// Wait at most timeout_ms for the socket to become readable (a byte waiting,
// the peer's end, or a pending error) / writable. 1: ready; 0: nothing
// within the time; otherwise a socket error code.
[[nodiscard]] int WaitReadable(int socket, int timeout_ms) noexcept;
[[nodiscard]] int WaitWritable(int socket, int timeout_ms) noexcept;

enum class ReceiveResult { kBytes, kNothing, kPeerClosed, kError };
// Takes what is waiting, at most capacity bytes, without blocking. kNothing
// when nothing is there (the caller waits); kBytes with *received > 0;
// kError leaves its socket error code in *error.
[[nodiscard]] ReceiveResult ReceiveSome(int socket, char* buffer, std::size_t capacity, std::size_t* received,
                                        int* error) noexcept;

// Sends what the system takes at once, without blocking and without
// SIGPIPE: the number of bytes sent; 0 with *error 0 when the socket's
// buffer is full (the caller waits writable), 0 with a socket error code
// in *error on failure.
[[nodiscard]] std::size_t SendSome(int socket, const char* bytes, std::size_t count, int* error) noexcept;

// Puts the socket into non-blocking mode; 0 or a socket error code.
[[nodiscard]] int SetNonBlocking(int socket) noexcept;

// The peer's address, IPv4 or IPv6; 0 or a socket error code.
[[nodiscard]] int PeerAddress(int socket, sockaddr_storage* peer) noexcept;

// The address in its own form: dotted decimal for IPv4 (an IPv4 client of
// a dual-stack listener included), the RFC 5952 text for IPv6. out gets at
// least "" (INET6_ADDRSTRLEN bytes are enough).
void FormatAddress(const sockaddr_storage& address, char* out, std::size_t size) noexcept;

// True when descriptor is a connected stream socket (one handed over by a
// super-server).
[[nodiscard]] bool IsConnectedStreamSocket(int descriptor) noexcept;

}  // namespace platform
