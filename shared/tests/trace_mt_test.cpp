// Threads of one process share the trace: entries and exits interleave, the
// index never leaves the array, and every exit undoes exactly its own entry.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "brellis.h"

namespace {

// Deeper than the trace, so that the bound is crossed on every round.
void Deep(int depth, std::atomic<bool>* outside) {
  brellis::Trace trace(static_cast<std::int16_t>(depth));
  const int index = brellis::FuncIndex.load();
  if (index < 0 || index > brellis::kFuncStackSize) *outside = true;
  if (depth < 25) Deep(depth + 1, outside);
}

TEST(TraceThreads, IndexStaysInTheArrayAndReturnsToZero) {
  brellis::FuncIndex = 0;
  std::atomic<bool> outside{false};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 5000; ++i) Deep(0, &outside);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_FALSE(outside);
  EXPECT_EQ(brellis::FuncIndex.load(), 0);
}

}  // namespace
