// The record of sessions in progress under sessions that log in and out on
// many threads at once: every session that is in is listed once, every one
// that left is gone, and slots are reused rather than the file growing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brellis.h"
#include "brellis_sessions.h"
#include "suite_testing.h"

namespace {

namespace sessions = brellis::sessions;

TEST(SessionRegistry, ThreadsLoggingInAndOutAtOnce) {
  suite_testing::TestDirs dirs;
  sessions::Registry& registry = sessions::Registry::OfProcess();
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&registry, t] {
      const std::string user = "user" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        const int slot = registry.Add(user.c_str(), "192.0.2.1", "plain");
        ASSERT_GE(slot, 0);
        registry.Remove(slot);
      }
      // Each thread ends with one session still in.
      ASSERT_GE(registry.Add(user.c_str(), "2001:db8::1", "stls"), 0);
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<sessions::Session> found;
  ASSERT_EQ(sessions::List(dirs.etc().c_str(), found), 0);
  ASSERT_EQ(found.size(), static_cast<std::size_t>(kThreads));
  std::set<std::string> users;
  for (const auto& session : found) {
    users.insert(session.user);
    EXPECT_EQ(session.address, "2001:db8::1");
    EXPECT_EQ(session.via, "stls");
    EXPECT_EQ(session.pid, static_cast<long>(getpid()));
  }
  EXPECT_EQ(users.size(), static_cast<std::size_t>(kThreads));
  // No more slots than sessions were ever in at once.
  const auto files = suite_testing::ListDir(dirs.etc() + "/" + sessions::kDirectoryName);
  ASSERT_EQ(files.size(), 1u);
  struct stat st {};
  ASSERT_EQ(stat((dirs.etc() + "/" + sessions::kDirectoryName + "/" + files[0]).c_str(), &st), 0);
  EXPECT_LE(st.st_size, static_cast<off_t>(2 * kThreads * sessions::kSlotSize));
}

}  // namespace
