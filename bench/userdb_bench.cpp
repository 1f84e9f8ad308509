// The user database: complete locked accesses (PrfRead, PrfWrite,
// PrfCheckPassword), the profile store's open and close, reads and writes on
// an open store, and what other journal and sync settings would cost for the
// same open-write-close access. The store lives in a fresh directory below
// /tmp; its cost depends on that file system's flushes.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "brellis.h"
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
// separate commits (arg 0) or one transaction (arg 1).
void BM_ThreeWritesInOneAccess(benchmark::State& state) {
  Db();
  const bool grouped = state.range(0) == 1;
  std::uint8_t mailbox[kMailboxBytes] = {};
  const std::uint8_t stamp[12] = {};
  for (auto _ : state) {
    const brellis::ProfileAccess access(0, 0);
    platform::Profile* p = access.profile();
    if (grouped) (void)platform::ProfileBeginTransaction(p);
    ++mailbox[0];
    (void)platform::ProfileWriteData(p, "user100", "Mailbox", mailbox, kMailboxBytes);
    (void)platform::ProfileWriteData(p, "user100", "POPFirstMailCheckDate", stamp, sizeof stamp);
    (void)platform::ProfileWriteData(p, "user100", "POPLastMailCheckDate", stamp, sizeof stamp);
    if (grouped && platform::ProfileCommitTransaction(p) != 0) state.SkipWithError("commit");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThreeWritesInOneAccess)->Arg(0)->Arg(1)->UseRealTime();

// Open, write one 800-byte value, close, on plain SQLite with other journal
// and sync settings, for comparison with the chosen rollback journal and
// full sync (the first row). The WAL rows may keep the WAL file between
// opens (persist) and leave checkpoints to the commits that fill it
// (no checkpoint on close, autocheckpoint after the given number of pages).
struct Setting {
  const char* label;
  const char* pragmas;
  bool persist_wal = false;
  bool no_checkpoint_on_close = false;
};
constexpr Setting kSettings[] = {
    {"DELETE/FULL", "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;"},
    {"DELETE/NORMAL", "PRAGMA journal_mode=DELETE; PRAGMA synchronous=NORMAL;"},
    {"DELETE/EXTRA", "PRAGMA journal_mode=DELETE; PRAGMA synchronous=EXTRA;"},
    {"TRUNCATE/FULL", "PRAGMA journal_mode=TRUNCATE; PRAGMA synchronous=FULL;"},
    {"PERSIST/FULL", "PRAGMA journal_mode=PERSIST; PRAGMA synchronous=FULL;"},
    {"WAL/FULL", "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"},
    {"WAL/NORMAL", "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"},
    {"WAL/FULL persist", "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", true, false},
    {"WAL/FULL persist no-ckpt-on-close", "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", true, true},
    {"WAL/FULL persist no-ckpt-on-close autockpt=64",
     "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA wal_autocheckpoint=64;", true, true},
    {"WAL/FULL persist no-ckpt-on-close autockpt=8",
     "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA wal_autocheckpoint=8;", true, true},
    {"DELETE/OFF (not durable)", "PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF;"},
};
constexpr int kSettingCount = static_cast<int>(sizeof kSettings / sizeof kSettings[0]);

void BM_OpenWriteCloseSetting(benchmark::State& state) {
  const Setting& setting = kSettings[state.range(0)];
  state.SetLabel(setting.label);
  const std::string path = Db().dir() + "/setting" + std::to_string(state.range(0)) + ".db";
  auto open = [&](sqlite3** db) {
    sqlite3_open_v2(path.c_str(), db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (setting.no_checkpoint_on_close) sqlite3_db_config(*db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_exec(*db, setting.pragmas, nullptr, nullptr, nullptr);
    if (setting.persist_wal) {
      int one = 1;
      sqlite3_file_control(*db, "main", SQLITE_FCNTL_PERSIST_WAL, &one);
    }
  };
  sqlite3* db = nullptr;
  open(&db);
  sqlite3_exec(db,
               "CREATE TABLE IF NOT EXISTS profile (application TEXT NOT NULL, key TEXT NOT NULL, value BLOB NOT NULL,"
               " PRIMARY KEY (application, key)) WITHOUT ROWID",
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
  std::uint8_t mailbox[kMailboxBytes] = {};
  for (auto _ : state) {
    open(&db);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO profile VALUES (?1, ?2, ?3)", -1, &stmt, nullptr);
    ++mailbox[0];
    sqlite3_bind_text(stmt, 1, "user100", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, "Mailbox", -1, SQLITE_STATIC);
    sqlite3_bind_blob(stmt, 3, mailbox, kMailboxBytes, SQLITE_STATIC);
    if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("write");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenWriteCloseSetting)->DenseRange(0, kSettingCount - 1)->UseRealTime();

}  // namespace
