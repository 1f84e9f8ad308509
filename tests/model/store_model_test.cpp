// A model of the whole mail store, checked against the real programs. A
// seeded run draws operations (deliveries by pipe and LMTP, some onto a full
// file system, POP3 sessions that fetch, delete, reset, quit or drop the
// connection, kelvoran runs, mailuser add / remove / remove --purge and
// re-add, names differing only in case, kill -9 of any program at a random
// moment, server restarts), keeps what a user may expect of every message,
// and after every operation logs in to every account and holds the store
// against it:
//   - a message whose delivery was acknowledged (exit 0, or 250 for its
//     recipient) is listed exactly once and fetched byte for byte until a
//     session that deleted it got +OK to QUIT;
//   - a message whose fate the run cannot know (a delivery killed before it
//     answered, a QUIT whose answer was lost, a dropped session) is "maybe":
//     whole or absent, never damaged or doubled, and the next complete login
//     settles it for good;
//   - nothing deleted, purged or refused comes back; no account lists
//     another's message; no list entry is without its file once a login or
//     a complete kelvoran run went over it; no lock is left held.
// MODEL_SEED=<n> replays a run; MODEL_OPS and MODEL_SECONDS bound it (both
// have CI defaults); MODEL_TRACE=1 prints each operation. MODEL_TOLERATE=<kind>,... lets a local run go on past a
// fault already known and being mended (see kTolerable); CI never sets it.
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brellis.h"
#include "pg_cluster.h"
#include "pop3_client.h"
#include "suite_testing.h"

namespace {

using Clock = std::chrono::steady_clock;
using suite_testing::FileExists;

constexpr int kReplyMs = 20000;
// A program that has not ended after this is hung: killed and reported.
constexpr int kProcessWaitMs = 60000;
// The server's wait for Q_INI (45 s in service), and how long the model holds
// it against a QUIT.
constexpr int kServerIniWaitMs = 1500;

// The faults a local run may be told to step over while their mends are
// under way elsewhere. Each is checked in full unless named in MODEL_TOLERATE.
constexpr const char* kTolerable[] = {
    "upper-case-add",  // mailuser add accepts a name with upper-case letters, which can never log in
    "purge-case",      // mailuser remove Anna --purge deletes anna's mail folder
    "lmtp-truncated",  // LMTP acknowledges a text its full spool could not hold
    "quit-busy",       // QUIT answers +OK when its update could not be stored
    "pg-lock-kept",    // on PostgreSQL, a session whose update could not be stored keeps its maildrop lock
    "sigterm-late",    // a server that no client reached yet does not end on SIGTERM
};

long EnvLong(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtol(value, nullptr, 10) : fallback;
}

std::string Lower(std::string name) {
  for (char& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return name;
}

// What a user may expect of one message.
enum class Fate {
  kKept,    // acknowledged (or seen by a completed login) and not deleted since
  kMaybe,   // its delivery or its deletion was cut short: whole or absent
  kGone,    // deleted by an answered QUIT, purged, refused, or settled absent
  kOrphan,  // its account was removed without --purge: served to no one
};

const char* FateName(Fate fate) {
  switch (fate) {
    case Fate::kKept: return "kept";
    case Fate::kMaybe: return "maybe";
    case Fate::kGone: return "gone";
    case Fate::kOrphan: return "orphan";
  }
  return "?";
}

struct Message {
  std::string user;  // the account, lower case
  std::string text;  // exactly as it must come back (CR LF line ends)
  Fate fate = Fate::kMaybe;
  std::string story;  // how it got its fate, for failure messages
  std::string file;   // its file's name once a delivery reported it
};

struct Account {
  bool listed = false;
  bool leftovers_maybe = false;  // a purge was killed: keys or files may remain
  bool removed = false;          // taken off the list without --purge: its keys remain
  std::string password;
};

using suite_testing::TokenOf;
using suite_testing::Unstuff;

// Dot-stuffed for an SMTP-like DATA, ended by the lone dot.
std::string Stuffed(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find("\r\n", at);
    const std::string line = text.substr(at, end - at);
    out += (line.rfind('.', 0) == 0 ? "." : "") + line + "\r\n";
    at = end + 2;
  }
  return out + ".\r\n";
}

// A child with standard input from a file (or /dev/null) and its output
// dropped.
pid_t SpawnQuiet(const std::vector<std::string>& argv, const std::string& input_path) {
  const int in = open(input_path.empty() ? "/dev/null" : input_path.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = suite_testing::Spawn(argv, {}, in, out, out);
  close(in);
  close(out);
  return pid;
}

// Exit status (128 + signal when killed); a child that overruns the wait is
// killed and reported as hung (-1).
int Reap(pid_t pid) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kProcessWaitMs);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

constexpr int kKilled = 128 + SIGKILL;

// A file system of a fixed size over a directory, in the test's own mount
// namespace; Fill leaves only `room` bytes free, Free gives the space back.
class SmallFileSystem {
 public:
  bool Mount(const std::string& dir, const char* size) {
    dir_ = dir;
    const std::string options = std::string("size=") + size + ",mode=0700";
    mounted_ = mount("model", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    return mounted_;
  }
  ~SmallFileSystem() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  void Fill(std::size_t room) {
    const std::string path = dir_ + "/.model-filler";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::vector<char> block(65536, 'x');
    off_t size = 0;
    for (std::size_t chunk = block.size(); chunk >= 4096;) {
      const ssize_t n = write(fd, block.data(), chunk);
      if (n > 0) {
        size += n;
      } else {
        chunk /= 2;
      }
    }
    (void)!ftruncate(fd, size > static_cast<off_t>(room) ? size - static_cast<off_t>(room) : 0);
    close(fd);
  }
  void Free() { unlink((dir_ + "/.model-filler").c_str()); }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// An LMTP conversation with maildeliver --lmtp over a socket pair.
class LmtpPeer {
 public:
  explicit LmtpPeer(const std::vector<std::string>& argv) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = suite_testing::Spawn(argv, {}, pair[1], pair[1], null_fd);
    close(null_fd);
    close(pair[1]);
    client_.Adopt(pair[0]);
  }
  pid_t pid() const { return pid_; }
  bool Send(const std::string& bytes) { return client_.SendRaw(bytes); }
  // One reply (the last line of a multi-line one); "" when none came.
  std::string Reply() {
    for (;;) {
      const std::string line = client_.ReadLine(kReplyMs);
      if (line.empty()) return "";
      if (line.size() < 4 || line[3] != '-') return line;
    }
  }

 private:
  pid_t pid_ = -1;
  pop3test::Pop3Client client_;
};

// What one POP3 session of the run did.
struct SessionResult {
  std::vector<std::string> deleted;  // tokens marked with an answered DELE
  enum class End { kNone, kQuitOk, kQuitErr, kQuitLost, kDropped, kServerKilled } end = End::kNone;
  bool logged_in = false;
};

class StoreModel {
 public:
  StoreModel(const suite_testing::TestDirs& dirs, unsigned seed, std::set<std::string> tolerate,
             SmallFileSystem* tmp_fs, SmallFileSystem* mail_fs)
      : dirs_(dirs), seed_(seed), rng_(seed), tolerate_(std::move(tolerate)), tmp_fs_(tmp_fs), mail_fs_(mail_fs) {}

