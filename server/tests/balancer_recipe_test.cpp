// The README's HAProxy recipe, run: a real HAProxy in TCP mode with
// send-proxy-v2 and health checks in front of two servers that share one
// PostgreSQL user database and one mail directory, all on loopback
// addresses. The client's address reaches the servers' lines and limits;
// a host killed with SIGKILL leaves its users and new sessions to the other.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pg_cluster.h"
#include "pop3_client.h"
#include "suite_testing.h"
#include "tls_support.h"

namespace {

using pop3test::Pop3Client;
using suite_testing::RunProcess;

constexpr const char* kHaproxy = "/usr/sbin/haproxy";
constexpr const char* kFrontend = "127.0.0.3";  // the balancer's public address
const std::string kAnnaLoggedIn = "+OK anna's mailbox has 0 message(s) (0 octets)";

// The README's block that follows "```haproxy".
std::string ReadmeRecipe() {
  const std::string readme = suite_testing::ReadFile(std::string(SOURCE_DIR) + "/README.md");
  const std::size_t start = readme.find("```haproxy\n");
  if (start == std::string::npos) return "";
  const std::size_t body = start + 11;
  const std::size_t end = readme.find("```", body);
  return end == std::string::npos ? "" : readme.substr(body, end - body);
}

void Replace(std::string& text, const std::string& from, const std::string& to) {
  std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  for (; at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
}

// A connection to address:port from the loopback address source.
int ConnectFrom(const char* source, const char* address, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  inet_pton(AF_INET, address, &to.sin_addr);
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class BalancerRecipe : public ::testing::Test {
 protected:
  struct Host {
    std::string etc, tmp;
    int pop3s_port = 0;
    pop3test::ServerProcess server;
  };

  void SetUp() override {
    if (access(kHaproxy, X_OK) != 0) GTEST_SKIP() << "haproxy is not installed";
    ASSERT_TRUE(suite_testing::PgCluster::Shared().ok()) << suite_testing::PgCluster::Shared().failure();
    const std::string url = suite_testing::PgCluster::Shared().NewDatabase();
    ASSERT_FALSE(url.empty());
    setenv("BRELLIS_PROFILE_URL", url.c_str(), 1);
    setenv("HOSTNAME", "testhost", 1);
    std::string error;
    ca_ = tlstest::MakeTestCa(dirs_.root(), &error);
    ASSERT_FALSE(ca_.chain.empty()) << error;
    const auto added = RunProcess({MAILUSER_BINARY, "add", "anna"}, "secret\n");
    ASSERT_EQ(added.status, 0) << added.err;
    for (int i = 0; i < 2; ++i) {
      Host& host = hosts_[i];
      host.etc = dirs_.root() + "/etc" + std::to_string(i);
      host.tmp = dirs_.root() + "/tmp" + std::to_string(i);
      mkdir(host.etc.c_str(), 0700);
      mkdir(host.tmp.c_str(), 0700);
      host.pop3s_port = pop3test::FreeLoopbackPort();
      std::vector<std::string> env = tlstest::TlsEnvironment(ca_, host.pop3s_port);
      env.insert(env.end(), {"ETC=" + host.etc, "TMP=" + host.tmp, "VORNEL_PROXY_TRUSTED=127.0.0.1",
                             "VORNEL_MAX_SESSIONS_PER_ADDRESS=1", "VORNEL_FAILED_LOGIN_DELAY_MS=0"});
      ASSERT_TRUE(host.server.Start({"-d"}, env));
    }
    std::string config = ReadmeRecipe();
    ASSERT_FALSE(config.empty()) << "no haproxy block in the README";
    pop3_port_ = pop3test::FreeLoopbackPort();
    pop3s_port_ = pop3test::FreeLoopbackPort();
    const char* names[2] = {"10.0.0.11", "10.0.0.12"};
    for (int i = 0; i < 2; ++i) {
      const std::string plain = std::to_string(hosts_[i].server.port());
      Replace(config, std::string(names[i]) + ":995 check port 110",
              "127.0.0.1:" + std::to_string(hosts_[i].pop3s_port) + " check port " + plain);
      Replace(config, std::string(names[i]) + ":110", "127.0.0.1:" + plain);
    }
    Replace(config, "bind :110", std::string("bind ") + kFrontend + ":" + std::to_string(pop3_port_));
    Replace(config, "bind :995", std::string("bind ") + kFrontend + ":" + std::to_string(pop3s_port_));
    const std::string path = dirs_.root() + "/haproxy.cfg";
    suite_testing::WriteFile(path, config);
    const auto checked = RunProcess({kHaproxy, "-c", "-f", path});
    ASSERT_EQ(checked.status, 0) << checked.out << checked.err << config;
    haproxy_log_ = dirs_.root() + "/haproxy.out";
    const int out = open(haproxy_log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    haproxy_ = suite_testing::Spawn({kHaproxy, "-db", "-f", path}, {}, -1, out, out);
    close(out);
    ASSERT_GT(haproxy_, 0);
    // Ready once a session through it is greeted.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      Pop3Client probe;
      if (Via(probe, "127.0.0.9") && probe.ReadLine(2000).rfind("+OK ", 0) == 0) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << suite_testing::ReadFile(haproxy_log_);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  void TearDown() override {
    if (haproxy_ > 0) {
      kill(haproxy_, SIGTERM);
      (void)waitpid(haproxy_, nullptr, 0);
    }
    unsetenv("BRELLIS_PROFILE_URL");
  }

  // A connection through the balancer's POP3 port from the client address.
  bool Via(Pop3Client& client, const char* source) {
    const int fd = ConnectFrom(source, kFrontend, pop3_port_);
    if (fd < 0) return false;
    client.Adopt(fd);
    return true;
  }
  // USER and PASS for anna through the balancer; the reply to PASS.
  std::string Login(Pop3Client& client, const char* source, const std::string& password = "secret") {
    if (!Via(client, source)) return "(no connection)";
    if (const std::string greeting = client.ReadLine(); greeting.rfind("+OK ", 0) != 0) return "(no greeting: " + greeting + ")";
    if (client.Command("USER anna") != "+OK please send PASS command") return "(USER refused)";
    return client.Command("PASS " + password);
  }
  std::string Log(int host) const { return suite_testing::ReadFile(hosts_[host].etc + "/Vornel.log"); }
  std::string Errors(int host) const { return suite_testing::ReadFile(hosts_[host].etc + "/Vornel.err"); }
  std::string BothLogs() const { return Log(0) + Log(1); }
  template <typename Condition>
  static bool Eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  suite_testing::TestDirs dirs_;
  tlstest::TestCa ca_;
  Host hosts_[2];
  int pop3_port_ = 0, pop3s_port_ = 0;
  pid_t haproxy_ = -1;
  std::string haproxy_log_;
};

// The servers see the client, not the balancer: in the log, in the
// refused-login line, and in the per-address limit (one session per
// address on each host here), which would otherwise refuse every second
// session through the balancer. POP3S goes through with its handshake
// after the header, verified end to end.
TEST_F(BalancerRecipe, ServersSeeTheClientsAddress) {
  Pop3Client first, second, third, other;
  ASSERT_TRUE(Via(first, "127.0.0.5"));
  ASSERT_EQ(first.ReadLine().rfind("+OK ", 0), 0u);
  ASSERT_TRUE(Via(second, "127.0.0.5"));
  ASSERT_EQ(second.ReadLine().rfind("+OK ", 0), 0u);  // leastconn: on the other host
  ASSERT_TRUE(Via(third, "127.0.0.5"));
  EXPECT_EQ(third.ReadLine(), "-ERR too many connections from your address; try again later");
  EXPECT_EQ(Login(other, "127.0.0.6", "wrong"), "-ERR invalid usercode or password");
  EXPECT_TRUE(Eventually([&] { return BothLogs().find("connect from 127.0.0.6 via 127.0.0.1") != std::string::npos; }))
      << BothLogs();
  const std::string errors = Errors(0) + Errors(1);
  EXPECT_NE(errors.find("login refused: user=anna address=127.0.0.6 reason=wrong password"), std::string::npos)
      << errors;
  EXPECT_NE(errors.find("address=127.0.0.5 has 1 sessions, the limit"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("address=127.0.0.1 has"), std::string::npos) << errors;
  first.Close();
  second.Close();

  tlstest::TlsPop3 secure;
  const int fd = ConnectFrom("127.0.0.7", kFrontend, pop3s_port_);
  ASSERT_GE(fd, 0);
  secure.Adopt(fd);
  ASSERT_TRUE(secure.Handshake(ca_.ca, "127.0.0.1"));
  EXPECT_EQ(secure.ReadLine().rfind("+OK ", 0), 0u);
  EXPECT_EQ(secure.Command("USER anna"), "+OK please send PASS command");
  EXPECT_EQ(secure.Command("PASS secret"), kAnnaLoggedIn);
  EXPECT_EQ(secure.Command("QUIT").rfind("+OK", 0), 0u);
  EXPECT_TRUE(Eventually([&] { return BothLogs().find("connect from 127.0.0.7 via 127.0.0.1") != std::string::npos; }))
      << BothLogs();
}

// kill -9 of the host that serves anna: she logs in through the other one
// at once (the database released her maildrop with the dead host's
// connection), and once the checks noticed, every new session goes to the
// other host without an error.
TEST_F(BalancerRecipe, AKilledHostLeavesItsUsersAndNewSessionsToTheOther) {
  Pop3Client before;
  ASSERT_EQ(Login(before, "127.0.0.5"), kAnnaLoggedIn);
  ASSERT_TRUE(Eventually([&] { return BothLogs().find("S < user anna") != std::string::npos; })) << BothLogs();
  const int serving = Log(0).find("S < user anna") != std::string::npos ? 0 : 1;
  const int other = 1 - serving;
  hosts_[serving].server.Kill();
  {
    Pop3Client at_once;
    EXPECT_EQ(Login(at_once, "127.0.0.5"), kAnnaLoggedIn) << suite_testing::ReadFile(haproxy_log_);
    EXPECT_EQ(at_once.Command("QUIT").rfind("+OK", 0), 0u);
  }
  // Two failed checks a second apart mark the host down; HAProxy says so.
  const std::string down = "Server pop3_hosts/mail" + std::to_string(serving + 1) + " is DOWN";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (suite_testing::ReadFile(haproxy_log_).find(down) == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << suite_testing::ReadFile(haproxy_log_);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::size_t served_before = Log(other).size();
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    Pop3Client client;
    ASSERT_EQ(Login(client, "127.0.0.6"), kAnnaLoggedIn)
        << suite_testing::ReadFile(haproxy_log_) << Errors(0) << Errors(1) << Log(other).substr(served_before);
    ASSERT_EQ(client.Command("QUIT").rfind("+OK", 0), 0u);
    ASSERT_TRUE(client.WaitClosed());
  }
  EXPECT_TRUE(Eventually([&] {
    const std::string log = Log(other).substr(served_before);
    std::size_t count = 0;
    for (std::size_t at = log.find("connect from 127.0.0.6 via"); at != std::string::npos;
         at = log.find("connect from 127.0.0.6 via", at + 1)) {
      ++count;
    }
    return count == 10;
  })) << Log(other);
}

}  // namespace
