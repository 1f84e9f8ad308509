// The named lock held in a shared PostgreSQL database (BRELLIS_PROFILE_URL
// set): the same results and error-file reports as on one host, the holder
// record in the database, a killed holder's locks released by the end of its
// connection, thread ownership, and Q_LOG left on the host.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brellis.h"
#include "pg_cluster.h"
#include "platform/database_lock.h"
#include "platform/datetime.h"
#include "platform/errors.h"
#include "platform/named_lock.h"
#include "suite_testing.h"

namespace {

using suite_testing::ChildProcess;
using suite_testing::PgCluster;

class DatabaseSemaphoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brellis::FuncIndex = 0;
    ASSERT_TRUE(brellis::SetVariable(brellis::program_err_file, "test.err"));
    ASSERT_TRUE(PgCluster::Shared().ok()) << PgCluster::Shared().failure();
    url_ = PgCluster::Shared().NewDatabase();
    ASSERT_FALSE(url_.empty());
    setenv("BRELLIS_PROFILE_URL", url_.c_str(), 1);
  }
  void TearDown() override {
    platform::SetClockSource(nullptr);
    unsetenv("BRELLIS_PROFILE_URL");
  }

  std::vector<std::string> ErrorLines() const {
    return suite_testing::ErrorFileLines(dirs_);
  }

  std::unique_ptr<ChildProcess> StartHolder(const char* name) {
    auto child = std::make_unique<ChildProcess>(std::vector<std::string>{PROBE, "hold", name});
    EXPECT_EQ(child->ReadLine(), "held");
    return child;
  }

  // Whether the host keeps a lock object of that name (ETC/.locks/<boot>.<namespace>/m.NAME).
  bool HostObjectExists(const char* name) const {
    for (const std::string& dir : suite_testing::ListDir(dirs_.etc() + "/.locks"))
      if (suite_testing::FileExists(dirs_.etc() + "/.locks/" + dir + "/m." + name)) return true;
    return false;
  }

  suite_testing::TestDirs dirs_;
  std::string url_;
};

TEST_F(DatabaseSemaphoreTest, LiveHolderOnAnotherHostTimesOutWithTheDumpOfItsRecord) {
  auto holder = StartHolder(brellis::kIniLock);
  // The holder's record is in the database, keyed by namespace and name.
  EXPECT_EQ(PgCluster::Query(url_, "SELECT length(record) FROM brellis_lock_holder WHERE name = '" +
                                       dirs_.lock_namespace() + "/Q_INI'::bytea"),
            "22");  // handle, time stamp, count, two trace entries
  for (const int force : {0, 1}) {
    SCOPED_TRACE(force);
    std::remove((dirs_.etc() + "/test.err").c_str());
    EXPECT_EQ(brellis::RequestSemaphore(brellis::kIniLock, 300, force, 4), platform::kErrorTimeout);
    const auto lines = ErrorLines();
    ASSERT_EQ(lines.size(), force ? 17u : 9u);
    EXPECT_EQ(lines[0], "Did not get access to semaphore before timeout occured.");
    EXPECT_EQ(lines[1], "Semaphore=\\SEM32\\Q_INI   Timeout=300   rc=640");
    EXPECT_EQ(lines[2], "***** Request: semaphore content *****");
    EXPECT_EQ(lines[3].rfind("* Time stamp:    ", 0), 0u);
    EXPECT_EQ(lines[4], "* Call sequence: 777 9009 ");
    EXPECT_EQ(lines[5], "***** Release: this call *************");
    EXPECT_EQ(lines[7], "* Call sequence: 9009 ");
    if (force) {
      EXPECT_EQ(lines[8], "Could not release semaphore.");
      EXPECT_EQ(lines[9], "Semaphore=\\SEM32\\Q_INI   rc=288");
      EXPECT_EQ(lines[12], "* Call sequence: 777 9009 ");
      EXPECT_EQ(lines[15], "* Call sequence: 9009 9119 9010 ");
      EXPECT_EQ(lines[16], "Forced Semaphore release but did not succeed.");
    } else {
      EXPECT_EQ(lines[8], "Semaphore release will not be forced.");
    }
  }
  // Q_INI lives in the database only; Q_LOG, taken by the reports, on the host.
  EXPECT_FALSE(HostObjectExists("Q_INI"));
  EXPECT_TRUE(HostObjectExists("Q_LOG"));
  EXPECT_EQ(PgCluster::Query(url_, "SELECT count(*) FROM brellis_lock_holder WHERE name = '" +
                                       dirs_.lock_namespace() + "/Q_LOG'::bytea"),
            "0");
  holder->CloseStdin();
  EXPECT_EQ(holder->Wait(), 0);
  EXPECT_EQ(brellis::RequestSemaphore(brellis::kIniLock, 300, 0, 4), 0);
  EXPECT_EQ(brellis::ReleaseSemaphore(brellis::kIniLock), 0);
}

