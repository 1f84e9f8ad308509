// Two hosts of one installation: two servers on two ports, each with an ETC
// and TMP of its own, sharing one PostgreSQL user database (which also holds
// Q_INI and the maildrop locks) and one mail directory.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <vector>

#include "brellis_sessions.h"
#include "pg_cluster.h"
#include "platform/profile_store.h"
#include "pop3_client.h"
#include "suite_testing.h"

namespace {

using suite_testing::RunProcess;

class MultiHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(suite_testing::PgCluster::Shared().ok()) << suite_testing::PgCluster::Shared().failure();
    const std::string url = suite_testing::PgCluster::Shared().NewDatabase();
    ASSERT_FALSE(url.empty());
    url_ = url;
    setenv("BRELLIS_PROFILE_URL", url.c_str(), 1);
    setenv("HOSTNAME", "testhost", 1);
    host_b_ = {"ETC=" + dirs_.root() + "/etcb", "TMP=" + dirs_.root() + "/tmpb", kHeartbeat};
    mkdir((dirs_.root() + "/etcb").c_str(), 0700);
    mkdir((dirs_.root() + "/tmpb").c_str(), 0700);
    const auto added = RunProcess({MAILUSER_BINARY, "add", "anna"}, "secret\n");
    ASSERT_EQ(added.status, 0) << added.err;
    ASSERT_TRUE(a_.Start({"-d"}, {kHeartbeat}));
    ASSERT_TRUE(b_.Start({"-d"}, host_b_));
  }
  void TearDown() override { unsetenv("BRELLIS_PROFILE_URL"); }

  // USER and PASS on a new connection; the reply to PASS.
  static std::string Login(pop3test::Pop3Client& client, int port) {
    if (!client.Connect(port) || client.ReadLine().rfind("+OK ", 0) != 0) return "(no greeting)";
    if (client.Command("USER anna") != "+OK please send PASS command") return "(USER refused)";
    return client.Command("PASS secret");
  }

  // A short heartbeat of the published session lists: stale after 0.9 s.
  static constexpr const char* kHeartbeat = "VORNEL_SESSIONS_HEARTBEAT_MS=300";

  // `mailuser who` on a host: "user pid" for each session.
  static std::vector<std::string> Who(const std::vector<std::string>& host = {}) {
    const auto run = RunProcess({MAILUSER_BINARY, "who"}, "", host);
    std::vector<std::string> rows;
    if (run.status != 0) return {"(status " + std::to_string(run.status) + ": " + run.err + ")"};
    std::size_t at = run.out.find('\n');  // after the heading
    while (at != std::string::npos && at + 1 < run.out.size()) {
      const std::size_t end = run.out.find('\n', at + 1);
      const std::string line = run.out.substr(at + 1, end - at - 1);
      const std::size_t pid = line.rfind("(pid ");
      rows.push_back(line.substr(0, line.find(' ')) + " " +
                     (pid == std::string::npos ? "?" : line.substr(pid + 5, line.size() - pid - 6)));
      at = end;
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  // Waits until condition holds.
  template <typename Condition>
  static bool Eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  // The names of the servers whose lists are published.
  std::string Publishers() const {
    platform::Profile* profile = platform::ProfileOpen(url_.c_str());
    if (profile == nullptr) return "(no store)";
    char value[256] = {};
    int length = 0;
    const int rc = platform::ProfileQueryValue(profile, brellis::sessions::kPublishedApp,
                                               brellis::sessions::kPublishersKey, value, sizeof value - 1, &length);
    platform::ProfileClose(profile);
    return rc < 0 ? "(read failed)" : std::string(value, static_cast<std::size_t>(length));
  }

  suite_testing::TestDirs dirs_;
  std::string url_;
  std::vector<std::string> host_b_;
  pop3test::ServerProcess a_, b_;
};

TEST_F(MultiHostTest, MaildropLockedOnOneHostIsLockedOnTheOther) {
  std::remove((dirs_.etc() + "/user.ini").c_str());  // none is made on either host
  pop3test::Pop3Client on_a;
  ASSERT_EQ(Login(on_a, a_.port()), "+OK anna's mailbox has 0 message(s) (0 octets)");
  {
    pop3test::Pop3Client on_b;
    EXPECT_EQ(Login(on_b, b_.port()), "-ERR mailbox already locked");  // after the lock's 3-second wait
  }
  EXPECT_EQ(on_a.Command("QUIT").rfind("+OK", 0), 0u);
  pop3test::Pop3Client again;
  EXPECT_EQ(Login(again, b_.port()), "+OK anna's mailbox has 0 message(s) (0 octets)");
  EXPECT_EQ(again.Command("QUIT").rfind("+OK", 0), 0u);

  // A host that dies with the user logged in gives the maildrop up with its
  // connection to the database.
  pop3test::Pop3Client dying;
  ASSERT_EQ(Login(dying, a_.port()), "+OK anna's mailbox has 0 message(s) (0 octets)");
  a_.Kill();
  pop3test::Pop3Client after;
  EXPECT_EQ(Login(after, b_.port()), "+OK anna's mailbox has 0 message(s) (0 octets)");
  // Each host logs to its own ETC; the user database is in neither.
  EXPECT_FALSE(suite_testing::ReadFile(dirs_.root() + "/etcb/Vornel.log").empty());
  EXPECT_FALSE(suite_testing::ReadFile(dirs_.etc() + "/Vornel.log").empty());
  EXPECT_FALSE(suite_testing::FileExists(dirs_.etc() + "/user.ini"));
  EXPECT_FALSE(suite_testing::FileExists(dirs_.root() + "/etcb/user.ini"));
}

// A password check also tries the maildrop lock; a refused login gives it
// up, while its session still waits for a command.
TEST_F(MultiHostTest, RefusedLoginLeavesTheMaildropFree) {
  pop3test::Pop3Client refused;
  ASSERT_EQ(refused.Connect(a_.port()) ? refused.ReadLine().substr(0, 4) : "", "+OK ");
  ASSERT_EQ(refused.Command("USER anna"), "+OK please send PASS command");
  EXPECT_EQ(refused.Command("PASS wrong").rfind("-ERR", 0), 0u);
  pop3test::Pop3Client on_b;
  EXPECT_EQ(Login(on_b, b_.port()), "+OK anna's mailbox has 0 message(s) (0 octets)");
  EXPECT_EQ(on_b.Command("QUIT").rfind("+OK", 0), 0u);
}

TEST_F(MultiHostTest, MailDeliveredOnOneHostIsListedOnTheOtherAlsoAfterARescan) {
  const std::string message = "Subject: one\r\n\r\nfirst\r\n";
  auto delivered = RunProcess({MAILDELIVER_BINARY, "--plain", "anna"}, message);
  ASSERT_EQ(delivered.status, 0) << delivered.err;
  {
    pop3test::Pop3Client on_b;
    ASSERT_EQ(Login(on_b, b_.port()), "+OK anna's mailbox has 1 message(s) (" + std::to_string(message.size()) +
                                          " octets)");
    EXPECT_EQ(on_b.Command("RETR 1").rfind("+OK", 0), 0u);
    EXPECT_EQ(on_b.ReadMultiLine(), (std::vector<std::string>{"Subject: one", "", "first"}));
    EXPECT_EQ(on_b.Command("QUIT").rfind("+OK", 0), 0u);
  }
  // Host B's rescan rebuilds the list in the database from the shared files.
  delivered = RunProcess({MAILDELIVER_BINARY, "--encipher", "anna"}, "Subject: two\r\n\r\nsecond\r\n");
  ASSERT_EQ(delivered.status, 0) << delivered.err;
  const auto rescan = RunProcess({KELVORAN_BINARY}, "", host_b_);
  ASSERT_EQ(rescan.status, 0) << rescan.err << rescan.out;
  pop3test::Pop3Client on_a;
  ASSERT_EQ(Login(on_a, a_.port()).rfind("+OK anna's mailbox has 2 message(s)", 0), 0u);
  std::vector<std::string> subjects;
  for (const char* retr : {"RETR 1", "RETR 2"}) {
    EXPECT_EQ(on_a.Command(retr).rfind("+OK", 0), 0u);
    subjects.push_back(on_a.ReadMultiLine().at(0));
  }
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{"Subject: one", "Subject: two"}));
}

