// Accesses of the user database on a shared PostgreSQL database: each
// locks the applications it touches, so that accesses of different users
// never wait for each other, while those of one user, a change of the user
// list, and an explicit holder of Q_INI still exclude what they must.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brellis.h"
#include "brellis_userdb.h"
#include "pg_cluster.h"
#include "platform/errors.h"
#include "suite_testing.h"

namespace brellis::testing {
void SetIniLockTimeoutForTesting(int timeout_ms) noexcept;
}  // namespace brellis::testing

namespace {

namespace userdb = brellis::userdb;
using suite_testing::PgCluster;

constexpr int kTimedOut = -platform::kErrorTimeout;

class SharedUserDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brellis::FuncIndex = 0;
    ASSERT_TRUE(brellis::SetVariable(brellis::program_err_file, "test.err"));
    ASSERT_TRUE(PgCluster::Shared().ok()) << PgCluster::Shared().failure();
    url_ = PgCluster::Shared().NewDatabase();
    ASSERT_FALSE(url_.empty());
    setenv("BRELLIS_PROFILE_URL", url_.c_str(), 1);
    brellis::testing::SetIniLockTimeoutForTesting(300);
  }
  void TearDown() override {
    brellis::testing::SetIniLockTimeoutForTesting(0);
    unsetenv("BRELLIS_PROFILE_URL");
  }

  // What another thread's access gets from op, run while this thread's
  // access (if any) stays open.
  template <typename Op>
  static int InAnotherThread(Op op) {
    int result = 0;
    std::thread([&] {
      userdb::Access access(0, 0);
      result = access.ok() ? op(access) : -1;
    }).join();
    return result;
  }

  static int ReadMailbox(userdb::Access& access, const char* user) {
    std::vector<std::uint8_t> value;
    return access.Read(user, userdb::kMailbox, value);
  }

  std::vector<std::string> ErrorLines() const {
    return suite_testing::ErrorFileLines(dirs_);
  }

  suite_testing::TestDirs dirs_;
  std::string url_;
};

TEST_F(SharedUserDbTest, AccessesOfOtherUsersGoOnWhileOneUsersAccessWaitsAndTimesOut) {
  {
    userdb::Access anna(0, 0);
    ASSERT_TRUE(anna.ok());
    ASSERT_TRUE(anna.locked());
    ASSERT_EQ(anna.WriteString("anna", userdb::kUserRealName, "Anna"), 0);
    EXPECT_EQ(InAnotherThread([](userdb::Access& a) { return ReadMailbox(a, "bert"); }), userdb::kMissing);
    EXPECT_EQ(InAnotherThread([](userdb::Access& a) { return a.WriteString("bert", userdb::kUserRealName, "B"); }), 0);
    EXPECT_EQ(InAnotherThread([](userdb::Access& a) { return ReadMailbox(a, "anna"); }), kTimedOut);
    // The holder's own nested accesses, given what they are nested in, do
    // not wait for themselves, however deep.
    userdb::Access nested(0, 0, anna);
    EXPECT_EQ(ReadMailbox(nested, "anna"), userdb::kMissing);
    ASSERT_EQ(nested.WriteString("carl", userdb::kUserRealName, "Carl"), 0);
    userdb::Access deeper(0, 0, nested);
    EXPECT_EQ(deeper.WriteString("anna", userdb::kUserRealName, "Anna"), 0);
    EXPECT_EQ(ReadMailbox(deeper, "carl"), userdb::kMissing);
  }
  const std::vector<std::string> lines = ErrorLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Did not get access to semaphore before timeout occured.");
  EXPECT_EQ(lines[1], "Semaphore=\\SEM32\\Q_INI   Timeout=300   rc=640");
  // Released with the access.
  EXPECT_EQ(InAnotherThread([](userdb::Access& a) { return ReadMailbox(a, "anna"); }), userdb::kMissing);
}

