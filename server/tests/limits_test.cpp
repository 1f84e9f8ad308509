// The server at its limits: sessions in all and per client address, the
// descriptor limit and its reserve, an address-space limit, the delay after
// a refused password, and what ordinary and refused connections leave in
// the error file.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <regex.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "connection_limits.h"
#include "log_limit.h"
#include "server_fixture.h"
#include "tls_support.h"

namespace pop3test {
namespace {

const std::string kTooMany = "-ERR too many connections; try again later";
const std::string kTooManyFromAddress = "-ERR too many connections from your address; try again later";
const std::string kBusy = "-ERR server busy; try again later";
const std::string kBadLogin = "-ERR invalid usercode or password";

using Clients = std::vector<std::unique_ptr<Pop3Client>>;

// Connects up to count idle clients, stopping at the first that is not
// greeted; returns that one's line ("" when all were greeted).
std::string ConnectIdle(int port, int count, Clients& clients) {
  for (int i = 0; i < count; ++i) {
    auto client = std::make_unique<Pop3Client>();
    if (!client->Connect(port)) return "(no connection)";
    const std::string line = client->ReadLine(10000);
    if (line != kGreeting) {
      EXPECT_TRUE(client->closed() || client->WaitClosed()) << line;
      return line.empty() ? "(closed)" : line;
    }
    clients.push_back(std::move(client));
  }
  return "";
}

class Limits : public ServerTest {};

// Above either limit a connection gets its one line before any greeting and
// is closed; an ordinary connection leaves nothing in the error file; the
// server serves again once a session ends.
TEST_F(Limits, ConnectionsAboveALimitAreRefusedAndServedOnceBelow) {
  struct Case {
    const char* max_sessions;
    const char* per_address;
    const std::string& refusal;
    const char* logged;
  };
  const Case cases[] = {
      {"3", "100", kTooMany, "connection refused: 3 sessions in progress, the limit"},
      {"100", "3", kTooManyFromAddress, "connection refused: address=127.0.0.1 has 3 sessions, the limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_sessions);
    std::remove((dirs_.etc() + "/Vornel.err").c_str());
    ServerProcess server;
    ASSERT_TRUE(server.Start({}, {"HOSTNAME=testhost", std::string("VORNEL_MAX_SESSIONS=") + c.max_sessions,
                                  std::string("VORNEL_MAX_SESSIONS_PER_ADDRESS=") + c.per_address}));
    {
      Pop3Client quits, drops;
      ASSERT_TRUE(quits.Connect(server.port()));
      ASSERT_EQ(quits.ReadLine(), kGreeting);
      ASSERT_EQ(quits.Command("QUIT"), kShutdown);
      ASSERT_TRUE(drops.Connect(server.port()));
      ASSERT_EQ(drops.ReadLine(), kGreeting);
    }
    // Both sessions have ended: no thread is named after its connection.
    ASSERT_TRUE(Eventually([&] {
      const auto names = ThreadNames(server.pid());
      return std::none_of(names.begin(), names.end(), [](const std::string& name) {
        return name.size() > 7 && name.rfind("vornel-", 0) == 0 && std::isdigit(static_cast<unsigned char>(name[7]));
      });
    }));
    Clients clients;
    EXPECT_EQ(ConnectIdle(server.port(), 4, clients), c.refusal);
    EXPECT_EQ(clients.size(), 3u);
    EXPECT_EQ(ConnectIdle(server.port(), 1, clients), c.refusal);
    ASSERT_EQ(clients.front()->Command("QUIT"), kShutdown);
    ASSERT_TRUE(clients.front()->WaitClosed());
    Clients again;
    EXPECT_TRUE(Eventually([&] { return ConnectIdle(server.port(), 1, again).empty(); }));
    // The refusals are logged; the sessions are not.
    std::istringstream errors(Etc("Vornel.err"));
    int lines = 0;
    for (std::string line; std::getline(errors, line); ++lines) EXPECT_NE(line.find(c.logged), std::string::npos) << line;
    EXPECT_GE(lines, 1);
  }
}

// A client that has seen its session close may connect again at once: the
// session gives its place among the limits back before its socket closes.
TEST_F(Limits, APlaceIsFreeOnceTheClientSeesTheClose) {
  ServerProcess server;
  ASSERT_TRUE(server.Start({}, {"HOSTNAME=testhost", "VORNEL_MAX_SESSIONS_PER_ADDRESS=1"}));
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    Pop3Client client;
    ASSERT_TRUE(client.Connect(server.port()));
    ASSERT_EQ(client.ReadLine(), kGreeting);
    ASSERT_EQ(client.Command("QUIT"), kShutdown);
    ASSERT_TRUE(client.WaitClosed());
  }
}

// At a small descriptor limit the server raises the soft limit to the hard
// one and keeps its reserve: idle clients beyond it are refused, a logged-in
// session still reads its messages, and new clients are served once idle
// ones go.
TEST_F(Limits, DescriptorReserveKeepsSessionsAbleToReadTheirMail) {
  AddUser("bob", "secret");
  const std::string text = "Subject: kept\r\n\r\nthe body\r\n";
  WriteMessage(dirs_.maildir(), "bob", 0x21, text);
  WriteList("bob", "Mailbox", {{0x21, -static_cast<int>(text.size())}});
  ServerProcess server;
  server.SetResourceLimit(RLIMIT_NOFILE, 32, 64);
  ASSERT_TRUE(server.Start({}, {"HOSTNAME=testhost"}));
  const std::string limits = suite_testing::ReadFile("/proc/" + std::to_string(server.pid()) + "/limits");
  std::istringstream rows(limits);
  std::string row;
  while (std::getline(rows, row) && row.rfind("Max open files", 0) != 0) {
  }
  std::istringstream values(row.substr(std::string("Max open files").size()));
  long soft = 0, hard = 0;
  values >> soft >> hard;
  EXPECT_EQ(soft, 64) << limits;
  EXPECT_EQ(hard, 64) << limits;

  Pop3Client bob;
  ASSERT_TRUE(bob.Connect(server.port()));
  ASSERT_EQ(bob.ReadLine(), kGreeting);
  ASSERT_EQ(bob.Command("USER bob"), "+OK please send PASS command");
  ASSERT_EQ(bob.Command("PASS secret"), "+OK bob's mailbox has 1 message(s) (27 octets)");
  Clients idle;
  EXPECT_EQ(ConnectIdle(server.port(), 64, idle), kTooMany);
  EXPECT_GT(idle.size(), 0u);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(bob.Command("RETR 1"), "+OK 27 octets") << round;
    EXPECT_EQ(bob.ReadMultiLine(), (std::vector<std::string>{"Subject: kept", "", "the body"})) << round;
  }
  EXPECT_NE(Etc("Vornel.err").find("descriptor limit 64: at most "), std::string::npos);
  idle.clear();
  Clients again;
  EXPECT_TRUE(Eventually([&] { return ConnectIdle(server.port(), 1, again).empty(); }));
  EXPECT_EQ(bob.Command("QUIT"), kShutdown);
}

// Under an address-space limit the server survives as many idle clients as
// threads fit, refuses the next one, and serves fully again afterwards; a
// session that runs short of memory ends with its maildrop lock released.
TEST_F(Limits, AddressSpaceLimitRefusesWhatItCannotServe) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer runtimes reserve more address space than the limit";
#endif
  AddUser("bob", "secret");
  std::string text = "Subject: big\r\n\r\n";
  while (text.size() < 1000000) text += "a line of the long message body, repeated\r\n";
  WriteMessage(dirs_.maildir(), "bob", 0x31, text);
  WriteList("bob", "Mailbox", {{0x31, -static_cast<int>(text.size())}});
  const std::string greeting = "+OK bob's mailbox has 1 message(s) (" + std::to_string(text.size()) + " octets)";
  ServerProcess server;
  server.SetResourceLimit(RLIMIT_AS, 128L << 20, 128L << 20);
  ASSERT_TRUE(server.Start({}, {"HOSTNAME=testhost", "VORNEL_MAX_SESSIONS=5000",
                                "VORNEL_MAX_SESSIONS_PER_ADDRESS=5000"}));
  const std::string retr = "+OK " + std::to_string(text.size()) + " octets";
  {
    Pop3Client bob;
    ASSERT_TRUE(bob.Connect(server.port()));
    ASSERT_EQ(bob.ReadLine(), kGreeting);
    ASSERT_EQ(bob.Command("USER bob"), "+OK please send PASS command");
    ASSERT_EQ(bob.Command("PASS secret"), greeting);
    Clients idle;
    EXPECT_EQ(ConnectIdle(server.port(), 4000, idle), kBusy);
    EXPECT_GT(idle.size(), 100u);
    // Short of memory RETR answers in full or not at all.
    const std::string first = bob.Command("RETR 1", 10000);
    if (first == retr) {
      const auto lines = bob.ReadMultiLine(10000);
      EXPECT_TRUE(bob.closed() || lines.size() > 20000) << lines.size();
    } else {
      EXPECT_TRUE(first.empty() || first.rfind("-ERR", 0) == 0) << first;
    }
    EXPECT_EQ(kill(server.pid(), 0), 0);
  }
  // The first session ends once the server sees its client gone, which may
  // take a moment among thousands of closing connections: until then the
  // maildrop is still locked, and the login is tried again.
  Clients again;
  std::string answer;
  for (int attempt = 0; attempt < 5 && answer != greeting; ++attempt) {
    again.clear();
    ASSERT_TRUE(Eventually([&] { return ConnectIdle(server.port(), 1, again).empty(); }, 10000));
    ASSERT_EQ(again.front()->Command("USER bob"), "+OK please send PASS command");
    answer = again.front()->Command("PASS secret");
  }
  ASSERT_EQ(answer, greeting);
  Pop3Client& bob = *again.front();
  ASSERT_EQ(bob.Command("RETR 1"), retr);
  EXPECT_GT(bob.ReadMultiLine().size(), 20000u);
  EXPECT_EQ(bob.Command("QUIT"), kShutdown);
}

