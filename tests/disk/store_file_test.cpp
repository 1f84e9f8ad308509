// user.ini holds its data by itself: after the administrator's accounts and
// some deliveries a copy of the file alone has the table and the values, and
// a store whose data went missing (its log removed, the file emptied) is a
// temporary failure for a delivery, never an unknown user.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "pop3_client.h"
#include "suite_testing.h"

namespace {

using suite_testing::ProcessResult;
using suite_testing::RunProcess;

// One value of the profile table of a file opened alone (no log beside it):
// "(no table)" or "(missing)" when it cannot be read.
std::string ValueInFile(const std::string& path, const char* app, const char* key) {
  sqlite3* db = nullptr;
  std::string out = "(no table)";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM profile WHERE application = ?1 AND key = ?2", -1, &stmt,
                           nullptr) == SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, app, -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 2, key, -1, SQLITE_STATIC);
      out = sqlite3_step(stmt) == SQLITE_ROW
                ? std::string(static_cast<const char*>(sqlite3_column_blob(stmt, 0)),
                              static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)))
                : "(missing)";
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

class StoreFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh installation: mailuser's first account makes the store.
    for (const char* name : {"/user.ini", "/user.ini-wal", "/user.ini-shm"}) std::remove((dirs_.etc() + name).c_str());
    for (const char* user : {"anna", "bert", "cleo"}) {
      const ProcessResult r = RunProcess({MAILUSER_BINARY, "add", user}, std::string(user) + "-pw\n");
      ASSERT_EQ(r.status, 0) << r.err;
    }
    for (int i = 0; i < 5; ++i) {
      const ProcessResult r = Deliver(i % 2 == 0 ? "anna" : "bert");
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }
  ProcessResult Deliver(const char* user) {
    return RunProcess({MAILDELIVER_BINARY, user}, "Subject: hi\n\nhello\n", {"HOSTNAME=testhost"});
  }
  std::string UserIni() const { return dirs_.etc() + "/user.ini"; }

  suite_testing::TestDirs dirs_;
};

TEST_F(StoreFile, ACopyOfTheFileAloneHoldsAccountsAndDeliveries) {
  const std::string copy = dirs_.root() + "/copy.ini";
  std::filesystem::copy_file(UserIni(), copy);
  EXPECT_EQ(ValueInFile(copy, "UserList", "UserList"), "anna;bert;cleo");
  EXPECT_EQ(ValueInFile(copy, "anna", "MailboxInbound").size(), 3u * 8u);
  EXPECT_EQ(ValueInFile(copy, "bert", "MailboxInbound").size(), 2u * 8u);
}

TEST_F(StoreFile, AStoreThatLostItsDataDefersDeliveries) {
  const std::string wal = UserIni() + "-wal";
  const std::vector<std::pair<const char*, bool>> cases = {{"log removed", false}, {"file emptied", true}};
  for (const auto& [what, truncate] : cases) {
    if (truncate) {
      std::filesystem::resize_file(UserIni(), 0);
    } else {
      std::remove(wal.c_str());
    }
    // What survives of the store is its file: the accounts are in it.
    EXPECT_EQ(Deliver("anna").status, truncate ? 75 : 0) << what;
    EXPECT_EQ(Deliver("nobody").status, truncate ? 75 : 67) << what;
  }
  std::remove(UserIni().c_str());
  EXPECT_EQ(Deliver("anna").status, 75) << "file removed";
  EXPECT_FALSE(suite_testing::FileExists(UserIni()));  // nothing but mailuser makes one
}

// The administrator's restore makes the store again from a copy.
TEST_F(StoreFile, ALostStoreIsRestoredFromACopy) {
  const std::string copy = dirs_.root() + "/backup.ini";
  ASSERT_EQ(RunProcess({MAILUSER_BINARY, "backup", copy}).status, 0);
  std::filesystem::resize_file(UserIni(), 0);
  ASSERT_EQ(Deliver("anna").status, 75);
  const ProcessResult r = RunProcess({MAILUSER_BINARY, "restore", copy});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Deliver("anna").status, 0);
  EXPECT_EQ(Deliver("nobody").status, 67);
}

// A session's commits reach the file within the bound while the server
// runs on, and at its end. Polled, bounded: the server copies stale commits
// about once a second.
TEST_F(StoreFile, ASessionsCommitsReachTheFileWhileTheServerRunsAndAtItsEnd) {
  pop3test::ServerProcess server;
  ASSERT_TRUE(server.Start({}, {"HOSTNAME=testhost", "VORNEL_FAILED_LOGIN_DELAY_MS=0"}));
  const std::string copy = dirs_.root() + "/copy.ini";
  const auto session = [&](const char* user) {
    pop3test::Pop3Client client;
    ASSERT_TRUE(client.Connect(server.port()));
    (void)client.ReadLine();
    ASSERT_EQ(client.Command(std::string("USER ") + user), "+OK please send PASS command");
    ASSERT_EQ(client.Command(std::string("PASS ") + user + "-pw").rfind("+OK", 0), 0u);
    ASSERT_EQ(client.Command("QUIT").rfind("+OK", 0), 0u);
  };
  const auto in_copy = [&](const char* user) {
    std::filesystem::copy_file(UserIni(), copy, std::filesystem::copy_options::overwrite_existing);
    return ValueInFile(copy, user, "POPLastMailCheckDate").size() == 12;
  };
  session("cleo");
  bool copied = false;
  for (int i = 0; i < 100 && !(copied = in_copy("cleo")); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(copied) << "not in the file after 5 s";
  session("bert");
  EXPECT_EQ(server.Stop(), 128 + 15);  // ends by the signal, as before
  EXPECT_TRUE(in_copy("bert"));
}

}  // namespace