// The stored record has the bytes of the host's record: the lock's
// identifier, the time of the taking and the holder's trace.
TEST_F(DatabaseSemaphoreTest, HolderRecordHasTheLayoutOfTheHostRecord) {
  platform::SetClockSource([] { return platform::DateTime{9, 5, 3, 0, 2, 2, 1997, -60, 0, 0}; });
  {
    brellis::Trace caller(4242);
    ASSERT_EQ(brellis::RequestSemaphore("rec", 1000, 0, 4), 0);
  }
  std::uint8_t record[64] = {};
  std::size_t length = 0;
  ASSERT_EQ(platform::ReadDatabaseLockRecord("rec", record, sizeof record, &length), platform::kNoError);
  const std::uint32_t handle = platform::DatabaseLockHandle("rec");
  const std::uint8_t expected[] = {
      static_cast<std::uint8_t>(handle), static_cast<std::uint8_t>(handle >> 8),
      static_cast<std::uint8_t>(handle >> 16), static_cast<std::uint8_t>(handle >> 24),
      9, 5, 3, 0, 2, 2, 0xCD, 0x07, 0xC4, 0xFF, 0, 0,  // 09:05:03.00 2.2.1997, tz -60, Sunday
      2, 0,                                           // two entries
      0x92, 0x10, 0x31, 0x23};                        // 4242, 9009
  EXPECT_EQ(std::vector<std::uint8_t>(record, record + length),
            std::vector<std::uint8_t>(expected, expected + sizeof expected));
  EXPECT_EQ(brellis::ReleaseSemaphore("rec"), 0);
}

// A host that dies holding locks: its connection ends and the database
// releases them, so the next request is granted at once and says nothing.
TEST_F(DatabaseSemaphoreTest, LocksOfAKilledHolderAreReleased) {
  for (const char* name : {"Q_INI", "anna"}) {
    SCOPED_TRACE(name);
    auto holder = StartHolder(name);
    ASSERT_EQ(kill(holder->pid(), SIGKILL), 0);
    EXPECT_EQ(holder->Wait(), 128 + SIGKILL);
    EXPECT_EQ(brellis::RequestSemaphore(name, 3000, 0, 4), 0);
    auto other = std::make_unique<ChildProcess>(std::vector<std::string>{PROBE, "hold", name});
    EXPECT_EQ(other->ReadLine(5000), "failed 640");  // held for real, by this process
    EXPECT_EQ(brellis::ReleaseSemaphore(name), 0);
  }
  EXPECT_FALSE(suite_testing::FileExists(dirs_.etc() + "/test.err"));
}

TEST_F(DatabaseSemaphoreTest, LockBelongsToTheThreadAndIsTakenAgainByItsOwner) {
  ASSERT_EQ(brellis::RequestSemaphore("anna", 1000, 0, 4), 0);
  ASSERT_EQ(brellis::RequestSemaphore("anna", 1000, 0, 4), 0);
  int other_request = -1, other_release = -1;
  std::thread([&] {
    other_request = brellis::RequestSemaphore("anna", 200, 0, 4);
    other_release = brellis::ReleaseSemaphore("anna");
  }).join();
  EXPECT_EQ(other_request, platform::kErrorTimeout);
  EXPECT_EQ(other_release, platform::kErrorNotOwner);

  EXPECT_EQ(brellis::ReleaseSemaphore("anna"), 0);
  EXPECT_EQ(brellis::ReleaseSemaphore("anna"), 0);
  std::remove((dirs_.etc() + "/test.err").c_str());
  EXPECT_EQ(brellis::ReleaseSemaphore("anna"), platform::kErrorNotOwner);
  const auto lines = ErrorLines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "Could not release semaphore.");
  EXPECT_EQ(lines[1], "Semaphore=\\SEM32\\anna   rc=288");
  EXPECT_EQ(lines[2], "***** Release: semaphore content *****");
  EXPECT_EQ(lines[4], "* Call sequence: 9009 ");
  EXPECT_EQ(lines[7], "* Call sequence: 9010 ");

  std::thread([&] { other_request = brellis::RequestSemaphore("anna", 1000, 0, 4); }).join();
  EXPECT_EQ(other_request, 0);  // a thread that ends holding a lock gives it up
  EXPECT_EQ(brellis::RequestSemaphore("anna", 1000, 0, 4), 0);
  EXPECT_EQ(brellis::ReleaseSemaphore("anna"), 0);
  EXPECT_EQ(brellis::RequestSemaphore("abcdefghijklmnopqrstuv", 100, 0, 4), platform::kErrorInvalidName);
}

