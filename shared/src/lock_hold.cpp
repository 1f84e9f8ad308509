#include "lock_hold.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "brellis.h"

namespace brellis::lock_hold {

namespace {

constexpr std::size_t kBuckets = 100'000;  // 1 us each; the last holds 100 ms and longer
constexpr std::int64_t kDumpEveryNs = 1'000'000'000;

// Two histograms: the wall time of each hold, and the CPU time the holding
// thread used in it; a wide gap between them is time the holder waited
// (for the processor, for the disk) rather than work done under the lock.
struct Recorder {
  bool enabled = false;
  char path[512] = {};
  std::atomic<std::uint32_t> counts[kBuckets] = {};
  std::atomic<std::uint32_t> cpu_counts[kBuckets] = {};
  std::atomic<std::uint64_t> holds{0};
  std::atomic<std::int64_t> max_ns{0};
  std::atomic<std::int64_t> last_dump_ns{0};
};

std::int64_t NowNs(clockid_t clock = CLOCK_MONOTONIC) {
  timespec now;
  clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void Count(std::atomic<std::uint32_t> (&counts)[kBuckets], std::int64_t ns) {
  const auto bucket = static_cast<std::size_t>(ns > 0 ? ns / 1000 : 0);
  counts[bucket < kBuckets ? bucket : kBuckets - 1].fetch_add(1, std::memory_order_relaxed);
}

void Dump();

Recorder& Get() {
  static Recorder* const recorder = [] {
    static Recorder r;
    const char* file = std::getenv("BRELLIS_LOCK_HOLD_LOG");
    if (file != nullptr && file[0] != '\0') {
      const int n = std::snprintf(r.path, sizeof r.path, "%s.%ld", file, static_cast<long>(getpid()));
      r.enabled = n > 0 && static_cast<std::size_t>(n) < sizeof r.path;
      if (r.enabled) std::atexit(Dump);
    }
    return &r;
  }();
  return *recorder;
}

// The stamps of this thread's hold: taken (start), unlocking (end; -1 while
// not yet seen), and whether the start was observed in the platform's wait.
thread_local std::int64_t t_granted_ns = -1;
thread_local std::int64_t t_granted_cpu_ns = 0;
thread_local bool t_taken_observed = false;
thread_local std::int64_t t_unlocking_ns = -1;
thread_local std::int64_t t_unlocking_cpu_ns = 0;

void Taken() noexcept {
  t_granted_cpu_ns = NowNs(CLOCK_THREAD_CPUTIME_ID);
  t_granted_ns = NowNs();
  t_taken_observed = true;
  t_unlocking_ns = -1;
}

void Unlocking() noexcept {
  t_unlocking_ns = NowNs();
  t_unlocking_cpu_ns = NowNs(CLOCK_THREAD_CPUTIME_ID);
}

bool Recorded(const char* name) { return Get().enabled && name != nullptr && std::strcmp(name, kIniLock) == 0; }

// The upper end, in microseconds, of the bucket that holds the q-quantile.
std::size_t Quantile(const std::uint32_t* counts, std::uint64_t total, double q) {
  const auto rank = static_cast<std::uint64_t>(q * static_cast<double>(total));
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    seen += counts[i];
    if (seen > rank) return i + 1;
  }
  return kBuckets;
}

// "NAME p50_us<=.. p90_us<=.. p99_us<=.. p999_us<=.. over_1ms=.." of one
// histogram; the last counts the holds that stalled every other login for
// a millisecond or more.
int Describe(char* out, std::size_t size, const char* name, const std::atomic<std::uint32_t> (&live)[kBuckets]) {
  static std::uint32_t counts[kBuckets];  // a snapshot; dumps do not overlap (last_dump_ns)
  std::uint64_t total = 0;
  std::uint64_t over_1ms = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    counts[i] = live[i].load(std::memory_order_relaxed);
    total += counts[i];
    if (i >= 1000) over_1ms += counts[i];
  }
  return std::snprintf(out, size, " %s p50_us<=%zu p90_us<=%zu p99_us<=%zu p999_us<=%zu over_1ms=%llu", name,
                       Quantile(counts, total, 0.5), Quantile(counts, total, 0.9), Quantile(counts, total, 0.99),
                       Quantile(counts, total, 0.999), static_cast<unsigned long long>(over_1ms));
}

void Dump() {
  Recorder& r = Get();
  char line[480];
  int n = std::snprintf(line, sizeof line, "%s holds=%llu max_us=%.1f", kIniLock,
                        static_cast<unsigned long long>(r.holds.load(std::memory_order_relaxed)),
                        static_cast<double>(r.max_ns.load(std::memory_order_relaxed)) / 1000.0);
  if (n > 0) n += Describe(line + n, sizeof line - static_cast<std::size_t>(n), "wall", r.counts);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof line) {
    n += Describe(line + n, sizeof line - static_cast<std::size_t>(n), "cpu", r.cpu_counts);
  }
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof line - 1) return;
  line[n++] = '\n';
  const int fd = open(r.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!write(fd, line, static_cast<std::size_t>(n));
  close(fd);
}

}  // namespace

platform::HoldObserver TakenObserver(const char* name) noexcept { return Recorded(name) ? Taken : nullptr; }

platform::HoldObserver UnlockingObserver(const char* name) noexcept { return Recorded(name) ? Unlocking : nullptr; }

void Granted(const char* name) noexcept {
  if (!Recorded(name)) return;
  if (!t_taken_observed) Taken();
  t_taken_observed = false;
}

void Released(const char* name) noexcept {
  if (!Recorded(name) || t_granted_ns < 0) return;
  Recorder& r = Get();
  if (t_unlocking_ns < 0) Unlocking();
  const std::int64_t held = t_unlocking_ns - t_granted_ns;
  const std::int64_t cpu = t_unlocking_cpu_ns - t_granted_cpu_ns;
  t_granted_ns = -1;
  t_unlocking_ns = -1;
  t_taken_observed = false;
  Count(r.counts, held);
  Count(r.cpu_counts, cpu);
  r.holds.fetch_add(1, std::memory_order_relaxed);
  std::int64_t max = r.max_ns.load(std::memory_order_relaxed);
  while (held > max && !r.max_ns.compare_exchange_weak(max, held, std::memory_order_relaxed)) {
  }
  // Written after the release, by the one thread that wins the turn.
  const std::int64_t now = NowNs();
  std::int64_t last = r.last_dump_ns.load(std::memory_order_relaxed);
  if (now - last >= kDumpEveryNs && r.last_dump_ns.compare_exchange_strong(last, now)) Dump();
}

}  // namespace brellis::lock_hold
