// The profile store's SQLite driver: one file with one table of
// (application, key, value) rows. Values are kept as BLOBs whatever was written, so a string
// and a binary record read back byte for byte. Names and values reach SQL
// only as bound parameters.
//
// Connections: a closed profile keeps its connection and prepared statements
// in a small process-wide cache of idle connections, one per path, so that
// the next open of the path is a stat and a hand-over. A thread takes the
// idle connection or, when another thread holds it, opens one of its own; a
// connection is used by one thread at a time. A cached connection is dropped
// instead of reused when the file at the path is another one (renamed over,
// removed) or no longer holds a database (written over in place), when it
// met an SQLite error, and in a forked child.
//
// Reads: SQLite takes and drops a lock of the log's index (two fcntl calls)
// around every read transaction, most of a read's time. A holder of the
// store's lock, under which no other access writes, has its reads share one
// read transaction until its next write, transaction or close
// (ProfileIntent::holds_store_lock).
//
// Durability: write-ahead log (journal_mode WAL, kept in the file) with
// synchronous NORMAL. A commit that returned survives the end of any process
// (the log is in the page cache of the system); a power loss may take the
// last commits since the log was last flushed, never half of one. A profile
// set durable commits with synchronous FULL, which flushes the log before the
// commit returns. Connections never checkpoint or delete the log when they
// close: the log is found by name, and after a replacement it is no longer
// the old file's.
//
// Checkpoints: SQLite's automatic checkpoint would copy the log back into
// the file inside the commit that grows it past its limit, that is while
// the caller holds the store's lock, and every other access waits for it. Instead a
// commit that leaves the log longer than kCheckpointPages only marks the
// path, and ProfileCheckpointIfDue, called once the caller holds no lock,
// copies the log on a connection of its own without blocking readers or
// writers (SQLite's passive checkpoint); when no commit came in meanwhile,
// the next commit writes the log from its start again (the log is not
// truncated: growing the file anew slows the commits that follow). That
// start again needs the log's index in shared memory, which outlives no process: a process that opens
// the file when none has it open rebuilds the index from the whole log
// (reading all of it) and does not know what was copied. A process that
// ends soon after its accesses therefore calls
// ProfileCheckpointIfDueAtExit, which also empties the log. A log that
// still grows to kCheckpointHardPages is checkpointed inside the commit:
// under steady load, where commits keep coming while the copy is
// flushed, and in callers that call neither. A process runs one checkpoint
// at a time.
//
// The file holds its data: the log alone would be lost with its "-wal"
// file (a copy of user.ini, a removed log). A durable commit's checkpoint
// is due at once (the tools' and deliveries' commits), and a server copies
// any commit that has been only in the log for a second
// (ProfileCheckpointIfStale) and everything at its shutdown. Only
// ProfileCreate makes a store; an open never takes a missing, empty or
// table-less file for an empty store.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "platform/errors.h"
#include "profile_store_driver.h"
#include "this_process.h"

namespace platform {

namespace {

enum Statement : int {
  kSelect,
  kUpsert,
  kDeleteKey,
  kDeleteApplication,
  kBegin,
  kBeginReads,
  kCommit,
  kRollback,
  kSyncFull,
  kSyncNormal,
  kDataVersion,
  kStatementCount,
};

constexpr const char* kSql[kStatementCount] = {
    "SELECT value FROM profile WHERE application = ?1 AND key = ?2",
    "INSERT OR REPLACE INTO profile (application, key, value) VALUES (?1, ?2, ?3)",
    "DELETE FROM profile WHERE application = ?1 AND key = ?2",
    "DELETE FROM profile WHERE application = ?1",
    "BEGIN IMMEDIATE",
    "BEGIN",
    "COMMIT",
    "ROLLBACK",
    "PRAGMA synchronous = FULL",
    "PRAGMA synchronous = NORMAL",
    "PRAGMA data_version",
};

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS profile ("
    " application TEXT NOT NULL,"
    " key TEXT NOT NULL,"
    " value BLOB NOT NULL,"
    " PRIMARY KEY (application, key)) WITHOUT ROWID";

// Another program reading the file (a backup, an inspection) may hold its
// lock for a moment; the suite's own accesses are serialised by the store's
// lock. The
// first waits are short, so that a moment's lock costs an access
// microseconds, not the millisecond of SQLite's own busy handler.
constexpr int kBusyTimeoutMs = 5000;
constexpr int kBusyShortWaits = 200;
constexpr long kBusyShortWaitNs = 50'000;
constexpr long kBusyLongWaitNs = 1'000'000;

// Log pages (of 4 KiB) after which a checkpoint is due, and after which
// the commit runs it itself (SQLite's own default is 1000 pages).
constexpr int kCheckpointPages = 1000;
constexpr int kCheckpointHardPages = 4 * kCheckpointPages;

int ErrorFromSqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return kNoError;
    case SQLITE_FULL:
      return kErrorDiskFull;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return kErrorAccessDenied;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return kErrorSharingViolation;
    case SQLITE_NOMEM:
      return kErrorNotEnoughMemory;
    case SQLITE_CANTOPEN:
      return kErrorPathNotFound;
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
      return kErrorInvalidParameter;
    default:
      return kErrorGenFailure;
  }
}

// The stored file's path, at most this long with its NUL.
constexpr std::size_t kPathMax = 4096;

// Values whose writes a connection follows for ProfileValueStamp, and the
// room for the names of one (application, NUL, key, NUL).
constexpr int kWatchedMax = 4;
constexpr std::size_t kWatchedNameMax = 128;

struct WatchedValue {
  char names[kWatchedNameMax] = {};  // empty when the slot is free
  std::size_t app_length = 0;
  std::uint64_t last_write = 0;
};

// Idle connections kept per process; each holds two descriptors and a
// mapping of the log's index.
constexpr int kIdleMax = 4;

}  // namespace

