// The lease of a thread's named locks in the database and its loan to the
// thread's profile accesses (see the header). An advisory lock belongs to a
// connection, a named lock to a thread: a thread that holds any has a
// connection of its own, taken from a per-process pool at its first lock
// and given back when it holds none.
#include "pg_lock_lease.h"

#include <atomic>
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

// Numbers the connections taken for leases (LeaseNumber).
std::atomic<std::uint64_t> g_leases_taken{0};

// The connection a thread holds its locks on, how many it holds (counting
// each re-entry, and a lock taken ahead until it is claimed or dropped),
// and whether a profile access of the thread uses it now. It is the
// thread's resource: what passes from one call to another (a lock taken
// ahead, the values read after it) travels in a LockTakenAhead.
struct Lease {
  PGconn* conn = nullptr;
  std::string url;  // set inside a try (LeasedConnection)
  long pid = 0;
  std::uint64_t number = 0;
  int held = 0;
  bool lent = false;  // to a profile access of the thread (LendLockConnection)

  ~Lease() { End(); }
  // Gives the connection back, or closes it when it still holds locks (a
  // thread that ends holding a lock releases it this way).
  void End() {
    number = 0;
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
  }
};

thread_local Lease t_lease;

}  // namespace

bool Qualify(const char* name, QualifiedName* out) noexcept {
  LockIdentity identity;
  return ResolveLockIdentity(name, &identity) == kNoError && Qualify(identity, out);
}

bool Qualify(const LockIdentity& identity, QualifiedName* out) noexcept {
  if (identity.name == nullptr) return false;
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
    t_lease.number = 0;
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
  t_lease.number = g_leases_taken.fetch_add(1, std::memory_order_relaxed) + 1;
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
  }
  if (t_lease.held == 0 && !t_lease.lent) t_lease.End();
}

std::uint64_t LeaseNumber() noexcept {
  return t_lease.conn != nullptr && t_lease.pid == static_cast<long>(ThisProcess()) ? t_lease.number : 0;
}

bool ClaimTakenAhead(LockTakenAhead& ahead, const QualifiedName& qualified) noexcept {
  if (ahead.lock.empty()) return false;
  if (ahead.lease != LeaseNumber()) {
    ahead.lock.clear();  // went with its connection
    return false;
  }
  if (ahead.lock != qualified.view()) return false;
  ahead.lock.clear();  // taken ahead, its record with it
  return true;
}

void DropTakenAhead(LockTakenAhead& ahead) noexcept {
  ahead.read_after.clear();
  if (ahead.lock.empty()) return;
  const bool ours = ahead.lease == LeaseNumber() && t_lease.held > 0;
  const std::uint64_t key = LockKey({ahead.lock});
  ahead.lock.clear();
  ahead.lease = 0;
  if (!ours) return;
  bool released = false;
  if (RunLockFunction(t_lease.conn, "lock_free", key, &released) == kNoError && released) --t_lease.held;
  SettleLease();
}

PGconn* LendLockConnection(const char* url, LockLease lease) noexcept {
  if (lease.number == 0 || lease.number != LeaseNumber() || t_lease.held == 0 || t_lease.lent || t_lease.url != url)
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

bool TriedAhead(PGconn* conn, const QualifiedName& qualified, const PGresult* result, LockTakenAhead* into) noexcept {
  if (conn == nullptr || conn != t_lease.conn || result == nullptr) return false;
  const ExecStatusType status = PQresultStatus(result);
  if (status == PGRES_TUPLES_OK && PQntuples(result) == 1) {
    if (!Granted(result)) return false;
    ++t_lease.held;
    try {
      into->lock.assign(qualified.view());
    } catch (...) {
      // Unrecorded, it could not be claimed: given up at once.
      bool released = false;
      if (RunLockFunction(conn, "lock_free", KeyOf(qualified), &released) == kNoError && released) --t_lease.held;
      return false;
    }
    into->lease = t_lease.number;
    into->read_after.clear();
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
