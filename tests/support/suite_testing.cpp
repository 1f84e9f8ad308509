#include "suite_testing.h"

#include <dirent.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "brellis.h"
#include "platform/profile_store.h"

extern char** environ;

namespace suite_testing {

namespace {
std::atomic<int> g_counter{0};
}

TestDirs::TestDirs() {
  char templ[] = "/tmp/st.XXXXXX";
  if (mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = templ;
  etc_ = root_ + "/etc";
  tmp_ = root_ + "/tmp";
  maildir_ = root_ + "/mail";
  for (const auto* dir : {&etc_, &tmp_, &maildir_}) mkdir(dir->c_str(), 0700);
  namespace_ = std::to_string(getpid());
  namespace_.insert(0, 1, 't');
  namespace_ += 'x';
  namespace_ += std::to_string(g_counter++);
  setenv("ETC", etc_.c_str(), 1);
  setenv("TMP", tmp_.c_str(), 1);
  setenv("MAILDIR", maildir_.c_str(), 1);
  setenv("BRELLIS_LOCK_NAMESPACE", namespace_.c_str(), 1);
  (void)brellis::SetVariable(brellis::ETCPath, etc_.c_str());
  (void)brellis::SetVariable(brellis::TMPPath, tmp_.c_str());
  (void)brellis::SetVariable(brellis::MAILDIRPath, maildir_.c_str());
  // An installation's store, made as its administrator makes it.
  if (platform::ProfileCreate((etc_ + "/user.ini").c_str()) != 0) throw std::runtime_error("no user.ini");
}

TestDirs::~TestDirs() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);  // the namespace's lock objects live in etc/.locks
}

bool DamageStoredValue(const std::string& user_ini, const std::string& app, const std::string& key) {
  // A row's record: the header's length, one serial type per column (text
  // of n bytes 2n + 13, blob of n bytes 2n + 12), then the columns.
  const std::string marker(50, 'Z');
  if (app.size() > 50 || key.size() > 50) return false;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(user_ini.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  sqlite3_stmt* insert = nullptr;
  bool written =
      sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO profile (application, key, value) VALUES (?1, ?2, ?3)", -1,
                         &insert, nullptr) == SQLITE_OK &&
      sqlite3_bind_text(insert, 1, app.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
      sqlite3_bind_text(insert, 2, key.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
      sqlite3_bind_blob(insert, 3, marker.data(), static_cast<int>(marker.size()), SQLITE_TRANSIENT) == SQLITE_OK &&
      sqlite3_step(insert) == SQLITE_DONE;
  sqlite3_finalize(insert);
  written = written && sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  if (!written) return false;
  std::string record = {4, static_cast<char>(2 * app.size() + 13), static_cast<char>(2 * key.size() + 13),
                        static_cast<char>(2 * marker.size() + 12)};
  record += app + key + marker;
  std::string file = ReadFile(user_ini);
  // The value's type now claims one byte more than the record holds: the
  // row is still found by its key, but its value cannot be read.
  bool damaged = false;
  for (std::size_t at = 0; (at = file.find(record, at)) != std::string::npos; at += record.size()) {
    file[at + 3] = static_cast<char>(2 * (marker.size() + 1) + 12);
    damaged = true;
  }
  if (!damaged) return false;
  const std::string replacement = user_ini + ".damaged";
  WriteFile(replacement, file);
  return std::rename(replacement.c_str(), user_ini.c_str()) == 0;
}

std::string Unstuff(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += (line.rfind("..", 0) == 0 ? line.substr(1) : line) + "\r\n";
  return text;
}

std::string TokenOf(const std::string& text) {
  const std::string tag = "Message-Id: <";
  const auto at = text.find(tag);
  if (at == std::string::npos) return "";
  const auto end = text.find('>', at);
  return end == std::string::npos ? "" : text.substr(at + tag.size(), end - at - tag.size());
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened yields "", the same as an empty one.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> ErrorFileLines(const TestDirs& dirs) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(dirs.etc() + "/test.err"));
  for (std::string line; std::getline(in, line);) lines.push_back(line.size() >= 20 ? line.substr(20) : line);
  return lines;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool FileExists(const std::string& path) {
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  // A directory that cannot be opened looks like an empty one. Otherwise the names come in
  // readdir's order, which is not sorted.
  if (dir == nullptr) return names;
  while (dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(dir);
  return names;
}

namespace {

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra_env) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& extra : extra_env) {
    const auto eq = extra.find('=');
    const std::string name = extra.substr(0, eq);
    // The "=" is part of the comparison, so replacing TMP leaves TMPDIR alone. Without "=" in the
    // entry, eq is npos, name is the whole entry, and the variable is removed but not added again.
    std::erase_if(env, [&](const std::string& v) { return v.compare(0, name.size() + 1, name + "=") == 0; });
    if (eq != std::string::npos) env.push_back(extra);
  }
  return env;
}

// A child ended by SIGKILL (9) gives 137.
int StatusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int in, int out,
            int err) {
  // The argument and environment arrays are built before fork, so the child allocates nothing
  // between fork and execve. They point into argv and env, which must stay unchanged until then.
  const std::vector<std::string> env = MergedEnvironment(extra_env);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The copies made by dup2 lack close-on-exec, so they survive execve while the callers'
    // O_CLOEXEC pipe ends close.
    if (in >= 0) dup2(in, 0);
    if (out >= 0) dup2(out, 1);
    if (err >= 0) dup2(err, 2);
    execve(cargv[0], cargv.data(), cenv.data());
    // A failed execve shows up as status 127. _exit skips the exit handlers and static destructors
    // inherited from the test process.
    _exit(127);
  }
  return pid;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  // This holds for the whole process and is not undone; an ignored signal also stays ignored
  // across execve, so the child starts that way.
  signal(SIGPIPE, SIG_IGN);
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = Spawn(argv, extra_env, in_pipe[0], out_pipe[1], -1);
  // The parent must drop its copies of the child's ends: while it held the write end of out_pipe,
  // reading out_ would never reach the end.
  close(in_pipe[0]);
  close(out_pipe[1]);
  in_ = in_pipe[1];
  out_ = out_pipe[0];
}

