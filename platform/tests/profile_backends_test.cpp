// The profile store's operations give the same results on both backends: the
// SQLite file and a PostgreSQL database chosen by BRELLIS_PROFILE_URL.
// Byte-exact values, missing keys, short buffers, deletes, names that look
// like SQL, transactions; and, on PostgreSQL, a lost connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "pg_cluster.h"
#include "platform/profile_store.h"
#include "suite_testing.h"

namespace {

using platform::Profile;

// Runs the same profile store checks against SQLite and PostgreSQL, then adds checks for
// PostgreSQL alone. The fixture picks the backend through an environment variable, which has to be
// set before a test opens its profile. Tests write through one handle and often close and reopen
// it, to tell what was stored from what only that handle could see. The PostgreSQL tests also
// query the database directly through url_, to cut connections and to look at the stored table.
enum class Backend { kSqlite, kPostgres };

class ProfileBackendTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    path_ = dirs_.etc() + "/user.ini";
    // Cleared first so that a value inherited from the shell cannot send the SQLite run to a
    // server.
    unsetenv("BRELLIS_PROFILE_URL");
    if (GetParam() == Backend::kPostgres) {
      auto& cluster = suite_testing::PgCluster::Shared();
      ASSERT_TRUE(cluster.ok()) << cluster.failure();
      url_ = cluster.NewDatabase();
      ASSERT_FALSE(url_.empty());
      setenv("BRELLIS_PROFILE_URL", url_.c_str(), 1);
    }
  }
  // The environment belongs to the whole process, so a value left behind would steer later tests.
  void TearDown() override { unsetenv("BRELLIS_PROFILE_URL"); }

  Profile* Open() {
    Profile* p = platform::ProfileOpen(path_.c_str());
    EXPECT_NE(p, nullptr);
    return p;
  }

  // Returns just the bytes the query reports. A missing key and an empty value both give "", so
  // tests that must tell them apart call ProfileQueryValue. A negative count would turn into a
  // huge length and return the whole filled buffer, which fails the comparison.
  static std::string Read(Profile* p, const char* app, const char* key, int size = 256) {
    std::string buffer(static_cast<std::size_t>(size), '\xAA');
    const int n = platform::ProfileQuery(p, app, key, buffer.data(), size);
    return buffer.substr(0, static_cast<std::size_t>(n));
  }

  suite_testing::TestDirs dirs_;
  std::string path_, url_;
};

TEST_P(ProfileBackendTest, ValuesReadBackByteForByteWithinTheBuffer) {
  Profile* p = Open();
  // The explicit length of 12 matters: the record has NUL bytes inside, and treating it as a C
  // string would keep only the first byte. Bytes above 0x7F check that no text conversion takes
  // place.
  const std::string record("\x01\x00\x03\x00\x11\x0c\xea\x07\xff\xff\x04\x00", 12);
  ASSERT_EQ(platform::ProfileWriteData(p, "anna", "UserPasswordDate", record.data(), 12), 0);
  EXPECT_EQ(Read(p, "anna", "UserPasswordDate", 12), record);

  unsigned char larger[14];
  std::memset(larger, 0xAA, sizeof larger);
  ASSERT_EQ(platform::ProfileQuery(p, "anna", "UserPasswordDate", larger, 14), 12);
  EXPECT_EQ(larger[12], 0);     // a NUL follows a shorter copy
  EXPECT_EQ(larger[13], 0xAA);  // and nothing beyond it is touched

  ASSERT_EQ(platform::ProfileWriteString(p, "UserList", "UserList", "anna;bert"), 0);
  char cut[6];
  std::memset(cut, '#', sizeof cut);
  // The value has 9 bytes and the buffer is given as 4, so "anna" fills it and no NUL is added.
  // The two '#' left show that nothing was written past the stated size.
  EXPECT_EQ(platform::ProfileQuery(p, "UserList", "UserList", cut, 4), 4);
  EXPECT_EQ(std::string(cut, 6), "anna##");

  int length = -1;
  // A null buffer of size 0 asks only for the length, and 0 as the result means the key exists.
  // Starting length at -1 shows that the call sets it.
  EXPECT_EQ(platform::ProfileQueryValue(p, "anna", "UserPasswordDate", nullptr, 0, &length), 0);
  EXPECT_EQ(length, 12);
  EXPECT_EQ(platform::ProfileQueryValue(p, "anna", "Mailbox", nullptr, 0, &length), platform::kProfileMissing);
  EXPECT_EQ(length, 0);

  // Missing keys, applications and arguments read as 0 with an emptied buffer.
  char buffer[8] = "xxxxxxx";
  EXPECT_EQ(platform::ProfileQuery(p, "anna", "Mailbox", buffer, sizeof buffer), 0);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(platform::ProfileQuery(p, "bert", "UserPasswordDate", buffer, sizeof buffer), 0);
  EXPECT_EQ(platform::ProfileQuery(p, "anna", "UserPasswordDate", buffer, 0), 0);
  EXPECT_EQ(platform::ProfileQuery(p, "anna", nullptr, buffer, sizeof buffer), 0);
  EXPECT_EQ(platform::ProfileQuery(nullptr, "anna", "UserPasswordDate", buffer, sizeof buffer), 0);

  const char* hostile_app = "x'); DROP TABLE profile; --";
  const char* hostile_key = "\" OR 1=1 --\xe9";  // not UTF-8 either
  ASSERT_EQ(platform::ProfileWriteString(p, hostile_app, hostile_key, "v1"), 0);
  // A second write to the same key replaces the value instead of failing or adding another.
  ASSERT_EQ(platform::ProfileWriteString(p, hostile_app, hostile_key, "second"), 0);
  EXPECT_EQ(Read(p, hostile_app, hostile_key), "second");
  // Had the quote ended the name early, the value would have been filed under "x".
  EXPECT_EQ(Read(p, "x", hostile_key), "");
  ASSERT_EQ(platform::ProfileWriteString(p, "anna", "Empty", ""), 0);
  EXPECT_EQ(Read(p, "anna", "Empty"), "");
  platform::ProfileClose(p);

  Profile* again = Open();  // values outlive the handle
  EXPECT_EQ(Read(again, hostile_app, hostile_key), "second");
  EXPECT_EQ(Read(again, "anna", "UserPasswordDate"), record);
  platform::ProfileClose(again);
}