TEST_F(SharedUserDbTest, LockTakenInATransactionEndsWithIt) {
  userdb::Access access(0, 0);
  {
    userdb::Transaction transaction(access);
    // A write waits for the commit, its lock with it; a read locks at once.
    ASSERT_EQ(access.WriteString("anna", userdb::kUserRealName, "Anna"), 0);
    EXPECT_EQ(InAnotherThread([](userdb::Access& a) { return ReadMailbox(a, "anna"); }), userdb::kMissing);
    EXPECT_EQ(ReadMailbox(access, "anna"), userdb::kMissing);
    EXPECT_EQ(InAnotherThread([](userdb::Access& a) { return ReadMailbox(a, "anna"); }), kTimedOut);
    ASSERT_EQ(transaction.Commit(), 0);
  }
  EXPECT_EQ(InAnotherThread([](userdb::Access& a) { return ReadMailbox(a, "anna"); }), userdb::kMissing);
  // Outside a transaction the access holds what it touches until its end.
  EXPECT_EQ(ReadMailbox(access, "anna"), userdb::kMissing);
  EXPECT_EQ(InAnotherThread([](userdb::Access& a) { return ReadMailbox(a, "anna"); }), kTimedOut);
}

TEST_F(SharedUserDbTest, WriteWhoseLockIsNotGrantedFailsItsWholeTransaction) {
  userdb::Access holder(0, 0);
  ASSERT_EQ(ReadMailbox(holder, "anna"), userdb::kMissing);  // holds anna until its end
  EXPECT_EQ(InAnotherThread([](userdb::Access& a) {
              userdb::Transaction transaction(a);
              if (a.WriteString("bert", userdb::kUserRealName, "Bert") != 0) return -1;
              if (a.WriteString("anna", userdb::kUserRealName, "Anna") != 0) return -1;
              return -transaction.Commit();
            }),
            kTimedOut);
  const std::vector<std::string> lines = ErrorLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Semaphore=\\SEM32\\Q_INI   Timeout=300   rc=640");
  std::string name;
  EXPECT_EQ(holder.ReadString("anna", userdb::kUserRealName, name), userdb::kMissing);
  EXPECT_EQ(holder.ReadString("bert", userdb::kUserRealName, name), userdb::kMissing);
}

// A session's last commit and the release of its maildrop lock share a
// round trip, in an access given the lock's lease: another host then finds
// the lock free and the commit made. An access not given it leaves the
// lock to its owner.
TEST_F(SharedUserDbTest, CommitReleasesTheMaildropLockWithIt) {
  brellis::NamedLock maildrop("anna", 1000, 0);
  ASSERT_TRUE(maildrop.held());
  {
    userdb::Access access(0, 0);
    userdb::Transaction transaction(access);
    ASSERT_EQ(access.WriteNow("anna", userdb::kPopLastCheck), 0);
    ASSERT_EQ(transaction.CommitReleasing(maildrop), 0);
    EXPECT_TRUE(maildrop.held());
  }
  {
    userdb::Access access(0, 0, maildrop.lease());
    userdb::Transaction transaction(access);
    ASSERT_EQ(access.WriteString("anna", userdb::kUserRealName, "Anna"), 0);
    ASSERT_EQ(transaction.CommitReleasing(maildrop), 0);
    EXPECT_FALSE(maildrop.held());
  }
  bool taken = false;
  std::thread([&taken] { taken = brellis::NamedLock("anna", 0, 0).held(); }).join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(InAnotherThread([](userdb::Access& a) {
              std::string name;
              return a.ReadString("anna", userdb::kUserRealName, name) == userdb::kFound && name == "Anna" ? 0 : 1;
            }),
            0);
  EXPECT_TRUE(ErrorLines().empty());
}

