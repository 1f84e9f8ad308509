// The accept chain's parts, apart so that tests can replace the thread start.
#pragma once

#include <cstddef>

namespace vornel {

// Stack of every session thread after the first. Measured on this host
// (painted stack, a session with login, LIST, UIDL, RETR and TOP of an
// enciphered and a plain message, DELE, RSET, QUIT and the commit, plus a
// refused and a locked login): at most 23208 bytes touched, thread
// descriptor and static TLS (4.5 KB of the library's) included; 28168 bytes
// under AddressSanitizer. The session object (at most 8 KiB, protocol.cpp)
// comes on top. A TLS session adds the handshake and record work
// of OpenSSL on the same stack, so 128 KiB is reserved; only the pages a
// session touches cost memory. Sanitizer builds get four times that.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kSessionStackSize = 4 * 131072;
#else
inline constexpr std::size_t kSessionStackSize = 131072;
#endif

// Starts a thread that runs ClientThread(listening); 0 or the error number.
// A session thread whose work is done waits for the next start instead of
// ending, up to kIdleSessionThreadsMax of them: a new thread (its stack,
// its kernel structures) costs more processor time than a short session.
using ThreadStarter = int (*)(int listening) noexcept;
[[nodiscard]] int StartSessionThread(int listening) noexcept;
inline constexpr int kIdleSessionThreadsMax = 16;

// Accepts and serves connections on listening: hands the waiting to a
// successor started with start after each accept, and returns once one was
// started and the own connection is served. A connection above the
// connection limits, or one for which no successor could be started, is
// refused, and the thread accepts again.
void RunAcceptChain(int listening, ThreadStarter start) noexcept;

}  // namespace vornel
