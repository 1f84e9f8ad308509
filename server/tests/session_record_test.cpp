// What the server records of the sessions: a login line and a logout line
// in Vornel.log by default, with the client's address, how the connection
// is protected and, at the end, what the session fetched and deleted.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "brellis_sessions.h"
#include "brellis_userdb.h"
#include "server_fixture.h"
#include "tls_support.h"

namespace pop3test {
namespace {

// The lines of Vornel.log without their time stamps.
std::vector<std::string> LogLines(const std::string& log) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < log.size();) {
    const std::size_t end = log.find('\n', at);
    const std::string line = log.substr(at, end - at);
    lines.push_back(line.size() > 20 ? line.substr(20) : line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

class SessionRecord : public ServerTest {
 protected:
  void SetUp() override {
    AddUser("bob", "secret");
    WriteMessage(dirs_.maildir(), "bob", 0x11, "Subject: a\r\n\r\nx\r\n");
    WriteMessage(dirs_.maildir(), "bob", 0x12, "Subject: b\r\n\r\ny\r\n");
    WriteList("bob", "Mailbox", {{0x11, -17}, {0x12, -17}});
  }
  // A line and the octets it took on the wire.
  std::string Counted(const std::string& line) {
    received_ += static_cast<long long>(line.size()) + 2;
    return line;
  }
  std::vector<std::string> CountedLines(const std::vector<std::string>& lines) {
    for (const auto& line : lines) Counted(line);
    received_ += 3;  // ".\r\n"
    return lines;
  }
  long long received_ = 0;
};

// Without -d: nothing but the two lines, and the counts of what happened.
TEST_F(SessionRecord, LoginAndLogoutLinesByDefault) {
  StartServer({});
  Pop3Client client;
  ASSERT_TRUE(client.Connect(server_.port()));
  ASSERT_EQ(Counted(client.ReadLine()), kGreeting);
  ASSERT_EQ(Counted(client.Command("USER bob")), "+OK please send PASS command");
  ASSERT_EQ(Counted(client.Command("PASS secret")), "+OK bob's mailbox has 2 message(s) (34 octets)");
  ASSERT_EQ(Counted(client.Command("RETR 1")), "+OK 17 octets");
  EXPECT_EQ(CountedLines(client.ReadMultiLine()).size(), 3u);
  ASSERT_EQ(Counted(client.Command("TOP 2 0")), "+OK top of message follows");
  CountedLines(client.ReadMultiLine());
  ASSERT_EQ(Counted(client.Command("RETR 9")), "-ERR invalid message; number out of range");  // not counted
  ASSERT_EQ(Counted(client.Command("DELE 2")), "+OK message 2 marked for deletion");
  ASSERT_EQ(Counted(client.Command("QUIT")), kShutdown);
  ASSERT_TRUE(client.WaitClosed());
  ASSERT_TRUE(Eventually([&] { return Etc("Vornel.log").find("logout:") != std::string::npos; }));
  const std::vector<std::string> lines = LogLines(Etc("Vornel.log"));
  ASSERT_EQ(lines.size(), 2u) << Etc("Vornel.log");
  const std::string socket = lines[0].substr(0, 5);
  EXPECT_EQ(lines[0], socket + " login: user=bob address=127.0.0.1 via=plain");
  EXPECT_EQ(lines[1], socket + " logout: user=bob address=127.0.0.1 via=plain reason=quit top=1 retr=1 del=1 octets=" +
                          std::to_string(received_));
  EXPECT_FALSE(suite_testing::FileExists(MessagePath("bob", "12.msg")));
}

// A refused login writes no login line and keeps its line in Vornel.err;
// a session that ends without QUIT says why.
TEST_F(SessionRecord, RefusedLoginsAndDroppedSessions) {
  StartServer({}, {"VORNEL_RECEIVE_TIMEOUT_MS=500"});
  {
    Pop3Client client;
    Connect(client);
    EXPECT_EQ(Login(client, "bob", "wrong"), "-ERR invalid usercode or password");
    EXPECT_EQ(client.ReadLine(), kShutdown);
    EXPECT_TRUE(client.WaitClosed());
  }
  ASSERT_TRUE(Eventually([&] {
    return Etc("Vornel.err").find("login refused: user=bob address=127.0.0.1 reason=wrong password\n") !=
           std::string::npos;
  }));
  {
    Pop3Client client;
    Connect(client);
    ASSERT_EQ(Login(client, "bob", "secret"), "+OK bob's mailbox has 2 message(s) (34 octets)");
    ASSERT_EQ(client.Command("DELE 1"), "+OK message 1 marked for deletion");
    client.Close();
  }
  ASSERT_TRUE(Eventually([&] { return Etc("Vornel.log").find("logout:") != std::string::npos; }));
  {
    Pop3Client client;
    Connect(client);
    ASSERT_EQ(Login(client, "bob", "secret"), "+OK bob's mailbox has 1 message(s) (17 octets)");
    EXPECT_TRUE(client.WaitClosed(5000));  // the receive time-out
  }
  ASSERT_TRUE(Eventually([&] { return Etc("Vornel.log").find("reason=timed out") != std::string::npos; }));
  const std::vector<std::string> lines = LogLines(Etc("Vornel.log"));
  ASSERT_EQ(lines.size(), 4u) << Etc("Vornel.log");
  EXPECT_NE(lines[0].find(" login: user=bob "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" reason=connection closed top=0 retr=0 del=1 "), std::string::npos) << lines[1];
  EXPECT_NE(lines[3].find(" reason=timed out top=0 retr=0 del=0 "), std::string::npos) << lines[3];
}

// How the connection is protected: STLS, or TLS from the first byte.
TEST_F(SessionRecord, TlsLoginsSayHow) {
  std::string error;
  const tlstest::TestCa ca = tlstest::MakeTestCa(dirs_.root(), &error);
  ASSERT_FALSE(ca.chain.empty()) << error;
  const int pop3s_port = FreeLoopbackPort();
  StartServer({}, tlstest::TlsEnvironment(ca, pop3s_port));
  {
    tlstest::TlsPop3 client;
    ASSERT_TRUE(client.Connect("127.0.0.1", server_.port()));
    ASSERT_EQ(client.ReadLine(), kGreeting);
    ASSERT_EQ(client.Command("STLS"), "+OK Begin TLS negotiation");
    ASSERT_TRUE(client.Handshake(ca.ca, "127.0.0.1"));
    ASSERT_EQ(client.Command("USER bob"), "+OK please send PASS command");
    ASSERT_EQ(client.Command("PASS secret"), "+OK bob's mailbox has 2 message(s) (34 octets)");
    ASSERT_EQ(client.Command("QUIT"), kShutdown);
  }
  ASSERT_TRUE(Eventually([&] { return Etc("Vornel.log").find("logout:") != std::string::npos; }));
  {
    tlstest::TlsPop3 client;
    ASSERT_TRUE(client.Connect("127.0.0.1", pop3s_port));
    ASSERT_TRUE(client.Handshake(ca.ca, "127.0.0.1"));
    ASSERT_EQ(client.ReadLine(), kGreeting);
    ASSERT_EQ(client.Command("USER bob"), "+OK please send PASS command");
    ASSERT_EQ(client.Command("PASS secret"), "+OK bob's mailbox has 2 message(s) (34 octets)");
    ASSERT_EQ(client.Command("QUIT"), kShutdown);
  }
  ASSERT_TRUE(Eventually([&] { return LogLines(Etc("Vornel.log")).size() == 4; }));
  const std::vector<std::string> lines = LogLines(Etc("Vornel.log"));
  EXPECT_NE(lines[0].find(" login: user=bob address=127.0.0.1 via=stls"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" via=stls reason=quit"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" login: user=bob address=127.0.0.1 via=pop3s"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find(" via=pop3s reason=quit"), std::string::npos) << lines[3];
}

// The lines of `mailuser who` after its header, each cut to the words
// that do not change from run to run (user, address, TLS).
std::vector<std::string> Who() {
  const auto run = suite_testing::RunProcess({MAILUSER_BINARY, "who"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> rows;
  std::istringstream lines(run.out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line.rfind("USER ", 0), 0u) << run.out;
  std::string previous;  // oldest first: SINCE (YYYY-MM-DD HH:MM:SS) never decreases
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string user, address, day, time, via;
    words >> user >> address >> day >> time >> via;
    rows.push_back(user + " " + address + " " + via);
    EXPECT_LE(previous, day + " " + time) << run.out;
    previous = day + " " + time;
  }
  return rows;
}

// `mailuser who` lists the sessions in progress of a standalone server and
// of a server per connection, and no more once they end.
TEST_F(SessionRecord, WhoShowsTheSessionsInProgress) {
  AddUser("anna", "other");
  StartServer({});
  EXPECT_TRUE(Who().empty());
  Pop3Client bob;
  Connect(bob);
  ASSERT_EQ(Login(bob, "bob", "secret"), "+OK bob's mailbox has 2 message(s) (34 octets)");
  Pop3Client anna;
  Connect(anna);
  ASSERT_EQ(Login(anna, "anna", "other"), "+OK anna's mailbox has 0 message(s) (0 octets)");
  Pop3Client nobody;
  Connect(nobody);  // not logged in: not shown
  // Both logins mostly fall in one second, where either order is oldest first.
  std::vector<std::string> both = Who();
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{"anna 127.0.0.1 plain", "bob 127.0.0.1 plain"}));
  ASSERT_EQ(bob.Command("QUIT"), kShutdown);
  ASSERT_TRUE(bob.WaitClosed());
  EXPECT_TRUE(Eventually([&] { return Who() == std::vector<std::string>{"anna 127.0.0.1 plain"}; }));
  anna.Close();
  EXPECT_TRUE(Eventually([&] { return Who().empty(); }));

  // One process per connection (the connection as standard input): its
  // record goes with it.
  int connecting = -1;
  int accepted = -1;
  ASSERT_TRUE(LoopbackConnection(&connecting, &accepted));
  const int pid = suite_testing::Spawn({VORNEL_BINARY}, {"HOSTNAME=testhost"}, accepted, -1, -1);
  close(accepted);
  Pop3Client inet;
  inet.Adopt(connecting);
  ASSERT_EQ(inet.ReadLine(), kGreeting);
  ASSERT_EQ(Login(inet, "bob", "secret"), "+OK bob's mailbox has 2 message(s) (34 octets)");
  EXPECT_EQ(Who(), std::vector<std::string>{"bob 127.0.0.1 plain"});
  ASSERT_EQ(inet.Command("QUIT"), kShutdown);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(Who().empty());
  // Only the standalone server's file is left.
  const auto left = suite_testing::ListDir(dirs_.etc() + "/.sessions");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].substr(left[0].rfind('.') + 1), std::to_string(server_.pid()));
}

// The record of a server that is gone is not shown and is removed; that of
// another host is shown as it is.
TEST_F(SessionRecord, RecordsOfServersThatAreGone) {
  const std::string directory = dirs_.etc() + "/.sessions";
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  brellis::sessions::Slot slot{};
  std::memcpy(slot.tag, "SESS", 4);
  std::memcpy(slot.end_tag, "SESS", 4);
  std::strcpy(slot.user, "carl");
  std::strcpy(slot.address, "2001:db8::7");
  std::strcpy(slot.via, "pop3s");
  const std::string record(reinterpret_cast<const char*>(&slot), sizeof slot);
  // A process that has ended: its id names no process now.
  const int ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  char host[64] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::string stale = directory + "/" + host + "." + std::to_string(ended);
  suite_testing::WriteFile(stale, record);
  suite_testing::WriteFile(directory + "/elsewhere.example.org.42", std::string(sizeof slot, '\0') + record);
  EXPECT_EQ(Who(), std::vector<std::string>{"carl 2001:db8::7 pop3s"});
  EXPECT_FALSE(suite_testing::FileExists(stale));
  const auto run = suite_testing::RunProcess({MAILUSER_BINARY, "who"});
  EXPECT_NE(run.out.find("elsewhere.example.org (pid 42)"), std::string::npos) << run.out;
}

// A published list as a server of another host writes it: the 24-byte
// header and the slots.
std::string PublishedList(std::int64_t published_ms, std::uint32_t heartbeat_ms,
                          const std::vector<brellis::sessions::Slot>& slots) {
  std::string value(brellis::sessions::kPublishedHeaderSize, '\0');
  const auto count = static_cast<std::uint32_t>(slots.size());
  std::memcpy(value.data(), "SLST", 4);
  std::memcpy(value.data() + 4, &heartbeat_ms, 4);
  std::memcpy(value.data() + 8, &published_ms, 8);
  std::memcpy(value.data() + 16, &count, 4);
  for (const auto& slot : slots) value.append(reinterpret_cast<const char*>(&slot), sizeof slot);
  return value;
}

brellis::sessions::Slot SlotOf(const char* user, const char* address, const char* via, std::int64_t since) {
  brellis::sessions::Slot slot{};
  std::memcpy(slot.tag, "SESS", 4);
  std::memcpy(slot.end_tag, "SESS", 4);
  slot.since = since;
  std::strcpy(slot.user, user);
  std::strcpy(slot.address, address);
  std::strcpy(slot.via, via);
  return slot;
}

// The lists that the servers publish in the user database: a standalone
// server publishes its own; `mailuser who` adds those of other hosts that
// are fresh, shows a server with a file here from its file only, and
// removes the lists that are stale, unreadable or of a process of this
// host that is gone.
TEST_F(SessionRecord, PublishedListsOfOtherServers) {
  StartServer({}, {"VORNEL_SESSIONS_HEARTBEAT_MS=300"});
  char here[64] = {};
  ASSERT_EQ(gethostname(here, sizeof here - 1), 0);
  const std::string own = std::string(here) + "." + std::to_string(server_.pid());
  const auto publishers = [] {
    return ReadValue(brellis::sessions::kPublishedApp, brellis::sessions::kPublishersKey);
  };
  ASSERT_TRUE(Eventually([&] { return publishers() == own; })) << publishers();
  Pop3Client bob;
  Connect(bob);
  ASSERT_EQ(Login(bob, "bob", "secret"), "+OK bob's mailbox has 2 message(s) (34 octets)");

  const int ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::int64_t an_hour_ago = now_ms / 1000 - 3600;
  const struct {
    std::string name, value;
  } published[] = {
      {"far.example.org.42", PublishedList(now_ms, 10000, {SlotOf("dora", "192.0.2.9", "pop3s", an_hour_ago)})},
      {"far.example.org.43", PublishedList(now_ms - 31000, 10000, {SlotOf("erik", "192.0.2.9", "plain", 0)})},
      {std::string(here) + "." + std::to_string(ended), PublishedList(now_ms, 10000, {SlotOf("fred", "::1", "stls", 0)})},
      {"far.example.org.44", "junk"},
  };
  {
    brellis::userdb::Access access(0, 0);
    brellis::userdb::Transaction change(access);
    std::string servers;
    ASSERT_GE(access.ReadString(brellis::sessions::kPublishedApp, brellis::sessions::kPublishersKey, servers), 0);
    for (const auto& [name, value] : published) {
      servers = brellis::userdb::AppendName(servers, name);
      ASSERT_EQ(access.Write(brellis::sessions::kPublishedApp, name.c_str(), value.data(), value.size()), 0);
    }
    ASSERT_EQ(access.WriteString(brellis::sessions::kPublishedApp, brellis::sessions::kPublishersKey, servers.c_str()),
              0);
    ASSERT_EQ(change.Commit(), 0);
  }
  EXPECT_EQ(Who(), (std::vector<std::string>{"dora 192.0.2.9 pop3s", "bob 127.0.0.1 plain"}));
  const std::string left = publishers();
  EXPECT_TRUE(left == own + ";far.example.org.42" || left == "far.example.org.42;" + own) << left;
  EXPECT_EQ(ReadValue(brellis::sessions::kPublishedApp, "far.example.org.43"), "");
  EXPECT_EQ(ReadValue(brellis::sessions::kPublishedApp, "far.example.org.44"), "");

  // The server's end withdraws its list.
  EXPECT_EQ(server_.Stop(), 128 + SIGTERM);
  EXPECT_EQ(publishers(), "far.example.org.42");
}

}  // namespace
}  // namespace pop3test
