// Named locks as PostgreSQL session-level advisory locks, taken on the
// thread's leased connection (pg_lock_lease.h); the wait's
// limit is the connection's lock_timeout, set by the statement that waits.
// The holder records live in the unlogged table brellis_lock_holder, written
// without waiting for a flush: they are diagnostic only. A waiting request
// and its holder record travel together, so that taking a lock costs one
// round trip while nobody else holds it.
#include "platform/database_lock.h"

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "pg_connection.h"
#include "pg_lock_lease.h"
#include "platform/errors.h"
#include "platform/named_lock.h"

namespace platform {

namespace {

using pg::KeyOf;
using pg::KeyParameter;
using pg::QualifiedName;
using pg::Qualify;
using pg::RunLockFunction;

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
  if (!pg::Granted(taken.get())) return kErrorTimeout;
  pg::LeaseTook();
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

bool DatabaseLocksChosen() noexcept { return pg::ChosenUrl() != nullptr; }

int AcquireDatabaseLock(const char* name, long timeout_ms, PackLockRecord pack, void* context, int* record_rc,
                        LockLease* lease) noexcept {
  return AcquireDatabaseLock(LockIdentityOf(name), timeout_ms, pack, context, record_rc, lease);
}

int AcquireDatabaseLock(const LockIdentity& identity, long timeout_ms, PackLockRecord pack, void* context,
                        int* record_rc, LockLease* lease) noexcept {
  int ignored = kNoError;
  if (record_rc == nullptr) record_rc = &ignored;
  *record_rc = kNoError;
  QualifiedName qualified;
  if (!Qualify(identity, &qualified)) return kErrorInvalidName;
  PGconn* conn = pg::LeasedConnection();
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
    if (rc == kNoError) pg::LeaseTook();
    if (rc == kNoError && pack != nullptr) {
      const std::uint8_t* record = nullptr;
      const std::size_t length = pack(context, &record);
      *record_rc = WriteDatabaseLockRecord(identity, record, length);
    }
  }
  if (rc == kNoError && lease != nullptr) lease->number = pg::LeaseNumber();
  pg::SettleLease();
  return rc;
}

bool ClaimLockTakenAhead(LockTakenAhead& ahead, const char* name) noexcept {
  if (ahead.lock.empty()) return false;  // the thread's lease is not touched
  QualifiedName qualified;
  return Qualify(name, &qualified) && pg::ClaimTakenAhead(ahead, qualified);
}

void LockTakenAhead::Drop() noexcept {
  if (lock.empty()) {
    read_after.clear();
    return;
  }
  pg::DropTakenAhead(*this);
}

int ReleaseDatabaseLock(const char* name) noexcept { return ReleaseDatabaseLock(LockIdentityOf(name)); }

int ReleaseDatabaseLock(const LockIdentity& identity) noexcept {
  QualifiedName qualified;
  if (!Qualify(identity, &qualified)) return kErrorInvalidName;
  PGconn* conn = pg::HeldConnection();
  if (conn == nullptr) return kErrorNotOwner;  // holds nothing
  bool released = false;
  int rc = RunLockFunction(conn, "lock_free", KeyOf(qualified), &released);
  if (rc == kNoError && !released) rc = kErrorNotOwner;
  if (rc == kNoError) pg::LeaseReleased();
  pg::SettleLease();
  return rc;
}

std::uint32_t DatabaseLockHandle(const char* name) noexcept { return DatabaseLockHandle(LockIdentityOf(name)); }

std::uint32_t DatabaseLockHandle(const LockIdentity& identity) noexcept {
  QualifiedName qualified;
  if (!Qualify(identity, &qualified)) return 0;
  return static_cast<std::uint32_t>(KeyOf(qualified));
}

int WriteDatabaseLockRecord(const char* name, const std::uint8_t* record, std::size_t length) noexcept {
  return WriteDatabaseLockRecord(LockIdentityOf(name), record, length);
}

int WriteDatabaseLockRecord(const LockIdentity& identity, const std::uint8_t* record, std::size_t length) noexcept {
  QualifiedName qualified;
  if (!Qualify(identity, &qualified)) return kErrorInvalidName;
  PGconn* conn = pg::LeasedConnection();
  if (conn == nullptr) return kErrorNotReady;
  const char* values[2] = {qualified.text, reinterpret_cast<const char*>(record)};
  const int lengths[2] = {static_cast<int>(qualified.length), static_cast<int>(length)};
  int rc = kNoError;
  {
    const pg::Result result(pg::RunPrepared(conn, "holder_put", 2, values, lengths));
    if (!result.Is(PGRES_COMMAND_OK)) rc = pg::ErrorOf(conn, result.get());
  }
  pg::SettleLease();
  return rc;
}

int ReadDatabaseLockRecord(const char* name, std::uint8_t* record, std::size_t size,
                           std::size_t* length) noexcept {
  return ReadDatabaseLockRecord(LockIdentityOf(name), record, size, length);
}

int ReadDatabaseLockRecord(const LockIdentity& identity, std::uint8_t* record, std::size_t size,
                           std::size_t* length) noexcept {
  *length = 0;
  QualifiedName qualified;
  if (!Qualify(identity, &qualified)) return kErrorInvalidName;
  PGconn* conn = pg::LeasedConnection();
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
  pg::SettleLease();
  return rc;
}

}  // namespace platform