  void Run(long max_ops, long max_seconds);

 private:
  // Operations.
  void DeliverByPipe(bool beside_full_disk);
  void DeliverByLmtp(bool beside_full_disk);
  void Session(const std::string& user, bool busy_at_quit = false);
  void Kelvoran();
  void AddAccount();
  void RemoveAccount(bool purge);
  void CaseVariant();
  void RestartServer();
  void FullDisk();
  void Beside();
  void ReadOnlyFolderAtQuit();

  // The checks after every operation.
  void CheckAll();
  void CheckAccount(const std::string& user);
  void CheckLists(const std::string& user);
  void CheckLocks();

  // Helpers.
  std::string NewMessage(const std::string& user, std::size_t* size_class = nullptr);
  std::string PickName(bool listed_only);
  int Mailuser(const std::vector<std::string>& args, const std::string& input, bool* killed);
  void LearnListing();
  struct Fetched {
    std::map<std::string, int> seen;     // token: times listed
    std::vector<std::string> by_number;  // message number: token ("" unknown); [0] unused
    std::set<std::string> files;         // the file names UIDL gave
    bool reads_failed = false;
  };
  Fetched FetchAll(pop3test::Pop3Client& client, const std::string& user, const std::set<std::string>& may_appear,
                   bool may_fail_reads);
  void Settle(const std::string& user, const Fetched& f, const std::set<std::string>& may_appear);
  SessionResult RunSession(const std::string& user, const std::string& password, unsigned seed,
                           const std::set<std::string>& may_appear, bool may_fail_reads, bool busy_at_quit = false);
  void SettleDeletions(const SessionResult& result);
  void StartServer();
  // Reports a broken invariant; with a key, only the first time (a damaged
  // message is met again by every later check).
  void Violation(const std::string& what, const std::string& key = "");
  bool Tolerated(const char* kind) const { return tolerate_.count(kind) != 0; }
  unsigned Roll(unsigned n) { return static_cast<unsigned>(rng_() % n); }
  bool Chance(unsigned percent) { return Roll(100) < percent; }
  // Kills pid after a random pause of up to max_us unless it ended first.
  bool KillSoon(pid_t pid, unsigned max_us) {
    std::this_thread::sleep_for(std::chrono::microseconds(Roll(max_us + 1)));
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0)
      return false;  // ended already (it is reaped later)
    kill(pid, SIGKILL);
    ++kills_;
    return true;
  }