// A commit that fails (a lock of the transaction not granted, as when
// another access holds the user past the time-out) still ends the
// transaction on the lock connection: the maildrop lock is released after
// it, and not held until the process ends.
TEST_F(SharedUserDbTest, FailedCommitLeavesTheMaildropLockReleasable) {
  userdb::Access holder(0, 0);
  ASSERT_EQ(ReadMailbox(holder, "anna"), userdb::kMissing);  // holds anna until its end
  int commit_rc = 0, release_rc = -1;
  bool free_after_release = false;
  std::thread([&] {
    brellis::NamedLock maildrop("anna", 1000, 0);
    ASSERT_TRUE(maildrop.held());
    {
      userdb::Access access(0, 0, maildrop.lease());
      userdb::Transaction transaction(access);
      ASSERT_EQ(access.WriteString("anna", userdb::kUserRealName, "Anna"), 0);
      commit_rc = transaction.CommitReleasing(maildrop);
    }
    release_rc = maildrop.Release();
    // Still in the thread that took it: a lock left held would show here.
    std::thread([&] { free_after_release = brellis::NamedLock("anna", 0, 0).held(); }).join();
  }).join();
  EXPECT_EQ(commit_rc, platform::kErrorTimeout);
  EXPECT_EQ(release_rc, 0);
  EXPECT_TRUE(free_after_release);
  std::string name;
  EXPECT_EQ(holder.ReadString("anna", userdb::kUserRealName, name), userdb::kMissing);
}

// An access given the lease of its thread's maildrop lock shares the
// lock's connection: its end frees what the access took and keeps the
// maildrop lock.
TEST_F(SharedUserDbTest, AccessOnTheLockConnectionFreesOnlyItsOwnLocks) {
  brellis::NamedLock maildrop("anna", 1000, 0);
  ASSERT_TRUE(maildrop.held());
  {
    userdb::Access access(0, 0, maildrop.lease());
    ASSERT_EQ(ReadMailbox(access, "anna"), userdb::kMissing);
    ASSERT_EQ(access.WriteString(userdb::kUserListApp, userdb::kUserListKey, "anna"), 0);
  }
  EXPECT_EQ(InAnotherThread([](userdb::Access& a) { return ReadMailbox(a, "anna"); }), userdb::kMissing);
  EXPECT_EQ(InAnotherThread([](userdb::Access& a) { return a.UserExists("anna"); }), 0);
  bool taken = true;
  std::thread([&taken] { taken = brellis::NamedLock("anna", 0, 0).held(); }).join();
  EXPECT_FALSE(taken);
  EXPECT_EQ(maildrop.Release(), 0);
}

