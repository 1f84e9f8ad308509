// Crash consistency of the mail store. Each round runs POP3 sessions (log
// in, RETR, DELE some, QUIT), deliveries with maildeliver and now and then a
// kelvoran run side by side, and kills one of those processes with SIGKILL
// at a random moment. The server is then restarted and every user's
// maildrop is read back through POP3 and held against what the round's
// clients were told. The seed is printed; CRASH_SEED=<n> replays a run.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pop3_client.h"
#include "suite_testing.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 20;
constexpr int kSessionsPerRound = 3;
constexpr int kDeliveriesPerRound = 4;
// Generous: the machine running the tests may be heavily loaded.
constexpr int kProcessWaitMs = 60000;
constexpr int kReplyWaitMs = 20000;

const std::vector<std::pair<std::string, std::string>> kUsers = {
    {"anna", "apple1"}, {"bert", "berry2"}, {"cleo", "cherry3"}};

// A child process with standard input from a file and its output dropped.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& input_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input_path.empty() ? "/dev/null" : input_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Exit status (128 + signal when killed); a child that overruns the wait is
// killed and reported as such.
int Reap(pid_t pid) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kProcessWaitMs);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What the tests know of one delivered message.
enum class Fate {
  kKept,     // delivery reported success and no completed session deleted it
  kMaybe,    // its delivery or its deletion was cut short: present at most once
  kDeleted,  // deleted by a session whose QUIT was answered
};

struct Known {
  std::string user;
  std::string text;
  Fate fate;
};

using suite_testing::TokenOf;
using suite_testing::Unstuff;

// One client session of a round: what it deleted and whether the closing
// reply came.
struct SessionRecord {
  std::vector<std::string> deleted;
  bool quit_answered = false;
};

void RunSession(int port, const std::string& user, const std::string& password, unsigned seed,
                SessionRecord* record) {
  std::mt19937 rng(seed);
  pop3test::Pop3Client client;
  if (!client.Connect(port, kReplyWaitMs) || client.ReadLine(kReplyWaitMs).rfind("+OK", 0) != 0) return;
  if (client.Command("USER " + user, kReplyWaitMs).rfind("+OK", 0) != 0) return;
  if (client.Command("PASS " + password, kReplyWaitMs).rfind("+OK", 0) != 0) return;
  const std::string stat = client.Command("STAT", kReplyWaitMs);
  if (stat.rfind("+OK ", 0) != 0) return;
  const int count = std::atoi(stat.c_str() + 4);
  for (int n = 1; n <= count; ++n) {
    const auto choice = static_cast<unsigned>(rng() % 3);
    if (choice == 2) continue;
    if (client.Command("RETR " + std::to_string(n), kReplyWaitMs).rfind("+OK", 0) != 0) continue;
    const auto lines = client.ReadMultiLine(kReplyWaitMs);
    if (client.closed() || client.timed_out()) return;
    if (choice == 0 && client.Command("DELE " + std::to_string(n), kReplyWaitMs).rfind("+OK", 0) == 0) {
      record->deleted.push_back(TokenOf(Unstuff(lines)));  // "" for a file that is gone
    }
  }
  record->quit_answered = client.Command("QUIT", kReplyWaitMs).find(" shutdown.") != std::string::npos;
}

// A message with a unique token, CR LF line ends and some lines that need
// dot-stuffing; 100 to about 3000 octets.
std::string MakeMessage(const std::string& token, std::mt19937& rng) {
  std::string text = "From: sender@example.org\r\nSubject: crash test\r\nMessage-Id: <" + token + ">\r\n\r\n";
  const auto lines = static_cast<unsigned>(1 + rng() % 40);
  for (unsigned i = 0; i < lines; ++i) {
    text += (rng() % 5 == 0 ? "." : "") + std::string(rng() % 70, static_cast<char>('a' + rng() % 26)) + "\r\n";
  }
  return text;
}

// The checks, each switched on by its own test.
struct Checks {
  bool listed_once = false;  // kept messages exactly once, others at most once
  // kelvoran runs beside the deliveries and sessions, not after them.
  bool maintenance_beside_deliveries = false;
  bool deleted_stay_deleted = false;
  bool no_leftover_files = false;
};

class CrashConsistencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOSTNAME", "testhost", 1);
    for (const auto& [user, password] : kUsers) {
      const auto result = suite_testing::RunProcess({MAILUSER_BINARY, "add", user}, password + "\n");
      ASSERT_EQ(result.status, 0) << result.err;
    }
    const char* replay = std::getenv("CRASH_SEED");
    seed_ = replay != nullptr ? static_cast<unsigned>(std::strtoul(replay, nullptr, 10))
                              : static_cast<unsigned>(std::random_device{}());
    std::cout << "crash test seed " << seed_ << " (CRASH_SEED=" << seed_ << " replays it)\n";
    rng_.seed(seed_);
  }

  void StartServer() {
    server_ = std::make_unique<pop3test::ServerProcess>();
    ASSERT_TRUE(server_->Start({}, {}, kProcessWaitMs));
  }

  void Run(const Checks& checks) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed_));
      ASSERT_NO_FATAL_FAILURE(PlayRound(round, checks.maintenance_beside_deliveries));
      SCOPED_TRACE(story_);
      ASSERT_NO_FATAL_FAILURE(CheckMaildrops(checks));
    }
  }

  // Deliveries, sessions and perhaps kelvoran at once; one of them (or
  // none) is killed somewhere in the first 200 ms. Unless beside is set,
  // kelvoran runs only after the deliveries, and may be killed then.
  void PlayRound(int round, bool beside) {
    struct Delivery {
      pid_t pid;
      std::string token;
    };
    std::vector<Delivery> deliveries;
    for (int i = 0; i < kDeliveriesPerRound; ++i) {
      const std::string& user = kUsers[rng_() % kUsers.size()].first;
      const std::string token = "r" + std::to_string(round) + "d" + std::to_string(i) + "." + user;
      const std::string path = dirs_.root() + "/" + token + ".in";
      known_[token] = {user, MakeMessage(token, rng_), Fate::kMaybe};
      suite_testing::WriteFile(path, known_[token].text);
      const pid_t pid = Spawn({MAILDELIVER_BINARY, rng_() % 2 ? "--encipher" : "--plain", user}, path);
      ASSERT_GT(pid, 0);
      deliveries.push_back({pid, token});
    }
    const pid_t kelvoran = beside && rng_() % 3 == 0 ? Spawn({KELVORAN_BINARY}, "") : -1;

    std::vector<SessionRecord> records(kSessionsPerRound);
    std::vector<std::thread> sessions;
    for (int i = 0; i < kSessionsPerRound; ++i) {
      const auto& [user, password] = kUsers[rng_() % kUsers.size()];
      sessions.emplace_back(RunSession, server_->port(), user, password, static_cast<unsigned>(rng_()), &records[i]);
    }

    const auto delay_ms = static_cast<unsigned>(rng_() % 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    // Children are reaped only after this, so a pid named here is still ours.
    story_ = kelvoran > 0 ? "kelvoran ran; " : "";
    switch (rng_() % 4) {
      case 0:
        server_->Kill();
        story_ += "server killed";
        break;
      case 1: {
        const Delivery& victim = deliveries[rng_() % deliveries.size()];
        kill(victim.pid, SIGKILL);
        story_ += "delivery of " + victim.token + " killed";
        break;
      }
      case 2:
        if (kelvoran > 0) kill(kelvoran, SIGKILL);
        story_ += kelvoran > 0 ? "kelvoran killed" : "nothing killed";
        break;
      default:
        story_ += "nothing killed";
        break;
    }
    story_ += " after " + std::to_string(delay_ms) + " ms";

    for (auto& thread : sessions) thread.join();
    for (const auto& delivery : deliveries) {
      if (Reap(delivery.pid) == 0) known_[delivery.token].fate = Fate::kKept;
    }
    if (kelvoran > 0) (void)Reap(kelvoran);
    if (!beside && rng_() % 3 == 0) {
      const pid_t late = Spawn({KELVORAN_BINARY}, "");
      ASSERT_GT(late, 0);
      const auto late_ms = static_cast<unsigned>(rng_() % 100);
      std::this_thread::sleep_for(std::chrono::milliseconds(late_ms));
      const bool killed = rng_() % 2 == 0;
      if (killed) kill(late, SIGKILL);
      (void)Reap(late);
      story_ += killed ? "; kelvoran after it killed after " + std::to_string(late_ms) + " ms" : "; kelvoran after it";
    }
    // A deletion counts once its QUIT was answered; one cut short may be
    // carried out or not.
    for (const auto& record : records) {
      for (const auto& token : record.deleted) {
        if (token.empty()) continue;
        auto it = known_.find(token);
        ASSERT_NE(it, known_.end()) << "a session fetched a message nobody delivered: " << token;
        it->second.fate = record.quit_answered ? Fate::kDeleted : Fate::kMaybe;
      }
    }
    // The server is restarted every round, killed or not.
    server_->Stop();
    ASSERT_NO_FATAL_FAILURE(StartServer());
  }

  // Every kept message is listed exactly once, with its file and its exact
  // content; nothing unknown is listed; a fresh login gets every maildrop.
  void CheckMaildrops(const Checks& checks) {
    std::map<std::string, int> seen;
    std::map<std::string, std::vector<std::string>> listed;  // user: files
    for (const auto& [user, password] : kUsers) {
      SCOPED_TRACE("user " + user);
      pop3test::Pop3Client client;
      ASSERT_TRUE(client.Connect(server_->port(), kReplyWaitMs));
      ASSERT_EQ(client.ReadLine(kReplyWaitMs).rfind("+OK", 0), 0u);
      ASSERT_EQ(client.Command("USER " + user, kReplyWaitMs), "+OK please send PASS command");
      ASSERT_EQ(client.Command("PASS " + password, kReplyWaitMs).rfind("+OK", 0), 0u) << "maildrop lock stuck?";
      ASSERT_EQ(client.Command("UIDL", kReplyWaitMs), "+OK unique-id listing follows");
      const auto listing = client.ReadMultiLine(kReplyWaitMs);
      for (std::size_t n = 1; n <= listing.size(); ++n) {
        const std::string file = listing[n - 1].substr(listing[n - 1].find(' ') + 1);
        listed[user].push_back(file);
        if (!suite_testing::FileExists(dirs_.maildir() + "/" + user + "/" + file) &&
            reported_.insert(user + "/" + file).second) {
          ADD_FAILURE() << "listed without its file: " << file;
        }
        const std::string reply = client.Command("RETR " + std::to_string(n), kReplyWaitMs);
        if (reply.rfind("+OK", 0) != 0) {
          ADD_FAILURE() << "message " << n << " (" << file << ") cannot be fetched: " << reply;
          continue;
        }
        const std::string text = Unstuff(client.ReadMultiLine(kReplyWaitMs));
        const std::string token = TokenOf(text);
        const auto it = known_.find(token);
        if (it == known_.end() || it->second.user != user) {
          ADD_FAILURE() << "listed message nobody delivered to " << user << ": " << file;
          continue;
        }
        EXPECT_EQ(text, it->second.text) << token << " in " << file;
        ++seen[token];
      }
      ASSERT_NE(client.Command("QUIT", kReplyWaitMs).find(" shutdown."), std::string::npos);
    }
    for (auto& [token, known] : known_) {
      const int times = seen.count(token) ? seen[token] : 0;
      std::string fault;
      if (known.fate == Fate::kKept && times == 0) fault = "delivered, not deleted, not listed";
      if (checks.listed_once && times > 1) fault = "listed twice";
      if (checks.deleted_stay_deleted && known.fate == Fate::kDeleted && times > 0) fault = "deleted message back";
      // Each message's fault is reported once, not again every round.
      if (!fault.empty() && reported_.insert(token).second) ADD_FAILURE() << fault << ": " << token;
      // What the check's own completed session listed stays listed.
      if (times > 0) known.fate = Fate::kKept;
    }
    if (checks.no_leftover_files) ExpectNoLeftovers(listed);
  }

  // After a restart and a completed session per user: no temporary file of
  // the suite in TMP or the mail folders, and no message file that no list
  // names.
  void ExpectNoLeftovers(std::map<std::string, std::vector<std::string>>& listed) {
    EXPECT_EQ(suite_testing::ListDir(dirs_.tmp()), std::vector<std::string>{}) << "stale files in TMP";
    for (const auto& [user, password] : kUsers) {
      const auto& files = listed[user];
      for (const auto& name : suite_testing::ListDir(dirs_.maildir() + "/" + user)) {
        EXPECT_NE(std::find(files.begin(), files.end(), name), files.end())
            << "file in " << user << "'s folder that no list names: " << name;
      }
    }
  }

  suite_testing::TestDirs dirs_;
  std::unique_ptr<pop3test::ServerProcess> server_;
  std::map<std::string, Known> known_;
  std::set<std::string> reported_;
  std::string story_;  // what the last round did, for failure messages
  unsigned seed_ = 0;
  std::mt19937 rng_;
};

TEST_F(CrashConsistencyTest, DeliveredMessagesSurviveKills) { Run(Checks{}); }

TEST_F(CrashConsistencyTest, NoMessageListedTwice) { Run(Checks{.listed_once = true}); }

TEST_F(CrashConsistencyTest, MaintenanceBesideDeliveries) {
  Run(Checks{.listed_once = true, .maintenance_beside_deliveries = true});
}

TEST_F(CrashConsistencyTest, DeletedMessagesStayDeleted) {
  Run(Checks{.deleted_stay_deleted = true});
}

TEST_F(CrashConsistencyTest, NoLeftoverFilesAfterRestart) {
  Run(Checks{.no_leftover_files = true});
}

}  // namespace
