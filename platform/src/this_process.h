// Who owns a connection kept between accesses: the profile store's caches
// and the database locks' lease hand a connection only to the process that
// made it, never to a child made by fork, whose parent still talks on it.
// Internal to the host layer.
#pragma once

#include <sys/types.h>

namespace platform {

// This process's id, without a system call at every use: a forked child
// finds it unset and asks again.
[[nodiscard]] pid_t ThisProcess() noexcept;

}  // namespace platform
