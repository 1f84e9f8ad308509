// The process's lock table: sized at the start, full when every slot is
// held, and never full for Q_INI and Q_LOG, so that the refusals are
// logged too.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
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

// How many of the mutexes of names are mapped in this process: their files'
// inodes among those of /proc/self/maps (a created one is mapped under the
// private name it was built under).
int Mapped(const std::string& etc, const std::vector<std::string>& names) {
  std::set<std::string> inodes;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, mode, offset, device, inode;
    fields >> range >> mode >> offset >> device >> inode;
    inodes.insert(inode);
  }
  int mapped = 0;
  for (const auto& dir : std::filesystem::directory_iterator(etc + "/.locks")) {
    for (const std::string& name : names) {
      struct stat st{};
      if (stat((dir.path() / ("m." + name)).c_str(), &st) == 0 && inodes.contains(std::to_string(st.st_ino))) ++mapped;
    }
  }
  return mapped;
}

// A released lock stays mapped while the table has a free slot, so that the
// next request for it maps nothing; only a full table gives one up.
TEST_F(LockSlots, ReleasedLocksStayMappedUntilTheTableIsFull) {
  ASSERT_EQ(platform::SetLockSlots(platform::kReservedLockSlots + 3), 0);
  const std::vector<std::string> names{"r0", "r1", "r2", "r3"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    ASSERT_EQ(brellis::RequestSemaphore(names[i].c_str(), 100, 0, 0), 0);
    ASSERT_EQ(brellis::ReleaseSemaphore(names[i].c_str()), 0);
    EXPECT_EQ(Mapped(dirs_.etc(), names), static_cast<int>(i < 3 ? i + 1 : 3)) << names[i];
  }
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
