// The named lock across real processes, its error-file reports and its record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "brellis.h"
#include "platform/datetime.h"
#include "platform/errors.h"
#include "platform/named_lock.h"
#include "suite_testing.h"

namespace {

using suite_testing::ChildProcess;

// 09:05:03 on Sunday, 2 February 1997.
platform::DateTime FixedClock() { return {9, 5, 3, 0, 2, 2, 1997, -60, 0, 0}; }

class SemaphoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the trace empty, the call sequences in the reports begin with the ids of the call under
    // test, such as 9009 for a request.
    brellis::FuncIndex = 0;
    ASSERT_TRUE(brellis::SetVariable(brellis::program_err_file, "test.err"));
  }
  // TearDown also runs after a failed ASSERT, so a FixedClock installed by one test cannot reach
  // the next.
  void TearDown() override { platform::SetClockSource(nullptr); }

  // The texts of the error file's lines, without the 20-character prefix.
  std::vector<std::string> ErrorLines() const {
    return suite_testing::ErrorFileLines(dirs_);
  }

  // A helper process holding name; waits until it says so.
  std::unique_ptr<ChildProcess> StartHolder(const char* how, const char* name) {
    // The helper prints "held" once it has the lock. Reading that line first ensures that the
    // test's own request meets a taken lock.
    auto child = std::make_unique<ChildProcess>(std::vector<std::string>{PROBE, how, name});
    EXPECT_EQ(child->ReadLine(), "held");
    return child;
  }

  // A member is constructed before SetUp and destroyed after TearDown, so the directories exist
  // for as long as a test can write its error file.
  suite_testing::TestDirs dirs_;
};

TEST_F(SemaphoreTest, FirstRequestCreatesHeldLockAndRecordSilently) {
  platform::SetClockSource(FixedClock);
  {
    // This entry is on the trace during the request, so the record must hold two entries, 4242 and
    // then the request's own 9009.
    brellis::Trace caller(4242);
    ASSERT_EQ(brellis::RequestSemaphore("rec", 1000, 0, 4), 0);
  }
  std::uint8_t record[platform::kSharedRecordSize];
  ASSERT_EQ(platform::ReadSharedRecord("rec", record), 0);
  // The record begins with the handle's number, which the test cannot know beforehand. It opens
  // the same name while the lock is held and expects to get the same number.
  platform::MutexHandle handle = 0;
  ASSERT_EQ(platform::OpenNamedMutex("rec", &handle), 0);
  EXPECT_EQ(platform::CloseNamedMutex(handle), 0);
  // Values of more than one byte are stored low byte first: 1997 is 0x07CD, -60 is 0xFFC4, 4242 is
  // 0x1092 and 9009 is 0x2331. The handle takes 4 bytes and the time 12, so the count is at offset
  // 16 and the entries start at 18. The two zeros at the end show that the third entry is unused.
  const std::uint8_t expected[] = {
      static_cast<std::uint8_t>(handle), static_cast<std::uint8_t>(handle >> 8),
      static_cast<std::uint8_t>(handle >> 16), static_cast<std::uint8_t>(handle >> 24),
      9, 5, 3, 0, 2, 2, 0xCD, 0x07, 0xC4, 0xFF, 0, 0,  // 09:05:03.00 2.2.1997, tz -60, Sunday
      2, 0,                                           // two entries
      0x92, 0x10, 0x31, 0x23,                         // 4242, 9009
      0, 0};
  EXPECT_EQ(std::vector<std::uint8_t>(record, record + sizeof expected),
            std::vector<std::uint8_t>(expected, expected + sizeof expected));
  EXPECT_EQ(brellis::ReleaseSemaphore("rec"), 0);
  EXPECT_FALSE(suite_testing::FileExists(dirs_.etc() + "/test.err"));
}

