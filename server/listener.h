// The accept chain's parts, apart so that tests can replace the thread start.
#pragma once

#include <cstddef>

namespace vornel {

// Stack of every session thread after the first. Measured on this host
// (painted stack, a session with login, LIST, UIDL, RETR and TOP of an
// enciphered and a plain message, DELE, RSET, QUIT and the commit, plus a
// refused and a locked login): at most 23208 bytes touched, thread
// descriptor and static TLS (4.5 KB of the library's) included; 28168 bytes
// under AddressSanitizer. 24576 would leave about 1.3 KB, so 32768 is used;
// sanitizer builds get four times that.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kSessionStackSize = 4 * 32768;
#else
inline constexpr std::size_t kSessionStackSize = 32768;
#endif

// Starts a thread that runs ClientThread(listening); 0 or the error number.
using ThreadStarter = int (*)(int listening) noexcept;
[[nodiscard]] int StartSessionThread(int listening) noexcept;

// Accepts and serves connections on listening: hands the waiting to a
// successor started with start after each accept, and returns once one was
// started and the own connection is served.
void RunAcceptChain(int listening, ThreadStarter start) noexcept;

}  // namespace vornel