struct SqliteProfile final : Profile {
  void Close() noexcept override;
  int Read(const char* app, const char* key, ProfileValueSink sink, void* context) noexcept override;
  int ReadShared(const char* app, const char* key, std::optional<ProfileStamp>& stamp, ProfileValueSink sink,
                 void* context) noexcept override;
  int Prefetch(const char*, const char* const*, int) noexcept override { return kNoError; }
  int TryLockAhead(const char*, const std::uint8_t*, std::size_t, const char*, const char* const*, int,
                   LockTakenAhead*) noexcept override {
    return kErrorInvalidFunction;  // the file is not shared between hosts
  }
  int Write(ProfileChange change, const char* app, const char* key, const void* data, int length) noexcept override;
  bool TransactionLost() noexcept override { return sqlite3_get_autocommit(db) != 0; }
  int Begin() noexcept override;
  int Commit(const char* release, bool* released, int* release_rc) noexcept override;
  int MakeDurable() noexcept override {
    durable = true;
    return kNoError;
  }
  bool Stamp(const char* app, const char* key, ProfileStamp* stamp) noexcept override;
  int Backup(const char* target) noexcept override;
  int Restore(const char* source) noexcept override;
  int ForEach(ProfileVisit visit, void* context) noexcept override;

  sqlite3* db = nullptr;
  sqlite3_stmt* statements[kStatementCount] = {};
  bool one_snapshot = false;  // the opener holds the store's lock
  bool reading = false;       // in the read transaction that reads share
  bool durable = false;    // asked for by the holder, until it closes
  bool sync_full = false;  // what the connection is set to now
  bool failed = false;     // met an SQLite error: not to be reused
  bool checkpoint_due = false;  // a commit left the log past kCheckpointPages
  bool committed = false;       // a commit since the open
  bool committed_durable = false;
  std::uint64_t serial = 0;     // this connection among the process's
  // The writes of this connection, numbered, and for each value that
  // ProfileValueStamp follows the number of the last one that could have
  // changed it: a write of that very key, a rollback, its application's
  // deletion, or a change of the file seen outside SQLite.
  std::uint64_t writes = 0;
  WatchedValue watched[kWatchedMax];
  int next_watched = 0;
  pid_t pid = 0;           // of the process that opened it
  struct stat file = {};   // the file it opened, as it was then
  SqliteProfile* next_abandoned = nullptr;
  char path[kPathMax] = {};
};