TEST_F(SemaphoreTest, OwnerTakesAgainAndMustReleaseAsOften) {
  ASSERT_EQ(brellis::RequestSemaphore("again", 1000, 0, 4), 0);
  ASSERT_EQ(brellis::RequestSemaphore("again", 1000, 0, 4), 0);
  EXPECT_EQ(brellis::ReleaseSemaphore("again"), 0);
  EXPECT_EQ(brellis::ReleaseSemaphore("again"), 0);
  // Two requests allow two releases. The third finds no ownership left and is the only call here
  // that writes a report.
  EXPECT_EQ(brellis::ReleaseSemaphore("again"), platform::kErrorNotOwner);
  const auto lines = ErrorLines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "Could not release semaphore.");
  EXPECT_EQ(lines[1], "Semaphore=\\SEM32\\again   rc=288");
  EXPECT_EQ(lines[2], "***** Release: semaphore content *****");
  // The first section comes from the lock's record, which still shows the last request (9009). The
  // second shows the failing release itself (9010).
  EXPECT_EQ(lines[4], "* Call sequence: 9009 ");
  EXPECT_EQ(lines[5], "***** Release: this call *************");
  EXPECT_EQ(lines[7], "* Call sequence: 9010 ");
}

TEST_F(SemaphoreTest, NamedLockReleasesTheNameItWasGivenWhateverBecomesOfTheBuffer) {
  char name[] = "mine";
  {
    brellis::NamedLock lock(name, 1000, 0);
    ASSERT_TRUE(lock.held());
    // The new text has the same length, so it fits the five-byte array. A lock that kept only the
    // pointer would now try to release "else".
    std::strcpy(name, "else");
  }
  int rc = -1;
  std::thread([&] {
    // With a time-out of 0 and a thread that is not the owner, the request succeeds only if "mine"
    // was really released at the end of the block above.
    rc = brellis::RequestSemaphore("mine", 0, 0, 4);
    if (rc == 0) (void)brellis::ReleaseSemaphore("mine");
  }).join();
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(suite_testing::FileExists(dirs_.etc() + "/test.err"));
}

TEST_F(SemaphoreTest, ReleaseByAnotherThreadFailsAndDumps) {
  ASSERT_EQ(brellis::RequestSemaphore("owned", 1000, 0, 4), 0);
  int rc = -1;
  std::thread([&] { rc = brellis::ReleaseSemaphore("owned"); }).join();
  EXPECT_EQ(rc, platform::kErrorNotOwner);
  EXPECT_EQ(ErrorLines().at(0), "Could not release semaphore.");
  // The refused release must leave the ownership untouched, so the thread that took the lock can
  // still give it back.
  EXPECT_EQ(brellis::ReleaseSemaphore("owned"), 0);
}

TEST_F(SemaphoreTest, TimeOutAgainstLiveHolderReportsAndDoesNotForce) {
  auto holder = StartHolder("hold", "busy");
  EXPECT_EQ(brellis::RequestSemaphore("busy", 300, 0, 4), platform::kErrorTimeout);
  const auto lines = ErrorLines();
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "Did not get access to semaphore before timeout occured.");
  EXPECT_EQ(lines[1], "Semaphore=\\SEM32\\busy   Timeout=300   rc=640");
  EXPECT_EQ(lines[2], "***** Request: semaphore content *****");
  EXPECT_EQ(lines[3].rfind("* Time stamp:    ", 0), 0u);
  EXPECT_EQ(lines[4], "* Call sequence: 777 9009 ");
  EXPECT_EQ(lines[5], "***** Release: this call *************");
  EXPECT_EQ(lines[6].rfind("* Time stamp:    ", 0), 0u);
  EXPECT_EQ(lines[7], "* Call sequence: 9009 ");
  EXPECT_EQ(lines[8], "Semaphore release will not be forced.");
  // The helper keeps the lock until its input closes. Its exit code 0 shows that the failed
  // request did not disturb it.
  holder->CloseStdin();
  EXPECT_EQ(holder->Wait(), 0);
}

TEST_F(SemaphoreTest, ForcedReleaseAgainstLiveHolderDoesNotSucceed) {
  auto holder = StartHolder("hold", "busy");
  EXPECT_EQ(brellis::RequestSemaphore("busy", 200, 1, 4), platform::kErrorTimeout);
  const auto lines = ErrorLines();
  // The 17 lines are 8 for the time-out, 8 for the failed release made on the way, and the closing
  // verdict.
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[7], "* Call sequence: 9009 ");
  EXPECT_EQ(lines[8], "Could not release semaphore.");  // the forced release's own report
  // The forced release runs inside the request, so its trace shows the request (9009), the call
  // site (9119) and the release (9010) in that order.
  EXPECT_EQ(lines[15], "* Call sequence: 9009 9119 9010 ");
  EXPECT_EQ(lines[16], "Forced Semaphore release but did not succeed.");
  holder->CloseStdin();
  EXPECT_EQ(holder->Wait(), 0);
}

