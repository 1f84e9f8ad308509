// Threads of one process share the trace: their stores race only as single
// 16-bit atomic stores and never leave the array.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "brellis.h"

namespace {

void Deep(int depth) {
  brellis::Trace trace(static_cast<std::int16_t>(depth));
  if (depth < 25) Deep(depth + 1);
}

TEST(TraceThreads, InterleavedThreadsStayWithinTheArray) {
  brellis::FuncIndex = 0;
  std::atomic<bool> outside{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        Deep(0);
        if (brellis::FuncIndex.load() > brellis::kFuncStackSize) outside = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(outside);
  EXPECT_LE(brellis::FuncIndex.load(), brellis::kFuncStackSize);
}

}  // namespace