TEST_P(ProfileBackendTest, DeletesKeyOrWholeApplication) {
  Profile* p = Open();
  for (const char* key : {"UserPassword", "Mailbox", "SomethingUnknown"})
    ASSERT_EQ(platform::ProfileWriteString(p, "anna", key, "v"), 0);
  ASSERT_EQ(platform::ProfileWriteString(p, "bert", "Mailbox", "b"), 0);

  // Null data deletes the one key, and a null key further down deletes the whole application. Each
  // step also reads a neighbour that has to survive.
  ASSERT_EQ(platform::ProfileWriteData(p, "anna", "Mailbox", nullptr, 0), 0);
  EXPECT_EQ(Read(p, "anna", "Mailbox"), "");
  EXPECT_EQ(Read(p, "anna", "UserPassword"), "v");
  ASSERT_EQ(platform::ProfileWriteString(p, "anna", "UserPassword", nullptr), 0);
  EXPECT_EQ(Read(p, "anna", "UserPassword"), "");

  ASSERT_EQ(platform::ProfileWriteData(p, "anna", nullptr, nullptr, 0), 0);
  EXPECT_EQ(Read(p, "anna", "SomethingUnknown"), "");
  EXPECT_EQ(Read(p, "bert", "Mailbox"), "b");
  EXPECT_EQ(platform::ProfileWriteData(p, "carl", nullptr, nullptr, 0), 0);  // nothing there: no error
  // A negative length and a null profile must both be reported as errors, unlike the delete of
  // something absent above.
  EXPECT_NE(platform::ProfileWriteData(p, "anna", "k", "v", -1), 0);
  EXPECT_NE(platform::ProfileWriteData(nullptr, "anna", "k", "v", 1), 0);
  platform::ProfileClose(p);
}

TEST_P(ProfileBackendTest, TransactionTakesEffectOnlyWhenCommitted) {
  Profile* p = Open();
  ASSERT_EQ(platform::ProfileWriteString(p, "UserList", "UserList", "anna"), 0);
  ASSERT_EQ(platform::ProfileBeginTransaction(p), 0);
  // A nested begin is refused without ending the first transaction: the writes after it are still
  // undone by the close.
  EXPECT_NE(platform::ProfileBeginTransaction(p), 0);
  ASSERT_EQ(platform::ProfileWriteString(p, "UserList", "UserList", "anna;bert"), 0);
  ASSERT_EQ(platform::ProfileWriteString(p, "bert", "UserPassword", "hash"), 0);
  EXPECT_EQ(Read(p, "bert", "UserPassword"), "hash");  // visible to its own writer
  platform::ProfileClose(p);                            // never committed

  p = Open();
  // Both writes have to be gone, the changed list and the new key, since keeping one without the
  // other would leave a half-made user.
  EXPECT_EQ(Read(p, "UserList", "UserList"), "anna");
  EXPECT_EQ(Read(p, "bert", "UserPassword"), "");
  EXPECT_NE(platform::ProfileCommitTransaction(p), 0);  // none open
  ASSERT_EQ(platform::ProfileBeginTransaction(p), 0);
  ASSERT_EQ(platform::ProfileWriteString(p, "UserList", "UserList", "anna;bert"), 0);
  ASSERT_EQ(platform::ProfileWriteString(p, "bert", "UserPassword", "hash"), 0);
  ASSERT_EQ(platform::ProfileCommitTransaction(p), 0);
  platform::ProfileClose(p);

  p = Open();
  EXPECT_EQ(Read(p, "UserList", "UserList"), "anna;bert");
  EXPECT_EQ(Read(p, "bert", "UserPassword"), "hash");
  platform::ProfileClose(p);
}

