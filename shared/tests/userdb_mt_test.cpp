// Threads of one process using the user database at once, as the server's
// session threads do: each access is serialised by Q_INI and has its own
// handle of the store, so every check and every write keeps its result.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "brellis.h"
#include "suite_testing.h"

namespace {

TEST(UserDbThreads, ChecksAndWritesFromManyThreads) {
  suite_testing::TestDirs dirs;
  ASSERT_TRUE(brellis::SetVariable(brellis::program_err_file, "userdb_mt.err"));
  constexpr int kThreads = 4;
  constexpr int kRounds = 15;
  std::string list;
  for (int t = 0; t < kThreads; ++t) {
    const std::string user = "user" + std::to_string(t);
    list += user + ";";
    const std::string password = "pw" + std::to_string(t);
    const char* hash = brellis::crypt(password.c_str(), user.c_str());
    ASSERT_EQ(brellis::PrfWrite(user.c_str(), "UserPassword", hash, 0, brellis::kPrfWriteString), 0);
  }
  ASSERT_EQ(brellis::PrfWrite("UserList", "UserList", list.c_str(), 0, brellis::kPrfWriteString), 0);

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      const std::string user = "user" + std::to_string(t);
      const std::string password = "pw" + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        if (brellis::PrfCheckPassword(user.c_str(), password.c_str(), nullptr) != 0) ++failures;
        if (brellis::PrfCheckPassword(user.c_str(), "wrong", nullptr) != 1) ++failures;
        const std::string value = std::to_string(round);
        if (brellis::PrfWrite(user.c_str(), "Counter", value.c_str(), 0, brellis::kPrfWriteString) != 0) ++failures;
        char buffer[16];
        const int n = brellis::PrfRead(user.c_str(), "Counter", buffer, sizeof buffer);
        if (std::string(buffer, static_cast<std::size_t>(n > 0 ? n : 0)) != value) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
