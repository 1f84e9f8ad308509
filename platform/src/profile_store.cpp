// The profile store: one SQLite file with one table of (application, key,
// value) rows. Values are kept as BLOBs whatever was written, so a string
// and a binary record read back byte for byte. Names and values reach SQL
// only as bound parameters.
//
// Durability: rollback journal (journal_mode DELETE, SQLite's default, in
// which new files are made) with synchronous FULL on every open.
// A commit has returned only after the journal and the file were flushed, so
// a returned write survives the end of any process, and a writer that dies
// mid-write leaves a hot journal that the next opener rolls back. The
// rollback journal is chosen over WAL because every access opens and closes
// the file: WAL would create, checkpoint and delete its side files on each
// access, which costs more than the journal's extra flush. Keeping the WAL
// between opens with no checkpoint on close halves the flushes of a write,
// but then every first open replays the whole WAL, which makes each read
// access some 30 times dearer and leaves writes no clearly cheaper.
#include "platform/profile_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/errors.h"
#include "pg_connection.h"
#include "profile_store_pg.h"

namespace platform {

namespace {

enum Statement : int {
  kSelect,
  kUpsert,
  kDeleteKey,
  kDeleteApplication,
  kBegin,
  kCommit,
  kRollback,
  kStatementCount,
};

constexpr const char* kSql[kStatementCount] = {
    "SELECT value FROM profile WHERE application = ?1 AND key = ?2",
    "INSERT OR REPLACE INTO profile (application, key, value) VALUES (?1, ?2, ?3)",
    "DELETE FROM profile WHERE application = ?1 AND key = ?2",
    "DELETE FROM profile WHERE application = ?1",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
};

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS profile ("
    " application TEXT NOT NULL,"
    " key TEXT NOT NULL,"
    " value BLOB NOT NULL,"
    " PRIMARY KEY (application, key)) WITHOUT ROWID";

// Another program reading the file (a backup, an inspection) may hold its
// lock for a moment; the suite's own accesses are serialised by Q_INI.
constexpr int kBusyTimeoutMs = 5000;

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

// A failed read's result: minus the code, never 0 even when SQLite's code
// says no error.
int FailedRead(int rc) {
  const int error = ErrorFromSqlite(rc);
  return -(error != kNoError ? error : kErrorGenFailure);
}

// Creates a missing file owner-only before SQLite opens it (SQLite would
// create it world-readable); the journal inherits the file's mode. A missing
// directory fails here.
bool EnsureFile(const char* path) {
  const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  return errno == EEXIST;
}

}  // namespace

struct Profile {
  pg::PgProfile* pg = nullptr;  // set when the store is a PostgreSQL database
  sqlite3* db = nullptr;
  sqlite3_stmt* statements[kStatementCount] = {};
  bool in_transaction = false;
};

namespace {

sqlite3_stmt* Prepared(Profile* profile, Statement which) {
  sqlite3_stmt*& stmt = profile->statements[which];
  if (stmt == nullptr) {
    if (sqlite3_prepare_v3(profile->db, kSql[which], -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
        SQLITE_OK) {
      stmt = nullptr;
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

int RunStatement(Profile* profile, Statement which) {
  sqlite3_stmt* stmt = Prepared(profile, which);
  if (stmt == nullptr) return ErrorFromSqlite(sqlite3_errcode(profile->db));
  return ErrorFromSqlite(Run(stmt));
}

void Finish(Profile* profile) {
  for (sqlite3_stmt*& stmt : profile->statements) {
    sqlite3_finalize(stmt);
    stmt = nullptr;
  }
  sqlite3_close(profile->db);
  delete profile;
}

}  // namespace

Profile* ProfileOpen(const char* path) noexcept {
  if (path == nullptr || path[0] == '\0') return nullptr;
  // A database URL, given or chosen by BRELLIS_PROFILE_URL, takes the place of the file.
  if (const char* url = pg::IsPostgresUrl(path) ? path : pg::ChosenUrl()) {
    auto* profile = new (std::nothrow) Profile;
    if (profile != nullptr && (profile->pg = pg::OpenProfile(url)) == nullptr) {
      delete profile;
      profile = nullptr;
    }
    return profile;
  }
  // SQLite takes a name beginning with "file:" for a URI; a relative path
  // of that spelling is meant as a file.
  char local[4096];
  if (std::strncmp(path, "file:", 5) == 0) {
    if (std::strlen(path) + 3 > sizeof local) return nullptr;
    std::strcpy(local, "./");
    std::strcat(local, path);
    path = local;
  }
  if (!EnsureFile(path)) return nullptr;

  auto* profile = new (std::nothrow) Profile;
  if (profile == nullptr) return nullptr;
  if (sqlite3_open_v2(path, &profile->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    Finish(profile);
    return nullptr;
  }
  sqlite3_busy_timeout(profile->db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(profile->db, 1);
  if (sqlite3_exec(profile->db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr) != SQLITE_OK) {
    Finish(profile);
    return nullptr;
  }
  // Preparing the query reads the schema, so a file that is no database
  // fails here; a new, empty file gets its table first.
  if (Prepared(profile, kSelect) == nullptr) {
    if (sqlite3_exec(profile->db, kCreateTable, nullptr, nullptr, nullptr) != SQLITE_OK ||
        Prepared(profile, kSelect) == nullptr) {
      Finish(profile);
      return nullptr;
    }
  }
  return profile;
}

void ProfileClose(Profile* profile) noexcept {
  if (profile == nullptr) return;
  if (profile->pg != nullptr) pg::CloseProfile(profile->pg);
  if (profile->in_transaction) (void)RunStatement(profile, kRollback);
  Finish(profile);
}

int ProfileQueryValue(Profile* profile, const char* app, const char* key, void* buffer, int size,
                      int* length) noexcept {
  int full = 0;
  if (length == nullptr) length = &full;
  *length = 0;
  if (size < 0 || (buffer == nullptr && size > 0)) return -kErrorInvalidParameter;
  auto* out = static_cast<unsigned char*>(buffer);
  if (size > 0) out[0] = 0;
  if (profile == nullptr) return -kErrorInvalidHandle;
  if (app == nullptr || key == nullptr) return -kErrorInvalidParameter;
  if (profile->pg != nullptr) return pg::QueryValue(profile->pg, app, key, buffer, size, length);
  sqlite3_stmt* stmt = Prepared(profile, kSelect);
  if (stmt == nullptr) return FailedRead(sqlite3_errcode(profile->db));
  int rc = sqlite3_bind_text(stmt, 1, app, -1, SQLITE_STATIC);
  if (rc == SQLITE_OK) rc = sqlite3_bind_text(stmt, 2, key, -1, SQLITE_STATIC);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  int result = kProfileMissing;
  if (rc == SQLITE_ROW) {
    const void* value = sqlite3_column_blob(stmt, 0);
    const int bytes = sqlite3_column_bytes(stmt, 0);
    // A value that cannot be fetched reads as NULL with an error code set.
    if (value == nullptr && bytes > 0) {
      result = FailedRead(sqlite3_errcode(profile->db));
    } else {
      const int copied = bytes < size ? bytes : size;
      if (copied > 0) std::memcpy(out, value, static_cast<std::size_t>(copied));
      if (copied < size) out[copied] = 0;
      *length = bytes;
      result = 0;
    }
  } else if (rc != SQLITE_DONE) {
    result = FailedRead(rc);
  }
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  return result;
}

int ProfileQuery(Profile* profile, const char* app, const char* key, void* buffer, int size) noexcept {
  if (buffer == nullptr || size <= 0) return 0;
  int length = 0;
  if (ProfileQueryValue(profile, app, key, buffer, size, &length) != 0) {
    static_cast<unsigned char*>(buffer)[0] = 0;
    return 0;
  }
  return length < size ? length : size;
}

int ProfileWriteString(Profile* profile, const char* app, const char* key, const char* value) noexcept {
  if (value == nullptr) return ProfileWriteData(profile, app, key, nullptr, 0);
  return ProfileWriteData(profile, app, key, value, static_cast<int>(std::strlen(value)));
}

int ProfileWriteData(Profile* profile, const char* app, const char* key, const void* data,
                     int length) noexcept {
  if (profile == nullptr) return kErrorInvalidHandle;
  if (app == nullptr || length < 0) return kErrorInvalidParameter;
  if (profile->pg != nullptr) return pg::WriteData(profile->pg, app, key, data, length);
  // SQLite ends a transaction by itself on some errors (disk full, I/O);
  // a later write would then stand alone instead of joining the others.
  if (profile->in_transaction && sqlite3_get_autocommit(profile->db) != 0) return kErrorGenFailure;
  Statement which = kUpsert;
  if (key == nullptr) {
    which = kDeleteApplication;
  } else if (data == nullptr) {
    which = kDeleteKey;
  }
  sqlite3_stmt* stmt = Prepared(profile, which);
  if (stmt == nullptr) return ErrorFromSqlite(sqlite3_errcode(profile->db));
  static const unsigned char kEmpty = 0;
  int rc = sqlite3_bind_text(stmt, 1, app, -1, SQLITE_STATIC);
  if (rc == SQLITE_OK && which != kDeleteApplication) rc = sqlite3_bind_text(stmt, 2, key, -1, SQLITE_STATIC);
  if (rc == SQLITE_OK && which == kUpsert) {
    // A zero-length value is an empty BLOB, never NULL.
    rc = sqlite3_bind_blob(stmt, 3, length > 0 ? data : &kEmpty, length, SQLITE_STATIC);
  }
  if (rc != SQLITE_OK) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return ErrorFromSqlite(rc);
  }
  return ErrorFromSqlite(Run(stmt));
}

int ProfileBeginTransaction(Profile* profile) noexcept {
  if (profile == nullptr) return kErrorInvalidHandle;
  if (profile->pg != nullptr) return pg::BeginTransaction(profile->pg);
  if (profile->in_transaction) return kErrorInvalidFunction;
  const int result = RunStatement(profile, kBegin);
  profile->in_transaction = result == kNoError;
  return result;
}

int ProfileCommitTransaction(Profile* profile) noexcept {
  if (profile == nullptr) return kErrorInvalidHandle;
  if (profile->pg != nullptr) return pg::CommitTransaction(profile->pg);
  if (!profile->in_transaction) return kErrorInvalidFunction;
  const int result = RunStatement(profile, kCommit);
  // A commit that failed leaves nothing of the transaction behind.
  if (result != kNoError && sqlite3_get_autocommit(profile->db) == 0) (void)RunStatement(profile, kRollback);
  profile->in_transaction = false;
  return result;
}

}  // namespace platform
