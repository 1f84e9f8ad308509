// Named locks as PostgreSQL session-level advisory locks. Each thread that
// holds one keeps a leased connection (see the header for why); the wait's
// limit is the connection's lock_timeout, set only when it changes. The
// holder records live in the unlogged table brellis_lock_holder, written
// without waiting for a flush: they are diagnostic only.
#include "platform/database_lock.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "pg_connection.h"
#include "platform/errors.h"
#include "platform/named_lock.h"

namespace platform {

namespace {

// Made in static storage and never destroyed: it outlives every thread's
// lease, and making it cannot fail.
pg::Pool& LockPool() noexcept {
  alignas(pg::Pool) static unsigned char storage[sizeof(pg::Pool)];
  static pg::Pool* pool = new (storage) pg::Pool(false);
  return *pool;
}

// The connection a thread holds its locks on, and how many it holds
// (counting each re-entry).
struct Lease {
  PGconn* conn = nullptr;
  std::string url;
  long pid = 0;
  int held = 0;
  long wait_limit = LONG_MIN;  // lock_timeout in force on conn, in ms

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
  }
};

thread_local Lease t_lease;

// nullptr when no connection can be had (none made, or no memory for the
// lease's copy of the URL).
PGconn* LeasedConnection() noexcept {
  if (t_lease.conn != nullptr && t_lease.pid != static_cast<long>(getpid())) {
    t_lease.conn = nullptr;  // the parent's, inherited through fork
    t_lease.held = 0;
  }
  if (t_lease.conn != nullptr) return t_lease.conn;
  const char* url = pg::ChosenUrl();
  if (url == nullptr) return nullptr;
  try {
    t_lease.url = url;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  t_lease.conn = LockPool().Take(url);
  if (t_lease.conn == nullptr) return nullptr;
  t_lease.pid = static_cast<long>(getpid());
  t_lease.held = 0;
  t_lease.wait_limit = LONG_MIN;
  return t_lease.conn;
}

// After each operation: a thread that holds nothing keeps no connection,
// and one whose connection broke has lost its locks with it.
void SettleLease() {
  if (t_lease.conn == nullptr) return;
  if (PQstatus(t_lease.conn) != CONNECTION_OK) t_lease.held = 0;
  if (t_lease.held == 0) t_lease.End();
}

// "<namespace>/<name>": the name of the lock across every host of the
// installation.
struct QualifiedName {
  char text[kLockNamespaceMax + 1 + kLockNameMax + 1];
  int length;
};

// False when the name or namespace cannot be used.
bool Qualify(const char* name, QualifiedName* out) noexcept {
  if (CheckLockName(name) != kNoError) return false;
  const char* ns = std::getenv("BRELLIS_LOCK_NAMESPACE");
  if (ns == nullptr) ns = "";
  if (std::strlen(ns) > kLockNamespaceMax || std::strchr(ns, '/') != nullptr) return false;
  out->length = std::snprintf(out->text, sizeof out->text, "%s/%s", ns, name);
  return true;
}

// FNV-1a over the qualified name, as the big-endian int8 parameter of the
// advisory lock functions.
std::uint64_t KeyOf(const QualifiedName& qualified) noexcept {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : std::string_view(qualified.text, static_cast<std::size_t>(qualified.length))) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

struct KeyParameter {
  char bytes[8];
  explicit KeyParameter(std::uint64_t key) {
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(key >> (56 - 8 * i));
  }
};

// Runs a lock function of one key; 0 and *granted its boolean result.
int RunLockFunction(PGconn* conn, const char* statement, std::uint64_t key, bool* granted) {
  const KeyParameter parameter(key);
  const char* values[1] = {parameter.bytes};
  const int lengths[1] = {8};
  const pg::Result result(pg::RunPrepared(conn, statement, 1, values, lengths));
  if (!result.Is(PGRES_TUPLES_OK) || PQntuples(result.get()) != 1) return pg::ErrorOf(conn, result.get());
  // A boolean in binary form is one byte; pg_advisory_lock returns void.
  *granted = PQgetlength(result.get(), 0, 0) != 1 || PQgetvalue(result.get(), 0, 0)[0] != 0;
  return kNoError;
}

int SetWaitLimit(PGconn* conn, long timeout_ms) {
  if (t_lease.wait_limit == timeout_ms) return kNoError;
  char limit[24];
  const int length = std::snprintf(limit, sizeof limit, "%ld", timeout_ms < 0 ? 0 : timeout_ms);  // 0: no limit
  const char* values[1] = {limit};
  const int lengths[1] = {length};
  const pg::Result result(pg::RunPrepared(conn, "lock_wait_limit", 1, values, lengths));
  if (!result.Is(PGRES_TUPLES_OK)) return pg::ErrorOf(conn, result.get());
  t_lease.wait_limit = timeout_ms;
  return kNoError;
}

}  // namespace

bool DatabaseLocksChosen() noexcept { return pg::ChosenUrl() != nullptr; }

int AcquireDatabaseLock(const char* name, long timeout_ms) noexcept {
  QualifiedName qualified;
  if (!Qualify(name, &qualified)) return kErrorInvalidName;
  PGconn* conn = LeasedConnection();
  if (conn == nullptr) return kErrorNotReady;
  bool granted = false;
  int rc;
  if (timeout_ms == 0) {
    rc = RunLockFunction(conn, "lock_try", KeyOf(qualified), &granted);
  } else {
    rc = SetWaitLimit(conn, timeout_ms);
    if (rc == kNoError) rc = RunLockFunction(conn, "lock_take", KeyOf(qualified), &granted);
  }
  if (rc == kNoError && !granted) rc = kErrorTimeout;
  if (rc == kNoError) ++t_lease.held;
  SettleLease();
  return rc;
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
  const int lengths[2] = {qualified.length, static_cast<int>(length)};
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
  const int lengths[1] = {qualified.length};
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
