// Reading a whole store: the SQLite file through a read-only connection of
// its own (so a missing file is not created), the database through the
// backend.
#include "platform/profile_enumerate.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include "pg_connection.h"
#include "platform/errors.h"
#include "profile_store_pg.h"

namespace platform {

namespace {

int ForEachInFile(const char* path, ProfileVisit visit, void* context) {
  struct stat st{};
  // Tells a missing file apart from one that cannot be opened or queried, which ends as
  // kErrorGenFailure.
  if (stat(path, &st) != 0) return kErrorFileNotFound;
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  int result = kErrorGenFailure;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT application, key, value FROM profile ORDER BY application, key", -1, &stmt,
                         nullptr) == SQLITE_OK) {
    // Building the strings or the visitor may throw; catching here lets the statement and
    // connection be released and keeps the exception out of the noexcept ProfileForEach.
    try {
      const auto column = [&](int i) {
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, i));
        // SQLite gives a null pointer for a zero-length BLOB, so an empty value reaches the
        // visitor as an empty string.
        return bytes == nullptr ? std::string() : std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
      };
      int rc;
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) visit(context, column(0), column(1), column(2));
      // An error midway leaves the failure code, though the visitor has already seen the earlier
      // rows.
      if (rc == SQLITE_DONE) result = kNoError;
    } catch (...) {
      result = kErrorNotEnoughMemory;
    }
  }
  // The statement goes first, since sqlite3_close refuses a connection with unfinalized
  // statements; both calls accept nullptr.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return result;
}

}  // namespace

int ProfileForEach(const char* where, ProfileVisit visit, void* context) noexcept {
  if (where == nullptr || visit == nullptr) return kErrorInvalidParameter;
  // Only where decides: BRELLIS_PROFILE_URL is not consulted here.
  if (!pg::IsPostgresUrl(where)) return ForEachInFile(where, visit, context);
  pg::PgProfile* profile = pg::OpenProfile(where);
  if (profile == nullptr) return kErrorNotReady;
  const int result = pg::ForEachValue(profile, visit, context);
  pg::CloseProfile(profile);
  return result;
}

}  // namespace platform
