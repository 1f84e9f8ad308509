// Test support for the POP3 server: a small line-oriented client and a
// server process started on a free loopback port.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace pop3test {

// A TCP port free on every address of both families, chosen by the
// kernel, never the same twice in one process.
int FreeLoopbackPort();

// A socket listening on 127.0.0.1 at a port the kernel chose (*port), or -1.
int ListenOnLoopback(int* port, int backlog = 1);
// Both ends of a TCP connection over 127.0.0.1; false when it cannot be made.
bool LoopbackConnection(int* client, int* server);

// A client connection to 127.0.0.1. Reads wait at most timeout_ms.
class Pop3Client {
 public:
  Pop3Client() = default;
  ~Pop3Client();
  Pop3Client(const Pop3Client&) = delete;
  Pop3Client& operator=(const Pop3Client&) = delete;

  bool Connect(int port, int timeout_ms = 5000);
  // Takes over a connected socket.
  void Adopt(int fd);
  // Sends bytes as they are / line followed by CR LF.
  bool SendRaw(const std::string& bytes);
  bool SendLine(const std::string& line);
  // One line without its CR LF; "" with closed() or timed_out() set when
  // none came.
  std::string ReadLine(int timeout_ms = 5000);
  // The lines of a multi-line answer after its first line, up to the line
  // "." (not included), exactly as sent (dot-stuffing kept).
  std::vector<std::string> ReadMultiLine(int timeout_ms = 5000);
  // SendLine and ReadLine.
  std::string Command(const std::string& line, int timeout_ms = 5000);
  // True when the server closes the connection within timeout_ms without
  // sending anything more.
  bool WaitClosed(int timeout_ms = 5000);
  void Close();

  int fd() const { return fd_; }
  bool closed() const { return closed_; }
  bool timed_out() const { return timed_out_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
  bool timed_out_ = false;
  std::string pending_;
};

// vornel as a child process: standalone on a free port (VORNEL_PORT) with
// the test's environment, standard output captured in a file.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the server with the given arguments and extra "NAME=value"
  // environment entries and waits until it listens. False when it did not.
  bool Start(const std::vector<std::string>& args = {}, const std::vector<std::string>& extra_env = {},
             int timeout_ms = 10000);
  // A resource limit (setrlimit) for the next Start, set in the child
  // before the server program starts.
  void SetResourceLimit(int resource, rlim_t soft, rlim_t hard) { limits_.push_back({resource, {soft, hard}}); }
  // SIGKILL, as a crash would end it.
  void Kill();
  // SIGTERM and wait; returns the exit status (or 128 + signal).
  int Stop();

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string Stdout() const;

 private:
  enum class Started { kListening, kBindFailed, kFailed };
  Started StartOnce(const std::vector<std::string>& args, const std::vector<std::string>& extra_env, int timeout_ms);

  pid_t pid_ = -1;
  int port_ = 0;
  std::string stdout_path_;
  std::vector<std::pair<int, rlimit>> limits_;
};

// Whether some socket listens at port on any address of either family
// (from /proc/net/tcp and tcp6).
bool IsListening(int port);
// The addresses on which process pid listens at port, each "4:" or "6:" and
// the address as /proc/net/tcp{,6} writes it (::1 is
// "6:00000000000000000000000001000000"). Unlike a connection, not misled by
// another process that happens to listen at the same port elsewhere.
std::vector<std::string> ListenAddressesOf(pid_t pid, int port);

// Names of the threads of a process (/proc/<pid>/task/*/comm).
std::vector<std::string> ThreadNames(pid_t pid);

}  // namespace pop3test

namespace pop3test {

// The user database and mail store of a test (TestDirs must exist).
// Lists user (appending to UserList) with UserPassword = crypt(password, user).
void AddUser(const std::string& user, const std::string& password);
struct StoredEntry {
  unsigned file_number;
  int size;
  bool operator==(const StoredEntry&) const = default;
};
// Writes / reads Mailbox or MailboxInbound of user.
void WriteList(const std::string& user, const std::string& key, const std::vector<StoredEntry>& entries);
std::vector<StoredEntry> ReadList(const std::string& user, const std::string& key);
// Whether key exists (has a value of at least one byte) and its raw bytes.
std::string ReadValue(const std::string& user, const std::string& key);
// Writes MAILDIR/user/<hex>.msg.
void WriteMessage(const std::string& maildir, const std::string& user, unsigned file_number,
                  const std::string& text);

}  // namespace pop3test
