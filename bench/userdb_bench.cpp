// The user database: complete locked accesses (PrfRead, PrfWrite,
// PrfCheckPassword), the profile store's open and close, reads and writes on
// an open store, the time Q_INI is held by a login and a QUIT at the tail
// (where the log's checkpoints land), a login's wait while another thread's
// commits keep the log checkpointed, and the write tail under other journal,
// sync and checkpoint settings. The store lives in a fresh directory below
// /tmp; its cost depends on that file system's flushes.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "brellis.h"
#include "brellis_sessions.h"
#include "platform/named_lock.h"
#include "platform/profile_store.h"

namespace {

constexpr int kUsers = 200;
constexpr int kMailboxBytes = 800;  // 100 entries

// One directory with a filled user.ini for the whole run.
class Fixture {
 public:
  Fixture() {
    char templ[] = "/tmp/udb.XXXXXX";
    if (mkdtemp(templ) == nullptr) std::abort();
    dir_ = templ;
    const std::string ns = "udb" + std::to_string(getpid());
    setenv("BRELLIS_LOCK_NAMESPACE", ns.c_str(), 1);
    (void)brellis::SetVariable(brellis::ETCPath, dir_.c_str());
    (void)brellis::SetVariable(brellis::program_err_file, "userdb_bench.err");
    (void)brellis::UserIniPath(path_);
    if (platform::ProfileCreate(path_) != 0) std::abort();

    const brellis::ProfileAccess access(0, 0);
    platform::Profile* p = access.profile();
    if (p == nullptr || platform::ProfileBeginTransaction(p) != 0) std::abort();
    std::string list;
    const std::uint8_t mailbox[kMailboxBytes] = {};
    for (int i = 0; i < kUsers; ++i) {
      const std::string user = "user" + std::to_string(i);
      list += user + ";";
      (void)platform::ProfileWriteString(p, user.c_str(), "UserPassword", brellis::crypt("password", user.c_str()));
      (void)platform::ProfileWriteData(p, user.c_str(), "Mailbox", mailbox, kMailboxBytes);
    }
    (void)platform::ProfileWriteString(p, "UserList", "UserList", list.c_str());
    if (platform::ProfileCommitTransaction(p) != 0) std::abort();
  }
  ~Fixture() {
    platform::UnlinkNamedLock(brellis::kIniLock);
    platform::UnlinkNamedLock(brellis::kLogLock);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const char* path() const { return path_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  char path_[brellis::kUserIniPathMax + 1] = {};
};

Fixture& Db() {
  static Fixture fixture;
  return fixture;
}

// What a login and a logout add to a session: the two slot writes of the
// record (and the generation the publisher watches).
void BM_SessionRecordAddRemove(benchmark::State& state) {
  (void)Db();
  auto& registry = brellis::sessions::Registry::OfProcess();
  for (auto _ : state) {
    const int slot = registry.Add("user1", "192.0.2.1", "plain");
    registry.Remove(slot);
  }
}
BENCHMARK(BM_SessionRecordAddRemove);

// One publication of the process's list with range(0) sessions logged in
// (the standalone server's main thread, every heartbeat), then one
// `mailuser who` read of the published lists.
void BM_PublishSessions(benchmark::State& state) {
  (void)Db();
  auto& registry = brellis::sessions::Registry::OfProcess();
  std::vector<int> slots;
  for (int i = 0; i < state.range(0); ++i) slots.push_back(registry.Add("user1", "192.0.2.1", "plain"));
  for (auto _ : state) {
    brellis::sessions::Publisher publisher;  // a new one is due at once
    if (publisher.Tick() != 0) state.SkipWithError("publication failed");
  }
  for (const int slot : slots) registry.Remove(slot);
}
BENCHMARK(BM_PublishSessions)->Arg(0)->Arg(100)->Arg(1000)->UseRealTime();

void BM_ListEverywhere(benchmark::State& state) {
  (void)Db();
  auto& registry = brellis::sessions::Registry::OfProcess();
  const int slot = registry.Add("user1", "192.0.2.1", "plain");
  brellis::sessions::Publisher publisher;
  if (publisher.Tick() != 0) state.SkipWithError("publication failed");
  std::vector<brellis::sessions::Session> sessions;
  for (auto _ : state) {
    int published = 0;
    if (brellis::sessions::ListEverywhere(Db().dir().c_str(), sessions, &published) != 0 || published != 0) {
      state.SkipWithError("who failed");
    }
  }
  registry.Remove(slot);
}
BENCHMARK(BM_ListEverywhere)->UseRealTime();

void BM_PrfRead(benchmark::State& state) {
  Db();
  char buffer[kMailboxBytes];
  for (auto _ : state) {
    if (brellis::PrfRead("user100", "Mailbox", buffer, sizeof buffer) != kMailboxBytes) state.SkipWithError("read");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrfRead);

void BM_PrfWrite(benchmark::State& state) {
  Db();
  std::uint8_t mailbox[kMailboxBytes] = {};
  for (auto _ : state) {
    ++mailbox[0];
    if (brellis::PrfWrite("user100", "Mailbox", mailbox, kMailboxBytes, brellis::kPrfWriteBinary) != 0)
      state.SkipWithError("write");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrfWrite)->UseRealTime();

void BM_PrfCheckPassword(benchmark::State& state) {
  Db();
  for (auto _ : state) {
    if (brellis::PrfCheckPassword("user199", "password", nullptr) != 0) state.SkipWithError("check");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrfCheckPassword);

void BM_ProfileOpenClose(benchmark::State& state) {
  const char* path = Db().path();
  for (auto _ : state) {
    platform::Profile* p = platform::ProfileOpen(path);
    if (p == nullptr) state.SkipWithError("open");
    platform::ProfileClose(p);
  }
}
BENCHMARK(BM_ProfileOpenClose);

void BM_QueryOnOpenProfile(benchmark::State& state) {
  platform::Profile* p = platform::ProfileOpen(Db().path());
  char buffer[kMailboxBytes];
  for (auto _ : state) {
    if (platform::ProfileQuery(p, "user100", "Mailbox", buffer, sizeof buffer) != kMailboxBytes)
      state.SkipWithError("query");
  }
  platform::ProfileClose(p);
}
BENCHMARK(BM_QueryOnOpenProfile);

// One durable write on a profile that stays open: the commit alone.
void BM_WriteOnOpenProfile(benchmark::State& state) {
  platform::Profile* p = platform::ProfileOpen(Db().path());
  std::uint8_t mailbox[kMailboxBytes] = {};
  for (auto _ : state) {
    ++mailbox[0];
    if (platform::ProfileWriteData(p, "user100", "Mailbox", mailbox, kMailboxBytes) != 0) state.SkipWithError("write");
  }
  platform::ProfileClose(p);
}
BENCHMARK(BM_WriteOnOpenProfile)->UseRealTime();

// The server's QUIT: Mailbox and the two check dates in one access, as three
// separate commits (arg 0), one transaction (arg 1), or one durable
// transaction (arg 2, a flush per commit).
void BM_ThreeWritesInOneAccess(benchmark::State& state) {
  Db();
  const bool grouped = state.range(0) >= 1;
  const bool durable = state.range(0) == 2;
  std::uint8_t mailbox[kMailboxBytes] = {};
  const std::uint8_t stamp[12] = {};
  for (auto _ : state) {
    const brellis::ProfileAccess access(0, 0);
    platform::Profile* p = access.profile();
    if (durable) (void)platform::ProfileMakeDurable(p);
    if (grouped) (void)platform::ProfileBeginTransaction(p);
    ++mailbox[0];
    (void)platform::ProfileWriteData(p, "user100", "Mailbox", mailbox, kMailboxBytes);
    (void)platform::ProfileWriteData(p, "user100", "POPFirstMailCheckDate", stamp, sizeof stamp);
    (void)platform::ProfileWriteData(p, "user100", "POPLastMailCheckDate", stamp, sizeof stamp);
    if (grouped && platform::ProfileCommitTransaction(p) != 0) state.SkipWithError("commit");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThreeWritesInOneAccess)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

// Median, 99th and 99.9th percentile and maximum of the samples, in
// microseconds, as the benchmark's counters.
void ReportTail(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  auto at = [&us](double q) {
    return us[std::min(us.size() - 1, static_cast<std::size_t>(q * static_cast<double>(us.size())))];
  };
  state.counters["p50_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["p999_us"] = at(0.999);
  state.counters["max_us"] = us.back();
}

double MicrosecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// A login's access: the user list, the password, both lists read,
// MailboxInbound deleted. false when the user is not listed.
bool LoginAccess(const std::string& user) {
  char buffer[kMailboxBytes];
  const brellis::ProfileAccess access(0, 0);
  platform::Profile* p = access.profile();
  const bool listed = brellis::PrfUserExist(user.c_str(), p) == 0;
  (void)platform::ProfileQuery(p, user.c_str(), "UserPassword", buffer, sizeof buffer);
  (void)platform::ProfileQuery(p, user.c_str(), "Mailbox", buffer, sizeof buffer);
  (void)platform::ProfileQuery(p, user.c_str(), "MailboxInbound", buffer, sizeof buffer);
  (void)platform::ProfileWriteData(p, user.c_str(), "MailboxInbound", nullptr, 0);
  return listed;
}

// A QUIT's access: Mailbox (changed a little each time) and the two check
// dates in one transaction. 0 or the store's code.
int QuitAccess(const std::string& user, std::uint8_t (&mailbox)[kMailboxBytes]) {
  static const std::uint8_t kStamp[12] = {};
  const brellis::ProfileAccess access(0, 0);
  platform::Profile* p = access.profile();
  ++mailbox[0];
  const int begun = platform::ProfileBeginTransaction(p);
  if (begun != 0) return begun;
  (void)platform::ProfileWriteData(p, user.c_str(), "Mailbox", mailbox, kMailboxBytes);
  (void)platform::ProfileWriteData(p, user.c_str(), "POPFirstMailCheckDate", kStamp, sizeof kStamp);
  (void)platform::ProfileWriteData(p, user.c_str(), "POPLastMailCheckDate", kStamp, sizeof kStamp);
  return platform::ProfileCommitTransaction(p);
}

// The two accesses of a POP3 session, each timed from taking Q_INI to
// releasing it: the login (user list, password, Mailbox, MailboxInbound read;
// MailboxInbound deleted) and the QUIT (Mailbox and two dates in one
// transaction), over every user in turn. Enough sessions run for the log to
// be checkpointed many times, so the tail shows what a checkpoint costs the
// access that runs it.
void BM_SessionAccessTail(benchmark::State& state) {
  Db();
  std::vector<double> us;
  std::uint8_t mailbox[kMailboxBytes] = {};
  int session = 0;
  for (auto _ : state) {
    const std::string user = "user" + std::to_string(session++ % kUsers);
    auto start = std::chrono::steady_clock::now();
    if (!LoginAccess(user)) state.SkipWithError("user");
    us.push_back(MicrosecondsSince(start));
    start = std::chrono::steady_clock::now();
    if (QuitAccess(user, mailbox) != 0) state.SkipWithError("commit");
    us.push_back(MicrosecondsSince(start));
  }
  ReportTail(state, us);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionAccessTail)->Iterations(5000)->UseRealTime();

// A login's access (as in BM_SessionAccessTail) timed from asking for Q_INI
// to the end of the access, while another thread runs the QUIT's
// transaction back to back, so that the log is checkpointed many times
// during the run: the tail shows how long a login waits for a checkpoint.
void BM_LoginWhileCheckpointing(benchmark::State& state) {
  Db();
  std::atomic<bool> stop{false};
  std::atomic<long> commits{0};
  std::thread writer([&stop, &commits] {
    std::uint8_t mailbox[kMailboxBytes] = {};
    for (int n = 0; !stop.load(std::memory_order_relaxed) && n < 1'000'000; ++n) {
      if (QuitAccess("user" + std::to_string(n % kUsers), mailbox) == 0) {
        commits.fetch_add(1, std::memory_order_relaxed);
      }
    }
  });
  std::vector<double> us;
  int session = 0;
  for (auto _ : state) {
    const std::string user = "user" + std::to_string(session++ % kUsers);
    const auto start = std::chrono::steady_clock::now();
    if (!LoginAccess(user)) state.SkipWithError("user");
    us.push_back(MicrosecondsSince(start));
    // Room for the writer between logins, as between a server's sessions.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  stop.store(true);
  writer.join();
  ReportTail(state, us);
  state.counters["writer_commits"] = static_cast<double>(commits.load());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoginWhileCheckpointing)->Iterations(5000)->UseRealTime();

// One 800-byte write on a connection that stays open, to a different user
// each time, on plain SQLite with other journal, sync and checkpoint
// settings: the chosen WAL/NORMAL with SQLite's automatic checkpoint every
// 1000 pages (first row), smaller or no automatic checkpoints, full sync, and
// the rollback journal of before. The tail shows the writes that checkpoint.
struct Setting {
  const char* label;
  const char* pragmas;
};
constexpr Setting kSettings[] = {
    {"WAL/NORMAL autockpt=1000", "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"},
    {"WAL/NORMAL autockpt=100", "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=100;"},
    {"WAL/NORMAL no autockpt", "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0;"},
    {"WAL/FULL autockpt=1000", "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"},
    {"DELETE/FULL", "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;"},
};
constexpr int kSettingCount = static_cast<int>(sizeof kSettings / sizeof kSettings[0]);

void BM_KeptWriteTailSetting(benchmark::State& state) {
  const Setting& setting = kSettings[state.range(0)];
  state.SetLabel(setting.label);
  const std::string path = Db().dir() + "/setting" + std::to_string(state.range(0)) + ".db";
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_exec(db, setting.pragmas, nullptr, nullptr, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE IF NOT EXISTS profile (application TEXT NOT NULL, key TEXT NOT NULL, value BLOB NOT NULL,"
               " PRIMARY KEY (application, key)) WITHOUT ROWID",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO profile VALUES (?1, ?2, ?3)", -1, &stmt, nullptr);
  std::vector<double> us;
  std::uint8_t mailbox[kMailboxBytes] = {};
  int n = 0;
  for (auto _ : state) {
    const std::string user = "user" + std::to_string(n++ % kUsers);
    ++mailbox[0];
    const auto start = std::chrono::steady_clock::now();
    sqlite3_bind_text(stmt, 1, user.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, "Mailbox", -1, SQLITE_STATIC);
    sqlite3_bind_blob(stmt, 3, mailbox, kMailboxBytes, SQLITE_STATIC);
    if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("write");
    sqlite3_reset(stmt);
    us.push_back(MicrosecondsSince(start));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  ReportTail(state, us);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeptWriteTailSetting)->DenseRange(0, kSettingCount - 1)->Iterations(2000)->UseRealTime();

}  // namespace