TEST_F(SemaphoreTest, LockOfAHolderThatDiedIsTakenOver) {
  for (const int force : {1, 0}) {
    SCOPED_TRACE(force);
    // Each round has its own name, dead1 and dead0, so the second does not start with the record
    // left by the first.
    const std::string name = "dead" + std::to_string(force);
    auto holder = StartHolder("die", name.c_str());
    // The helper must have ended before the request is made. Otherwise the request would meet a
    // live holder and time out.
    EXPECT_EQ(holder->Wait(), 0);
    // The reports of the previous round would shift the line numbers checked below.
    std::remove((dirs_.etc() + "/test.err").c_str());
    // The request returns 0 although the report shows rc=105: the death of the holder is reported,
    // yet the caller gets the lock with either value of force.
    EXPECT_EQ(brellis::RequestSemaphore(name.c_str(), 300, force, 4), 0);
    const auto lines = ErrorLines();
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[0], "Did not get access to semaphore before timeout occured.");
    EXPECT_EQ(lines[1], "Semaphore=\\SEM32\\" + name + "   Timeout=300   rc=105");
    EXPECT_EQ(lines[4], "* Call sequence: 777 9009 ");
    if (force) {
      ASSERT_EQ(lines.size(), 9u);
      EXPECT_EQ(lines[8], "Forced successfully Semaphore release.");
    } else {
      EXPECT_EQ(lines.size(), 8u);  // held: no word about forcing
    }
    // Held for real: another process cannot get it, and it is released once.
    auto other = std::make_unique<ChildProcess>(std::vector<std::string>{PROBE, "hold", name});
    // The failure in another process proves that the takeover gave real ownership and not just a
    // return code of 0.
    EXPECT_EQ(other->ReadLine(3000), "failed 640");
    EXPECT_EQ(brellis::ReleaseSemaphore(name.c_str()), 0);
  }
}

TEST_F(SemaphoreTest, ForcedReleaseFailsWhenHolderRecordIsMissing) {
  // A name whose record was never allocated is reported as not accessible.
  EXPECT_EQ(brellis::ReleaseSemaphore("never"), platform::kErrorFileNotFound);
  const auto lines = ErrorLines();
  // There is no record to print, so the report has only one section: two lines on the failure, a
  // heading, the time stamp and the call sequence.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "Could not access shared memory.");
  EXPECT_EQ(lines[1], "Shared memory=\\SHAREMEM\\never rc=2");
  EXPECT_EQ(lines[2], "***** this call **********************");
  EXPECT_EQ(lines[4], "* Call sequence: 9010 ");
}

TEST_F(SemaphoreTest, UnusableNamesAreRefusedAlikeByRequestAndRelease) {
  // The first name has 22 characters, one more than the longest accepted. The others fail for a
  // slash, for being empty and for a blank.
  for (const char* name : {"abcdefghijklmnopqrstuv", "a/b", "", "has blank"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(brellis::RequestSemaphore(name, 100, 0, 4), platform::kErrorInvalidName);
    EXPECT_EQ(brellis::ReleaseSemaphore(name), platform::kErrorInvalidName);
  }
  EXPECT_EQ(brellis::RequestSemaphore("abcdefghijklmnopqrstu", 100, 0, 4), 0);  // 21 characters
  EXPECT_EQ(brellis::ReleaseSemaphore("abcdefghijklmnopqrstu"), 0);
}

TEST_F(SemaphoreTest, ReportsAboutTheLogLockItselfEnd) {
  // Q_LOG held elsewhere: the failed request's reports are appended without
  // waiting for Q_LOG again, and the call returns.
  auto holder = StartHolder("hold", "Q_LOG");
  EXPECT_EQ(brellis::RequestSemaphore("Q_LOG", 200, 1, 0), platform::kErrorTimeout);
  const auto lines = ErrorLines();
  ASSERT_GE(lines.size(), 9u);
  EXPECT_EQ(lines[1], "Semaphore=\\SEM32\\Q_LOG   Timeout=200   rc=640");
  holder->CloseStdin();
  EXPECT_EQ(holder->Wait(), 0);
}

}  // namespace
