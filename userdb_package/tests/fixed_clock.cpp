// Test fixture preloaded into the interpreter: the wall clock stands still at
// TOZIK_FIXED_TIME (seconds since 1970, UTC), so that the calls of a script
// see a date the test chose. Other clocks, and processes without the
// variable, are left alone. Nothing here allocates or loads symbols, so it
// sits safely behind a preloaded sanitizer runtime.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

extern "C" __attribute__((visibility("default"))) int clock_gettime(clockid_t clock, struct timespec* ts) noexcept {
  if (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE) {
    if (const char* fixed = std::getenv("TOZIK_FIXED_TIME")) {
      long long seconds = 0;
      for (const char* p = fixed; *p >= '0' && *p <= '9'; ++p) seconds = seconds * 10 + (*p - '0');
      ts->tv_sec = static_cast<time_t>(seconds);
      ts->tv_nsec = 0;
      return 0;
    }
  }
  return static_cast<int>(syscall(SYS_clock_gettime, clock, ts));
}
