// Named locks as PostgreSQL session-level advisory locks. Each thread that
// holds one keeps a leased connection (see the header for why); the wait's
// limit is the connection's lock_timeout, set by the statement that waits.
// The holder records live in the unlogged table brellis_lock_holder, written
// without waiting for a flush: they are diagnostic only. A waiting request
// and its holder record travel together, so that taking a lock costs one
// round trip while nobody else holds it.
#include "platform/database_lock.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "pg_connection.h"
#include "platform/errors.h"
#include "platform/named_lock.h"

namespace platform {

namespace {

// A profile access of a thread that holds a lock borrows its connection
// (LendLockConnection).
pg::Pool& LockPool() {
  static pg::Pool* pool = new pg::Pool;  // outlives every thread's lease
  return *pool;
}

// "<namespace>/<name>": the name of a lock across every host of the
// installation, in fixed room (nothing here allocates outside a try).
struct QualifiedName {
  char text[kLockNamespaceMax + 1 + kLockNameMax + 1] = {};
  std::size_t length = 0;
  std::string_view view() const noexcept { return {text, length}; }
  bool empty() const noexcept { return length == 0; }
  void clear() noexcept {
    text[0] = '\0';
    length = 0;
  }
  bool operator==(const QualifiedName& other) const noexcept { return view() == other.view(); }
};

// The connection a thread holds its locks on, and how many it holds
// (counting each re-entry).
struct Lease {
  PGconn* conn = nullptr;
  std::string url;  // set inside a try (LeasedConnection)
  long pid = 0;
  int held = 0;
  bool lent = false;  // to a profile access of the thread (LendLockConnection)
  // A lock taken ahead (TriedAhead) that AcquireDatabaseLock did not claim
  // yet; counted in held.
  QualifiedName unclaimed;