namespace {

struct IdleCache {
  std::mutex guard;
  SqliteProfile* idle[kIdleMax] = {};
  int next_evicted = 0;
  // Connections inherited from a parent process: never used or closed here
  // (their locks belong to the parent), only kept reachable.
  SqliteProfile* abandoned = nullptr;
  // The path whose log a commit of this process found past its limit, or
  // made due otherwise (a durable commit, the log's time bound).
  bool checkpoint_due = false;
  bool checkpointing = false;  // a thread of this process runs one
  // When the first commit of this process not yet copied to the file was
  // closed (CLOCK_MONOTONIC ns); 0 when none.
  std::int64_t unflushed_since = 0;
  char checkpoint_path[kPathMax] = {};
};
IdleCache g_cache;
std::atomic<std::uint64_t> g_next_serial{1};

// How long a commit may stay in the log alone, and whether a durable commit
// is copied into the file at once (every process but a server of many
// sessions, see ProfileServerCheckpoints).
constexpr std::int64_t kLogBoundNs = 1'000'000'000;
std::atomic<bool> g_checkpoint_durable{true};

std::int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void Abandon(SqliteProfile* profile) {
  const std::lock_guard<std::mutex> lock(g_cache.guard);
  profile->next_abandoned = g_cache.abandoned;
  g_cache.abandoned = profile;
}

// Takes the idle connection of path out of the cache, nullptr when none.
SqliteProfile* TakeIdle(const char* path, pid_t pid) {
  SqliteProfile* inherited = nullptr;
  SqliteProfile* found = nullptr;
  {
    const std::lock_guard<std::mutex> lock(g_cache.guard);
    for (SqliteProfile*& slot : g_cache.idle) {
      if (slot == nullptr || std::strcmp(slot->path, path) != 0) continue;
      (slot->pid == pid ? found : inherited) = slot;
      slot = nullptr;
      break;
    }
  }
  if (inherited != nullptr) Abandon(inherited);
  return found;
}

// Puts a connection into the cache; returns the one that has to be closed
// instead (itself when its path is cached already, or the one evicted).
SqliteProfile* PutIdle(SqliteProfile* profile) {
  const std::lock_guard<std::mutex> lock(g_cache.guard);
  SqliteProfile** free_slot = nullptr;
  for (SqliteProfile*& slot : g_cache.idle) {
    if (slot == nullptr) {
      if (free_slot == nullptr) free_slot = &slot;
    } else if (std::strcmp(slot->path, profile->path) == 0) {
      return profile;
    }
  }
  if (free_slot != nullptr) {
    *free_slot = profile;
    return nullptr;
  }
  SqliteProfile*& victim = g_cache.idle[g_cache.next_evicted];
  g_cache.next_evicted = (g_cache.next_evicted + 1) % kIdleMax;
  SqliteProfile* evicted = victim;
  victim = profile;
  return evicted;
}

bool Names(const WatchedValue& value, const char* app, const char* key) {
  return std::strcmp(value.names, app) == 0 && std::strcmp(value.names + value.app_length + 1, key) == 0;
}

// Numbers a write of app and key; key nullptr: one that may change any value.
void CountWrite(SqliteProfile* profile, const char* app, const char* key) {
  const std::uint64_t write = ++profile->writes;
  for (WatchedValue& value : profile->watched) {
    if (value.names[0] != '\0' && (key == nullptr || Names(value, app, key))) value.last_write = write;
  }
}

// The followed value of app and key, followed from now on when it was not
// (in the place of the one followed longest); nullptr when the names are
// too long. A value followed anew starts at the current write's number: a
// stamp taken before it was last dropped differs from the new ones unless
// nothing at all was written in between.
WatchedValue* Watched(SqliteProfile* profile, const char* app, const char* key) {
  for (WatchedValue& value : profile->watched) {
    if (value.names[0] != '\0' && Names(value, app, key)) return &value;
  }
  const std::size_t app_length = std::strlen(app);
  const std::size_t key_length = std::strlen(key);
  if (app_length == 0 || app_length + key_length + 2 > kWatchedNameMax) return nullptr;
  WatchedValue& value = profile->watched[profile->next_watched];
  profile->next_watched = (profile->next_watched + 1) % kWatchedMax;
  std::memcpy(value.names, app, app_length + 1);
  std::memcpy(value.names + app_length + 1, key, key_length + 1);
  value.app_length = app_length;
  value.last_write = profile->writes;
  return &value;
}

// Turns an SQLite result into the platform's code and marks the connection
// failed on an error, so that it is closed rather than cached. SQLite rolls
// a transaction back by itself after some errors: every value may be what it
// was before.
int Checked(SqliteProfile* profile, int rc) {
  const int error = ErrorFromSqlite(rc);
  if (error != kNoError) {
    profile->failed = true;
    CountWrite(profile, nullptr, nullptr);
  }
  return error;
}

// A failed read's result: minus the code, never 0 even when SQLite's code
// says no error.
int FailedRead(SqliteProfile* profile, int rc) {
  profile->failed = true;
  const int error = ErrorFromSqlite(rc);
  return -(error != kNoError ? error : kErrorGenFailure);
}

sqlite3_stmt* Prepared(SqliteProfile* profile, Statement which) {
  sqlite3_stmt*& stmt = profile->statements[which];
  if (stmt == nullptr) {
    if (sqlite3_prepare_v3(profile->db, kSql[which], -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
        SQLITE_OK) {
      stmt = nullptr;
      profile->failed = true;
    }
  }
  return stmt;
}

// Runs a statement to its end and resets it for the next use.
int Run(sqlite3_stmt* stmt) {
  const int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

int RunStatement(SqliteProfile* profile, Statement which) {
  sqlite3_stmt* stmt = Prepared(profile, which);
  if (stmt == nullptr) return Checked(profile, sqlite3_errcode(profile->db));
  if (which == kRollback) CountWrite(profile, nullptr, nullptr);
  return Checked(profile, Run(stmt));
}

// SQLite calls this after every commit with the log's length in pages.
int AfterCommit(void* context, sqlite3* db, const char* name, int pages) {
  auto* profile = static_cast<SqliteProfile*>(context);
  profile->committed = true;
  if (profile->sync_full) profile->committed_durable = true;
  if (pages >= kCheckpointHardPages) {
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (pages >= kCheckpointPages) {
    static_cast<SqliteProfile*>(context)->checkpoint_due = true;
  }
  return SQLITE_OK;
}

// Short sleeps first, then longer ones, up to kBusyTimeoutMs in all.
int WhileBusy(void* /*context*/, int tries) {
  long wait_ns = kBusyShortWaitNs;
  if (tries >= kBusyShortWaits) {
    const long waited_ms = kBusyShortWaits * kBusyShortWaitNs / 1'000'000 + (tries - kBusyShortWaits);
    if (waited_ms >= kBusyTimeoutMs) return 0;
    wait_ns = kBusyLongWaitNs;
  }
  const timespec pause = {0, wait_ns};
  (void)nanosleep(&pause, nullptr);
  return 1;
}

// With one_snapshot, a read joins the read transaction of the reads before
// it, or begins one.
int BeginReads(SqliteProfile* profile) {
  if (!profile->one_snapshot || profile->reading || profile->in_transaction) return kNoError;
  const int result = RunStatement(profile, kBeginReads);
  profile->reading = result == kNoError;
  return result;
}

// Ends the reads' transaction, if one is open (SQLite may have ended it
// after an error). 0 or the store's code.
int EndReads(SqliteProfile* profile) {
  if (!profile->reading) return kNoError;
  profile->reading = false;
  if (sqlite3_get_autocommit(profile->db) != 0) return kNoError;
  int result = RunStatement(profile, kCommit);
  if (result != kNoError && sqlite3_get_autocommit(profile->db) == 0) (void)RunStatement(profile, kRollback);
  return result;
}

// Sets the connection's flush to what the holder asked for; called before a
// transaction or a lone write begins, as SQLite takes no change inside one.
int ApplyDurability(SqliteProfile* profile) {
  if (profile->sync_full == profile->durable) return kNoError;
  const int result = RunStatement(profile, profile->durable ? kSyncFull : kSyncNormal);
  if (result == kNoError) profile->sync_full = profile->durable;
  return result;
}

void Finish(SqliteProfile* profile) {
  for (sqlite3_stmt*& stmt : profile->statements) {
    sqlite3_finalize(stmt);
    stmt = nullptr;
  }
  sqlite3_close(profile->db);
  delete profile;
}

// Creates a missing file owner-only before SQLite opens it (SQLite would
// create it world-readable); the log and its index inherit the file's mode.
// A log or index left beside a removed file belongs to that file and goes
// with it. A missing directory fails here.
bool CreateFile(const char* path) {
  const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno == EEXIST;
  close(fd);
  for (const char* suffix : {"-wal", "-shm"}) {
    char side[kPathMax + 8];
    std::snprintf(side, sizeof side, "%s%s", path, suffix);
    (void)unlink(side);
  }
  return true;
}

// Reads the pragma's single result and compares it with expected.
bool PragmaGives(sqlite3* db, const char* sql, const char* expected) {
  sqlite3_stmt* stmt = nullptr;
  bool equal = false;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    equal = text != nullptr && std::strcmp(text, expected) == 0;
  }
  sqlite3_finalize(stmt);
  return equal;
}


// An empty file or one with SQLite's header. SQLite itself would take the
// first page from a log left beside the path, and so would not see a file
// that was overwritten with something else.
bool EmptyOrDatabase(const char* path) {
  static constexpr char kMagic[16] = "SQLite format 3";  // with its NUL
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char header[sizeof kMagic];
  const ssize_t n = pread(fd, header, sizeof header, 0);
  close(fd);
  return n == 0 || (n == static_cast<ssize_t>(sizeof header) && std::memcmp(header, kMagic, sizeof header) == 0);
}

// Whether the file at the path is still the one the connection opened.
// A file renamed over it or removed is another. Commits go to the log, and
// the file itself changes at every checkpoint, so a changed time or size
// alone does not end the connection (reconnecting after each checkpoint
// would make every access rebuild the log's index from the whole log). Only a
// file that no longer holds a database (written over in place) is another.
bool Unchanged(SqliteProfile* profile, const struct stat& now) {
  struct stat& then = profile->file;
  if (then.st_dev != now.st_dev || then.st_ino != now.st_ino) return false;
  if (then.st_size == now.st_size && then.st_mtim.tv_sec == now.st_mtim.tv_sec &&
      then.st_mtim.tv_nsec == now.st_mtim.tv_nsec && then.st_ctim.tv_sec == now.st_ctim.tv_sec &&
      then.st_ctim.tv_nsec == now.st_ctim.tv_nsec) {
    return true;
  }
  if (!EmptyOrDatabase(profile->path)) return false;
  then = now;
  CountWrite(profile, nullptr, nullptr);  // changed outside SQLite's sight, perhaps
  return true;
}

// A new connection to the file that stat described; with create, an empty
// file gets its table first. *error tells why none was made.
SqliteProfile* Connect(const char* path, const struct stat& file, bool create, int* error) {
  *error = kErrorOpenFailed;
  if (!EmptyOrDatabase(path)) return nullptr;
  if (file.st_size == 0 && !create) {
    *error = kProfileNoStore;
    return nullptr;
  }
  auto* profile = new (std::nothrow) SqliteProfile;
  if (profile == nullptr) {
    *error = kErrorNotEnoughMemory;
    return nullptr;
  }
  std::memcpy(profile->path, path, std::strlen(path) + 1);
  profile->pid = ThisProcess();
  profile->file = file;
  profile->serial = g_next_serial.fetch_add(1, std::memory_order_relaxed);
  if (sqlite3_open_v2(path, &profile->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    Finish(profile);
    return nullptr;
  }
  sqlite3_busy_handler(profile->db, WhileBusy, nullptr);
  sqlite3_extended_result_codes(profile->db, 1);
  sqlite3_db_config(profile->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // Takes the place of SQLite's automatic checkpoint.
  sqlite3_wal_hook(profile->db, AfterCommit, profile);
  if (!PragmaGives(profile->db, "PRAGMA journal_mode = WAL", "wal") ||
      RunStatement(profile, kSyncNormal) != kNoError) {
    Finish(profile);
    return nullptr;
  }
  // Preparing the query reads the schema. A file without the table holds no
  // store (its data may have been lost with its log): only its creator
  // makes the table.
  if (Prepared(profile, kSelect) == nullptr) {
    profile->failed = false;
    const bool no_table = sqlite3_errcode(profile->db) == SQLITE_ERROR;
    if (!create || sqlite3_exec(profile->db, kCreateTable, nullptr, nullptr, nullptr) != SQLITE_OK ||
        Prepared(profile, kSelect) == nullptr) {
      if (no_table && !create) *error = kProfileNoStore;
      Finish(profile);
      return nullptr;
    }
  }
  *error = kNoError;
  return profile;
}

// The local path SQLite is to open for path (a relative "file:..." is a
// file, not a URI); false when too long.
bool LocalPath(const char* path, char (&local)[kPathMax]) {
  const int n = std::snprintf(local, sizeof local, "%s%s", std::strncmp(path, "file:", 5) == 0 ? "./" : "", path);
  return n >= 0 && static_cast<std::size_t>(n) < sizeof local;
}

}  // namespace

Profile* OpenSqliteProfile(const char* path, const ProfileIntent& intent, int* error) noexcept {
  *error = kErrorInvalidParameter;
  char local[kPathMax];
  if (!LocalPath(path, local)) return nullptr;
  struct stat file;
  if (stat(local, &file) != 0) {
    *error = errno == ENOENT ? kProfileNoStore : ErrorFromErrno(errno);
    return nullptr;
  }
  SqliteProfile* profile = TakeIdle(local, ThisProcess());
  if (profile != nullptr && !Unchanged(profile, file)) {
    Finish(profile);
    profile = nullptr;
  }
  if (profile != nullptr) {
    *error = kNoError;
  } else {
    profile = Connect(local, file, false, error);
    if (profile == nullptr) return nullptr;
  }
  // Under the store's lock no other access writes: the reads may share a
  // snapshot.
  profile->one_snapshot = intent.holds_store_lock;
  profile->durable = intent.durable;
  return profile;
}

int CreateSqliteStore(const char* path) noexcept {
  char local[kPathMax];
  if (!LocalPath(path, local)) return kErrorFilenameExceedsRange;
  struct stat file;
  if (stat(local, &file) != 0 && (errno != ENOENT || !CreateFile(local) || stat(local, &file) != 0))
    return ErrorFromErrno(errno);
  int error = kNoError;
  SqliteProfile* profile = Connect(local, file, true, &error);
  if (profile == nullptr) return error;
  // The new table reaches the file itself, not only the log.
  (void)sqlite3_wal_checkpoint_v2(profile->db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  Finish(profile);
  return kNoError;
}

void SqliteProfile::Close() noexcept {
  SqliteProfile* profile = this;
  if (profile->pid != ThisProcess()) {
    Abandon(profile);
    return;
  }
  (void)EndReads(profile);
  profile->one_snapshot = false;
  if (profile->in_transaction || sqlite3_get_autocommit(profile->db) == 0) {
    (void)RunStatement(profile, kRollback);
  }
  profile->in_transaction = false;
  profile->durable = false;
  if (profile->committed) {
    const bool due = profile->checkpoint_due ||
                     (profile->committed_durable && g_checkpoint_durable.load(std::memory_order_relaxed));
    profile->checkpoint_due = profile->committed = profile->committed_durable = false;
    const std::int64_t now = MonotonicNs();
    const std::lock_guard<std::mutex> lock(g_cache.guard);
    std::memcpy(g_cache.checkpoint_path, profile->path, std::strlen(profile->path) + 1);
    if (due) g_cache.checkpoint_due = true;
    if (g_cache.unflushed_since == 0) g_cache.unflushed_since = now;
  }
  if (!profile->failed) profile = PutIdle(profile);
  if (profile != nullptr) Finish(profile);
}

namespace {

// Which checkpoint a call runs: one marked due, also one for commits older
// than the log's bound, or one for any commit not yet copied.
enum class When { kMarked, kStale, kAny };

// The path whose checkpoint is due, taken from the cache; false when none.
// *since: the unflushed mark taken with it.
bool TakeDueCheckpoint(When when, char (&path)[kPathMax], std::int64_t* since) {
  const std::lock_guard<std::mutex> lock(g_cache.guard);
  if (g_cache.checkpointing) return false;
  const std::int64_t first = g_cache.unflushed_since;
  // At the end, a log that was copied already is emptied too.
  const bool any = when == When::kAny && g_cache.checkpoint_path[0] != '\0';
  const bool stale = first != 0 && when == When::kStale && MonotonicNs() - first >= kLogBoundNs;
  if (!g_cache.checkpoint_due && !stale && !any) return false;
  g_cache.checkpoint_due = false;
  g_cache.checkpointing = true;
  g_cache.unflushed_since = 0;
  *since = first;
  std::memcpy(path, g_cache.checkpoint_path, sizeof path);
  return true;
}

// Copies path's log into the file on a connection of its own, which has no
// busy handler: it waits for no other connection. Then, with empty_log,
// empties the log if every page of it was copied and no connection reads
// it. Writers wait for that moment only (and for the copy of a commit that
// came in between). true when every page of the log reached the file.
bool Checkpoint(const char* path, bool empty_log) {
  bool complete = false;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // A read opens the log; a checkpoint of a connection that has not read
    // yet may find none.
    (void)sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
    int log = -1;
    int copied = -2;
    const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
    complete = rc == SQLITE_OK && log == copied;
    if (empty_log && complete) {
      (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    }
  }
  sqlite3_close(db);
  return complete;
}

// One checkpoint at a time per process: another one, begun meanwhile, would
// open a connection only to find the log's checkpoint lock taken. A copy
// that a reader kept from completing leaves its commits marked unflushed.
void CheckpointIfDue(bool empty_log, When when) {
  char path[kPathMax];
  std::int64_t since = 0;
  if (!TakeDueCheckpoint(when, path, &since)) return;
  const bool complete = Checkpoint(path, empty_log);
  const std::lock_guard<std::mutex> lock(g_cache.guard);
  g_cache.checkpointing = false;
  if (!complete && since != 0 && (g_cache.unflushed_since == 0 || since < g_cache.unflushed_since))
    g_cache.unflushed_since = since;
}

}  // namespace

void ProfileCheckpointIfDue() noexcept { CheckpointIfDue(false, When::kMarked); }

void ProfileCheckpointIfDueAtExit() noexcept { CheckpointIfDue(true, When::kMarked); }

void ProfileCheckpointIfStale() noexcept { CheckpointIfDue(false, When::kStale); }

void ProfileCheckpointAtShutdown() noexcept { CheckpointIfDue(true, When::kAny); }

void ProfileServerCheckpoints() noexcept { g_checkpoint_durable.store(false, std::memory_order_relaxed); }

namespace {

// Finds the value of app and key and hands it to sink while SQLite holds
// it: 0 (the sink's result), kProfileMissing, or a failed read's result.
template <typename Sink>
int Fetch(SqliteProfile* profile, const char* app, const char* key, Sink&& sink) {
  if (const int error = BeginReads(profile); error != kNoError) return -error;
  sqlite3_stmt* stmt = Prepared(profile, kSelect);
  if (stmt == nullptr) return FailedRead(profile, sqlite3_errcode(profile->db));
  int rc = sqlite3_bind_text(stmt, 1, app, -1, SQLITE_STATIC);
  if (rc == SQLITE_OK) rc = sqlite3_bind_text(stmt, 2, key, -1, SQLITE_STATIC);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  int result = kProfileMissing;
  if (rc == SQLITE_ROW) {
    const void* value = sqlite3_column_blob(stmt, 0);
    const int bytes = sqlite3_column_bytes(stmt, 0);
    // A value that cannot be fetched reads as NULL with an error code set.
    result = value == nullptr && bytes > 0 ? FailedRead(profile, sqlite3_errcode(profile->db)) : sink(value, bytes);
  } else if (rc != SQLITE_DONE) {
    result = FailedRead(profile, rc);
  }
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  return result;
}

}  // namespace


int SqliteProfile::Read(const char* app, const char* key, ProfileValueSink sink, void* context) noexcept {
  return Fetch(this, app, key, [&](const void* value, int bytes) {
    return sink(context, value, bytes) ? 0 : -kErrorNotEnoughMemory;
  });
}

int SqliteProfile::ReadShared(const char* app, const char* key, std::optional<ProfileStamp>& stamp,
                              ProfileValueSink sink, void* context) noexcept {
  ProfileStamp now;
  const bool stamped = Stamp(app, key, &now);
  if (stamped && stamp == now) return kProfileUnchanged;
  // Taken before the read: a write between the two leaves a stamp that the
  // next one differs from.
  stamp = stamped ? std::optional<ProfileStamp>(now) : std::nullopt;
  return Read(app, key, sink, context);
}

int SqliteProfile::Write(ProfileChange change, const char* app, const char* key, const void* data,
                         int length) noexcept {
  SqliteProfile* profile = this;
  CountWrite(profile, app, key);
  if (!profile->in_transaction) {
    int result = EndReads(profile);
    if (result == kNoError) result = ApplyDurability(profile);
    if (result != kNoError) return result;
  }
  const Statement which = change == ProfileChange::kPut         ? kUpsert
                          : change == ProfileChange::kDeleteKey ? kDeleteKey
                                                                : kDeleteApplication;
  sqlite3_stmt* stmt = Prepared(profile, which);
  if (stmt == nullptr) return Checked(profile, sqlite3_errcode(profile->db));
  int rc = sqlite3_bind_text(stmt, 1, app, -1, SQLITE_STATIC);
  if (rc == SQLITE_OK && which != kDeleteApplication) rc = sqlite3_bind_text(stmt, 2, key, -1, SQLITE_STATIC);
  if (rc == SQLITE_OK && which == kUpsert) rc = sqlite3_bind_blob(stmt, 3, data, length, SQLITE_STATIC);
  if (rc != SQLITE_OK) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return Checked(profile, rc);
  }
  return Checked(profile, Run(stmt));
}

int SqliteProfile::Begin() noexcept {
  int result = EndReads(this);
  if (result == kNoError) result = ApplyDurability(this);
  if (result == kNoError) result = RunStatement(this, kBegin);
  return result;
}

int SqliteProfile::Commit(const char*, bool*, int*) noexcept {
  const int result = RunStatement(this, kCommit);
  // A commit that failed leaves nothing of the transaction behind.
  if (result != kNoError && sqlite3_get_autocommit(db) == 0) (void)RunStatement(this, kRollback);
  return result;
}

bool SqliteProfile::Stamp(const char* app, const char* key, ProfileStamp* stamp) noexcept {
  const WatchedValue* value = Watched(this, app, key);
  sqlite3_stmt* stmt = value != nullptr && BeginReads(this) == kNoError ? Prepared(this, kDataVersion) : nullptr;
  if (stmt == nullptr) return false;
  const int rc = sqlite3_step(stmt);
  const bool read = rc == SQLITE_ROW;
  if (read) *stamp = {serial, sqlite3_column_int64(stmt, 0), value->last_write};
  sqlite3_reset(stmt);
  if (!read) failed = true;
  return read;
}
namespace {

// Copies every page of from into to in one step; 0 or the store's code.
int CopyPages(sqlite3* to, sqlite3* from) {
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  if (backup == nullptr) return ErrorFromSqlite(sqlite3_errcode(to));
  const int step = sqlite3_backup_step(backup, -1);
  const int finish = sqlite3_backup_finish(backup);
  return step != SQLITE_DONE ? ErrorFromSqlite(step) : ErrorFromSqlite(finish);
}

}  // namespace

int SqliteProfile::Backup(const char* target) noexcept {
  SqliteProfile* profile = this;
  if (const int ended = EndReads(profile); ended != kNoError) return ended;
  char temporary[kPathMax];
  if (std::snprintf(temporary, sizeof temporary, "%s.new", target) >= static_cast<int>(sizeof temporary))
    return kErrorFilenameExceedsRange;
  (void)unlink(temporary);  // a copy cut short before; a missing one is fine
  if (!CreateFile(temporary)) return kErrorAccessDenied;
  sqlite3* copy = nullptr;
  int result = sqlite3_open_v2(temporary, &copy, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK
                   ? CopyPages(copy, profile->db)
                   : kErrorOpenFailed;
  // The copy is one file, without a log beside it.
  if (result == kNoError && !PragmaGives(copy, "PRAGMA journal_mode = DELETE", "delete")) result = kErrorGenFailure;
  sqlite3_close(copy);
  if (result == kNoError) {
    const int fd = open(temporary, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) result = kErrorGenFailure;
    if (fd >= 0) close(fd);
  }
  if (result == kNoError && rename(temporary, target) != 0) result = kErrorAccessDenied;
  if (result != kNoError) (void)unlink(temporary);
  return result;
}

int SqliteProfile::Restore(const char* source) noexcept {
  SqliteProfile* profile = this;
  if (const int ended = EndReads(profile); ended != kNoError) return ended;
  struct stat source_file;
  if (stat(source, &source_file) != 0) return kErrorFileNotFound;
  sqlite3* copy = nullptr;
  int result = kErrorOpenFailed;
  if (sqlite3_open_v2(source, &copy, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // A copy of a profile store holds its table, and nothing else is taken.
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(copy, "SELECT count(*) FROM profile", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      result = kNoError;
    }
    sqlite3_finalize(stmt);
  }
  if (result == kNoError) result = ApplyDurability(profile);
  if (result == kNoError) result = CopyPages(profile->db, copy);
  sqlite3_close(copy);
  // The store stays in write-ahead-log mode, whatever the copy was in.
  if (result == kNoError && !PragmaGives(profile->db, "PRAGMA journal_mode = WAL", "wal")) result = kErrorGenFailure;
  ++profile->writes;
  return result;
}


namespace {

// Hands every row of stmt (application, key, value) to visit; 0 when all
// were read.
int VisitRows(sqlite3_stmt* stmt, ProfileVisit visit, void* context) {
  try {
    const auto column = [&](int i) {
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      if (bytes == nullptr) return std::string();
      return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    };
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) visit(context, column(0), column(1), column(2));
    return rc == SQLITE_DONE ? kNoError : kErrorGenFailure;
  } catch (...) {
    return kErrorNotEnoughMemory;
  }
}

constexpr const char* kSelectAll = "SELECT application, key, value FROM profile ORDER BY application, key";

}  // namespace

int SqliteProfile::ForEach(ProfileVisit visit, void* context) noexcept {
  if (const int ended = EndReads(this); ended != kNoError) return ended;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, kSelectAll, -1, &stmt, nullptr) != SQLITE_OK) return Checked(this, sqlite3_errcode(db));
  const int result = VisitRows(stmt, visit, context);
  sqlite3_finalize(stmt);
  return result;
}

int ForEachInSqliteFile(const char* path, ProfileVisit visit, void* context) noexcept {
  struct stat st{};
  if (stat(path, &st) != 0) return kErrorFileNotFound;
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  int result = kErrorGenFailure;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, kSelectAll, -1, &stmt, nullptr) == SQLITE_OK) {
    result = VisitRows(stmt, visit, context);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return result;
}

}  // namespace platform
