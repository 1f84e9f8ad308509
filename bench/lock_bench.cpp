// Cost of an uncontended lock request and release, and of one trace entry.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "brellis.h"
#include "platform/named_lock.h"

namespace {

// Times a named lock taken and given back by one thread, then the construction and destruction of
// one Trace object. A refused request or release marks the lock run as failed.
void BM_RequestRelease(benchmark::State& state) {
  const std::string ns = "bench" + std::to_string(getpid());
  // The process id in the namespace keeps two runs at the same time from contending for one lock.
  setenv("BRELLIS_LOCK_NAMESPACE", ns.c_str(), 1);
  (void)brellis::SetVariable(brellis::ETCPath, "/tmp");
  (void)brellis::SetVariable(brellis::program_err_file, "lock_bench.err");
  for (auto _ : state) {
    if (brellis::RequestSemaphore("bench", 1000, 0, 4) != 0) state.SkipWithError("not granted");
    if (brellis::ReleaseSemaphore("bench") != 0) state.SkipWithError("not released");
  }
  platform::UnlinkNamedLock("bench");
}
BENCHMARK(BM_RequestRelease);

void BM_TraceEntry(benchmark::State& state) {
  brellis::FuncIndex = 0;
  for (auto _ : state) {
    brellis::Trace trace(1234);
    benchmark::DoNotOptimize(brellis::FuncIndex);
  }
}
BENCHMARK(BM_TraceEntry);

}  // namespace
