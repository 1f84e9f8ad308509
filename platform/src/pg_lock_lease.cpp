// The lease of a thread's named locks in the database and its loan to the
// thread's profile accesses (see the header). An advisory lock belongs to a
// connection, a named lock to a thread: a thread that holds any has a
// connection of its own, taken from a per-process pool at its first lock
// and given back when it holds none.
#include "pg_lock_lease.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/errors.h"
#include "this_process.h"

namespace platform::pg {

namespace {

Pool& LockPool() {
  static Pool* pool = new Pool;  // outlives every thread's lease
  return *pool;
}

// The connection a thread holds its locks on, and how many it holds
// (counting each re-entry).
struct Lease {
  PGconn* conn = nullptr;
  std::string url;  // set inside a try (LeasedConnection)
  long pid = 0;
  int held = 0;
  bool lent = false;  // to a profile access of the thread (LendLockConnection)
  // A lock taken ahead (TriedAhead) that no AcquireDatabaseLock claimed
  // yet; counted in held.
  QualifiedName unclaimed;
  std::uint64_t generation = 0;

  ~Lease() { End(); }
  // Gives the connection back, or closes it when it still holds locks (a
  // thread that ends holding a lock releases it this way).
  void End() {
    ++generation;
    if (conn == nullptr || pid != static_cast<long>(ThisProcess())) {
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

}  // namespace

bool Qualify(const char* name, QualifiedName* out) noexcept {
  LockIdentity identity;
  if (ResolveLockIdentity(name, &identity) != kNoError) return false;
  static_assert(sizeof out->text == sizeof identity.qualified);
  std::memcpy(out->text, identity.qualified, identity.qualified_length + 1);
  out->length = identity.qualified_length;
  return true;
}

std::uint64_t KeyOf(const QualifiedName& qualified) noexcept { return LockKey({qualified.view()}); }

bool Granted(const PGresult* result) noexcept {
  return PQgetlength(result, 0, 0) != 1 || PQgetvalue(result, 0, 0)[0] != 0;
}

int RunLockFunction(PGconn* conn, const char* statement, std::uint64_t key, bool* granted) noexcept {
  const KeyParameter parameter(key);
  const char* values[1] = {parameter.bytes};
  const int lengths[1] = {8};
  const Result result(RunPrepared(conn, statement, 1, values, lengths));
  if (!result.Is(PGRES_TUPLES_OK) || PQntuples(result.get()) != 1) return ErrorOf(conn, result.get());
  *granted = Granted(result.get());
  return kNoError;
}

PGconn* LeasedConnection() noexcept {
  if (t_lease.conn != nullptr && t_lease.pid != static_cast<long>(ThisProcess())) {
    t_lease.conn = nullptr;  // the parent's, inherited through fork
    t_lease.held = 0;
    t_lease.lent = false;
    t_lease.unclaimed.clear();
    ++t_lease.generation;
  }
  if (t_lease.conn != nullptr) return t_lease.conn;
  const char* url = ChosenUrl();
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
  t_lease.pid = static_cast<long>(ThisProcess());
  t_lease.held = 0;
  return t_lease.conn;
}

PGconn* HeldConnection() noexcept { return t_lease.held > 0 ? t_lease.conn : nullptr; }

void LeaseTook() noexcept { ++t_lease.held; }

void LeaseReleased() noexcept { --t_lease.held; }

void SettleLease() noexcept {
  if (t_lease.conn == nullptr) return;
  if (PQstatus(t_lease.conn) != CONNECTION_OK || PQpipelineStatus(t_lease.conn) != PQ_PIPELINE_OFF) {
    t_lease.held = 0;
    t_lease.unclaimed.clear();
  }
  if (t_lease.held == 0 && !t_lease.lent) t_lease.End();
}

bool ClaimTakenAhead(const QualifiedName& qualified) noexcept {
  if (t_lease.unclaimed.empty() || !(t_lease.unclaimed == qualified) ||
      t_lease.pid != static_cast<long>(ThisProcess()))
    return false;
  t_lease.unclaimed.clear();  // taken ahead, its record with it
  return true;
}

void DropTakenAhead() noexcept {
  if (t_lease.unclaimed.empty() || t_lease.conn == nullptr || t_lease.pid != static_cast<long>(ThisProcess())) return;
  ++t_lease.generation;  // what was read after it goes with it
  const std::uint64_t key = KeyOf(t_lease.unclaimed);
  t_lease.unclaimed.clear();
  bool released = false;
  if (RunLockFunction(t_lease.conn, "lock_free", key, &released) == kNoError && released) --t_lease.held;
  SettleLease();
}

std::uint64_t LeaseGeneration() noexcept { return t_lease.generation; }

PGconn* LendLockConnection(const char* url) noexcept {
  if (t_lease.conn == nullptr || t_lease.held == 0 || t_lease.lent || t_lease.pid != static_cast<long>(ThisProcess()) ||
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

PGconn* LendLockConnectionToTry(const char* url) noexcept {
  if (t_lease.held > 0 || t_lease.lent) return nullptr;
  const char* chosen = ChosenUrl();  // the one the locks are held on
  if (chosen == nullptr || std::strcmp(chosen, url) != 0) return nullptr;
  PGconn* conn = LeasedConnection();
  if (conn != nullptr) t_lease.lent = true;
  return conn;
}

bool TriedAhead(PGconn* conn, const QualifiedName& qualified, const PGresult* result) noexcept {
  if (conn == nullptr || conn != t_lease.conn || result == nullptr) return false;
  const ExecStatusType status = PQresultStatus(result);
  if (status == PGRES_TUPLES_OK && PQntuples(result) == 1) {
    if (!Granted(result)) return false;
    t_lease.unclaimed = qualified;
    ++t_lease.held;
    return true;
  }
  // A try that failed in itself may have taken the lock before its record
  // failed; the thread held no lock before it, so a release is exact.
  if (status == PGRES_FATAL_ERROR && PQstatus(conn) == CONNECTION_OK) {
    bool released = false;
    (void)RunLockFunction(conn, "lock_free", KeyOf(qualified), &released);
  }
  return false;
}

}  // namespace platform::pg
