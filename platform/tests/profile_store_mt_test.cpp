// The profile store's kept connection among the threads of one process:
// threads that take turns (as under Q_INI) hand it on; a thread that opens
// while another holds it gets a connection of its own. Run under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/profile_store.h"
#include "suite_testing.h"

namespace {

TEST(ProfileStoreThreads, TurnsShareTheKeptConnectionAndOverlapsOpenTheirOwn) {
  suite_testing::TestDirs dirs;
  const std::string path = dirs.etc() + "/user.ini";
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::mutex ini;  // stands for Q_INI
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string own_key = "thread" + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        {
          const std::lock_guard<std::mutex> lock(ini);
          platform::Profile* p = platform::ProfileOpen(path.c_str());
          std::int32_t count = 0;
          int length = 0;
          const int found = platform::ProfileQueryValue(p, "Counter", "Count", &count, sizeof count, &length);
          if (found < 0 || (found == 0 && length != sizeof count)) ++failures[t];
          ++count;
          if (platform::ProfileWriteData(p, "Counter", "Count", &count, sizeof count) != 0) ++failures[t];
          platform::ProfileClose(p);
        }
        // Without the lock the opens overlap; each write still lands.
        platform::Profile* p = platform::ProfileOpen(path.c_str());
        const std::string value = std::to_string(round);
        if (platform::ProfileWriteString(p, "Threads", own_key.c_str(), value.c_str()) != 0) ++failures[t];
        platform::ProfileClose(p);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;

  platform::Profile* p = platform::ProfileOpen(path.c_str());
  ASSERT_NE(p, nullptr);
  std::int32_t count = 0;
  EXPECT_EQ(platform::ProfileQuery(p, "Counter", "Count", &count, sizeof count), static_cast<int>(sizeof count));
  EXPECT_EQ(count, kThreads * kRounds);
  for (int t = 0; t < kThreads; ++t) {
    char buffer[16] = {};
    const std::string own_key = "thread" + std::to_string(t);
    EXPECT_GT(platform::ProfileQuery(p, "Threads", own_key.c_str(), buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, std::to_string(kRounds - 1).c_str());
  }
  platform::ProfileClose(p);
}

}  // namespace