  ~Lease() { End(); }
  // Gives the connection back, or closes it when it still holds locks (a
  // thread that ends holding a lock releases it this way).
  void End() {
    if (conn == nullptr || pid != static_cast<long>(getpid())) {
      conn = nullptr;
      return;
    }
    if (held > 0) {
      PQfinish(conn);
    } else {
      LockPool().Give(conn, url.c_str());
    }
    conn = nullptr;
    held = 0;
    lent = false;
    unclaimed.clear();
  }
};

thread_local Lease t_lease;

PGconn* LeasedConnection() {
  if (t_lease.conn != nullptr && t_lease.pid != static_cast<long>(getpid())) {
    t_lease.conn = nullptr;  // the parent's, inherited through fork
    t_lease.held = 0;
    t_lease.lent = false;
    t_lease.unclaimed.clear();
  }
  if (t_lease.conn != nullptr) return t_lease.conn;
  const char* url = pg::ChosenUrl();
  if (url == nullptr) return nullptr;
  PGconn* conn = LockPool().Take(url);
  if (conn == nullptr) return nullptr;
  try {
    t_lease.url = url;
  } catch (...) {
    LockPool().Give(conn, url);
    return nullptr;
  }
  t_lease.conn = conn;
  t_lease.pid = static_cast<long>(getpid());
  t_lease.held = 0;
  return t_lease.conn;
}

// After each operation: a thread that holds nothing keeps no connection,
// and one whose connection broke (or cannot be used again) has lost its
// locks with it.
void SettleLease() {
  if (t_lease.conn == nullptr) return;
  if (PQstatus(t_lease.conn) != CONNECTION_OK || PQpipelineStatus(t_lease.conn) != PQ_PIPELINE_OFF) {
    t_lease.held = 0;
    t_lease.unclaimed.clear();
  }
  if (t_lease.held == 0 && !t_lease.lent) t_lease.End();
}

// The qualified name of name; false when the name or namespace cannot be
// used.
bool Qualify(const char* name, QualifiedName* out) {
  if (CheckLockName(name) != kNoError) return false;
  const char* ns = LockNamespace();
  if (ns == nullptr) return false;
  const int n = std::snprintf(out->text, sizeof out->text, "%s/%s", ns, name);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof out->text) return false;
  out->length = static_cast<std::size_t>(n);
  return true;
}

using pg::KeyParameter;
std::uint64_t KeyOf(const QualifiedName& qualified) { return pg::LockKey({qualified.view()}); }

// The boolean of a lock function's result; pg_advisory_lock returns void,
// read as granted.
bool Granted(const PGresult* result) {
  return PQgetlength(result, 0, 0) != 1 || PQgetvalue(result, 0, 0)[0] != 0;
}

// Runs a lock function of one key; 0 and *granted its boolean result.
int RunLockFunction(PGconn* conn, const char* statement, std::uint64_t key, bool* granted) {
  const KeyParameter parameter(key);
  const char* values[1] = {parameter.bytes};
  const int lengths[1] = {8};
  const pg::Result result(pg::RunPrepared(conn, statement, 1, values, lengths));
  if (!result.Is(PGRES_TUPLES_OK) || PQntuples(result.get()) != 1) return pg::ErrorOf(conn, result.get());
  *granted = Granted(result.get());
  return kNoError;
}

// A wait limit as the text of lock_timeout in ms; 0: no limit.
std::string WaitLimit(long timeout_ms) { return std::to_string(timeout_ms < 0 ? 0 : timeout_ms); }

// Waits for the lock and, given pack, stores the record it makes in the
// same round trip; the server skips the record when the wait failed. The
// record is packed before the wait: when that shows in its time stamp, it
// is stored anew, so that it never tells an earlier time than the taking.
int Take(PGconn* conn, const QualifiedName& qualified, long timeout_ms, PackLockRecord pack, void* context,
         int* record_rc) {
  const KeyParameter key(KeyOf(qualified));
  const std::string limit = WaitLimit(timeout_ms);
  const char* take_values[2] = {key.bytes, limit.c_str()};
  const int take_lengths[2] = {8, static_cast<int>(limit.size())};
  const std::uint8_t* record = nullptr;
  std::size_t length = pack != nullptr ? pack(context, &record) : 0;
  const std::string sent(reinterpret_cast<const char*>(record), length);
  const char* put_values[2] = {qualified.text, sent.data()};
  int put_lengths[2] = {static_cast<int>(qualified.length), static_cast<int>(sent.size())};
  const pg::Prepared statements[2] = {{"lock_take", 2, take_values, take_lengths},
                                      {"holder_put", 2, put_values, put_lengths}};
  PGresult* results[2];
  (void)pg::RunPipelined(conn, statements, pack != nullptr ? 2 : 1, results);
  const pg::Result taken(results[0]);
  const pg::Result stored(pack != nullptr ? results[1] : nullptr);
  if (!taken.Is(PGRES_TUPLES_OK) || PQntuples(taken.get()) != 1) return pg::ErrorOf(conn, taken.get());
  if (!Granted(taken.get())) return kErrorTimeout;
  ++t_lease.held;
  if (pack == nullptr) return kNoError;
  if (!stored.Is(PGRES_COMMAND_OK)) {
    *record_rc = pg::ErrorOf(conn, stored.get());
    return kNoError;
  }
  length = pack(context, &record);
  if (length == sent.size() && std::memcmp(record, sent.data(), length) == 0) return kNoError;
  put_values[1] = reinterpret_cast<const char*>(record);
  put_lengths[1] = static_cast<int>(length);
  const pg::Result again(pg::RunPrepared(conn, "holder_put", 2, put_values, put_lengths));
  if (!again.Is(PGRES_COMMAND_OK)) *record_rc = pg::ErrorOf(conn, again.get());
  return kNoError;
}

}  // namespace