// The lines of errors that the packaged fail2ban filter matches, each
// checked to name the loopback address.
int LinesTheFilterMatches(const std::string& errors_text) {
  // The filter's failregex as a POSIX extended expression: fail2ban's <HOST>
  // an address group, its \s, \S and (?: in POSIX terms.
  std::ifstream filter(std::string(SOURCE_DIR) + "/packaging/fail2ban/vornel.conf");
  std::string line, failregex;
  while (std::getline(filter, line)) {
    if (line.rfind("failregex = ", 0) == 0) failregex = line.substr(12);
  }
  EXPECT_FALSE(failregex.empty());
  const std::pair<std::string, std::string> translations[] = {
      {"<HOST>", "([0-9a-fA-F.:]+)"}, {"\\s", "[[:space:]]"}, {"\\S", "[^[:space:]]"}, {"(?:", "("}};
  for (const auto& [from, to] : translations) {
    for (std::size_t at; (at = failregex.find(from)) != std::string::npos;) failregex.replace(at, from.size(), to);
  }
  regex_t matcher;
  const std::string pattern = "^[0-9]{2}\\.[0-9]{2}\\.[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} " + failregex.substr(1);
  if (regcomp(&matcher, pattern.c_str(), REG_EXTENDED) != 0) {
    ADD_FAILURE() << pattern;
    return -1;
  }
  std::istringstream errors(errors_text);
  int matched = 0;
  while (std::getline(errors, line)) {
    regmatch_t groups[2];
    if (regexec(&matcher, line.c_str(), 2, groups, 0) == 0) {
      EXPECT_EQ(line.substr(static_cast<std::size_t>(groups[1].rm_so),
                            static_cast<std::size_t>(groups[1].rm_eo - groups[1].rm_so)),
                "127.0.0.1");
      ++matched;
    }
  }
  regfree(&matcher);
  return matched;
}

