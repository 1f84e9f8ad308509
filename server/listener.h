// The accept chain's parts, apart so that tests can replace the thread start.
#pragma once

#include <cstddef>

namespace vornel {

// Stack of every session thread after the first (see the note on its size in
// the server's documentation): enough for the session with the user
// database and the cipher on this host. Sanitizer builds need more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kSessionStackSize = 24576 * 16;
#else
inline constexpr std::size_t kSessionStackSize = 24576;
#endif

// Starts a thread that runs ClientThread(listening); 0 or the error number.
using ThreadStarter = int (*)(int listening) noexcept;
[[nodiscard]] int StartSessionThread(int listening) noexcept;

// Accepts and serves connections on listening: hands the waiting to a
// successor started with start after each accept, and returns once one was
// started and the own connection is served.
void RunAcceptChain(int listening, ThreadStarter start) noexcept;

}  // namespace vornel
