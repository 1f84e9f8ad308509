// Scale of the user database against a real vornel process on loopback,
// each case on a fresh ETC/TMP/MAILDIR:
//   accounts   adding the last account with mailuser, and logging in as it
//              (connect, USER, PASS, QUIT until the close), on a database
//              of 10 and of 100,000 accounts; then an account added while
//              the server runs must log in (counted as failed otherwise)
//   maildrop   a user with 100,000 messages: login + STAT + LIST + QUIT,
//              and login + DELE 1 + QUIT, each until the server closes;
//              and the server's resident memory per message of the table
// Every loop runs a fixed number of rounds; the figures are medians.
#include <algorithm>
#include <chrono>
#include <cstdio>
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

// Adding the last account and logging in as it, on a database that holds
// accounts - 1 others.
void Accounts(int accounts) {
  suite_testing::TestDirs dirs;
  {
    std::string list;
    for (int i = 1; i < accounts; ++i) list += (i == 1 ? "user" : ";user") + std::to_string(i);
    userdb::Access access(0, 0);
    if (access.WriteString(userdb::kUserListApp, userdb::kUserListKey, list.c_str()) != 0) {
      std::fprintf(stderr, "cannot write the user list\n");
      return;
    }
  }
  std::vector<double> add;
  for (int round = 0; round < kAddRounds; ++round) {
    const std::string user = "last" + std::to_string(round);
    const auto start = Clock::now();
    const auto run = suite_testing::RunProcess({MAILUSER_BINARY, "add", user}, "secret\n");
    add.push_back(Ms(Clock::now() - start));
    if (run.status != 0) std::fprintf(stderr, "mailuser add %s: %s", user.c_str(), run.err.c_str());
  }
  pop3test::ServerProcess server;
  if (!server.Start({}, {"HOSTNAME=bench"})) {
    std::fprintf(stderr, "server did not start\n");
    return;
  }
  const std::string last = "last" + std::to_string(kAddRounds - 1);
  std::vector<double> login;
  int failed = 0;
  for (int round = 0; round < kLoginRounds + 1; ++round) {
    const auto start = Clock::now();
    if (!RunSession(server.port(), last, "secret", {})) ++failed;
    if (round > 0) login.push_back(Ms(Clock::now() - start));  // the first warms the server
  }
  // An account added while the server runs logs in at once.
  const auto late = suite_testing::RunProcess({MAILUSER_BINARY, "add", "late"}, "secret\n");
  if (late.status != 0 || !RunSession(server.port(), "late", "secret", {})) ++failed;
  server.Stop();
  std::printf("%-9d accounts: add the last %8.2f ms   log in as it %8.2f ms   (%d failed)\n", accounts + kAddRounds - 1,
              Median(add), Median(login), failed);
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
  Accounts(10);
  Accounts(100000);
  Maildrop(100000);
  return 0;
}
