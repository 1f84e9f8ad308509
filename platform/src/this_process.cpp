#include "this_process.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace platform {

namespace {
std::atomic<pid_t> g_pid{0};
}  // namespace

pid_t ThisProcess() noexcept {
  pid_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    static const bool renewed_in_child = pthread_atfork(nullptr, nullptr, [] { g_pid.store(0); }) == 0;
    pid = getpid();
    if (renewed_in_child) g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

}  // namespace platform
