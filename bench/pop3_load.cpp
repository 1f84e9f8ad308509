// POP3 load over loopback against a real vornel process with a fresh
// ETC/TMP/MAILDIR.
//   pop3_load             sessions per second (connect, USER, PASS, STAT,
//                         QUIT) with 1, 8 and 64 concurrent clients
//   pop3_load --idle      NOOP reply time after 5 and 30 seconds idle
// Every loop is bounded by a session count and a time limit.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pop3_client.h"
#include "suite_testing.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kClientsMax = 64;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool Session(int port, const std::string& user) {
  pop3test::Pop3Client client;
  if (!client.Connect(port, 10000)) return false;
  // Replies may wait for Q_INI behind the other clients' logins and commits.
  constexpr int kReplyMs = 10000;
  if (client.ReadLine(kReplyMs).rfind("+OK", 0) != 0) return false;
  if (client.Command("USER " + user, kReplyMs).rfind("+OK", 0) != 0) return false;
  if (client.Command("PASS pw-" + user, kReplyMs).rfind("+OK", 0) != 0) return false;
  if (client.Command("STAT", kReplyMs).rfind("+OK", 0) != 0) return false;
  if (client.Command("QUIT", kReplyMs).rfind("+OK", 0) != 0) return false;
  return client.WaitClosed(10000);
}

// Each client thread logs in as its own user, so that no two sessions wait
// for the same maildrop lock; all of them share Q_INI and user.ini.
void SessionsPerSecond(int port) {
  std::printf("%-8s %10s %10s %12s %10s\n", "clients", "sessions", "failed", "seconds", "per_s");
  for (int clients : {1, 8, 64}) {
    const int total = clients == 1 ? 1000 : 3000;
    std::atomic<int> next{0}, failed{0};
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        const std::string user = "user" + std::to_string(c);
        while (next.fetch_add(1) < total && Clock::now() < deadline) {
          if (!Session(port, user)) ++failed;
        }
      });
    }
    for (auto& t : threads) t.join();
    const double seconds = Ms(Clock::now() - start) / 1000.0;
    const int done = std::min(next.load(), total);
    std::printf("%-8d %10d %10d %12.3f %10.1f\n", clients, done, failed.load(), seconds, done / seconds);
  }
}

void IdleNoop(int port) {
  pop3test::Pop3Client client;
  if (!client.Connect(port) || client.ReadLine().rfind("+OK", 0) != 0) return;
  (void)client.Command("USER user0");
  (void)client.Command("PASS pw-user0");
  // Warm: replies while the server polls at its shortest delay.
  auto t = Clock::now();
  (void)client.Command("NOOP");
  std::printf("NOOP at once:        %8.3f ms\n", Ms(Clock::now() - t));
  int idled = 0;
  for (int idle : {5, 30}) {
    std::this_thread::sleep_for(std::chrono::seconds(idle - idled));
    idled = 0;  // each NOOP restarts the server's read, and with it the delay
    t = Clock::now();
    const std::string reply = client.Command("NOOP");
    std::printf("NOOP after %2d s idle: %8.3f ms (%s)\n", idle, Ms(Clock::now() - t), reply.c_str());
  }
  (void)client.Command("QUIT");
}

}  // namespace

int main(int argc, char** argv) {
  const bool idle = argc > 1 && std::strcmp(argv[1], "--idle") == 0;
  suite_testing::TestDirs dirs;
  for (int c = 0; c < kClientsMax; ++c) {
    const std::string user = "user" + std::to_string(c);
    pop3test::AddUser(user, "pw-" + user);
  }
  pop3test::ServerProcess server;
  if (!server.Start({}, {"HOSTNAME=bench"})) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  if (idle) {
    IdleNoop(server.port());
  } else {
    SessionsPerSecond(server.port());
  }
  server.Stop();
  return 0;
}
