// The Q_INI hold recorder (built with LOCK_HOLD_RECORDER): a process started
// with BRELLIS_LOCK_HOLD_LOG leaves the count of its holds of Q_INI, and of
// no other lock, in FILE.PID when it ends.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "brellis.h"
#include "suite_testing.h"

namespace {

TEST(LockHold, CountsEachHoldOfTheStoreLockOnly) {
  suite_testing::TestDirs dirs;
  const std::string file = dirs.tmp() + "/holds";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("BRELLIS_LOCK_HOLD_LOG", file.c_str(), 1);
    int failures = 0;
    for (int i = 0; i < 3; ++i) {
      failures += brellis::RequestSemaphore(brellis::kIniLock, 1000, 0, 0) != 0;
      failures += brellis::ReleaseSemaphore(brellis::kIniLock) != 0;
    }
    failures += brellis::RequestSemaphore("other", 1000, 0, 0) != 0;
    failures += brellis::ReleaseSemaphore("other") != 0;
    std::exit(failures == 0 ? 0 : 1);  // the record is written at exit
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string line = suite_testing::ReadFile(file + "." + std::to_string(child));
  EXPECT_EQ(line.rfind("Q_INI holds=3 max_us=", 0), 0u) << line;
  EXPECT_NE(line.find(" wall p50_us<="), std::string::npos) << line;
  EXPECT_NE(line.find(" cpu p50_us<="), std::string::npos) << line;
}

}  // namespace
