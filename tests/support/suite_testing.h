// Test support: each test gets its own directories and lock namespace, so
// tests may run in parallel without sharing Q_INI, Q_LOG or files.
#pragma once

#include <string>
#include <vector>

namespace suite_testing {

// A fresh root below /tmp with etc/, tmp/ and mail/ (paths short enough for
// the system's buffers), exported as ETC, TMP, MAILDIR and a unique
// BRELLIS_LOCK_NAMESPACE, and copied into brellis's path variables; ETC
// holds an empty user.ini store, as mailuser makes it for its first
// account.
// The destructor removes the tree and the namespace's lock objects.
class TestDirs {
 public:
  TestDirs();
  ~TestDirs();
  TestDirs(const TestDirs&) = delete;
  TestDirs& operator=(const TestDirs&) = delete;

  const std::string& root() const { return root_; }
  const std::string& etc() const { return etc_; }
  const std::string& tmp() const { return tmp_; }
  const std::string& maildir() const { return maildir_; }
  const std::string& lock_namespace() const { return namespace_; }

 private:
  std::string root_, etc_, tmp_, maildir_, namespace_;
};

std::string ReadFile(const std::string& path);
// The lines of the error file "test.err" in dirs' ETC, each without its
// time stamp (the first 20 characters).
std::vector<std::string> ErrorFileLines(const TestDirs& dirs);
void WriteFile(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);
std::vector<std::string> ListDir(const std::string& path);
// A retrieved message as sent: lines joined with CR LF, dot-stuffing undone.
std::string Unstuff(const std::vector<std::string>& lines);
// The value of a message's Message-Id header between its angle brackets,
// "" when it has none: the token the load tests tell messages apart by.
std::string TokenOf(const std::string& text);

// Makes the value app/key of the SQLite user database at user_ini
// unreadable while every other value, and the row's key, read as before, as
// damage on disk would: the row's record claims a value longer than it
// holds. The damaged file is renamed over the old one, so that no
// connection keeps reading its cached pages. False when it could not be
// done.
bool DamageStoredValue(const std::string& user_ini, const std::string& app, const std::string& key);

struct ProcessResult {
  int status = -1;       // exit status (0..255), or 128 + signal
  std::string out;       // standard output
  std::string err;       // standard error
};

// Runs argv[0] (a path) with the current environment plus extra "NAME=value"
// entries (an entry "NAME" without "=" removes NAME), feeding input on standard
// input. Kills the child after timeout_ms.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input = "",
                         const std::vector<std::string>& extra_env = {}, int timeout_ms = 30000);

// Starts argv[0] with the current environment plus extra_env (as for
// RunProcess) and the given descriptors as its standard input, output and
// error (-1: inherited); returns its process id.
int Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int in, int out, int err);

// A child process that runs beside the test: its standard input and output
// are pipes; the destructor kills it if it still runs.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of standard output without its LF; "" on end or time-out.
  std::string ReadLine(int timeout_ms = 10000);
  void CloseStdin();
  // Waits for the end; exit status as ProcessResult::status.
  int Wait(int timeout_ms = 10000);
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
};

}  // namespace suite_testing
