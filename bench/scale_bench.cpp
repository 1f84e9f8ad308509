// Scale of the user database against a real vornel process on loopback,
// each case on a fresh ETC/TMP/MAILDIR:
//   accounts   adding the last account with mailuser (wall and CPU time),
//              and logging in as it (connect, USER, PASS, QUIT until the
//              close; wall time, and the server's CPU time per login), on a
//              database of 10 and one of 100,000 accounts in alternating
//              rounds; then an account added while the server runs must log
//              in (counted as failed otherwise)
//   maildrop   a user with 100,000 messages: login + STAT + LIST + QUIT,
//              and login + DELE 1 + QUIT, each until the server closes;
//              and the server's resident memory per message of the table
// Every loop runs a fixed number of rounds; the figures are medians.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "brellis_userdb.h"
#include "pop3_client.h"
#include "suite_testing.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace userdb = brellis::userdb;

constexpr int kRounds = 15;
// Adding an account and logging in cost milliseconds; on a shared machine
// their medians need more rounds.
constexpr int kAddRounds = 41;
constexpr int kLoginRounds = 201;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool Ok(const std::string& reply) { return reply.rfind("+OK", 0) == 0; }

// Connects, logs in and runs commands (a multi-line answer for LIST),
// then QUIT; true when every reply was positive and the server closed.
bool RunSession(int port, const std::string& user, const std::string& password,
                const std::vector<std::string>& commands) {
  pop3test::Pop3Client client;
  constexpr int kReplyMs = 20000;
  if (!client.Connect(port, kReplyMs) || !Ok(client.ReadLine(kReplyMs))) return false;
  if (!Ok(client.Command("USER " + user, kReplyMs)) || !Ok(client.Command("PASS " + password, kReplyMs))) return false;
  for (const std::string& command : commands) {
    if (!Ok(client.Command(command, kReplyMs))) return false;
    if (command == "LIST") (void)client.ReadMultiLine(kReplyMs);
  }
  return Ok(client.Command("QUIT", kReplyMs)) && client.WaitClosed(kReplyMs);
}

long ResidentKilobytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A database of accounts - 1 others, with its own ETC/TMP/MAILDIR and lock
// namespace handed to the programs it starts, so that two databases are
// measured side by side, round after round, on a machine others share.
struct AccountsCase {
  explicit AccountsCase(int count) : accounts(count) {
    env = {"ETC=" + dirs.etc(), "TMP=" + dirs.tmp(), "MAILDIR=" + dirs.maildir(),
           "BRELLIS_LOCK_NAMESPACE=" + dirs.lock_namespace()};
    std::string list;
    for (int i = 1; i < accounts; ++i) list += (i == 1 ? "user" : ";user") + std::to_string(i);
    // This process keeps the file open from here on, as a server would.
    userdb::Access access(0, 0);
    ready = access.WriteString(userdb::kUserListApp, userdb::kUserListKey, list.c_str()) == 0;
    if (!ready) std::fprintf(stderr, "cannot write the user list\n");
  }

  // mailuser add user: its wall and CPU time.
  void Add(const std::string& user) {
    rusage before{}, after{};
    (void)getrusage(RUSAGE_CHILDREN, &before);
    const auto start = Clock::now();
    const auto run = suite_testing::RunProcess({MAILUSER_BINARY, "add", user}, "secret\n", env);
    add_ms.push_back(Ms(Clock::now() - start));
    (void)getrusage(RUSAGE_CHILDREN, &after);
    add_cpu_ms.push_back(CpuMs(after) - CpuMs(before));
    if (run.status != 0) {
      std::fprintf(stderr, "mailuser add %s: %s", user.c_str(), run.err.c_str());
      ++failed;
    }
  }
  bool Start() {
    std::vector<std::string> server_env = env;
    server_env.push_back("HOSTNAME=bench");
    return server.Start({}, server_env) && clock_getcpuclockid(server.pid(), &server_clock) == 0;
  }
  void Login(const std::string& user, bool timed) {
    const auto start = Clock::now();
    if (!RunSession(server.port(), user, "secret", {})) ++failed;
    if (timed) login_ms.push_back(Ms(Clock::now() - start));
  }
  double ServerCpuMs() const {
    timespec now{};
    if (clock_gettime(server_clock, &now) != 0) return 0;
    return Ms(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
  }

  static double CpuMs(const rusage& usage) {
    using std::chrono::microseconds, std::chrono::seconds;
    return Ms(seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec));
  }

  int accounts;
  suite_testing::TestDirs dirs;
  std::vector<std::string> env;
  bool ready = false;
  pop3test::ServerProcess server;
  clockid_t server_clock{};
  std::vector<double> add_ms, add_cpu_ms, login_ms;
  double login_cpu_ms = 0;  // the server's, per login
  int failed = 0;
};