namespace pg {

PGconn* LendLockConnection(const char* url) noexcept {
  if (t_lease.conn == nullptr || t_lease.held == 0 || t_lease.lent || t_lease.pid != static_cast<long>(getpid()) ||
      t_lease.url != url)
    return nullptr;
  t_lease.lent = true;
  return t_lease.conn;
}

void ReturnLockConnection() noexcept {
  t_lease.lent = false;
  SettleLease();
}

bool ReleaseAlongStatement(PGconn* conn, const char* name, KeyParameter* key) noexcept {
  QualifiedName qualified;
  if (conn == nullptr || conn != t_lease.conn || t_lease.held == 0 || !Qualify(name, &qualified)) return false;
  *key = KeyParameter(KeyOf(qualified));
  return true;
}

PGconn* LendLockConnectionToTry(const char* url) noexcept {
  if (t_lease.held > 0 || t_lease.lent) return nullptr;
  const char* chosen = pg::ChosenUrl();  // the one the locks are held on
  if (chosen == nullptr || std::strcmp(chosen, url) != 0) return nullptr;
  PGconn* conn = LeasedConnection();
  if (conn != nullptr) t_lease.lent = true;
  return conn;
}

bool TryAheadStatement(const char* name, KeyParameter* key, std::string* qualified) noexcept {
  QualifiedName checked;
  if (!Qualify(name, &checked)) return false;
  try {
    qualified->assign(checked.view());
  } catch (...) {
    return false;
  }
  *key = KeyParameter(KeyOf(checked));
  return true;
}

bool TriedAhead(PGconn* conn, std::string&& qualified, const PGresult* result) noexcept {
  if (conn == nullptr || conn != t_lease.conn || result == nullptr) return false;
  QualifiedName tried;
  if (qualified.size() >= sizeof tried.text) return false;
  std::memcpy(tried.text, qualified.data(), qualified.size());
  tried.text[qualified.size()] = '\0';
  tried.length = qualified.size();
  const ExecStatusType status = PQresultStatus(result);
  if (status == PGRES_TUPLES_OK && PQntuples(result) == 1) {
    if (!Granted(result)) return false;
    t_lease.unclaimed = tried;
    ++t_lease.held;
    return true;
  }
  // A try that failed in itself may have taken the lock before its record
  // failed; the thread held no lock before it, so a release is exact.
  if (status == PGRES_FATAL_ERROR && PQstatus(conn) == CONNECTION_OK) {
    bool released = false;
    (void)RunLockFunction(conn, "lock_free", KeyOf(tried), &released);
  }
  return false;
}

bool ReleasedAlong(const PGresult* result, int* rc) noexcept {
  if (result == nullptr || PQresultStatus(result) != PGRES_TUPLES_OK || PQntuples(result) != 1) return false;
  *rc = kErrorNotOwner;
  if (Granted(result)) {
    *rc = kNoError;
    --t_lease.held;
  }
  SettleLease();
  return true;
}

}  // namespace pg

bool DatabaseLocksChosen() noexcept { return pg::ChosenUrl() != nullptr; }

int AcquireDatabaseLock(const char* name, long timeout_ms, PackLockRecord pack, void* context,
                        int* record_rc) noexcept {
  int ignored = kNoError;
  if (record_rc == nullptr) record_rc = &ignored;
  *record_rc = kNoError;
  QualifiedName qualified;
  if (!Qualify(name, &qualified)) return kErrorInvalidName;
  if (!t_lease.unclaimed.empty() && t_lease.unclaimed == qualified && t_lease.pid == static_cast<long>(getpid())) {
    t_lease.unclaimed.clear();  // taken ahead, its record with it
    return kNoError;
  }
  PGconn* conn = LeasedConnection();
  if (conn == nullptr) return kErrorNotReady;
  int rc = kNoError;
  if (timeout_ms != 0) {
    try {
      rc = Take(conn, qualified, timeout_ms, pack, context, record_rc);
    } catch (...) {
      rc = kErrorNotEnoughMemory;  // before anything was sent
    }
  } else {
    bool granted = false;
    rc = RunLockFunction(conn, "lock_try", KeyOf(qualified), &granted);
    if (rc == kNoError && !granted) rc = kErrorTimeout;
    if (rc == kNoError) ++t_lease.held;
    if (rc == kNoError && pack != nullptr) {
      const std::uint8_t* record = nullptr;
      const std::size_t length = pack(context, &record);
      *record_rc = WriteDatabaseLockRecord(name, record, length);
    }
  }
  SettleLease();
  return rc;
}