// A login's password check tries the maildrop lock and reads the lists in
// its round trip, into a LockTakenAhead. Granted, the NamedLock given it
// claims that lock (one release frees it) and the snapshot given it gets
// the lists read with the lock; given up, or once the lock went, what was
// read with it serves nothing; not granted, the token stays empty.
TEST_F(SharedUserDbTest, LockTriedAheadIsClaimedOnceGivenUpOrWaitedFor) {
  const auto taken_elsewhere = [] {
    bool taken = false;
    std::thread([&taken] { taken = brellis::NamedLock("anna", 0, 0).held(); }).join();
    return taken;
  };
  const auto set_mailbox = [](const char* value) {
    return InAnotherThread([value](userdb::Access& a) { return a.WriteString("anna", userdb::kMailbox, value); });
  };
  // The password check of a login, trying the lock ahead.
  const auto check = [](userdb::LockTakenAhead& ahead) {
    userdb::Access access(0, 0, userdb::Access::OnlyReads{});
    access.TryLockAhead("anna", "anna", {userdb::kMailbox, userdb::kMailboxInbound}, ahead);
    return access.UserExists("anna");
  };
  const auto snapshot = [](userdb::LockTakenAhead& ahead) {
    userdb::Access access(0, 0, userdb::Access::OnlyReads{&ahead});
    access.Prefetch("anna", {userdb::kMailbox, userdb::kMailboxInbound});
    std::string mailbox, inbound;
    if (access.ReadString("anna", userdb::kMailbox, mailbox) != userdb::kFound ||
        access.ReadString("anna", userdb::kMailboxInbound, inbound) != userdb::kMissing)
      return std::string("(read failed)");
    return mailbox;
  };
  ASSERT_EQ(set_mailbox("first"), 0);
  {
    userdb::LockTakenAhead ahead;
    EXPECT_EQ(check(ahead), 2);
    EXPECT_FALSE(taken_elsewhere());
    brellis::NamedLock maildrop(ahead, "anna", 0, 0);
    ASSERT_TRUE(maildrop.held());
    // A change after the lock was taken (a delivery's) does not show: the
    // snapshot is what was read with the lock, no read of its own.
    ASSERT_EQ(set_mailbox("meanwhile"), 0);
    EXPECT_EQ(snapshot(ahead), "first");
    EXPECT_EQ(maildrop.Release(), 0);
    EXPECT_TRUE(taken_elsewhere());
  }
  {
    userdb::LockTakenAhead ahead;
    EXPECT_EQ(check(ahead), 2);
    EXPECT_FALSE(taken_elsewhere());
  }
  EXPECT_TRUE(taken_elsewhere());
  // What was read with a lock given up, or with one released since, serves
  // no later access.
  for (const bool claimed : {false, true}) {
    SCOPED_TRACE(claimed ? "claimed, released" : "given up");
    ASSERT_EQ(set_mailbox("first"), 0);
    userdb::LockTakenAhead ahead;
    EXPECT_EQ(check(ahead), 2);
    if (claimed) {
      brellis::NamedLock maildrop(ahead, "anna", 0, 0);
      ASSERT_TRUE(maildrop.held());
    } else {
      ahead.Drop();
    }
    EXPECT_TRUE(taken_elsewhere());
    ASSERT_EQ(set_mailbox("changed"), 0);
    brellis::NamedLock maildrop(ahead, "anna", 0, 0);
    ASSERT_TRUE(maildrop.held());
    EXPECT_EQ(snapshot(ahead), "changed");
  }

  // Busy: the holder changes the lists and goes while the login waits.
  std::promise<void> held, go;
  std::thread holder([&] {
    brellis::NamedLock maildrop("anna", 0, 0);
    held.set_value();
    go.get_future().wait();
    (void)set_mailbox("second");
  });
  held.get_future().wait();
  userdb::LockTakenAhead ahead;
  EXPECT_EQ(check(ahead), 2);
  EXPECT_TRUE(ahead.lock.empty());
  go.set_value();
  holder.join();
  brellis::NamedLock maildrop(ahead, "anna", 1000, 0);
  ASSERT_TRUE(maildrop.held());
  EXPECT_EQ(snapshot(ahead), "second");
}

TEST_F(SharedUserDbTest, UserListIsCheckedByManyAtOnceButChangedByOneAlone) {
  ASSERT_EQ(InAnotherThread([](userdb::Access& a) {
              return a.WriteString(userdb::kUserListApp, userdb::kUserListKey, "anna;bert");
            }),
            0);
  userdb::Access login(0, 0);
  ASSERT_EQ(login.UserExists("anna"), 0);
  EXPECT_EQ(InAnotherThread([](userdb::Access& a) { return a.UserExists("bert"); }), 0);
  EXPECT_EQ(InAnotherThread([](userdb::Access& a) {
              std::string list;
              return a.ReadString(userdb::kUserListApp, userdb::kUserListKey, list);
            }),
            kTimedOut);
}

// The process keeps the parsed list between logins; a change made through
// another connection shows at the next one.
TEST_F(SharedUserDbTest, LoginsSeeTheUserListAsChangedElsewhere) {
  const auto exists = [](const char* user) {
    return InAnotherThread([user](userdb::Access& a) { return a.UserExists(user); });
  };
  const auto list = [](const char* value) {
    return InAnotherThread([value](userdb::Access& a) {
      return a.WriteString(userdb::kUserListApp, userdb::kUserListKey, value);
    });
  };
  ASSERT_EQ(list("anna"), 0);
  EXPECT_EQ(exists("anna"), 0);
  EXPECT_EQ(exists("bert"), 2);
  ASSERT_EQ(list("anna;bert"), 0);
  EXPECT_EQ(exists("bert"), 0);
  ASSERT_EQ(list("bert"), 0);
  EXPECT_EQ(exists("anna"), 2);
  EXPECT_EQ(exists("bert"), 0);
}

