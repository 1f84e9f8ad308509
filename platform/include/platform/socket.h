// Connected stream sockets of the host: the few calls a session needs, with
// failures reported as socket error codes (10000 plus the host's error
// number, so always above 10000).
#pragma once

#include <netinet/in.h>

#include <cstddef>

namespace platform {

inline constexpr int kSocketErrorBase = 10000;

// The socket error code of errnum / of the last failing call.
[[nodiscard]] int SocketErrorCode(int errnum) noexcept;
[[nodiscard]] int LastSocketError() noexcept;

// Waits at most timeout_ms for the socket to become readable (a byte waiting,
// the peer's end, or a pending error). 1: readable; 0: nothing within the
// time; otherwise a socket error code.
[[nodiscard]] int WaitReadable(int socket, int timeout_ms) noexcept;

enum class ReceiveResult { kByte, kNothing, kPeerClosed, kError };
// Takes one byte without blocking. kNothing when none is there after all
// (the caller waits again); kError leaves its socket error code in *error.
[[nodiscard]] ReceiveResult ReceiveByte(int socket, char* byte, int* error) noexcept;

// Sends without SIGPIPE, waiting as long as the system takes to accept some
// of the bytes (there is no send time-out); returns the number of bytes sent
// (at least 1), or 0 with *error set.
[[nodiscard]] std::size_t SendSome(int socket, const char* bytes, std::size_t count, int* error) noexcept;

// The peer's IPv4 address; 0 or a socket error code.
[[nodiscard]] int PeerAddress(int socket, sockaddr_in* peer) noexcept;

// True when descriptor is a connected stream socket (one handed over by a
// super-server).
[[nodiscard]] bool IsConnectedStreamSocket(int descriptor) noexcept;

// 0 or a socket error code.
int CloseSocket(int socket) noexcept;

}  // namespace platform
