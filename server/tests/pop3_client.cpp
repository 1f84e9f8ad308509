#include "pop3_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "suite_testing.h"

namespace pop3test {

namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped at 0 because poll takes a negative timeout as "wait forever"; a passed deadline must
  // instead return at once.
  return left < 0 ? 0 : static_cast<int>(left);
}

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

int FreeLoopbackPort() {
  // Free in both families (the server may listen on "::" too), and never
  // the same port twice in one test process: a test that asks for two
  // ports (POP3 and POP3S) must not get one port for both.
  static std::mutex given_mutex;
  static std::set<int> given;
  for (int attempt = 0; attempt < 64; ++attempt) {
    int port = 0;
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      int off = 0;
      (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_any;
      socklen_t length = sizeof address;
      if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin6_port);
      }
      close(fd);
    }
    if (port == 0) {  // no IPv6 on this host
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return 0;
      sockaddr_in address = Loopback(0);
      socklen_t length = sizeof address;
      if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
      }
      close(fd);
    }
    if (port == 0) return 0;
    const std::lock_guard<std::mutex> lock(given_mutex);
    if (given.insert(port).second) return port;
  }
  return 0;
}

Pop3Client::~Pop3Client() { Close(); }

void Pop3Client::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  pending_.clear();
}

bool Pop3Client::Connect(int port, int timeout_ms) {
  Close();
  closed_ = timed_out_ = false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    // Each attempt takes a new socket, since one whose connect failed can't be relied on for
    // another try.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    const sockaddr_in address = Loopback(port);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    Close();
    // Checked after the attempt, so even a timeout of 0 tries once.
    if (MsLeft(deadline) == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Pop3Client::Adopt(int fd) {
  Close();
  closed_ = timed_out_ = false;
  fd_ = fd;
}

bool Pop3Client::SendRaw(const std::string& bytes) {
  std::size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return instead of a SIGPIPE that would end the test program.
    const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

bool Pop3Client::SendLine(const std::string& line) { return SendRaw(line + "\r\n"); }

std::string Pop3Client::ReadLine(int timeout_ms) {
  timed_out_ = false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    // The buffer is searched before the socket is touched, so lines that came in with an earlier
    // recv are returned without waiting, even after the server has closed.
    const std::size_t end = pending_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 2);
      return line;
    }
    if (fd_ < 0 || closed_) return "";
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, MsLeft(deadline));
    if (ready == 0) {
      timed_out_ = true;
      return "";
    }
    // A poll interrupted by a signal is repeated with only the time still left, as the deadline
    // was fixed at the start.
    if (ready < 0) continue;
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      // An unfinished line stays in pending_ and isn't returned; WaitClosed relies on that to
      // notice stray bytes.
      closed_ = true;
      return "";
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::vector<std::string> Pop3Client::ReadMultiLine(int timeout_ms) {
  std::vector<std::string> lines;
  while (true) {
    // The timeout holds for each line, not for the whole answer.
    std::string line = ReadLine(timeout_ms);
    if (closed_ || timed_out_ || line == ".") break;
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string Pop3Client::Command(const std::string& line, int timeout_ms) {
  // A failed send also gives "", but without setting closed_ or timed_out_.
  if (!SendLine(line)) return "";
  return ReadLine(timeout_ms);
}

bool Pop3Client::WaitClosed(int timeout_ms) {
  const std::string rest = ReadLine(timeout_ms);
  // An empty rest alone proves nothing, since a blank line also reads as "". closed_ shows that
  // the stream ended, and an empty pending_ that no partial line came before the end.
  return closed_ && rest.empty() && pending_.empty();
}

// ---------------------------------------------------------------------------

namespace {

struct ListeningSocket {
  std::string address;  // "4:" or "6:" and the address as /proc/net/tcp{,6} writes it
  int port;
  unsigned long inode;
};

std::vector<ListeningSocket> ListeningSockets() {
  std::vector<ListeningSocket> sockets;
  for (const char* family : {"4", "6"}) {
    std::ifstream in(*family == '4' ? "/proc/net/tcp" : "/proc/net/tcp6");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const std::size_t colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;
      sockets.push_back({std::string(family) + ":" + local.substr(0, colon),
                         static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16)), inode});
    }
  }
  return sockets;
}

}  // namespace

int ListenOnLoopback(int* port, int backlog) {
  const int listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (listening < 0 || bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listening, backlog) != 0 || getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listening >= 0) close(listening);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return listening;
}

bool LoopbackConnection(int* client, int* server) {
  int port = 0;
  const int listening = ListenOnLoopback(&port);
  if (listening < 0) return false;
  sockaddr_in address = Loopback(port);
  *client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool connected = *client >= 0 && connect(*client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  *server = connected ? accept(listening, nullptr, nullptr) : -1;
  close(listening);
  if (*server >= 0) return true;
  if (*client >= 0) close(*client);
  return false;
}

bool IsListening(int port) {
  for (const ListeningSocket& socket : ListeningSockets()) {
    if (socket.port == port) return true;
  }
  return false;
}

std::vector<std::string> ListenAddressesOf(pid_t pid, int port) {
  std::set<unsigned long> inodes;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = opendir(fds.c_str())) {
    while (dirent* entry = readdir(dir)) {
      char target[64] = {};
      unsigned long inode = 0;
      if (readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1) > 0 &&
          std::sscanf(target, "socket:[%lu]", &inode) == 1) {
        inodes.insert(inode);
      }
    }
    closedir(dir);
  }
  std::vector<std::string> addresses;
  for (const ListeningSocket& socket : ListeningSockets()) {
    if (socket.port == port && inodes.count(socket.inode) != 0) addresses.push_back(socket.address);
  }
  return addresses;
}