ChildProcess::~ChildProcess() {
  // Wait sets pid_ to -1 once the child is reaped, so a number the system may have reused is not
  // signalled here.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  CloseStdin();
  if (out_ >= 0) close(out_);
}

std::string ChildProcess::ReadLine(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    // One read can bring several lines; the rest stays in pending_ for later calls. Buffered lines
    // are served before the deadline is checked, so they come back even with a time-out of 0.
    const auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || out_ < 0) return "";
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof buf);
    // A last line without LF is not returned; its bytes stay in pending_.
    if (n <= 0) return "";
    pending_.append(buf, static_cast<size_t>(n));
  }
}

void ChildProcess::CloseStdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

int ChildProcess::Wait(int timeout_ms) {
  if (pid_ <= 0) return -1;
  int status = 0;
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return StatusOf(status);
    }
    usleep(10000);
  }
  // The time-out counts 10 ms sleeps, then the child is killed. One that ended just before the
  // signal still reports its own status.
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return StatusOf(status);
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input,
                         const std::vector<std::string>& extra_env, int timeout_ms) {
  signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not kill the test
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");

  const pid_t pid = Spawn(argv, extra_env, in_pipe[0], out_pipe[1], err_pipe[1]);
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);

  ProcessResult result;
  size_t written = 0;
  int in_fd = in_pipe[1];
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool out_open = true, err_open = true, killed = false;
  // Both outputs are served in one loop, so the child cannot stall on a full error pipe while only
  // its standard output is being read.
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // After the kill the loop goes on, collecting what is left in the pipes until both report
    // their end.
    if (left <= 0 && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    // poll skips a negative descriptor and clears its revents, so a closed stream keeps its slot
    // and the indexes below stay valid.
    pollfd fds[3] = {{out_open ? out_pipe[0] : -1, POLLIN, 0},
                     {err_open ? err_pipe[0] : -1, POLLIN, 0},
                     {in_fd, POLLOUT, 0}};
    if (poll(fds, 3, left > 0 ? static_cast<int>(left) : 100) < 0) continue;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      // A closed writer may raise POLLHUP without POLLIN; the read then returns 0 and marks the
      // stream closed.
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          (i == 0 ? out_open : err_open) = false;
        } else {
          (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
        }
      }
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // A child that closed its standard input makes the write fail; the remaining input is
      // dropped and the run continues.
      if (n <= 0 || written == input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = StatusOf(status);
  return result;
}

}  // namespace suite_testing