  const suite_testing::TestDirs& dirs_;
  unsigned seed_;
  std::mt19937 rng_;
  std::set<std::string> tolerate_;
  SmallFileSystem* tmp_fs_;
  SmallFileSystem* mail_fs_;
  std::unique_ptr<pop3test::ServerProcess> server_;
  std::map<std::string, Account> accounts_;  // by name as given to mailuser
  std::map<std::string, Message> messages_;  // by token
  std::mutex violations_mutex_;
  std::vector<std::string> violations_;
  std::set<std::string> reported_;
  std::string op_;  // the operation now under way, for failure messages
  long op_index_ = 0;
  long next_token_ = 0;
  std::map<std::string, long> counts_;
  long kills_ = 0;
  long checks_ = 0;
};

const std::vector<std::string> kNames = {"anna", "bert", "cleo", "dora"};
const std::vector<std::string> kVariants = {"Anna", "BERT", "Cleo"};

void StoreModel::Violation(const std::string& what, const std::string& key) {
  std::lock_guard<std::mutex> lock(violations_mutex_);
  if (!key.empty() && !reported_.insert(key).second) return;
  std::ostringstream line;
  line << "violation at operation " << op_index_ << " (" << op_ << "), seed " << seed_ << ": " << what;
  violations_.push_back(line.str());
  ADD_FAILURE() << line.str();
}

// True when the socket listening on port belongs to process pid: the port
// a test picked may be bound by another test's server first.
bool ListensOwn(pid_t pid, int port) {
  std::istringstream table(suite_testing::ReadFile("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the heading
  std::set<std::string> inodes;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto colon = local.find(':');
    if (state == "0A" && colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port)
      inodes.insert("socket:[" + inode + "]");
  }
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& fd : suite_testing::ListDir(fds)) {
    char target[64] = "";
    const ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
    if (n > 0 && inodes.count(std::string(target, static_cast<std::size_t>(n)))) return true;
  }
  return false;
}

void StoreModel::StartServer() {
  // A free port may be taken by another test between its choice and the
  // server's bind: a start that fails is tried again on another port.
  for (int attempt = 0; attempt < 3; ++attempt) {
    server_ = std::make_unique<pop3test::ServerProcess>();
    // A refused login answers at once; the wait for Q_INI is short enough
    // for a session's QUIT to meet its end while the model holds the lock.
    if (server_->Start({}, {"VORNEL_FAILED_LOGIN_DELAY_MS=0", "VORNEL_INI_LOCK_TIMEOUT_MS=" + std::to_string(kServerIniWaitMs)},
                       kProcessWaitMs)) {
      for (int wait = 0; wait < 200 && !ListensOwn(server_->pid(), server_->port()); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (ListensOwn(server_->pid(), server_->port())) return;
      server_->Kill();
    }
  }
  Violation("the server did not start");
}

std::string StoreModel::NewMessage(const std::string& user, std::size_t* size_class) {
  const std::string token = "m" + std::to_string(next_token_++) + "." + std::to_string(seed_) + "@model";
  std::string text = "From: model@example.org\r\nTo: " + user + "@localhost\r\nSubject: model " + token +
                     "\r\nMessage-Id: <" + token + ">\r\n\r\n";
  const unsigned kind = Roll(100);
  const std::size_t target = kind < 75 ? 50 + Roll(3000) : kind < 95 ? 16000 + Roll(64000) : 150000 + Roll(100000);
  if (size_class != nullptr) *size_class = kind < 75 ? 0 : kind < 95 ? 1 : 2;
  while (text.size() < target) {
    const unsigned shape = Roll(20);
    if (shape == 0) {
      text += ".\r\n";  // a lone dot, stuffed on the wire
    } else if (shape == 1) {
      text += "\r\n";
    } else {
      std::string line = shape == 2 ? "." : "";
      const std::size_t length = Roll(shape == 3 ? 1500 : 76);
      for (std::size_t i = 0; i < length; ++i) line += static_cast<char>(' ' + Roll(95));
      text += line + "\r\n";
    }
  }
  messages_[token] = Message{Lower(user), text, Fate::kMaybe, "in delivery", ""};
  return token;
}

// A name for an operation: listed accounts mostly, any of the pool otherwise.
std::string StoreModel::PickName(bool listed_only) {
  std::vector<std::string> listed;
  for (const auto& name : kNames) {
    if (accounts_[name].listed) listed.push_back(name);
  }
  if (listed_only || (!listed.empty() && Chance(85))) return listed.empty() ? "" : listed[Roll(static_cast<unsigned>(listed.size()))];
  return kNames[Roll(static_cast<unsigned>(kNames.size()))];
}

int StoreModel::Mailuser(const std::vector<std::string>& args, const std::string& input, bool* killed) {
  std::vector<std::string> argv = {MAILUSER_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  *killed = false;
  std::string input_path;
  if (!input.empty()) {
    input_path = dirs_.root() + "/mailuser.in";
    suite_testing::WriteFile(input_path, input);
  }
  const pid_t pid = SpawnQuiet(argv, input_path);
  if (Chance(20)) *killed = KillSoon(pid, 20000);
  const int status = Reap(pid);
  if (status == -1) Violation("mailuser " + args[0] + " hung");
  if (status != kKilled) *killed = false;
  return status;
}

// After a mailuser that was killed: which names the user list holds now.
void StoreModel::LearnListing() {
  const auto listed = suite_testing::RunProcess({MAILUSER_BINARY, "list"});
  if (listed.status != 0) {
    Violation("mailuser list failed: " + listed.err);
    return;
  }
  std::set<std::string> names;
  std::istringstream in(listed.out);
  for (std::string line; std::getline(in, line);) names.insert(line);
  for (auto& [name, account] : accounts_) account.listed = names.count(name) != 0;
  for (const auto& name : names) {
    if (!accounts_.count(name)) Violation("listed account nobody added: " + name);
  }
}

// ---------------------------------------------------------------------------
// Deliveries.

void StoreModel::DeliverByPipe(bool beside_full_disk) {
  std::string name = PickName(false);
  if (Chance(10)) name = kVariants[Roll(static_cast<unsigned>(kVariants.size()))];  // the agent hands a mixed-case name
  const std::string user = Lower(name);
  const std::string token = NewMessage(user);
  const std::string path = dirs_.root() + "/pipe.in";
  suite_testing::WriteFile(path, messages_[token].text);
  const char* modes[] = {"--plain", "--encipher", nullptr};
  std::vector<std::string> argv = {MAILDELIVER_BINARY};
  if (const char* mode = modes[Roll(3)]) argv.push_back(mode);
  argv.push_back(name);
  op_ = std::string("pipe delivery of ") + token + " to " + name + (beside_full_disk ? " (full disk)" : "");
  const pid_t pid = SpawnQuiet(argv, path);
  const bool killed = !beside_full_disk && Chance(25) && KillSoon(pid, 15000);
  const int status = Reap(pid);
  Message& m = messages_[token];
  const bool listed = accounts_[user].listed;
  if (status == 0) {
    if (!listed) Violation("delivery to an unlisted account acknowledged: " + name);
    m.fate = Fate::kKept;
    m.story = "acknowledged by exit 0";
  } else if (status == kKilled && killed) {
    m.fate = Fate::kMaybe;
    m.story = "delivery killed";
  } else {
    if (status == 67 && listed) Violation("delivery to a listed account answered unknown user: " + name);
    if (status != 67 && status != 75) Violation("delivery ended with status " + std::to_string(status));
    if (status == 75 && !beside_full_disk) Violation("delivery deferred (75) with nothing in its way");
    m.fate = Fate::kGone;
    m.story = "refused with exit " + std::to_string(status);
  }
}

void StoreModel::DeliverByLmtp(bool beside_full_disk) {
  std::vector<std::string> names;
  const unsigned count = 1 + Roll(3);
  // Distinct recipients: a repeated one is a case of its own.
  for (unsigned i = 0; i < count; ++i) {
    const std::string name = PickName(false);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  // kill_at: 0 never, 1 before DATA, 2 in the text, 3 after the end of it.
  const unsigned kill_at = beside_full_disk || !Chance(30) ? 0 : 1 + Roll(3);
  op_ = "LMTP delivery to";
  for (const auto& n : names) op_ += " " + n;
  if (kill_at) op_ += ", killed at " + std::to_string(kill_at);
  if (beside_full_disk) op_ += " (full disk)";
  const char* modes[] = {"--plain", "--encipher", nullptr};
  std::vector<std::string> argv = {MAILDELIVER_BINARY, "--lmtp"};
  if (const char* mode = modes[Roll(3)]) argv.push_back(mode);
  LmtpPeer peer(argv);
  if (peer.pid() <= 0) return Violation("cannot start maildeliver --lmtp");
  bool killed = false;
  const auto kill_now = [&] {
    if (!killed) killed = KillSoon(peer.pid(), 3000);
  };
  std::string reply = peer.Reply();
  if (reply.rfind("220 ", 0) != 0) Violation("LMTP greeting: " + reply);
  peer.Send("LHLO model.example.org\r\nMAIL FROM:<model@example.org>\r\n");
  if (peer.Reply().rfind("250", 0) != 0 || peer.Reply().rfind("250", 0) != 0) Violation("LMTP LHLO/MAIL refused");
  // Recipients the server accepted, one token per RCPT (one message each
  // transaction: the same text for all of them).
  std::vector<std::string> accepted;
  for (const auto& name : names) {
    peer.Send("RCPT TO:<" + name + "@localhost>\r\n");
    reply = peer.Reply();
    const bool listed = accounts_[name].listed;
    if (reply.rfind("250", 0) == 0) {
      if (!listed) Violation("RCPT of an unlisted account accepted: " + name);
      accepted.push_back(name);
    } else if (reply.rfind("550", 0) == 0) {
      if (listed) Violation("RCPT of a listed account refused: " + reply);
    } else {
      Violation("RCPT answered " + reply);
    }
  }
  if (accepted.empty()) {
    peer.Send("QUIT\r\n");
    (void)Reap(peer.pid());
    return;
  }
  // The same text to every recipient; a token of its own for each, so the
  // model can tell the copies apart: the text carries the first token, the
  // copies are checked by account.
  const std::string token = NewMessage(accepted[0]);
  const std::string text = messages_[token].text;
  std::vector<std::string> tokens = {token};
  for (std::size_t i = 1; i < accepted.size(); ++i) {
    const std::string copy = token + "/" + std::to_string(i);
    messages_[copy] = Message{accepted[i], text, Fate::kMaybe, "in delivery", ""};
    tokens.push_back(copy);
  }
  if (kill_at == 1) kill_now();
  peer.Send("DATA\r\n");
  reply = peer.Reply();
  if (!killed && reply.rfind("354", 0) != 0) Violation("DATA answered " + reply);
  const std::string wire = Stuffed(text);
  if (kill_at == 2) {
    peer.Send(wire.substr(0, wire.size() / 2));
    kill_now();
  }
  peer.Send(kill_at == 2 ? wire.substr(wire.size() / 2) : wire);
  if (kill_at == 3) kill_now();
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    Message& m = messages_[tokens[i]];
    reply = peer.Reply();
    if (reply.rfind("250", 0) == 0) {
      m.fate = Fate::kKept;
      m.story = "acknowledged: " + reply;
      if (const auto as = reply.find(" delivered as "); as != std::string::npos) m.file = reply.substr(as + 14);
    } else if (reply.empty() && killed) {
      m.fate = Fate::kMaybe;
      m.story = "delivery killed before its answer";
    } else {
      if (reply.rfind("451", 0) != 0 && reply.rfind("452", 0) != 0 && reply.rfind("552", 0) != 0)
        Violation("DATA recipient answered " + reply);
      if (reply.rfind("4", 0) == 0 && !beside_full_disk) Violation("delivery deferred with nothing in its way: " + reply);
      m.fate = Fate::kGone;
      m.story = "refused: " + reply;
    }
  }
  peer.Send("QUIT\r\n");
  const int status = Reap(peer.pid());
  if (status == -1) Violation("maildeliver --lmtp hung");
}

// ---------------------------------------------------------------------------
// POP3 sessions.

// A session of user: logs in, fetches every message and holds it against
// the model, then deletes, fetches and resets at random and ends with QUIT,
// a dropped connection or a killed server. may_appear: tokens delivered
// beside it, which it may or may not see.
SessionResult StoreModel::RunSession(const std::string& user, const std::string& password, unsigned seed,
                                     const std::set<std::string>& may_appear, bool may_fail_reads,
                                     bool busy_at_quit) {
  SessionResult result;
  std::mt19937 rng(seed);
  const auto roll = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  const bool listed = accounts_.at(user).listed;
  pop3test::Pop3Client client;
  if (!client.Connect(server_->port(), kReplyMs) || client.ReadLine(kReplyMs).rfind("+OK", 0) != 0) {
    Violation("no greeting for " + user);
    return result;
  }
  client.Command("USER " + user, kReplyMs);
  const std::string pass = client.Command("PASS " + password, kReplyMs);
  if (pass.rfind("+OK", 0) != 0) {
    if (listed && password == accounts_.at(user).password) Violation("login of listed account " + user + " refused: " + pass);
    return result;
  }
  if (!listed || password != accounts_.at(user).password) Violation("login of " + user + " accepted with a wrong password or unlisted");
  result.logged_in = true;
  const Fetched fetched = FetchAll(client, user, may_appear, may_fail_reads);
  if (!fetched.reads_failed) Settle(user, fetched, may_appear);
  const std::size_t count = fetched.by_number.size() - 1;
  const auto& by_number = fetched.by_number;

  std::set<int> marked;
  const unsigned actions = roll(6);
  for (unsigned a = 0; a < actions && count > 0; ++a) {
    const int n = 1 + static_cast<int>(roll(static_cast<unsigned>(count)));
    const unsigned what = roll(10);
    if (what < 6) {
      const std::string reply = client.Command("DELE " + std::to_string(n), kReplyMs);
      if (reply.rfind("+OK", 0) == 0) marked.insert(n);
      else if (!marked.count(n)) Violation("DELE " + std::to_string(n) + " answered " + reply);
    } else if (what < 8) {
      const std::string reply = client.Command("RETR " + std::to_string(n), kReplyMs);
      if (reply.rfind("+OK", 0) == 0) {
        const std::string text = Unstuff(client.ReadMultiLine(kReplyMs));
        if (!by_number[n].empty() && text != messages_[by_number[n]].text) Violation("second RETR of " + by_number[n] + " differs");
      } else if (!marked.count(n) && !may_fail_reads) {
        Violation("second RETR " + std::to_string(n) + " answered " + reply);
      }
    } else {
      if (client.Command("RSET", kReplyMs).rfind("+OK", 0) != 0) Violation("RSET refused");
      marked.clear();
    }
  }
  for (int n : marked) {
    if (!by_number[n].empty()) result.deleted.push_back(by_number[n]);
  }
  const unsigned end = busy_at_quit ? 0 : roll(100);
  if (end < 70) {
    // busy_at_quit: another program holds Q_INI past the server's wait, so
    // the update cannot be stored and QUIT must not say it was.
    std::optional<brellis::NamedLock> busy;
    if (busy_at_quit) busy.emplace(brellis::kIniLock, 5000, 0);
    if (busy && !busy->held()) Violation("Q_INI not granted to the model");
    const std::string reply = client.Command("QUIT", kReplyMs);
    busy.reset();
    result.end = reply.rfind("+OK", 0) == 0   ? SessionResult::End::kQuitOk
                 : reply.rfind("-ERR", 0) == 0 ? SessionResult::End::kQuitErr
                                               : SessionResult::End::kQuitLost;
    if (result.end == SessionResult::End::kQuitLost) Violation("QUIT unanswered: " + reply);
  } else if (end < 85) {
    if (roll(2) == 0 && count > 0) client.SendLine("RETR " + std::to_string(1 + roll(static_cast<unsigned>(count))));
    client.Close();
    result.end = SessionResult::End::kDropped;
  } else {
    client.SendLine("QUIT");
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    kill(server_->pid(), SIGKILL);
    result.end = SessionResult::End::kServerKilled;
  }
  return result;
}

void StoreModel::SettleDeletions(const SessionResult& result) {
  for (const auto& token : result.deleted) {
    Message& m = messages_[token];
    if (m.fate == Fate::kGone) continue;
    switch (result.end) {
      case SessionResult::End::kQuitOk:
        m.fate = Fate::kGone;
        m.story = "deleted by a session answered +OK to QUIT";
        break;
      case SessionResult::End::kQuitErr:
        break;  // the deletions were not carried out: still there
      default:
        m.fate = Fate::kMaybe;
        m.story = "deleted by a session that ended without an answered QUIT";
        break;
    }
  }
}

void StoreModel::Session(const std::string& user, bool busy_at_quit) {
  op_ = "session of " + user + (busy_at_quit ? ", Q_INI held elsewhere at QUIT" : "");
  Account& account = accounts_[user];
  const std::string password = account.listed || Chance(50) ? account.password : "wrongpw";
  if (password.empty()) return;
  const SessionResult result =
      RunSession(user, password, static_cast<unsigned>(rng_()), {}, false, busy_at_quit && account.listed);
  SettleDeletions(result);
  if (result.end == SessionResult::End::kServerKilled) {
    ++kills_;
    op_ += ", server killed";
    server_->Kill();
    StartServer();
  }
}

// ---------------------------------------------------------------------------
// Maintenance and accounts.

void StoreModel::Kelvoran() {
  op_ = "kelvoran";
  const pid_t pid = SpawnQuiet({KELVORAN_BINARY}, "");
  const bool killed = Chance(30) && KillSoon(pid, 30000);
  const int status = Reap(pid);
  if (killed && status == kKilled) {
    op_ += " killed";
    return;
  }
  if (status != 0 && status != 75) Violation("kelvoran ended with status " + std::to_string(status));
  if (status != 0) return;
  // A complete run leaves no entry without its file.
  for (const auto& name : kNames) {
    if (accounts_[name].listed) CheckLists(name);
  }
}

void StoreModel::AddAccount() {
  std::vector<std::string> free;
  for (const auto& name : kNames) {
    if (!accounts_[name].listed) free.push_back(name);
  }
  if (free.empty()) return RemoveAccount(Chance(70));
  const std::string name = free[Roll(static_cast<unsigned>(free.size()))];
  Account& account = accounts_[name];
  const std::string password = name + std::to_string(Roll(1000));
  op_ = "mailuser add " + name;
  bool killed = false;
  const int status = Mailuser({"add", name}, password + "\n", &killed);
  if (killed) {
    op_ += " killed";
    LearnListing();
    if (account.listed) account.password = password;
    return;
  }
  if (status == 0) {
    if (account.removed) Violation("add of a name whose former account left keys behind accepted");
    account = Account{true, false, false, password};
  } else if (status == 1) {
    if (!account.removed && !account.leftovers_maybe) Violation("add of a fresh name refused");
  } else {
    Violation("mailuser add ended with status " + std::to_string(status));
  }
}

void StoreModel::RemoveAccount(bool purge) {
  const std::string name = PickName(false);
  Account& account = accounts_[name];
  op_ = "mailuser remove " + name + (purge ? " --purge" : "");
  std::vector<std::string> args = {"remove", name};
  if (purge) args.push_back("--purge");
  bool killed = false;
  const bool was_listed = account.listed;
  const int status = Mailuser(args, "", &killed);
  if (killed) {
    op_ += " killed";
    LearnListing();
    if (was_listed && account.listed) return;  // killed before its commit: nothing changed
  } else if (status == 1) {
    // Refused: only a name with nothing to remove (what a killed purge
    // may have left is gone, then).
    if (was_listed || (purge && account.removed))
      Violation(std::string("remove refused for a name with something to remove (") +
                (was_listed ? "listed" : "removed, its keys kept") + ")");
    if (purge) account.leftovers_maybe = false;
    return;
  } else if (status != 0) {
    Violation("mailuser remove ended with status " + std::to_string(status));
    return;
  } else if (!was_listed && !purge) {
    Violation("remove of an unlisted name accepted");
  }
  account.listed = false;
  if (purge) {
    account.removed = false;
    account.leftovers_maybe = killed;
  } else if (was_listed) {
    account.removed = true;
  }
  for (auto& [token, m] : messages_) {
    if (m.user != name || m.fate == Fate::kGone) continue;
    if (purge) {
      m.fate = Fate::kGone;
      m.story = "purged with its account";
    } else {
      m.fate = Fate::kOrphan;
      m.story = "its account removed";
    }
  }
}

// Names that differ from an account only in case: refused by add, and a
// purge of one leaves the account's mail alone.
void StoreModel::CaseVariant() {
  const std::string name = kVariants[Roll(static_cast<unsigned>(kVariants.size()))];
  Account& ghost = accounts_[name];
  bool killed = false;
  if (!ghost.listed && Chance(50)) {
    op_ = "mailuser add " + name;
    const int status = Mailuser({"add", name}, "ghostpw\n", &killed);
    if (killed) {
      op_ += " killed";
      LearnListing();
    } else if (status == 0) {
      if (!Tolerated("upper-case-add")) Violation("add of a name with upper-case letters accepted: " + name);
      ghost.listed = true;
    } else if (status != 1) {
      Violation("mailuser add " + name + " ended with status " + std::to_string(status));
    }
    return;
  }
  // The known fault deletes the account's folder under its list: a local
  // run that tolerates it leaves the purge out rather than chase what follows.
  if (Tolerated("purge-case")) return;
  op_ = "mailuser remove " + name + " --purge";
  const int status = Mailuser({"remove", name, "--purge"}, "", &killed);
  if (killed) {
    op_ += " killed";
    LearnListing();
  } else if (status != 0 && status != 1) {
    Violation("mailuser remove " + name + " --purge ended with status " + std::to_string(status));
  } else {
    ghost.listed = false;
  }
}

void StoreModel::RestartServer() {
  op_ = "server restart";
  if (Chance(50)) {
    // Ended by the signal or by its handler: either is a clean stop, within
    // a bounded time (a server that ignores SIGTERM is killed and reported).
    kill(server_->pid(), SIGTERM);
    int status = -1;
    for (int waited = 0; waited < 10000 && status < 0; waited += 5) {
      siginfo_t info{};
      // Looked at, not reaped: Kill below reaps it (a signal to the zombie is harmless).
      if (waitid(P_PID, static_cast<id_t>(server_->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
        status = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (status < 0) ++counts_["late-stop"];
    if (status < 0 && !Tolerated("sigterm-late")) Violation("the server did not end within 10 s of SIGTERM", "sigterm");
    server_->Kill();
    if (status >= 0 && status != 0 && status != 128 + SIGTERM) Violation("the server ended with status " + std::to_string(status) + " on SIGTERM");
  } else {
    ++kills_;
    op_ = "server killed while idle";
    server_->Kill();
  }
  StartServer();
}

// Deliveries (and a session) while TMP or MAILDIR has little or no room.
void StoreModel::FullDisk() {
  SmallFileSystem* fs = Chance(50) ? tmp_fs_ : mail_fs_;
  if (fs == nullptr || !fs->mounted()) return DeliverByPipe(false);
  const std::size_t rooms[] = {0, 4096, 16384, 65536, 200000};
  const std::size_t room = rooms[Roll(5)];
  fs->Fill(room);
  const std::string where = std::string(fs == tmp_fs_ ? "TMP" : "MAILDIR") + " with " + std::to_string(room) + " bytes free";
  const unsigned deliveries = 1 + Roll(3);
  for (unsigned i = 0; i < deliveries; ++i) {
    // A local run that tolerates the known LMTP fault keeps LMTP off a full TMP.
    if (Chance(50) || (fs == tmp_fs_ && Tolerated("lmtp-truncated"))) {
      DeliverByPipe(true);
    } else {
      DeliverByLmtp(true);
    }
    op_ += ", " + where;
  }
  if (const std::string user = PickName(true); !user.empty() && Chance(50)) {
    op_ = "session of " + user + ", " + where;
    const SessionResult result = RunSession(user, accounts_[user].password, static_cast<unsigned>(rng_()), {}, true);
    SettleDeletions(result);
    if (result.end == SessionResult::End::kServerKilled) {
      ++kills_;
      server_->Kill();
      StartServer();
    }
  }
  fs->Free();
}

// A delivery, a session of the same user and perhaps kelvoran at once; one
// of them may be killed.
void StoreModel::Beside() {
  const std::string user = PickName(true);
  if (user.empty()) return DeliverByPipe(false);
  const std::string token = NewMessage(user);
  const std::string path = dirs_.root() + "/beside.in";
  suite_testing::WriteFile(path, messages_[token].text);
  op_ = "delivery of " + token + " beside a session of " + user;
  const pid_t delivery = SpawnQuiet({MAILDELIVER_BINARY, user}, path);
  const bool with_kelvoran = Chance(40);
  const pid_t kelvoran = with_kelvoran ? SpawnQuiet({KELVORAN_BINARY}, "") : -1;
  if (with_kelvoran) op_ += " and kelvoran";
  SessionResult result;
  const unsigned session_seed = static_cast<unsigned>(rng_());
  const unsigned victim = Roll(4);
  std::thread session([&] { result = RunSession(user, accounts_.at(user).password, session_seed, {token}, false); });
  bool delivery_killed = false, kelvoran_killed = false;
  switch (victim) {
    case 0:
      delivery_killed = KillSoon(delivery, 10000);
      break;
    case 1:
      if (with_kelvoran) kelvoran_killed = KillSoon(kelvoran, 20000);
      break;
    default:
      break;
  }
  session.join();
  const int status = Reap(delivery);
  const int kelvoran_status = with_kelvoran ? Reap(kelvoran) : 0;
  Message& m = messages_[token];
  if (status == 0) {
    m.fate = Fate::kKept;
    m.story = "acknowledged by exit 0 beside a session";
  } else if (status == kKilled && delivery_killed) {
    m.story = "delivery killed beside a session";
  } else if (status == 75) {
    // Deferred under contention (on PostgreSQL the server may end one of
    // two crossing accesses): the agent retries; nothing may be stored.
    m.fate = Fate::kGone;
    m.story = "deferred (75) beside a session";
    ++counts_["deferred"];
  } else {
    Violation("delivery beside a session ended with status " + std::to_string(status));
    m.fate = Fate::kGone;
  }
  if (!kelvoran_killed && kelvoran_status != 0 && kelvoran_status != 75)
    Violation("kelvoran beside a session ended with status " + std::to_string(kelvoran_status));
  // The session may have seen the new message or not; a deletion of it
  // counts as for any other.
  SettleDeletions(result);
  if (result.end == SessionResult::End::kServerKilled) {
    ++kills_;
    server_->Kill();
    StartServer();
  }
  if (delivery_killed) op_ += ", delivery killed";
  if (kelvoran_killed) op_ += ", kelvoran killed";
}

// A session whose deletions cannot remove their files: the folder is made
// read-only (a bind mount) for its QUIT, as a file server may refuse for a
// while. The deletions stand; the next login removes the files and must
// not list them.
void StoreModel::ReadOnlyFolderAtQuit() {
  const std::string user = PickName(true);
  if (user.empty() || !mail_fs_->mounted()) return Session(PickName(false));
  const std::string folder = dirs_.maildir() + "/" + user;
  mkdir(folder.c_str(), 0700);
  op_ = "session of " + user + " with its folder read-only at QUIT";
  pop3test::Pop3Client client;
  if (!client.Connect(server_->port(), kReplyMs) || client.ReadLine(kReplyMs).rfind("+OK", 0) != 0)
    return Violation("no greeting for " + user);
  client.Command("USER " + user, kReplyMs);
  const std::string pass = client.Command("PASS " + accounts_.at(user).password, kReplyMs);
  if (pass.rfind("+OK", 0) != 0) return Violation("login of listed account " + user + " refused: " + pass);
  const Fetched f = FetchAll(client, user, {}, false);
  if (!f.reads_failed) Settle(user, f, {});
  SessionResult result;
  for (std::size_t n = 1; n < f.by_number.size(); ++n) {
    if (Chance(60) && client.Command("DELE " + std::to_string(n), kReplyMs).rfind("+OK", 0) == 0 &&
        !f.by_number[n].empty())
      result.deleted.push_back(f.by_number[n]);
  }
  const bool read_only = mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                         mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  if (!read_only) Violation("cannot make " + folder + " read-only");
  const std::string reply = client.Command("QUIT", kReplyMs);
  (void)client.WaitClosed(kReplyMs);  // the removals are tried before the connection closes
  if (read_only && Chance(50)) {
    // kelvoran while the files still cannot go: the rebuilt list must not
    // take the pending deletions back.
    op_ += ", kelvoran meanwhile";
    const int status = Reap(SpawnQuiet({KELVORAN_BINARY}, ""));
    if (status < 0 || status >= 128) Violation("kelvoran beside a read-only folder ended with status " + std::to_string(status));
  }
  if (read_only) umount2(folder.c_str(), MNT_DETACH);
  result.end = reply.rfind("+OK", 0) == 0    ? SessionResult::End::kQuitOk
               : reply.rfind("-ERR", 0) == 0 ? SessionResult::End::kQuitErr
                                             : SessionResult::End::kQuitLost;
  if (result.end == SessionResult::End::kQuitLost) Violation("QUIT unanswered: " + reply);
  op_ += ", " + std::to_string(result.deleted.size()) + " deleted, " +
         std::to_string(pop3test::ReadList(user, "MailboxDeleting").size()) + " left pending";
  SettleDeletions(result);
}

// ---------------------------------------------------------------------------
// Checks.

// The user's stored lists name only files that exist.
void StoreModel::CheckLists(const std::string& user) {
  for (const char* key : {"Mailbox", "MailboxInbound"}) {
    for (const auto& entry : pop3test::ReadList(user, key)) {
      char file[16];
      std::snprintf(file, sizeof file, "%x.msg", entry.file_number);
      if (!FileExists(dirs_.maildir() + "/" + user + "/" + file))
        Violation(user + "'s " + key + " names " + file + " without its file", std::string("list ") + user + "/" + file);
    }
  }
}

// Every message of the maildrop fetched and held against the model.
StoreModel::Fetched StoreModel::FetchAll(pop3test::Pop3Client& client, const std::string& user,
                                         const std::set<std::string>& may_appear, bool may_fail_reads) {
  Fetched f;
  const std::string uidl = client.Command("UIDL", kReplyMs);
  const auto listing = client.ReadMultiLine(kReplyMs);
  if (uidl.rfind("+OK", 0) != 0) Violation("UIDL answered " + uidl);
  f.by_number.resize(listing.size() + 1);
  for (std::size_t n = 1; n <= listing.size(); ++n) {
    const std::string file = listing[n - 1].substr(listing[n - 1].find(' ') + 1);
    f.files.insert(file);
    if (!FileExists(dirs_.maildir() + "/" + user + "/" + file))
      Violation(user + " lists " + file + " without its file", "nofile " + user + "/" + file);
    const std::string reply = client.Command("RETR " + std::to_string(n), kReplyMs);
    if (reply.rfind("+OK", 0) != 0) {
      f.reads_failed = true;
      if (!may_fail_reads) Violation(user + "'s message " + std::to_string(n) + " (" + file + ") cannot be fetched: " + reply);
      continue;
    }
    const std::string text = Unstuff(client.ReadMultiLine(kReplyMs));
    std::string token = TokenOf(text);
    if (messages_.find(token) == messages_.end()) {
      // Damaged past its token: known by its file's name, when a delivery gave it.
      for (const auto& [known, m] : messages_) {
        if (m.user == user && m.file == file) token = known;
      }
    }
    // The copies of one LMTP delivery carry the first recipient's token.
    if (auto it = messages_.find(token); it != messages_.end() && it->second.user != user) {
      for (int i = 1; i < 4; ++i) {
        const std::string copy = token + "/" + std::to_string(i);
        if (auto c = messages_.find(copy); c != messages_.end() && c->second.user == user) {
          token = copy;
          break;
        }
      }
    }
    const auto it = messages_.find(token);
    if (it == messages_.end()) {
      Violation(user + " lists a message nobody delivered: " + file + " (" + std::to_string(text.size()) + " octets)",
                "unknown " + user + "/" + file);
      continue;
    }
    const Message& m = it->second;
    if (m.user != user) Violation(user + " lists " + token + " of " + m.user);
    if ((m.fate == Fate::kGone || m.fate == Fate::kOrphan) && !may_appear.count(token))
      Violation(user + " lists " + token + ", which is " + FateName(m.fate) + " (" + m.story + ")", "back " + token);
    if (text != m.text)
      Violation(user + "'s " + token + " (" + file + ") differs: " + std::to_string(text.size()) + " octets for " +
                    std::to_string(m.text.size()) + " (" + m.story + ")",
                "damaged " + token);
    if (++f.seen[token] == 2) Violation(user + " lists " + token + " twice (" + m.story + ")", "twice " + token);
    f.by_number[n] = token;
  }
  return f;
}

// What a complete listing settles: every kept message is in it; a maybe it
// holds is there for good, one it lacks is gone for good.
void StoreModel::Settle(const std::string& user, const Fetched& f, const std::set<std::string>& may_appear) {
  for (auto& [token, m] : messages_) {
    if (m.user != user || may_appear.count(token)) continue;
    const bool seen = f.seen.count(token) != 0;
    if (m.fate == Fate::kKept && !seen) {
      Violation(user + " does not list " + token + " (" + m.story + ")");
      m.fate = Fate::kGone;  // reported once; should it come back, that is reported too
      m.story += "; lost";
      continue;
    }
    if (m.fate == Fate::kMaybe) {
      m.fate = seen ? Fate::kKept : Fate::kGone;
      m.story += seen ? "; seen by a login" : "; absent at a login";
    }
  }
}

// A login that fetches everything, deletes nothing and quits.
void StoreModel::CheckAccount(const std::string& user) {
  pop3test::Pop3Client client;
  if (!client.Connect(server_->port(), kReplyMs) || client.ReadLine(kReplyMs).rfind("+OK", 0) != 0)
    return Violation("check: no greeting");
  client.Command("USER " + user, kReplyMs);
  const std::string pass = client.Command("PASS " + accounts_.at(user).password, kReplyMs);
  if (pass.rfind("+OK", 0) != 0) return Violation("check: login of " + user + " refused: " + pass);
  const Fetched f = FetchAll(client, user, {}, false);
  const std::string quit = client.Command("QUIT", kReplyMs);
  if (quit.rfind("+OK", 0) != 0) Violation("check: QUIT of " + user + " answered " + quit);
  if (!f.reads_failed) Settle(user, f, {});
  CheckLists(user);
  // No message file that no list names: kelvoran would list it again.
  for (const auto& name : suite_testing::ListDir(dirs_.maildir() + "/" + user)) {
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".msg") == 0 && name[0] != '.' && !f.files.count(name))
      Violation(user + "'s folder holds " + name + ", which no list names", "unlisted " + user + "/" + name);
  }
}

// No lock left held: with every program of the run ended or idle, each
// lock is granted at once.
void StoreModel::CheckLocks() {
  std::vector<std::string> names = {brellis::kIniLock, brellis::kLogLock};
  names.insert(names.end(), kNames.begin(), kNames.end());
  for (const auto& name : names) {
    const int rc = brellis::RequestSemaphore(name.c_str(), 0, 0, 0);
    if (rc != 0) {
      // A session's thread may still be finishing a dropped connection.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (brellis::RequestSemaphore(name.c_str(), 5000, 0, 0) != 0) {
        Violation("lock " + name + " left held", "lock " + name);
        continue;
      }
    }
    (void)brellis::ReleaseSemaphore(name.c_str());  // just taken; the release cannot matter further
  }
}

void StoreModel::CheckAll() {
  ++checks_;
  for (const auto& name : kNames) {
    if (accounts_[name].listed) CheckAccount(name);
  }
  CheckLocks();
}

// ---------------------------------------------------------------------------

void StoreModel::Run(long max_ops, long max_seconds) {
  for (const auto& name : kNames) accounts_[name];
  for (const auto& name : kVariants) accounts_[name];
  for (const std::string name : {"anna", "bert", "cleo"}) {
    const std::string password = name + "0";
    const auto added = suite_testing::RunProcess({MAILUSER_BINARY, "add", name}, password + "\n");
    ASSERT_EQ(added.status, 0) << added.err;
    accounts_[name] = Account{true, false, false, password};
  }
  // Messages above 4 KB are enciphered unless the delivery says otherwise.
  ASSERT_EQ(suite_testing::RunProcess({MAILUSER_BINARY, "encrypt-max-size", "4"}).status, 0);
  StartServer();
  const auto deadline = Clock::now() + std::chrono::seconds(max_seconds);
  const bool trace = EnvLong("MODEL_TRACE", 0) != 0;  // each operation on standard output
  for (op_index_ = 0; op_index_ < max_ops && Clock::now() < deadline && violations_.size() < 10; ++op_index_) {
    const unsigned pick = Roll(100);
    std::string kind;
    if (pick < 20) {
      kind = "pipe", DeliverByPipe(false);
    } else if (pick < 35) {
      kind = "lmtp", DeliverByLmtp(false);
    } else if (pick < 60) {
      const std::string user = PickName(false);
      // Rare: it waits out the server's Q_INI time-out.
      const bool busy = Roll(80) == 0 && !Tolerated("quit-busy") && !Tolerated("pg-lock-kept");
      kind = busy ? "busyquit" : "session", Session(user, busy);
    } else if (pick < 66) {
      kind = "beside", Beside();
    } else if (pick < 72) {
      kind = "kelvoran", Kelvoran();
    } else if (pick < 78) {
      kind = "add", AddAccount();
    } else if (pick < 81) {
      kind = "remove", RemoveAccount(false);
    } else if (pick < 86) {
      kind = "purge", RemoveAccount(true);
    } else if (pick < 90) {
      kind = "case", CaseVariant();
    } else if (pick < 92) {
      kind = "restart", RestartServer();
    } else if (pick < 94) {
      kind = "readonly", ReadOnlyFolderAtQuit();
    } else {
      kind = "fulldisk", FullDisk();
    }
    ++counts_[kind];
    if (trace) std::cout << "op " << op_index_ << ": " << op_ << std::endl;
    CheckAll();
  }
  std::ostringstream summary;
  summary << "model summary: seed " << seed_ << ", operations " << op_index_ << ", kills " << kills_ << ", checks "
          << checks_ << ", messages " << messages_.size() << ", violations " << violations_.size() << " (";
  for (const auto& [kind, n] : counts_) summary << kind << " " << n << " ";
  summary << ")";
  std::cout << summary.str() << std::endl;
}

// ---------------------------------------------------------------------------

class StoreModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOSTNAME", "testhost", 1);
    const char* replay = std::getenv("MODEL_SEED");
    seed_ = replay != nullptr ? static_cast<unsigned>(std::strtoul(replay, nullptr, 10))
                              : static_cast<unsigned>(std::random_device{}());
    std::cout << "model seed " << seed_ << " (MODEL_SEED=" << seed_ << " replays it)" << std::endl;
    if (const char* list = std::getenv("MODEL_TOLERATE")) {
      std::istringstream in(list);
      for (std::string kind; std::getline(in, kind, ',');) {
        const bool known = std::any_of(std::begin(kTolerable), std::end(kTolerable), [&](const char* k) { return kind == k; });
        ASSERT_TRUE(known) << "MODEL_TOLERATE names an unknown fault: " << kind;
        tolerate_.insert(kind);
      }
    }
    // Full file systems for TMP and MAILDIR need a mount namespace of the
    // test's own (root, as in CI); elsewhere the run goes without them.
    if (geteuid() == 0 && unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
      tmp_fs_.Mount(dirs_.tmp(), "4m");
      mail_fs_.Mount(dirs_.maildir(), "16m");
    }
    if (!tmp_fs_.mounted() || !mail_fs_.mounted()) std::cout << "no small file systems: full-disk deliveries left out" << std::endl;
  }

  void RunModel() {
    StoreModel model(dirs_, seed_, tolerate_, &tmp_fs_, &mail_fs_);
    model.Run(EnvLong("MODEL_OPS", 3000), EnvLong("MODEL_SECONDS", 45));
  }

  suite_testing::TestDirs dirs_;
  SmallFileSystem tmp_fs_, mail_fs_;  // after dirs_: unmounted before the tree goes
  unsigned seed_ = 0;
  std::set<std::string> tolerate_;
};

TEST_F(StoreModelTest, SqliteStoreHoldsTheModel) { RunModel(); }

TEST_F(StoreModelTest, PostgresStoreHoldsTheModel) {
  auto& cluster = suite_testing::PgCluster::Shared();
  ASSERT_TRUE(cluster.ok()) << cluster.failure();
  const std::string url = cluster.NewDatabase();
  ASSERT_FALSE(url.empty());
  setenv("BRELLIS_PROFILE_URL", url.c_str(), 1);
  RunModel();
  unsetenv("BRELLIS_PROFILE_URL");
}

}  // namespace