std::vector<std::string> ThreadNames(pid_t pid) {
  std::vector<std::string> names;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(task.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(task + "/" + entry->d_name + "/comm");
    std::string name;
    // A thread can end between readdir and this read; its name is then left out.
    if (std::getline(in, name)) names.push_back(name);
  }
  closedir(dir);
  return names;
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) Kill();
  if (!stdout_path_.empty()) unlink(stdout_path_.c_str());
}

bool ServerProcess::Start(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                          int timeout_ms) {
  signal(SIGPIPE, SIG_IGN);
  // A port the kernel handed out may be taken by another test's client
  // before the server binds it: then the server ends at once with the bind
  // failure, and a fresh port is tried, unless the test chose the port.
  bool port_chosen = false;
  for (const auto& extra : extra_env) port_chosen = port_chosen || extra.rfind("VORNEL_PORT=", 0) == 0;
  for (int attempt = 0;; ++attempt) {
    const Started started = StartOnce(args, extra_env, timeout_ms);
    if (started != Started::kBindFailed || port_chosen || attempt == 2) return started == Started::kListening;
  }
}

ServerProcess::Started ServerProcess::StartOnce(const std::vector<std::string>& args,
                                                const std::vector<std::string>& extra_env, int timeout_ms) {
  port_ = FreeLoopbackPort();
  if (!stdout_path_.empty()) unlink(stdout_path_.c_str());
  char path[] = "/tmp/vornel-out.XXXXXX";
  const int out = mkstemp(path);
  if (out < 0) return Started::kFailed;
  stdout_path_ = path;

  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  env_strings.push_back("VORNEL_PORT=" + std::to_string(port_));
  env_strings.push_back("VORNEL_LISTEN_ADDRESS=127.0.0.1");
  for (const auto& extra : extra_env) {
    const std::string name = extra.substr(0, extra.find('='));
    for (auto it = env_strings.begin(); it != env_strings.end();) {
      it = it->compare(0, name.size() + 1, name + "=") == 0 ? env_strings.erase(it) : it + 1;
    }
    if (extra.find('=') != std::string::npos) env_strings.push_back(extra);
  }
  std::vector<std::string> argv_strings{VORNEL_BINARY};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out, 1);
    for (const auto& [resource, limit] : limits_) {
      if (setrlimit(resource, &limit) != 0) _exit(126);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out);
  if (pid_ < 0) return Started::kFailed;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!IsListening(port_)) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // The listener's bind failure (-15) as an exit status.
      return WIFEXITED(status) && WEXITSTATUS(status) == 241 ? Started::kBindFailed : Started::kFailed;
    }
    if (MsLeft(deadline) == 0) return Started::kFailed;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Started::kListening;
}

void ServerProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

int ServerProcess::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // A server ended by signal 9 gives 137, for example.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ServerProcess::Stdout() const { return suite_testing::ReadFile(stdout_path_); }

}  // namespace pop3test

// ---------------------------------------------------------------------------

#include <sys/stat.h>

#include "brellis.h"

namespace pop3test {

void AddUser(const std::string& user, const std::string& password) {
  std::string users;
  {
    // The block destroys access before the writes below begin.
    brellis::userdb::Access access(0, 0);
    (void)access.ReadString("UserList", "UserList", users);
  }
  // Names are joined by semicolons: "" becomes "anna", and "anna" becomes "anna;bob".
  users += users.empty() ? user : ";" + user;
  (void)brellis::PrfWrite("UserList", "UserList", users.c_str(), static_cast<int>(users.size()),
                          brellis::kPrfWriteString);
  const std::string hash = brellis::crypt(password.c_str(), user.c_str());
  (void)brellis::PrfWrite(user.c_str(), "UserPassword", hash.c_str(), static_cast<int>(hash.size()),
                          brellis::kPrfWriteString);
}

void WriteList(const std::string& user, const std::string& key, const std::vector<StoredEntry>& entries) {
  std::string bytes;
  for (const auto& e : entries) {
    // Each entry is 8 bytes, number then size, lowest byte first: size 300 is stored as 2C 01 00
    // 00.
    const auto size = static_cast<unsigned>(e.size);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((e.file_number >> (8 * i)) & 0xFF));
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
  }
  (void)brellis::PrfWrite(user.c_str(), key.c_str(), bytes.data(), static_cast<int>(bytes.size()),
                          brellis::kPrfWriteBinary);
}

std::string ReadValue(const std::string& user, const std::string& key) {
  std::vector<std::uint8_t> value;
  brellis::userdb::Access access(0, 0);
  (void)access.Read(user.c_str(), key.c_str(), value);
  return std::string(value.begin(), value.end());
}

std::vector<StoredEntry> ReadList(const std::string& user, const std::string& key) {
  const std::string bytes = ReadValue(user, key);
  std::vector<StoredEntry> entries;
  // Trailing bytes that don't fill an entry are ignored, so 20 bytes give two entries.
  for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
    unsigned number = 0, size = 0;
    for (int i = 0; i < 4; ++i) {
      // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended into the
      // higher bits.
      number |= static_cast<unsigned>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
      size |= static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 4 + i])) << (8 * i);
    }
    entries.push_back({number, static_cast<int>(size)});
  }
  return entries;
}

void WriteMessage(const std::string& maildir, const std::string& user, unsigned file_number,
                  const std::string& text) {
  // The result is ignored because the folder may exist from an earlier message; maildir itself
  // must already exist.
  mkdir((maildir + "/" + user).c_str(), 0700);
  char name[16];
  // File number 26 becomes "1a.msg". The longest name, eight digits with ".msg" and the
  // terminator, takes 13 of the 16 bytes.
  std::snprintf(name, sizeof name, "%x.msg", file_number);
  suite_testing::WriteFile(maildir + "/" + user + "/" + name, text);
}

}  // namespace pop3test