// `mailuser who` on either host lists the sessions of both; a server that
// stops publishing (stopped, killed) drops out after the stale bound, one
// that ends withdraws its list.
TEST_F(MultiHostTest, WhoOnEitherHostListsTheSessionsOfBoth) {
  ASSERT_EQ(RunProcess({MAILUSER_BINARY, "add", "bert"}, "other\n").status, 0);
  pop3test::Pop3Client anna;
  ASSERT_EQ(Login(anna, a_.port()), "+OK anna's mailbox has 0 message(s) (0 octets)");
  pop3test::Pop3Client bert;
  ASSERT_TRUE(bert.Connect(b_.port()));
  ASSERT_EQ(bert.ReadLine().rfind("+OK ", 0), 0u);
  ASSERT_EQ(bert.Command("USER bert"), "+OK please send PASS command");
  ASSERT_EQ(bert.Command("PASS other"), "+OK bert's mailbox has 0 message(s) (0 octets)");
  const std::vector<std::string> both{"anna " + std::to_string(a_.pid()), "bert " + std::to_string(b_.pid())};
  EXPECT_TRUE(Eventually([&] { return Who() == both; })) << ::testing::PrintToString(Who());
  EXPECT_TRUE(Eventually([&] { return Who(host_b_) == both; }))
      << ::testing::PrintToString(Who(host_b_));

  // A host that hangs: its list goes stale and is removed; it comes back
  // when the server publishes again.
  const std::vector<std::string> only_anna{both[0]};
  ASSERT_EQ(kill(b_.pid(), SIGSTOP), 0);
  EXPECT_TRUE(Eventually([&] { return Who() == only_anna; })) << ::testing::PrintToString(Who());
  EXPECT_EQ(Publishers().find(std::to_string(b_.pid())), std::string::npos) << Publishers();
  ASSERT_EQ(kill(b_.pid(), SIGCONT), 0);
  EXPECT_TRUE(Eventually([&] { return Who() == both; })) << ::testing::PrintToString(Who());

  // A host that dies: its sessions go from the other host's list.
  a_.Kill();
  const std::vector<std::string> only_bert{both[1]};
  EXPECT_TRUE(Eventually([&] { return Who(host_b_) == only_bert; }))
      << ::testing::PrintToString(Who(host_b_));
  // A server that ends withdraws its list.
  EXPECT_EQ(b_.Stop(), 128 + SIGTERM);
  EXPECT_EQ(Publishers(), "");
  EXPECT_TRUE(Who().empty());
}

}  // namespace
