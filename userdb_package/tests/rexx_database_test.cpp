// The package on a user database kept in PostgreSQL: a password set through
// it logs the user in to the POP3 server, and logins recorded by several
// interpreters at once, serialised by Q_INI in the database, lose no count.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "pg_cluster.h"
#include "pop3_client.h"
#include "rexx_support.h"

namespace {

using Lines = std::vector<std::string>;

class TozikDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(suite_testing::PgCluster::Shared().ok()) << suite_testing::PgCluster::Shared().failure();
    url_ = suite_testing::PgCluster::Shared().NewDatabase();
    ASSERT_FALSE(url_.empty());
    setenv("BRELLIS_PROFILE_URL", url_.c_str(), 1);
    tozik_testing::AddUsers(dirs_, "anna");
  }
  void TearDown() override { unsetenv("BRELLIS_PROFILE_URL"); }

  suite_testing::TestDirs dirs_;
  std::string url_;
};

TEST_F(TozikDatabase, PasswordSetThroughThePackageLogsTheUserIn) {
  std::remove((dirs_.etc() + "/user.ini").c_str());  // none is made beside the database
  auto out = tozik_testing::RunCalls(dirs_, {"TozikSetPassword|anna|dialin42", "TozikCheckPassword|anna|dialin42",
                                             "TozikCheckPassword|anna|dialin43"});
  ASSERT_EQ(out.lines, (Lines{"R:", "R:1", "R:0"})) << out.err;

  pop3test::ServerProcess server;
  ASSERT_TRUE(server.Start({}, {"HOSTNAME=testhost"}));
  pop3test::Pop3Client client;
  ASSERT_TRUE(client.Connect(server.port()));
  ASSERT_EQ(client.ReadLine().rfind("+OK ", 0), 0u);
  ASSERT_EQ(client.Command("USER anna"), "+OK please send PASS command");
  EXPECT_EQ(client.Command("PASS dialin42"), "+OK anna's mailbox has 0 message(s) (0 octets)");
  (void)client.Command("QUIT");
  EXPECT_FALSE(suite_testing::FileExists(dirs_.etc() + "/user.ini"));  // all of it in the database
}

TEST_F(TozikDatabase, ConcurrentInterpretersLoseNoCount) {
  constexpr int kProcesses = 4;
  constexpr int kLogins = 15;
  tozik_testing::RecordLoginsAtOnce("anna", kProcesses, kLogins);
  EXPECT_EQ(tozik_testing::ReadInt(dirs_, "anna", "ModemTotalLoginCount"), kProcesses * kLogins);
  EXPECT_EQ(tozik_testing::ReadInt(dirs_, "anna", "ModemTotalLoginTime"), kProcesses * kLogins * 3);
}

}  // namespace
