// Connections to the shared PostgreSQL database. Every connection makes the
// tables it may need and prepares every statement in one round trip, so that
// an access costs one round trip per operation afterwards.
//
// Tables: brellis_profile holds the profile store (application, key and value
// as raw bytes, so that names and values read back byte for byte whatever the
// database's encoding); brellis_lock_holder, unlogged, the holder record of
// each named lock kept in the database (diagnostic only: lost on a crash of
// the database server, rewritten by the next holder).
#include "pg_connection.h"

#include <poll.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "platform/errors.h"
#include "platform/hash.h"
#include "platform/profile_store.h"
#include "this_process.h"

namespace platform::pg {

namespace {

constexpr const char* kSetup =
    // Two first connections must not both create the tables.
    "SELECT pg_advisory_xact_lock(1651665011, 1);"
    "CREATE TABLE IF NOT EXISTS brellis_profile ("
    " application bytea NOT NULL, key bytea NOT NULL, value bytea NOT NULL,"
    " PRIMARY KEY (application, key));"
    "CREATE UNLOGGED TABLE IF NOT EXISTS brellis_lock_holder ("
    " name bytea PRIMARY KEY, record bytea NOT NULL, backend_pid integer NOT NULL,"
    " taken timestamptz NOT NULL DEFAULT now());"
    "PREPARE profile_get(bytea, bytea) AS"
    " SELECT value FROM brellis_profile WHERE application = $1 AND key = $2;"
    // The row's version (xmin and ctid, as a stamp, both in their binary
    // forms), and its value unless that version is the one given.
    "PREPARE profile_get_stamped(bytea, bytea, xid, tid) AS"
    " SELECT xmin, ctid, CASE WHEN xmin = $3 AND ctid = $4 THEN NULL ELSE value END"
    " FROM brellis_profile WHERE application = $1 AND key = $2;"
    "PREPARE profile_get_some(bytea, bytea, bytea, bytea, bytea) AS"
    " SELECT key, value FROM brellis_profile WHERE application = $1 AND key IN ($2, $3, $4, $5);"
    "PREPARE profile_put(bytea, bytea, bytea) AS"
    " INSERT INTO brellis_profile (application, key, value) VALUES ($1, $2, $3)"
    " ON CONFLICT (application, key) DO UPDATE SET value = EXCLUDED.value;"
    "PREPARE profile_delete_key(bytea, bytea) AS"
    " DELETE FROM brellis_profile WHERE application = $1 AND key = $2;"
    "PREPARE profile_delete_application(bytea) AS"
    " DELETE FROM brellis_profile WHERE application = $1;"
    "PREPARE profile_all AS"
    " SELECT application, key, value FROM brellis_profile ORDER BY application, key;"
    // The wait's limit (lock_timeout, in ms; 0 none) is set in the same
    // statement, before the wait begins.
    "PREPARE lock_take(int8, text) AS"
    " WITH wait_limit AS MATERIALIZED (SELECT set_config('lock_timeout', $2, false))"
    " SELECT pg_advisory_lock($1) FROM wait_limit;"
    "PREPARE lock_try(int8) AS SELECT pg_try_advisory_lock($1);"
    // A try whose holder record is stored only when it was granted.
    "PREPARE lock_try_put(int8, bytea, bytea) AS"
    " WITH taken AS MATERIALIZED (SELECT pg_try_advisory_lock($1) AS granted),"
    " put AS (INSERT INTO brellis_lock_holder (name, record, backend_pid)"
    " SELECT $2, $3, pg_backend_pid() FROM taken WHERE granted"
    " ON CONFLICT (name) DO UPDATE SET record = EXCLUDED.record,"
    " backend_pid = EXCLUDED.backend_pid, taken = now())"
    " SELECT granted FROM taken;"
    // The locks of a profile access (profile_store_pg.cpp): the store's,
    // shared, with the first application's; then each application's; the
    // store's alone, exclusive, for an access of many applications. Each
    // sets the wait's limit as lock_take does. The "xlock" ones are taken
    // in a transaction and end with it.
    "PREPARE store_app_lock(int8, int8, text) AS"
    " WITH wait_limit AS MATERIALIZED (SELECT set_config('lock_timeout', $3, false))"
    " SELECT pg_advisory_lock_shared($1), pg_advisory_lock($2) FROM wait_limit;"
    "PREPARE store_app_lock_shared(int8, int8, text) AS"
    " WITH wait_limit AS MATERIALIZED (SELECT set_config('lock_timeout', $3, false))"
    " SELECT pg_advisory_lock_shared($1), pg_advisory_lock_shared($2) FROM wait_limit;"
    "PREPARE app_lock(int8, text) AS"
    " WITH wait_limit AS MATERIALIZED (SELECT set_config('lock_timeout', $2, false))"
    " SELECT pg_advisory_lock($1) FROM wait_limit;"
    "PREPARE app_lock_shared(int8, text) AS"
    " WITH wait_limit AS MATERIALIZED (SELECT set_config('lock_timeout', $2, false))"
    " SELECT pg_advisory_lock_shared($1) FROM wait_limit;"
    "PREPARE store_app_xlock(int8, int8, text) AS"
    " WITH wait_limit AS MATERIALIZED (SELECT set_config('lock_timeout', $3, false))"
    " SELECT pg_advisory_xact_lock_shared($1), pg_advisory_xact_lock($2) FROM wait_limit;"
    "PREPARE store_app_xlock_shared(int8, int8, text) AS"
    " WITH wait_limit AS MATERIALIZED (SELECT set_config('lock_timeout', $3, false))"
    " SELECT pg_advisory_xact_lock_shared($1), pg_advisory_xact_lock_shared($2) FROM wait_limit;"
    "PREPARE app_xlock(int8, text) AS"
    " WITH wait_limit AS MATERIALIZED (SELECT set_config('lock_timeout', $2, false))"
    " SELECT pg_advisory_xact_lock($1) FROM wait_limit;"
    "PREPARE app_xlock_shared(int8, text) AS"
    " WITH wait_limit AS MATERIALIZED (SELECT set_config('lock_timeout', $2, false))"
    " SELECT pg_advisory_xact_lock_shared($1) FROM wait_limit;"
    "PREPARE locks_free AS SELECT pg_advisory_unlock_all();"
    "PREPARE lock_free(int8) AS SELECT pg_advisory_unlock($1);"
    "PREPARE lock_free_shared(int8) AS SELECT pg_advisory_unlock_shared($1);"
    "PREPARE holder_put(bytea, bytea) AS"
    " INSERT INTO brellis_lock_holder (name, record, backend_pid) VALUES ($1, $2, pg_backend_pid())"
    " ON CONFLICT (name) DO UPDATE SET record = EXCLUDED.record,"
    " backend_pid = EXCLUDED.backend_pid, taken = now();"
    "PREPARE holder_get(bytea) AS SELECT record FROM brellis_lock_holder WHERE name = $1;";

void IgnoreNotice(void*, const char*) {}

// Transaction control, which PREPARE does not take, prepared through the
// protocol instead, so that no access has the server parse it again.
constexpr const char* kTransactionControl[][2] = {{kBegin, "BEGIN"},
                                                  {kNoFlushWait, "SET LOCAL synchronous_commit = off"},
                                                  {kCommit, "COMMIT"}};

bool PrepareTransactionControl(PGconn* conn) {
  if (PQenterPipelineMode(conn) != 1) return false;
  bool sent = true;
  for (const auto& [name, text] : kTransactionControl) sent = sent && PQsendPrepare(conn, name, text, 0, nullptr) == 1;
  sent = sent && PQpipelineSync(conn) == 1;
  // As in RunPipelined: two nullptrs in a row only come from a broken
  // connection.
  std::size_t prepared = 0;
  bool synced = false;
  for (int ends = 0; sent && !synced && ends < 2;) {
    PGresult* result = PQgetResult(conn);
    if (result == nullptr) {
      ++ends;
      continue;
    }
    ends = 0;
    const ExecStatusType status = PQresultStatus(result);
    PQclear(result);
    if (status == PGRES_PIPELINE_SYNC) synced = true;
    if (status == PGRES_COMMAND_OK) ++prepared;
  }
  return PQexitPipelineMode(conn) == 1 && synced && prepared == std::size(kTransactionControl);
}

// A pooled connection the server has closed meanwhile (a restart, an
// administrator's termination) has its last message or its end waiting on
// the socket; an idle connection of ours is sent nothing else.
bool StillOpen(PGconn* conn) {
  if (PQstatus(conn) != CONNECTION_OK) return false;
  pollfd p{PQsocket(conn), POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

}  // namespace

std::uint64_t LockKey(std::initializer_list<std::string_view> pieces) noexcept {
  std::uint64_t hash = kFnv64Basis;
  for (const std::string_view piece : pieces) hash = Fnv1a64(piece, hash);
  return hash;
}

bool IsPostgresUrl(const char* text) noexcept {
  return text != nullptr &&
         (std::strncmp(text, "postgresql://", 13) == 0 || std::strncmp(text, "postgres://", 11) == 0);
}

const char* ChosenUrl() noexcept {
  const char* url = std::getenv("BRELLIS_PROFILE_URL");
  return IsPostgresUrl(url) ? url : nullptr;
}

PGconn* Connect(const char* url) noexcept {
  if (!IsPostgresUrl(url)) return nullptr;
  // Later entries override earlier ones: the URL's own settings win.
  const char* const keywords[] = {"fallback_application_name", "connect_timeout", "dbname", nullptr};
  const char* const values[] = {"brellis", "10", url, nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, 1);
  if (conn == nullptr) return nullptr;
  if (PQstatus(conn) != CONNECTION_OK) {
    PQfinish(conn);
    return nullptr;
  }
  PQsetNoticeProcessor(conn, IgnoreNotice, nullptr);
  const Result setup(PQexec(conn, kSetup));
  if (!setup.Is(PGRES_COMMAND_OK) || !PrepareTransactionControl(conn)) {
    PQfinish(conn);
    return nullptr;
  }
  return conn;
}

PGconn* Pool::Take(const char* url) noexcept {
  {
    std::lock_guard<std::mutex> lock(guard_);
    const long pid = static_cast<long>(ThisProcess());
    if (owner_pid_ != pid) {
      // Inherited through fork: the parent still talks on these sockets.
      idle_.clear();
      urls_.clear();
      owner_pid_ = pid;
    }
    while (!idle_.empty()) {
      PGconn* conn = idle_.back();
      const bool same_url = urls_.back() == url;
      idle_.pop_back();
      urls_.pop_back();
      if (same_url && StillOpen(conn)) return conn;
      PQfinish(conn);
    }
  }
  return Connect(url);
}

void Pool::Give(PGconn* conn, const char* url) noexcept {
  if (conn == nullptr) return;
  if (PQstatus(conn) != CONNECTION_OK || PQtransactionStatus(conn) != PQTRANS_IDLE ||
      PQpipelineStatus(conn) != PQ_PIPELINE_OFF) {
    PQfinish(conn);
    return;
  }
  std::lock_guard<std::mutex> lock(guard_);
  if (owner_pid_ != static_cast<long>(ThisProcess())) return;  // a child's: never reused
  try {
    std::string kept(url);
    idle_.reserve(idle_.size() + 1);
    urls_.push_back(std::move(kept));
  } catch (const std::bad_alloc&) {
    PQfinish(conn);  // not kept: the next Take connects anew
    return;
  }
  idle_.push_back(conn);  // room reserved above
}

int ErrorOf(PGconn* conn, const PGresult* result) noexcept {
  if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) return kErrorNotReady;
  const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  if (state == nullptr) return kErrorGenFailure;
  if (std::strcmp(state, "55P03") == 0) return kErrorTimeout;  // lock_timeout ran out
  if (std::strncmp(state, "08", 2) == 0 || std::strncmp(state, "57P", 3) == 0) return kErrorNotReady;
  if (std::strcmp(state, "53100") == 0) return kErrorDiskFull;
  if (std::strcmp(state, "53200") == 0) return kErrorNotEnoughMemory;
  if (std::strcmp(state, "42501") == 0) return kErrorAccessDenied;
  if (std::strcmp(state, "40001") == 0 || std::strcmp(state, "40P01") == 0) return kErrorSharingViolation;
  return kErrorGenFailure;
}

namespace {
// The most parameters a statement takes: profile_get_some's application and
// keys; profile_get_stamped and the lock statements take four at most.
constexpr int kParametersMax = 1 + kProfilePrefetchMax;
static_assert(kProfilePrefetchMax == 4, "profile_get_some is prepared for the application and four keys");
static_assert(kParametersMax >= 4);
// Every parameter in binary.
constexpr std::array<int, kParametersMax> kBinary = [] {
  std::array<int, kParametersMax> formats{};
  formats.fill(1);
  return formats;
}();
}  // namespace

PGresult* RunPrepared(PGconn* conn, const char* statement, int count, const char* const* values,
                      const int* lengths) noexcept {
  if (count > kParametersMax) return nullptr;
  return PQexecPrepared(conn, statement, count, values, lengths, kBinary.data(), 1);
}

bool RunPipelined(PGconn* conn, const Prepared* statements, int count, PGresult** results) noexcept {
  for (int i = 0; i < count; ++i) results[i] = nullptr;
  if (PQenterPipelineMode(conn) != 1) return false;
  bool sent = true;
  for (int i = 0; i < count && sent; ++i) {
    const Prepared& s = statements[i];
    sent = s.count < 0 ? PQsendQueryParams(conn, s.name, 0, nullptr, nullptr, nullptr, nullptr, 1) == 1
                       : s.count <= kParametersMax &&
                             PQsendQueryPrepared(conn, s.name, s.count, s.values, s.lengths, kBinary.data(), 1) == 1;
  }
  sent = sent && PQpipelineSync(conn) == 1;
  bool synced = false;
  // Each statement's result is followed by a nullptr, the whole by the sync;
  // two nullptrs in a row only come from a connection that broke.
  for (int index = 0, ends = 0; sent && ends < 2;) {
    PGresult* result = PQgetResult(conn);
    if (result == nullptr) {
      ++ends;
      continue;
    }
    ends = 0;
    if (PQresultStatus(result) == PGRES_PIPELINE_SYNC) {
      PQclear(result);
      synced = true;
      break;
    }
    if (index < count) {
      results[index++] = result;
    } else {
      PQclear(result);
    }
  }
  // Fails while results are still due; Pool::Give then closes conn.
  return PQexitPipelineMode(conn) == 1 && synced;
}

}  // namespace platform::pg
