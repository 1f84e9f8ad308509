// TLS cost of the POP3 server over loopback, against plain POP3 in the same
// run: RETR of a 10 MiB plain message (MiB/s as the client receives it, and
// server CPU per MiB) in the clear, after STLS and over POP3S; full TLS
// handshakes per second at 8 clients (connect, handshake, greeting, QUIT,
// no session resumption); and the server's resident memory per idle
// session, plain and TLS.
//
//   tls_bench [SECONDS_PER_HANDSHAKE_RUN] [IDLE_SESSIONS]   (default 5, 200)
//
// It makes a fresh instance (a user through the administrator's command, the
// message through the delivery command, a certificate from a test
// authority), starts vornel on free loopback ports and stops it at the end.
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pop3_client.h"
#include "suite_testing.h"
#include "tls_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kLargeBytes = 10 << 20;
constexpr int kRetrRounds = 5;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Server CPU seconds (user + system) and resident kilobytes from /proc.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long ResidentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

std::string Message() {
  std::string text = "From: bench@localhost\r\nSubject: large\r\n\r\n";
  for (int i = 0; text.size() < kLargeBytes - 80; ++i) text += "line " + std::to_string(i) + " of the large body\r\n";
  return text;
}

enum class Way { kPlain, kStls, kPop3s };
const char* Name(Way way) { return way == Way::kPlain ? "plain" : way == Way::kStls ? "STLS " : "POP3S"; }

struct Setup {
  tlstest::TestCa ca;
  int port = 0;
  int pop3s_port = 0;
};

// Connected and greeted over the way asked for; false on any failure.
bool Open(tlstest::TlsPop3& client, const Setup& setup, Way way) {
  if (way == Way::kPop3s) {
    return client.Connect("127.0.0.1", setup.pop3s_port) && client.Handshake(setup.ca.ca, "127.0.0.1") &&
           client.ReadLine().rfind("+OK", 0) == 0;
  }
  if (!client.Connect("127.0.0.1", setup.port) || client.ReadLine().rfind("+OK", 0) != 0) return false;
  return way == Way::kPlain ||
         (client.Command("STLS").rfind("+OK", 0) == 0 && client.Handshake(setup.ca.ca, "127.0.0.1"));
}

void Retr(const Setup& setup, pid_t server, Way way) {
  tlstest::TlsPop3 client;
  if (!Open(client, setup, way) || client.Command("USER bench").rfind("+OK", 0) != 0 ||
      client.Command("PASS bench").rfind("+OK", 0) != 0) {
    std::printf("RETR %s: login failed\n", Name(way));
    return;
  }
  // One round first, so that every way finds the file in the page cache.
  if (client.Command("RETR 1").rfind("+OK", 0) != 0 || client.ReadMultiLineSize() == 0) return;
  std::size_t bytes = 0;
  const double cpu = CpuSeconds(server);
  const auto start = Clock::now();
  for (int round = 0; round < kRetrRounds; ++round) {
    if (client.Command("RETR 1").rfind("+OK", 0) != 0) return;
    bytes += client.ReadMultiLineSize();
  }
  const double took = Seconds(Clock::now() - start);
  const double mib = static_cast<double>(bytes) / (1 << 20);
  std::printf("RETR 10 MiB %s: %7.1f MiB/s, server CPU %5.2f ms/MiB (%d rounds)\n", Name(way), mib / took,
              1000 * (CpuSeconds(server) - cpu) / mib, kRetrRounds);
  (void)client.Command("QUIT");
}

void Handshakes(const Setup& setup, pid_t server, int seconds) {
  constexpr int kClients = 8;
  std::atomic<long> done{0}, failed{0};
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  const double cpu = CpuSeconds(server);
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      while (Clock::now() < until) {
        tlstest::TlsPop3 client;
        if (Open(client, setup, Way::kPop3s) && client.Command("QUIT").rfind("+OK", 0) == 0) {
          ++done;
        } else {
          ++failed;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  const double took = Seconds(Clock::now() - start);
  std::printf("POP3S handshakes at %d clients: %.0f/s (%ld in %.1f s, %ld failed), server CPU %.2f ms each\n",
              kClients, static_cast<double>(done) / took, done.load(), took, failed.load(),
              1000 * (CpuSeconds(server) - cpu) / static_cast<double>(done > 0 ? done.load() : 1));
}

void IdleMemory(const Setup& setup, pid_t server, int sessions) {
  for (const Way way : {Way::kPlain, Way::kPop3s}) {
    const long before = ResidentKb(server);
    std::vector<std::unique_ptr<tlstest::TlsPop3>> open;
    for (int i = 0; i < sessions; ++i) {
      open.push_back(std::make_unique<tlstest::TlsPop3>());
      if (!Open(*open.back(), setup, way)) {
        std::printf("idle %s: session %d failed\n", Name(way), i);
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long after = ResidentKb(server);
    std::printf("idle %s sessions: %d, server resident memory +%ld KiB, %.1f KiB per session\n", Name(way), sessions,
                after - before, static_cast<double>(after - before) / sessions);
    open.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int sessions = argc > 2 ? std::atoi(argv[2]) : 200;
  if (seconds < 1 || seconds > 600 || sessions < 1 || sessions > 5000) {
    std::fprintf(stderr, "usage: tls_bench [SECONDS 1..600] [IDLE_SESSIONS 1..5000]\n");
    return 2;
  }
  suite_testing::TestDirs dirs;
  setenv("HOSTNAME", "bench", 1);
  Setup setup;
  std::string error;
  setup.ca = tlstest::MakeTestCa(dirs.root(), &error);
  if (setup.ca.chain.empty()) {
    std::fprintf(stderr, "tls_bench: no test certificate: %s\n", error.c_str());
    return 1;
  }
  if (suite_testing::RunProcess({MAILUSER_BINARY, "add", "bench"}, "bench\n").status != 0 ||
      suite_testing::RunProcess({MAILDELIVER_BINARY, "--plain", "bench"}, Message()).status != 0) {
    std::fprintf(stderr, "tls_bench: the instance could not be made\n");
    return 1;
  }
  setup.pop3s_port = pop3test::FreeLoopbackPort();
  pop3test::ServerProcess server;
  if (!server.Start({}, tlstest::TlsEnvironment(setup.ca, setup.pop3s_port))) {
    std::fprintf(stderr, "tls_bench: the server did not start\n");
    return 1;
  }
  setup.port = server.port();
  for (const Way way : {Way::kPlain, Way::kStls, Way::kPop3s}) Retr(setup, server.pid(), way);
  Handshakes(setup, server.pid(), seconds);
  IdleMemory(setup, server.pid(), sessions);
  server.Stop();
  return 0;
}