// The names replace the default numeric suffixes, so a failure shows which backend it came from.
INSTANTIATE_TEST_SUITE_P(Backends, ProfileBackendTest, ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         [](const auto& info) { return info.param == Backend::kSqlite ? "Sqlite" : "Postgres"; });

// Reuses the fixture's set-up but not its tests, as TEST_P ties those to the base class's suite
// name.
class PostgresProfileTest : public ProfileBackendTest {
 protected:
  // Ends the other connections to the test's database, as a restart of the
  // server would, and waits until they are gone; returns how many there were.
  std::string EndOtherConnections() {
    // Leaving out pg_backend_pid() keeps the query from ending the connection it runs on.
    const std::string others = "FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()";
    const std::string ended = suite_testing::PgCluster::Query(url_, "SELECT count(pg_terminate_backend(pid)) " + others);
    // Termination only signals the other server processes, so they can linger for a moment. The
    // wait is bounded at 500 rounds of 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && suite_testing::PgCluster::Query(url_, "SELECT count(*) " + others) != "0"; ++i)
      usleep(10000);
    return ended;
  }
};

// The database server ends the connection (a restart, an administrator):
// the access in progress fails, an open transaction leaves nothing behind,
// and the next access connects anew.
TEST_P(PostgresProfileTest, LostConnectionFailsTheAccessAndTheNextOneReconnects) {
  Profile* p = Open();
  ASSERT_EQ(platform::ProfileWriteString(p, "anna", "UserRealName", "Anna"), 0);
  ASSERT_EQ(platform::ProfileBeginTransaction(p), 0);
  ASSERT_EQ(platform::ProfileWriteString(p, "anna", "UserRealName", "changed"), 0);
  // Exactly one connection is expected, the one behind p. It is cut while the transaction is open.
  ASSERT_EQ(EndOtherConnections(), "1");
  char buffer[16];
  int length = -1;
  EXPECT_LT(platform::ProfileQueryValue(p, "anna", "UserRealName", buffer, sizeof buffer, &length), 0);  // failed, not missing
  // The handle must keep failing until it is closed. If it reconnected quietly, this write would
  // take effect outside the transaction it was meant for.
  EXPECT_NE(platform::ProfileWriteString(p, "anna", "ForwardAddress", "x"), 0);
  EXPECT_NE(platform::ProfileCommitTransaction(p), 0);
  // ProfileQuery reports a failed read as 0 bytes, so here the failure looks like an empty value;
  // ProfileQueryValue above is what tells them apart.
  EXPECT_EQ(Read(p, "anna", "UserRealName"), "");
  platform::ProfileClose(p);

  p = Open();
  ASSERT_NE(p, nullptr);
  // The value from before the transaction is back, as the server discards uncommitted work when
  // its connection ends.
  EXPECT_EQ(Read(p, "anna", "UserRealName"), "Anna");
  EXPECT_EQ(platform::ProfileWriteString(p, "anna", "ForwardAddress", "x"), 0);
  platform::ProfileClose(p);

  // The same when the connection is lost while it waits in the pool.
  ASSERT_EQ(EndOtherConnections(), "1");
  // Open must notice that the kept connection is dead and replace it, without the caller seeing a
  // failure.
  p = Open();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Read(p, "anna", "ForwardAddress"), "x");
  platform::ProfileClose(p);
}

TEST_P(PostgresProfileTest, UnreachableServerIsNoProfileAndAnExplicitUrlIsUsedAsGiven) {
  // The host is a socket directory that does not exist, so connecting fails at once and without
  // any network.
  setenv("BRELLIS_PROFILE_URL", "postgresql://brellis@/none?host=/nonexistent&port=1", 1);
  EXPECT_EQ(platform::ProfileOpen(path_.c_str()), nullptr);
  EXPECT_FALSE(suite_testing::FileExists(path_));  // no fallback to the file

  // The variable still names the unreachable server, so success here shows that a URL passed as
  // the path takes precedence.
  Profile* p = platform::ProfileOpen(url_.c_str());
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(platform::ProfileWriteString(p, "anna", "k", "v"), 0);
  platform::ProfileClose(p);
  // Reads the table without going through the profile store. The value is stored as bytes, hence
  // convert_from, and no WHERE is needed because the test wrote a single row.
  EXPECT_EQ(suite_testing::PgCluster::Query(url_, "SELECT convert_from(value, 'SQL_ASCII') FROM brellis_profile"),
            "v");
}

INSTANTIATE_TEST_SUITE_P(Backends, PostgresProfileTest, ::testing::Values(Backend::kPostgres),
                         [](const auto&) { return "Postgres"; });

}  // namespace
