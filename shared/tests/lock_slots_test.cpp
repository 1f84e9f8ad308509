// The process's lock table: sized at the start, full when every slot is
// held, and never full for Q_INI and Q_LOG, so that the refusals are
// logged too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brellis.h"
#include "platform/errors.h"
#include "platform/named_lock.h"
#include "suite_testing.h"

namespace {

class LockSlots : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(brellis::SetVariable(brellis::program_err_file, "test.err")); }
  void TearDown() override {
    for (const std::string& name : held_) (void)brellis::ReleaseSemaphore(name.c_str());
  }

  // Holds locks m<first>, m<first + 1>, ... until one is refused; how many
  // were granted.
  int HoldUntilRefused(int most, int first = 0) {
    for (int i = 0; i < most; ++i) {
      const std::string name = "m" + std::to_string(first + i);
      const int rc = brellis::RequestSemaphore(name.c_str(), 100, 0, 0);
      if (rc != 0) {
        refusal_ = rc;
        return i;
      }
      held_.push_back(name);
    }
    return most;
  }
  bool Logged(const std::string& text) const {
    for (const std::string& line : suite_testing::ErrorFileLines(dirs_)) {
      if (line == text) return true;
    }
    return false;
  }
  // Q_INI and Q_LOG are granted, and a line reaches the error file.
  void ExpectStoreAndLogStillWork() {
    EXPECT_EQ(brellis::RequestSemaphore(brellis::kIniLock, 100, 0, 0), 0);
    EXPECT_EQ(brellis::ReleaseSemaphore(brellis::kIniLock), 0);
    EXPECT_EQ(brellis::log(brellis::kLogToErrFile, "still logged", brellis::kLogSingle), 0);
    EXPECT_TRUE(Logged("still logged"));
  }

  suite_testing::TestDirs dirs_;
  std::vector<std::string> held_;
  int refusal_ = 0;
};

TEST_F(LockSlots, ASmallTableFillsButKeepsItsSlotsForTheStoreAndTheLog) {
  ASSERT_EQ(platform::SetLockSlots(platform::kReservedLockSlots + 3), 0);
  EXPECT_EQ(platform::LockSlots(), platform::kReservedLockSlots + 3);
  EXPECT_EQ(HoldUntilRefused(10), 3);
  EXPECT_EQ(refusal_, platform::kErrorTooManyOpenFiles);
  ExpectStoreAndLogStillWork();
  // A released lock's slot serves the next one.
  ASSERT_EQ(brellis::ReleaseSemaphore(held_.back().c_str()), 0);
  held_.pop_back();
  EXPECT_EQ(HoldUntilRefused(1, 10), 1);
  EXPECT_EQ(HoldUntilRefused(1, 11), 0);
  // The table grows with its locks in it, and never shrinks below one.
  EXPECT_EQ(platform::SetLockSlots(platform::kReservedLockSlots + 1), platform::kErrorInvalidFunction);
  ASSERT_EQ(platform::SetLockSlots(platform::kReservedLockSlots + 4), 0);
  EXPECT_EQ(HoldUntilRefused(10, 20), 1);
  ExpectStoreAndLogStillWork();
}

// The default table held by as many maildrop locks as it has slots.
TEST_F(LockSlots, AFullDefaultTableStillLogs) {
  const int granted = HoldUntilRefused(1100);
  EXPECT_LT(granted, 1100);
  ExpectStoreAndLogStillWork();
}

TEST_F(LockSlots, ALargerTableIsMadeAtTheStart) {
  ASSERT_EQ(platform::SetLockSlots(1500), 0);
  EXPECT_EQ(HoldUntilRefused(1600), 1500 - static_cast<int>(platform::kReservedLockSlots));
  ExpectStoreAndLogStillWork();
}

}  // namespace
