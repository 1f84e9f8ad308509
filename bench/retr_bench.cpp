// The POP3 server under load over loopback: RETR of a 10 MiB plain and of a
// 10 MiB enciphered message (MB/s as the client receives them) beside the
// key chain's ceiling on the same enciphered message in memory, and whole
// sessions per second (connect, USER, PASS, STAT, LIST, RETR of a 4 KiB
// message, QUIT) at 1, 8 and 64 concurrent clients, each client with a user
// of its own (a maildrop is open in one session at a time).
//
// The program makes a fresh instance (users through the administrator's
// command, mail through the delivery command), starts vornel on a free
// loopback port, runs the benchmarks and stops the server.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "key_chain_ceiling.h"
#include "stored_text.h"
#include "suite_testing.h"

namespace {

constexpr std::size_t kLargeBytes = 10 << 20;
constexpr std::size_t kSmallBytes = 4 << 10;
constexpr int kSessionUsers = 64;
int g_port = 0;
pid_t g_server = -1;
std::atomic<long> g_reconnects{0};

std::string Text(std::size_t size, const char* word) {
  std::string text = "From: bench@localhost\r\nSubject: " + std::string(word) + "\r\n\r\n";
  for (int i = 0; text.size() < size; ++i) text += std::string(word) + " line " + std::to_string(i) + " of the body\r\n";
  text.resize(size - 2);
  return text + "\r\n";
}

// A blocking client connection with a read buffer.
class Client {
 public:
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  // Connects and reads the greeting. A burst of connections can overflow
  // the listen queue; the kernel then drops a handshake the client already
  // counts as made, and since the server speaks first the client would wait
  // forever. Like a real client, give up on a silent connection after 2 s
  // and connect again (counted in g_reconnects).
  bool Connect() {
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (attempt > 0) g_reconnects.fetch_add(1, std::memory_order_relaxed);
      if (fd_ >= 0) close(fd_);
      fd_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(g_port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        data_ = std::string("connect: ") + std::strerror(errno);
        continue;
      }
      const int one = 1;
      setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      SetTimeout(2);
      if (!ReadUntil("\r\n")) continue;
      SetTimeout(60);  // a stuck answer fails the run instead of hanging it
      return true;
    }
    return false;
  }
  void SetTimeout(int seconds) {
    const timeval limit{seconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  bool Send(const std::string& line) {
    const std::string bytes = line + "\r\n";
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads until the data received for this answer ends with end; false when
  // the connection ends first or the answer is an error.
  bool ReadUntil(const char* end) {
    data_.clear();
    const std::size_t n = std::strlen(end);
    char buffer[1 << 16];
    while (data_.size() < n || data_.compare(data_.size() - n, n, end) != 0) {
      const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) {
        data_ = got == 0 ? "closed by the server" : std::string("receive: ") + std::strerror(errno);
        return false;
      }
      data_.append(buffer, static_cast<std::size_t>(got));
      if (data_[0] == '-') return false;
    }
    return true;
  }
  bool Command(const std::string& line) { return Send(line) && ReadUntil("\r\n"); }
  bool MultiLine(const std::string& line) { return Send(line) && ReadUntil("\r\n.\r\n"); }
  // QUIT, then wait until the server closes the connection: it does so once
  // the maildrop has been written back and its lock released, so the next
  // session of the same user does not meet the lock.
  bool Quit() {
    if (!Command("QUIT")) return false;
    char byte;
    return recv(fd_, &byte, 1, 0) == 0;
  }
  std::size_t received() const { return data_.size(); }
  std::string last() const { return data_.substr(0, data_.find("\r\n")); }

 private:
  int fd_ = -1;
  std::string data_;
};

// CPU seconds the server process has used so far, user and system: on a
// busy machine the real time of a run says as much about the other
// processes as about the server, so RETR figures also come per server CPU
// second.
double ServerCpuSeconds() {
  const std::string stat = suite_testing::ReadFile("/proc/" + std::to_string(g_server) + "/stat");
  unsigned long long user = 0, system = 0;
  const std::size_t after_name = stat.rfind(')');
  if (after_name == std::string::npos ||
      std::sscanf(stat.c_str() + after_name + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                  &system) != 2) {
    return 0;
  }
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void RetrLarge(benchmark::State& state, int number) {
  Client client;
  if (!client.Connect() || !client.Command("USER big") || !client.Command("PASS big")) {
    state.SkipWithError("login failed");
    return;
  }
  std::size_t bytes = 0;
  const double cpu_start = ServerCpuSeconds();
  for (auto _ : state) {
    if (!client.MultiLine("RETR " + std::to_string(number))) {
      state.SkipWithError("RETR failed");
      return;
    }
    bytes += client.received();
  }
  const double cpu = ServerCpuSeconds() - cpu_start;
  state.counters["MB_per_server_cpu_s"] = cpu > 0 ? static_cast<double>(bytes) / cpu / 1e6 : 0;
  client.Quit();  // the next benchmark logs in as the same user
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_RetrPlain10MiB(benchmark::State& state) { RetrLarge(state, 1); }
void BM_RetrEnciphered10MiB(benchmark::State& state) { RetrLarge(state, 2); }

// RETR of the enciphered message against the key chain's ceiling: each
// iteration deciphers the message's stream in memory (its text with LF line
// ends, as the delivery enciphers it) at the ceiling and then fetches it
// through the server, so that both halves meet the same load on a shared
// machine. Both rates count the bytes the client receives; ratio is RETR
// against the ceiling, by real time and by CPU time (the server's CPU for
// RETR, the benchmark thread's for the ceiling).
void BM_RetrEncipheredAgainstCeiling(benchmark::State& state) {
  std::string text;
  for (const char c : Text(kLargeBytes, "secret")) {
    if (c != '\r') text += c;
  }
  const std::string stream = mailtool_testing::Stream(text, "big");
  Client client;
  if (!client.Connect() || !client.Command("USER big") || !client.Command("PASS big")) {
    state.SkipWithError("login failed");
    return;
  }
  using Clock = std::chrono::steady_clock;
  double bytes = 0, ceiling_s = 0, retr_s = 0, ceiling_cpu = 0, retr_cpu = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const double c0 = ThreadCpuSeconds();
    bench::DecipherAtTheCeiling(stream, "big");
    const auto t1 = Clock::now();
    const double c1 = ThreadCpuSeconds();
    const double s1 = ServerCpuSeconds();
    if (!client.MultiLine("RETR 2")) {
      state.SkipWithError("RETR failed");
      return;
    }
    retr_s += std::chrono::duration<double>(Clock::now() - t1).count();
    retr_cpu += ServerCpuSeconds() - s1;
    ceiling_s += std::chrono::duration<double>(t1 - t0).count();
    ceiling_cpu += c1 - c0;
    bytes += static_cast<double>(client.received());
  }
  client.Quit();  // the next benchmark logs in as the same user
  state.counters["ceiling_MBps"] = bytes / ceiling_s / 1e6;
  state.counters["retr_MBps"] = bytes / retr_s / 1e6;
  state.counters["ratio"] = ceiling_s / retr_s;
  state.counters["ratio_cpu"] = retr_cpu > 0 ? ceiling_cpu / retr_cpu : 0;
}

void BM_Session(benchmark::State& state) {
  const std::string user = "u" + std::to_string(state.thread_index());
  if (state.thread_index() == 0) g_reconnects = 0;
  bool first = true;
  for (auto _ : state) {
    if (first) {
      // The clients start 1 ms apart rather than in one synthetic burst.
      usleep(static_cast<useconds_t>(state.thread_index()) * 1000);
      first = false;
    }
    Client client;
    const char* step = "connect";
    if (!client.Connect() || !(step = "user", client.Command("USER " + user)) ||
        !(step = "pass", client.Command("PASS pw")) || !(step = "stat", client.Command("STAT")) ||
        !(step = "list", client.MultiLine("LIST")) || !(step = "retr", client.MultiLine("RETR 1")) ||
        !(step = "quit", client.Quit())) {
      const std::string why = std::string("session failed at ") + step + ": " + client.last();
      state.SkipWithError(why.c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) state.counters["reconnects"] = static_cast<double>(g_reconnects.load());
}

BENCHMARK(BM_RetrPlain10MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RetrEnciphered10MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RetrEncipheredAgainstCeiling)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
// Iterations are per client: 600 sessions and more in each run.
BENCHMARK(BM_Session)->Threads(1)->Iterations(600)->UseRealTime();
BENCHMARK(BM_Session)->Threads(8)->Iterations(100)->UseRealTime();
BENCHMARK(BM_Session)->Threads(kSessionUsers)->Iterations(15)->UseRealTime();

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

bool Run(const std::vector<std::string>& argv, const std::string& input) {
  const auto result = suite_testing::RunProcess(argv, input, {}, 120000);
  if (result.status != 0) std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), result.err.c_str());
  return result.status == 0;
}

bool MakeInstance() {
  setenv("HOSTNAME", "bench.local", 1);
  if (!Run({MAILUSER_BINARY, "add", "big"}, "big\n")) return false;
  if (!Run({MAILDELIVER_BINARY, "--plain", "big"}, Text(kLargeBytes, "plain"))) return false;
  if (!Run({MAILDELIVER_BINARY, "--encipher", "big"}, Text(kLargeBytes, "secret"))) return false;
  for (int i = 0; i < kSessionUsers; ++i) {
    const std::string user = "u" + std::to_string(i);
    if (!Run({MAILUSER_BINARY, "add", user}, "pw\n")) return false;
    if (!Run({MAILDELIVER_BINARY, "--plain", user}, Text(kSmallBytes, "small"))) return false;
  }
  return true;
}

pid_t StartServer() {
  g_port = FreePort();
  const std::string port = std::to_string(g_port);
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("VORNEL_PORT", port.c_str(), 1);
    setenv("VORNEL_LISTEN_ADDRESS", "127.0.0.1", 1);
    if (freopen("/dev/null", "w", stdout) == nullptr) _exit(127);
    // RETR_BENCH_SERVER names another server binary, to compare builds
    // under one benchmark.
    const char* binary = getenv("RETR_BENCH_SERVER");
    if (binary == nullptr) binary = VORNEL_BINARY;
    execl(binary, binary, static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 500; ++i) {  // at most 5 s
    Client probe;
    if (probe.Connect()) return pid;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  suite_testing::TestDirs dirs;
  if (!MakeInstance()) return 1;
  const pid_t server = g_server = StartServer();
  if (server < 0) {
    std::fprintf(stderr, "vornel did not start\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  return 0;
}