TEST_F(SharedUserDbTest, AccessThatOnlyReadsHoldsNothingBetweenItsReads) {
  ASSERT_EQ(InAnotherThread([](userdb::Access& a) { return a.WriteString("anna", userdb::kUserPassword, "old"); }), 0);
  userdb::Access login(0, 0, userdb::Access::OnlyReads{});
  login.Prefetch("anna", {userdb::kUserPassword, userdb::kUserRealName});
  std::string text;
  ASSERT_EQ(login.ReadString("anna", userdb::kUserPassword, text), userdb::kFound);
  EXPECT_EQ(text, "old");
  EXPECT_EQ(login.ReadString("anna", userdb::kUserRealName, text), userdb::kMissing);
  EXPECT_EQ(InAnotherThread([](userdb::Access& a) { return a.WriteString("anna", userdb::kUserPassword, "new"); }), 0);
  ASSERT_EQ(login.ReadString("anna", userdb::kUserPassword, text), userdb::kFound);
  EXPECT_EQ(text, "new");
  // Each read still waits for a holder of Q_INI.
  suite_testing::ChildProcess holder({PROBE, "hold", brellis::kIniLock});
  ASSERT_EQ(holder.ReadLine(), "held");
  EXPECT_EQ(login.ReadString("anna", userdb::kUserPassword, text), kTimedOut);
}

TEST_F(SharedUserDbTest, HolderOfQIniExcludesEveryAccess) {
  suite_testing::ChildProcess holder({PROBE, "hold", brellis::kIniLock});
  ASSERT_EQ(holder.ReadLine(), "held");
  EXPECT_EQ(InAnotherThread([](userdb::Access& a) { return ReadMailbox(a, "anna"); }), kTimedOut);
  EXPECT_EQ(InAnotherThread([](userdb::Access& a) { return a.UserExists("anna"); }), kTimedOut);
}

TEST_F(SharedUserDbTest, AccessOfManyApplicationsTakesTheWholeStore) {
  {
    userdb::Access bulk(0, 0);
    for (int i = 0; i < 20; ++i) {
      const std::string app = "user" + std::to_string(i);
      ASSERT_EQ(bulk.WriteString(app.c_str(), userdb::kUserRealName, app.c_str()), 0) << app;
    }
    EXPECT_EQ(InAnotherThread([](userdb::Access& a) { return ReadMailbox(a, "zoe"); }), kTimedOut);
    // The holder's own nested access does not wait for it.
    userdb::Access nested(0, 0, bulk);
    EXPECT_EQ(ReadMailbox(nested, "zoe"), userdb::kMissing);
  }
  EXPECT_EQ(InAnotherThread([](userdb::Access& a) {
              std::string name;
              const int rc = a.ReadString("user19", userdb::kUserRealName, name);
              return rc == userdb::kFound && name == "user19" ? 0 : -1;
            }),
            0);
}

TEST_F(SharedUserDbTest, ConcurrentChangesOfOneUserLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  brellis::testing::SetIniLockTimeoutForTesting(20000);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int round = 0; round < kRounds; ++round) {
        userdb::Access access(0, 0);
        std::int32_t count = 0;
        if (access.ReadInt32("anna", "Counter", &count) < 0) return;
        (void)access.WriteInt32("anna", "Counter", count + 1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::int32_t count = 0;
  userdb::Access access(0, 0);
  ASSERT_EQ(access.ReadInt32("anna", "Counter", &count), userdb::kFound);
  EXPECT_EQ(count, kThreads * kRounds);
}

}  // namespace