// The failed-login delay holds no lock: while one client waits for its
// refusal, the same user logs in on another connection. The refusal line is
// written without debug mode and the packaged fail2ban filter matches it.
TEST_F(Limits, FailedLoginDelayHoldsNoLockAndTheLineMatchesTheFilter) {
  AddUser("bob", "secret");
  ServerProcess server;
  ASSERT_TRUE(server.Start({}, {"HOSTNAME=testhost", "VORNEL_FAILED_LOGIN_DELAY_MS=3000"}));
  Pop3Client guesser, bob;
  ASSERT_TRUE(guesser.Connect(server.port()));
  ASSERT_EQ(guesser.ReadLine(), kGreeting);
  ASSERT_EQ(guesser.Command("USER bob"), "+OK please send PASS command");
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(guesser.SendLine("PASS wrong"));
  ASSERT_TRUE(bob.Connect(server.port()));
  ASSERT_EQ(bob.ReadLine(), kGreeting);
  ASSERT_EQ(bob.Command("USER bob"), "+OK please send PASS command");
  EXPECT_EQ(bob.Command("PASS secret"), "+OK bob's mailbox has 0 message(s) (0 octets)");
  EXPECT_EQ(guesser.ReadLine(100), "");
  EXPECT_TRUE(guesser.timed_out());
  EXPECT_EQ(guesser.ReadLine(10000), kBadLogin);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(3000));
  EXPECT_EQ(bob.Command("QUIT"), kShutdown);

  for (const char* user : {"nobody", ".bad"}) {
    Pop3Client client;
    ASSERT_TRUE(client.Connect(server.port()));
    ASSERT_EQ(client.ReadLine(), kGreeting);
    ASSERT_EQ(client.Command(std::string("USER ") + user), "+OK please send PASS command");
    EXPECT_EQ(client.Command("PASS guess", 10000), kBadLogin);
  }
  EXPECT_EQ(LinesTheFilterMatches(Etc("Vornel.err")), 3) << Etc("Vornel.err");
}

