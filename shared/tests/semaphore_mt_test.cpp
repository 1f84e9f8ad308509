// The named lock between threads of one process: it belongs to a thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "brellis.h"
#include "platform/errors.h"
#include "suite_testing.h"

namespace {

// Eight threads of 200 rounds must bring the plain long to exactly 1600. A lost update would leave
// it lower.
TEST(SemaphoreThreads, ThreadsExcludeEachOtherAndLoseNoUpdate) {
  suite_testing::TestDirs dirs;
  (void)brellis::SetVariable(brellis::program_err_file, "mt.err");
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  long counter = 0;  // guarded by the named lock only
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        brellis::NamedLock lock("counter", 10000, 0);
        ASSERT_TRUE(lock.held());
        // fetch_add returns the value before the addition, so anything but 0 means another thread
        // is between its own add and its fetch_sub.
        if (inside.fetch_add(1) != 0) overlap = true;
        counter = counter + 1;
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, kThreads * kRounds);
}

TEST(SemaphoreThreads, SecondThreadTimesOutWhileFirstHolds) {
  suite_testing::TestDirs dirs;
  (void)brellis::SetVariable(brellis::program_err_file, "mt.err");
  brellis::NamedLock mine("held", 1000, 0);
  ASSERT_TRUE(mine.held());
  int rc = -1;
  // The request has to come from a second thread, because the owning thread would be granted the
  // lock again. Joining at once means rc is written before it is compared.
  std::thread([&] { rc = brellis::RequestSemaphore("held", 100, 0, 4); }).join();
  EXPECT_EQ(rc, platform::kErrorTimeout);
}

}  // namespace