// A waiting request sends its holder record with it, packed before the wait;
// a record whose time stamp the wait made stale is stored anew once the
// lock is taken.
std::atomic<int> g_clock_seconds{0};
platform::DateTime TestClock() {
  platform::DateTime now;
  now.hours = 11;
  now.minutes = 22;
  now.seconds = static_cast<std::uint8_t>(g_clock_seconds.load());
  now.day = 18;
  now.month = 12;
  now.year = 2026;
  return now;
}

TEST_F(DatabaseSemaphoreTest, RecordOfAWaitedRequestIsStampedAtItsTaking) {
  const std::string stamp_query = "SELECT encode(substring(record from 5 for 4), 'hex') FROM brellis_lock_holder"
                                  " WHERE name = '" + dirs_.lock_namespace() + "/anna'::bytea";
  g_clock_seconds = 1;
  platform::SetClockSource(TestClock);
  auto holder = StartHolder("anna");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the request is waiting by now
    g_clock_seconds = 33;
    holder->CloseStdin();
  });
  EXPECT_EQ(brellis::RequestSemaphore("anna", 10000, 0, 4), 0);
  release.join();
  EXPECT_EQ(holder->Wait(), 0);
  EXPECT_EQ(PgCluster::Query(url_, stamp_query), "0b162100");  // 11:22:33.00
  EXPECT_EQ(brellis::ReleaseSemaphore("anna"), 0);
  platform::SetClockSource(nullptr);
  EXPECT_FALSE(suite_testing::FileExists(dirs_.etc() + "/test.err"));
}

// A record that cannot be stored is reported, and the lock is held all the
// same: another thread waits for it in vain, its owner releases it.
TEST_F(DatabaseSemaphoreTest, LockIsHeldWhenItsRecordCannotBeStored) {
  ASSERT_EQ(brellis::RequestSemaphore("anna", 1000, 0, 4), 0);  // makes the tables
  ASSERT_EQ(brellis::ReleaseSemaphore("anna"), 0);
  (void)PgCluster::Query(url_, "ALTER TABLE brellis_lock_holder ADD CHECK (length(record) < 0) NOT VALID");
  EXPECT_EQ(brellis::RequestSemaphore("anna", 1000, 0, 4), 0);
  int other_request = -1;
  std::thread([&] { other_request = brellis::RequestSemaphore("anna", 200, 0, 4); }).join();
  EXPECT_EQ(other_request, platform::kErrorTimeout);
  EXPECT_EQ(brellis::ReleaseSemaphore("anna"), 0);
  const auto lines = ErrorLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Could not access shared memory.");
  EXPECT_EQ(lines[1], "Shared memory=\\SHAREMEM\\anna rc=31");
}

TEST_F(DatabaseSemaphoreTest, UnreachableDatabaseIsAFailedRequest) {
  setenv("BRELLIS_PROFILE_URL", "postgresql://brellis@/none?host=/nonexistent&port=1", 1);
  EXPECT_EQ(brellis::RequestSemaphore(brellis::kIniLock, 300, 1, 4), platform::kErrorNotReady);
  const auto lines = ErrorLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Could not open semaphore.");
  EXPECT_EQ(lines[1], "Semaphore=\\SEM32\\Q_INI rc=21");
  EXPECT_EQ(lines[2], "Could not access shared memory.");
  EXPECT_EQ(lines[3], "Shared memory=\\SHAREMEM\\Q_INI rc=21");
}

}  // namespace