// A user database that cannot be read answers no login with a refusal:
// a right password is not logged as a wrong one, an existing user not as
// an unknown one, and no line of it is one the filter bans on.
TEST_F(Limits, UnreadableDatabaseRefusesNoLogin) {
  AddUser("bob", "secret");
  AddUser("carol", "carolpass");
  const std::string user_ini = dirs_.etc() + "/user.ini";
  ASSERT_TRUE(suite_testing::DamageStoredValue(user_ini, "bob", "UserPassword"));
  StartServer({});
  const std::string busy = "-ERR user database not available; try again later";
  const auto expect_busy = [&](const std::string& user, const std::string& password) {
    Pop3Client client;
    Connect(client);
    EXPECT_EQ(Login(client, user, password), busy) << user;
    EXPECT_EQ(client.Command("QUIT"), kShutdown) << "still in the PASS state";
  };
  expect_busy("bob", "secret");
  expect_busy("bob", "wrong");
  Pop3Client carol;
  Connect(carol);
  EXPECT_EQ(Login(carol, "carol", "carolpass"), "+OK carol's mailbox has 0 message(s) (0 octets)");
  EXPECT_EQ(carol.Command("QUIT"), kShutdown);

  ASSERT_TRUE(suite_testing::DamageStoredValue(user_ini, "UserList", "UserList"));
  for (const char* user : {"bob", "carol", "nobody"}) expect_busy(user, "secret");
  const std::string errors = Etc("Vornel.err");
  EXPECT_NE(errors.find("login refused: user=bob address=127.0.0.1 reason=user database not available"),
            std::string::npos)
      << errors;
  EXPECT_EQ(errors.find("wrong password"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("unknown user"), std::string::npos) << errors;
  EXPECT_EQ(LinesTheFilterMatches(errors), 0) << errors;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// A connection that has not logged in within the login time limit is
// closed however busy it keeps the server; a logged-in one stays.
TEST_F(Limits, LoginTimeLimitEndsAConnectionThatNeverLogsIn) {
  AddUser("bob", "secret");
  StartServer({}, {"VORNEL_LOGIN_TIMEOUT_MS=800"});
  Pop3Client busy, user;
  Connect(busy);
  Connect(user);
  ASSERT_EQ(Login(user, "bob", "secret"), "+OK bob's mailbox has 0 message(s) (0 octets)");
  bool closed = false;
  for (int i = 0; i < 20 && !closed; ++i) {  // 4 s at most
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    closed = busy.Command("CAPA", 1000).empty() && busy.closed();
    if (!closed) (void)busy.ReadMultiLine(1000);
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(user.Command("NOOP"), "+OK");
  EXPECT_TRUE(Eventually([&] { return Etc("Vornel.err").find("POP3 client not logged in within 800 ms") != std::string::npos; }));
}

// A reader that takes a little now and then is ended like one that stops:
// each send time-out must see the minimum rate's share go out, counted
// across the writes of one answer.
TEST_F(Limits, SlowReaderBelowTheMinimumRateIsEnded) {
  AddUser("bob", "secret");
  std::string body;
  while (body.size() < 32u << 20) body += "a line of a message that the client reads only slowly\r\n";
  WriteMessage(dirs_.maildir(), "bob", 0x31, body);
  WriteList("bob", "Mailbox", {{0x31, -static_cast<int>(body.size())}});
  StartServer({}, {"VORNEL_SEND_TIMEOUT_MS=1000", "VORNEL_SEND_MIN_RATE=1048576"});
  Pop3Client client;
  Connect(client);
  ASSERT_EQ(Login(client, "bob", "secret").substr(0, 25), "+OK bob's mailbox has 1 m");
  ASSERT_TRUE(client.SendRaw("RETR 1\r\n"));
  // At most 160 KB/s once the buffers are full, far below the minimum;
  // bounded to 15 s.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < end) {
    char buffer[16384];
    (void)recv(client.fd(), buffer, sizeof buffer, MSG_DONTWAIT);  // what came: only the pace matters
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The server's end of the send time-out (what it sent before still
    // waits in the buffers).
    ended = Etc("Vornel.err").find("network error occured. rc=10060") != std::string::npos;
  }
  EXPECT_TRUE(ended);
}

// Broken handshakes on the POP3S port are logged at the rate limit, not
// once per connection.
TEST_F(Limits, TlsFailureLinesAreRateLimited) {
  std::string error;
  const tlstest::TestCa ca = tlstest::MakeTestCa(dirs_.root(), &error);
  ASSERT_FALSE(ca.chain.empty()) << error;
  const int pop3s = FreeLoopbackPort();
  StartServer({}, tlstest::TlsEnvironment(ca, pop3s));
  for (int i = 0; i < 30; ++i) {
    tlstest::TlsPop3 garbage;
    ASSERT_TRUE(garbage.Connect("127.0.0.1", pop3s));
    ASSERT_TRUE(garbage.SendRaw("USER bob\r\n"));
    EXPECT_TRUE(garbage.Ended());
  }
  tlstest::TlsPop3 good;
  ASSERT_TRUE(good.Connect("127.0.0.1", pop3s));
  ASSERT_TRUE(good.Handshake(ca.ca, "127.0.0.1"));
  EXPECT_EQ(good.ReadLine(), kGreeting);
  const std::string err = Etc("Vornel.err");
  // 30 failures within a few seconds: a line of each text per second.
  EXPECT_GE(Count(err, "TLS handshake failed: "), 1u) << err;
  EXPECT_LE(Count(err, "TLS handshake failed: "), 6u) << err;
  EXPECT_LE(Count(err, "TLS client 127.0.0.1 dropped"), 6u) << err;
}

// Per-address counts stay right while addresses come and go in any order,
// the table's runs of neighbouring slots included.
TEST(ConnectionLimitsTable, CountsFollowAdmissionsAndReleases) {
  vornel::ConnectionLimits limits;
  ASSERT_TRUE(limits.Configure(301, 2));
  std::vector<sockaddr_storage> peers;
  for (int i = 0; i < 150; ++i) {
    sockaddr_storage peer{};
    if (i % 2 == 0) {
      auto& four = reinterpret_cast<sockaddr_in&>(peer);
      four.sin_family = AF_INET;
      four.sin_addr.s_addr = htonl(0x0A000000u + static_cast<std::uint32_t>(i));
    } else {
      auto& six = reinterpret_cast<sockaddr_in6&>(peer);
      six.sin6_family = AF_INET6;
      six.sin6_addr.s6_addr[0] = 0x20;
      six.sin6_addr.s6_addr[7] = static_cast<std::uint8_t>(i);  // one /64 each
    }
    peers.push_back(peer);
    ASSERT_EQ(limits.Admit(peer), vornel::Admission::kAdmitted);
    ASSERT_EQ(limits.Admit(peer), vornel::Admission::kAdmitted);
    ASSERT_EQ(limits.Admit(peer), vornel::Admission::kTooManyFromAddress);
  }
  sockaddr_storage last{};
  last.ss_family = AF_INET;
  EXPECT_EQ(limits.Admit(last), vornel::Admission::kAdmitted);
  EXPECT_EQ(limits.sessions(), 301);
  EXPECT_EQ(limits.Admit(peers[0]), vornel::Admission::kTooMany);
  limits.Release(last);
  // 10.0.0.2 and its IPv4-mapped IPv6 form are one client.
  sockaddr_storage mapped{};
  auto& six = reinterpret_cast<sockaddr_in6&>(mapped);
  six.sin6_family = AF_INET6;
  six.sin6_addr.s6_addr[10] = six.sin6_addr.s6_addr[11] = 0xFF;
  six.sin6_addr.s6_addr[12] = 10;
  six.sin6_addr.s6_addr[15] = 2;
  limits.Release(mapped);
  EXPECT_EQ(limits.sessions(), 299);
  EXPECT_EQ(limits.Admit(peers[2]), vornel::Admission::kAdmitted);

  std::vector<std::size_t> order(peers.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (std::size_t k = 0; k < order.size(); ++k) {
    limits.Release(peers[order[k]]);
    limits.Release(peers[order[k]]);  // its slot is emptied
    // Every address not yet released is still found with both places taken.
    for (std::size_t j = k + 1; j < order.size(); ++j) {
      ASSERT_EQ(limits.Admit(peers[order[j]]), vornel::Admission::kTooManyFromAddress) << k << " " << j;
    }
  }
  EXPECT_EQ(limits.sessions(), 0);
}

// IPv6 clients count per network prefix (/64 by default): addresses that
// differ only in their host part are one client; IPv4 ones stay apart.
TEST(ConnectionLimitsTable, Ipv6CountsPerPrefix) {
  const auto six = [](std::uint8_t byte7, std::uint8_t byte15) {
    sockaddr_storage peer{};
    auto& address = reinterpret_cast<sockaddr_in6&>(peer);
    address.sin6_family = AF_INET6;
    address.sin6_addr.s6_addr[0] = 0x20;
    address.sin6_addr.s6_addr[1] = 0x01;
    address.sin6_addr.s6_addr[7] = byte7;
    address.sin6_addr.s6_addr[15] = byte15;
    return peer;
  };
  const auto four = [](std::uint32_t host) {
    sockaddr_storage peer{};
    auto& address = reinterpret_cast<sockaddr_in&>(peer);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x0A000000u + host);
    return peer;
  };
  struct Case {
    int prefix;  // 0: the default
    sockaddr_storage first, second;
    vornel::Admission second_admitted;
  };
  const Case cases[] = {
      {0, six(1, 1), six(1, 2), vornel::Admission::kTooManyFromAddress},
      {0, six(1, 1), six(2, 1), vornel::Admission::kAdmitted},
      {128, six(1, 1), six(1, 2), vornel::Admission::kAdmitted},
      {56, six(1, 1), six(2, 1), vornel::Admission::kTooManyFromAddress},
      {0, four(1), four(2), vornel::Admission::kAdmitted},
  };
  for (const Case& c : cases) {
    vornel::ConnectionLimits limits;
    ASSERT_TRUE(c.prefix == 0 ? limits.Configure(10, 1) : limits.Configure(10, 1, c.prefix));
    ASSERT_EQ(limits.Admit(c.first), vornel::Admission::kAdmitted);
    EXPECT_EQ(limits.Admit(c.second), c.second_admitted) << c.prefix;
    if (c.second_admitted == vornel::Admission::kAdmitted) continue;
    limits.Release(c.second);  // the same client: its one place is given back
    EXPECT_EQ(limits.Admit(c.first), vornel::Admission::kAdmitted) << c.prefix;
  }
}

TEST(LineRateLimit, SameTextOncePerSecondWithTheCountHeldBack) {
  using vornel::LineRateLimit;
  LineRateLimit limit;
  const LineRateLimit::Clock::time_point t0{};
  const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  struct Step {
    const char* text;
    int ms;
    bool written;
    long held;
  };
  const Step steps[] = {
      {"00012 network error occured. rc=10060", 1000, true, 0},
      {"00013 network error occured. rc=10060", 1200, false, 0},  // the same but for the number
      {"00014 network error occured. rc=10060", 1900, false, 0},
      {"00015 network error occured. rc=10110", 1950, true, 0},  // another text
      {"00016 network error occured. rc=10060", 2000, true, 2},
      {"00017 network error occured. rc=10060", 3500, true, 0},
  };
  for (const Step& step : steps) {
    long held = -1;
    EXPECT_EQ(limit.Admit(step.text, at(step.ms), &held), step.written) << step.text << " " << step.ms;
    if (step.written) {
      EXPECT_EQ(held, step.held) << step.text << " " << step.ms;
    }
  }
  // More texts than the table follows: the one written longest ago is
  // forgotten and written again at once.
  for (int i = 0; i < static_cast<int>(LineRateLimit::kTexts); ++i) {
    long held = 0;
    EXPECT_TRUE(limit.Admit(("text " + std::to_string(i)).c_str(), at(4000 + i), &held)) << i;
  }
  long held = 0;
  EXPECT_TRUE(limit.Admit("00018 network error occured. rc=10060", at(4100), &held));
}

}  // namespace
}  // namespace pop3test
