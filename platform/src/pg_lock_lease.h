// The connection on which a thread holds its named locks in the database
// (its lease), and the loan of that connection to the thread's profile
// accesses, so that an access's statements and a lock's release or try
// share a round trip. Internal to the host layer: database_lock.cpp takes
// and releases the locks on the lease, profile_store_pg.cpp borrows it.
#pragma once

#include <libpq-fe.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pg_connection.h"
#include "platform/database_lock.h"
#include "platform/named_lock.h"

namespace platform::pg {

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
// The qualified name of name; false when the name or namespace cannot be
// used. The one rule for every key of a lock in the database.
[[nodiscard]] bool Qualify(const char* name, QualifiedName* out) noexcept;
// The same of a lock's identity resolved already.
[[nodiscard]] bool Qualify(const LockIdentity& identity, QualifiedName* out) noexcept;
[[nodiscard]] std::uint64_t KeyOf(const QualifiedName& qualified) noexcept;

// The boolean of a lock function's result; pg_advisory_lock returns void,
// read as granted.
[[nodiscard]] bool Granted(const PGresult* result) noexcept;
// Runs a lock function of one key; 0 and *granted its boolean result.
[[nodiscard]] int RunLockFunction(PGconn* conn, const char* statement, std::uint64_t key, bool* granted) noexcept;

// The lease, for the lock-taking functions. LeasedConnection takes a
// connection when the thread has none (nullptr when none can be had);
// HeldConnection is the one it has while it holds a lock, or nullptr.
// Took and Released count each lock taken (re-entries too) and given back;
// SettleLease, after each operation, gives the connection back once the
// thread holds nothing and has not lent it, and forgets the locks of a
// connection that broke.
[[nodiscard]] PGconn* LeasedConnection() noexcept;
[[nodiscard]] PGconn* HeldConnection() noexcept;
void LeaseTook() noexcept;
void LeaseReleased() noexcept;
void SettleLease() noexcept;
// A lock taken ahead (TriedAhead) into ahead, for qualified: claiming it
// makes it an ordinary lock of the thread (true); DropTakenAhead releases
// one still unclaimed. Either forgets a lock whose connection the thread
// no longer has.
[[nodiscard]] bool ClaimTakenAhead(LockTakenAhead& ahead, const QualifiedName& qualified) noexcept;
void DropTakenAhead(LockTakenAhead& ahead) noexcept;

// The loan. LendLockConnection lends the connection of lease, on which
// this thread holds named locks, to a profile access of the thread;
// nullptr when the thread holds none there (or lease is none), the
// connection is not one to url, or it is lent already.
// ReturnLockConnection ends the loan.
[[nodiscard]] PGconn* LendLockConnection(const char* url, LockLease lease) noexcept;
void ReturnLockConnection() noexcept;
// The key of the named lock name, for its release (lock_free) sent along
// with other statements on conn; false when this thread holds no lock on
// conn. ReleasedAlong then takes that statement's result: false when it
// did not run (the lock is then released as usual), else true and *rc what
// ReleaseDatabaseLock would have returned.
[[nodiscard]] bool ReleaseAlongStatement(PGconn* conn, const char* name, KeyParameter* key) noexcept;
[[nodiscard]] bool ReleasedAlong(const PGresult* result, int* rc) noexcept;
// A named lock tried ahead with a profile access's round trip
// (ProfileTryLockAhead). LendLockConnectionToTry lends the thread's lock
// connection, taken now; nullptr when the thread holds a named lock
// already (the try must be its only one) or no connection can be had.
// TriedAhead takes the result of the try (lock_try_put of qualified):
// granted (true), the thread holds the lock, unclaimed in *into; a try that
// failed is undone.
[[nodiscard]] PGconn* LendLockConnectionToTry(const char* url) noexcept;
bool TriedAhead(PGconn* conn, const QualifiedName& qualified, const PGresult* result, LockTakenAhead* into) noexcept;
// The connection the thread's locks are held on now, as LockTakenAhead::
// lease tells it: a number of its own for each connection taken, in any
// thread of the process; 0 when it has none.
[[nodiscard]] std::uint64_t LeaseNumber() noexcept;

}  // namespace platform::pg