void DropUnclaimedDatabaseLock() noexcept {
  // Elsewhere the thread's lease is never touched: its first use registers
  // its destructor, which needs memory.
  if (!DatabaseLocksChosen()) return;
  if (t_lease.unclaimed.empty() || t_lease.conn == nullptr || t_lease.pid != static_cast<long>(getpid())) return;
  pg::ForgetReadAfterLock();
  const std::uint64_t key = KeyOf(t_lease.unclaimed);
  t_lease.unclaimed.clear();
  bool released = false;
  if (RunLockFunction(t_lease.conn, "lock_free", key, &released) == kNoError && released) --t_lease.held;
  SettleLease();
}

int ReleaseDatabaseLock(const char* name) noexcept {
  QualifiedName qualified;
  if (!Qualify(name, &qualified)) return kErrorInvalidName;
  if (t_lease.conn == nullptr || t_lease.held == 0) return kErrorNotOwner;  // holds nothing
  bool released = false;
  int rc = RunLockFunction(t_lease.conn, "lock_free", KeyOf(qualified), &released);
  if (rc == kNoError && !released) rc = kErrorNotOwner;
  if (rc == kNoError) --t_lease.held;
  SettleLease();
  return rc;
}

std::uint32_t DatabaseLockHandle(const char* name) noexcept {
  QualifiedName qualified;
  if (!Qualify(name, &qualified)) return 0;
  return static_cast<std::uint32_t>(KeyOf(qualified));
}

int WriteDatabaseLockRecord(const char* name, const std::uint8_t* record, std::size_t length) noexcept {
  QualifiedName qualified;
  if (!Qualify(name, &qualified)) return kErrorInvalidName;
  PGconn* conn = LeasedConnection();
  if (conn == nullptr) return kErrorNotReady;
  const char* values[2] = {qualified.text, reinterpret_cast<const char*>(record)};
  const int lengths[2] = {static_cast<int>(qualified.length), static_cast<int>(length)};
  int rc = kNoError;
  {
    const pg::Result result(pg::RunPrepared(conn, "holder_put", 2, values, lengths));
    if (!result.Is(PGRES_COMMAND_OK)) rc = pg::ErrorOf(conn, result.get());
  }
  SettleLease();
  return rc;
}

int ReadDatabaseLockRecord(const char* name, std::uint8_t* record, std::size_t size,
                           std::size_t* length) noexcept {
  *length = 0;
  QualifiedName qualified;
  if (!Qualify(name, &qualified)) return kErrorInvalidName;
  PGconn* conn = LeasedConnection();
  if (conn == nullptr) return kErrorNotReady;
  const char* values[1] = {qualified.text};
  const int lengths[1] = {static_cast<int>(qualified.length)};
  int rc = kNoError;
  {
    const pg::Result result(pg::RunPrepared(conn, "holder_get", 1, values, lengths));
    if (!result.Is(PGRES_TUPLES_OK)) {
      rc = pg::ErrorOf(conn, result.get());
    } else if (PQntuples(result.get()) == 0) {
      rc = kErrorFileNotFound;
    } else {
      const auto stored = static_cast<std::size_t>(PQgetlength(result.get(), 0, 0));
      *length = stored < size ? stored : size;
      std::memcpy(record, PQgetvalue(result.get(), 0, 0), *length);
    }
  }
  SettleLease();
  return rc;
}

}  // namespace platform
