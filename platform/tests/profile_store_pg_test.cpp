// The profile store on PostgreSQL beyond the cases both backends share
// (profile_store_test.cpp): raw bytes whatever the database's encoding, a
// lost connection, an unreachable server, a URL given in place of a path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pg_cluster.h"
#include "platform/profile_store.h"
#include "suite_testing.h"

namespace {

using platform::Profile;

class PostgresProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dirs_.etc() + "/user.ini";
    auto& cluster = suite_testing::PgCluster::Shared();
    ASSERT_TRUE(cluster.ok()) << cluster.failure();
    url_ = cluster.NewDatabase();
    ASSERT_FALSE(url_.empty());
    setenv("BRELLIS_PROFILE_URL", url_.c_str(), 1);
  }
  void TearDown() override { unsetenv("BRELLIS_PROFILE_URL"); }

  Profile* Open() {
    Profile* p = platform::ProfileOpen(path_.c_str());
    EXPECT_NE(p, nullptr);
    return p;
  }

  static std::string Read(Profile* p, const char* app, const char* key, int size = 256) {
    std::string buffer(static_cast<std::size_t>(size), '\xAA');
    const int n = platform::ProfileQuery(p, app, key, buffer.data(), size);
    return buffer.substr(0, static_cast<std::size_t>(n));
  }

  // Ends the other connections to the test's database, as a restart of the
  // server would, and waits until they are gone; returns how many there were.
  std::string EndOtherConnections() {
    const std::string others = "FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()";
    const std::string ended = suite_testing::PgCluster::Query(url_, "SELECT count(pg_terminate_backend(pid)) " + others);
    for (int i = 0; i < 500 && suite_testing::PgCluster::Query(url_, "SELECT count(*) " + others) != "0"; ++i)
      usleep(10000);
    return ended;
  }

  suite_testing::TestDirs dirs_;
  std::string path_, url_;
};

// Names and values are raw bytes in the database, whatever its encoding.
TEST_F(PostgresProfileTest, EveryByteOfNamesAndValuesReadsBack) {
  Profile* p = Open();
  std::string all_bytes;
  for (int b = 1; b < 256; ++b) all_bytes += static_cast<char>(b);
  const std::string value = std::string(1, '\0') + all_bytes + std::string(70000, '\xff');
  const std::string app = "caf\xe9 " + all_bytes;  // not UTF-8
  ASSERT_EQ(platform::ProfileWriteData(p, app.c_str(), "\x80\xff", value.data(), static_cast<int>(value.size())), 0);
  EXPECT_EQ(Read(p, app.c_str(), "\x80\xff", 80000), value);
  int length = -1;
  EXPECT_EQ(platform::ProfileQueryValue(p, app.c_str(), "\x80\xff", nullptr, 0, &length), 0);
  EXPECT_EQ(length, static_cast<int>(value.size()));
  EXPECT_EQ(platform::ProfileQueryValue(p, app.c_str(), "\x80", nullptr, 0, &length), platform::kProfileMissing);
  EXPECT_EQ(length, 0);
  platform::ProfileClose(p);
}

// The database server ends the connection (a restart, an administrator):
// the access in progress fails, an open transaction leaves nothing behind,
// and the next access connects anew.
TEST_F(PostgresProfileTest, LostConnectionFailsTheAccessAndTheNextOneReconnects) {
  Profile* p = Open();
  ASSERT_EQ(platform::ProfileWriteString(p, "anna", "UserRealName", "Anna"), 0);
  ASSERT_EQ(platform::ProfileBeginTransaction(p), 0);
  ASSERT_EQ(platform::ProfileWriteString(p, "anna", "UserRealName", "changed"), 0);
  ASSERT_EQ(EndOtherConnections(), "1");
  char buffer[16];
  int length = -1;
  EXPECT_LT(platform::ProfileQueryValue(p, "anna", "UserRealName", buffer, sizeof buffer, &length), 0);  // failed, not missing
  EXPECT_NE(platform::ProfileWriteString(p, "anna", "ForwardAddress", "x"), 0);
  EXPECT_NE(platform::ProfileCommitTransaction(p), 0);
  EXPECT_EQ(Read(p, "anna", "UserRealName"), "");
  platform::ProfileClose(p);

  p = Open();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Read(p, "anna", "UserRealName"), "Anna");
  EXPECT_EQ(platform::ProfileWriteString(p, "anna", "ForwardAddress", "x"), 0);
  platform::ProfileClose(p);

  // The same when the connection is lost while it waits in the pool.
  ASSERT_EQ(EndOtherConnections(), "1");
  p = Open();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Read(p, "anna", "ForwardAddress"), "x");
  platform::ProfileClose(p);
}

TEST_F(PostgresProfileTest, UnreachableServerIsNoProfileAndAnExplicitUrlIsUsedAsGiven) {
  setenv("BRELLIS_PROFILE_URL", "postgresql://brellis@/none?host=/nonexistent&port=1", 1);
  std::remove(path_.c_str());
  EXPECT_EQ(platform::ProfileOpen(path_.c_str()), nullptr);
  EXPECT_FALSE(suite_testing::FileExists(path_));  // no fallback to the file

  Profile* p = platform::ProfileOpen(url_.c_str());
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(platform::ProfileWriteString(p, "anna", "k", "v"), 0);
  platform::ProfileClose(p);
  EXPECT_EQ(suite_testing::PgCluster::Query(url_, "SELECT convert_from(value, 'SQL_ASCII') FROM brellis_profile"),
            "v");
}

}  // namespace