// Adding the last account and logging in as it, on 10 and on 100,000
// accounts in alternating rounds (each round in the other order); the
// ratios are the target's measure.
void Accounts() {
  AccountsCase small(10);
  AccountsCase large(100000);
  if (!small.ready || !large.ready) return;
  AccountsCase* const cases[2] = {&small, &large};
  for (int round = 0; round < kAddRounds; ++round) {
    for (int i = 0; i < 2; ++i) cases[(round + i) % 2]->Add("last" + std::to_string(round));
  }
  if (!small.Start() || !large.Start()) {
    std::fprintf(stderr, "server did not start\n");
    return;
  }
  const std::string last = "last" + std::to_string(kAddRounds - 1);
  for (AccountsCase* c : cases) c->Login(last, false);  // warms the server
  const double cpu_before[2] = {small.ServerCpuMs(), large.ServerCpuMs()};
  for (int round = 0; round < kLoginRounds; ++round) {
    for (int i = 0; i < 2; ++i) cases[(round + i) % 2]->Login(last, true);
  }
  for (int i = 0; i < 2; ++i) cases[i]->login_cpu_ms = (cases[i]->ServerCpuMs() - cpu_before[i]) / kLoginRounds;
  // An account added while the server runs logs in at once.
  for (AccountsCase* c : cases) {
    c->Add("late");
    c->Login("late", false);
    c->server.Stop();
  }
  std::printf("accounts   add the last: wall      CPU   log in as it: wall  server CPU\n");
  for (const AccountsCase* c : cases) {
    std::printf("%-9d %19.2f ms %5.2f ms %16.2f ms %6.2f ms   (%d failed)\n", c->accounts + kAddRounds - 1,
                Median(c->add_ms), Median(c->add_cpu_ms), Median(c->login_ms), c->login_cpu_ms, c->failed);
  }
  std::printf("%-9s %19.2f x  %6.2f x  %16.2f x  %6.2f x\n", "ratio", Median(large.add_ms) / Median(small.add_ms),
              Median(large.add_cpu_ms) / Median(small.add_cpu_ms), Median(large.login_ms) / Median(small.login_ms),
              large.login_cpu_ms / small.login_cpu_ms);
}

void Maildrop(unsigned messages) {
  suite_testing::TestDirs dirs;
  pop3test::AddUser("big", "secret");
  pop3test::AddUser("small", "secret");
  std::vector<pop3test::StoredEntry> entries;
  entries.reserve(messages);
  for (unsigned i = 1; i <= messages; ++i) entries.push_back({0x10000000u + i, -100});
  pop3test::WriteList("big", "Mailbox", entries);
  pop3test::ServerProcess server;
  if (!server.Start({}, {"HOSTNAME=bench"})) {
    std::fprintf(stderr, "server did not start\n");
    return;
  }
  // Resident memory with the table loaded, against the same before the
  // login (the server has served one login as another user first).
  (void)RunSession(server.port(), "small", "secret", {});
  const long idle_kb = ResidentKilobytes(server.pid());
  long held_kb = -1;
  {
    pop3test::Pop3Client client;
    if (client.Connect(server.port()) && Ok(client.ReadLine()) && Ok(client.Command("USER big")) &&
        Ok(client.Command("PASS secret", 20000))) {
      held_kb = ResidentKilobytes(server.pid());
      (void)client.Command("QUIT", 20000);
      (void)client.WaitClosed(20000);
    }
  }
  std::vector<double> list, dele;
  int failed = 0;
  for (int round = 0; round < kRounds; ++round) {
    pop3test::WriteMessage(dirs.maildir(), "big", 0x10000000u + 1 + static_cast<unsigned>(round), "x\r\n");
    auto start = Clock::now();
    if (!RunSession(server.port(), "big", "secret", {"STAT", "LIST"})) ++failed;
    list.push_back(Ms(Clock::now() - start));
    start = Clock::now();
    if (!RunSession(server.port(), "big", "secret", {"DELE 1"})) ++failed;
    dele.push_back(Ms(Clock::now() - start));
  }
  server.Stop();
  std::printf("%u messages: login+STAT+LIST+QUIT %8.2f ms   login+DELE 1+QUIT %8.2f ms   (%d failed)\n", messages,
              Median(list), Median(dele), failed);
  std::printf("  server memory with the table loaded: %ld kB more than before the login (%.1f bytes/message)\n",
              held_kb - idle_kb, static_cast<double>(held_kb - idle_kb) * 1024.0 / messages);
}

}  // namespace

int main() {
  Accounts();
  Maildrop(100000);
  return 0;
}
