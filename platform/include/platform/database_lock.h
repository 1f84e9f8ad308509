// Named locks held in the PostgreSQL database of BRELLIS_PROFILE_URL, for an
// installation whose hosts share one user database: session-level advisory
// locks, keyed by a 64-bit hash of the lock namespace and name, and a holder
// record per name in a table. Results are the codes of platform/errors.h.
//
// An advisory lock belongs to a connection, a named lock to a thread. So a
// thread that holds any database lock has a connection of its own, taken
// from a per-process pool at its first lock and given back when it holds
// none; its locks are therefore its own, re-entrant like the host's mutex,
// and end with the connection when the process (or host) dies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/named_lock.h"

namespace platform {

// True when BRELLIS_PROFILE_URL chooses a database.
[[nodiscard]] bool DatabaseLocksChosen() noexcept;

// Makes the holder record of a lock being taken: *record points at its
// bytes (valid until the next call), the length is returned.
using PackLockRecord = std::size_t (*)(void* context, const std::uint8_t** record);

// The connection a thread's database locks are held on, as the request
// that took one hands it out (AcquireDatabaseLock; a lock taken ahead:
// LockTakenAhead::lease). A profile access given it (ProfileIntent::
// lock_lease) runs on that connection while the thread still holds a lock
// there, so that its commit can release one in its own round trip
// (ProfileCommitReleasing); once the thread holds none there it serves
// nothing. 0: none.
struct LockLease {
  std::uint64_t number = 0;
};

// Waits up to timeout_ms (negative: no limit; 0: one try). 0 when the
// calling thread holds the lock; kErrorTimeout; kErrorNotReady when the
// database cannot be reached; kErrorInvalidName. Given pack, a lock taken
// gets the holder record pack makes (as by WriteDatabaseLockRecord, in the
// same round trip when the request waits), and *record_rc, when given, is
// the result of storing it. Given lease, a lock taken sets it.
// The forms given a LockIdentity take the lock a request resolved
// (ResolveLockIdentity); those by name resolve it for themselves.
[[nodiscard]] int AcquireDatabaseLock(const char* name, long timeout_ms, PackLockRecord pack = nullptr,
                                      void* context = nullptr, int* record_rc = nullptr,
                                      LockLease* lease = nullptr) noexcept;
[[nodiscard]] int AcquireDatabaseLock(const LockIdentity& identity, long timeout_ms, PackLockRecord pack = nullptr,
                                      void* context = nullptr, int* record_rc = nullptr,
                                      LockLease* lease = nullptr) noexcept;
// kErrorNotOwner when the calling thread does not hold it.
[[nodiscard]] int ReleaseDatabaseLock(const char* name) noexcept;
[[nodiscard]] int ReleaseDatabaseLock(const LockIdentity& identity) noexcept;
// A named lock this thread took ahead with a profile access's read
// (ProfileTryLockAhead), and the values read after it. Handed from that
// access to the request that claims the lock (ClaimLockTakenAhead) and to
// the next access (ProfileIntent::read_after_lock), which reads those
// values ahead from it instead of from the server. Empty unless the try
// was granted; empty on a store of the host. The values serve only while
// the thread still holds the lock on the connection it was taken on.
struct LockTakenAhead {
  struct Value {
    std::string app, key, value;
    bool found = false;
  };
  std::string lock;  // its "<namespace>/<name>" while unclaimed
  // The connection it was taken on (LockLease::number); 0: none. The
  // NamedLock given ahead sets it to that of the lock it requested instead.
  std::uint64_t lease = 0;
  std::vector<Value> read_after;

  LockTakenAhead() noexcept = default;
  ~LockTakenAhead() { Drop(); }
  LockTakenAhead(const LockTakenAhead&) = delete;
  LockTakenAhead& operator=(const LockTakenAhead&) = delete;
  // Gives up the lock when still unclaimed, and forgets what was read
  // after it.
  void Drop() noexcept;
};
// True when ahead holds name unclaimed: the lock is then an ordinary lock
// of the thread (released by ReleaseDatabaseLock), its record stored with
// the try; ahead keeps the values read after it.
[[nodiscard]] bool ClaimLockTakenAhead(LockTakenAhead& ahead, const char* name) noexcept;

// The identifier the holder record shows for the lock, equal on every host.
[[nodiscard]] std::uint32_t DatabaseLockHandle(const char* name) noexcept;
[[nodiscard]] std::uint32_t DatabaseLockHandle(const LockIdentity& identity) noexcept;
// Stores or reads the holder record of the lock (at most size bytes read;
// *length the bytes read). Reading: kErrorFileNotFound when none was stored.
[[nodiscard]] int WriteDatabaseLockRecord(const char* name, const std::uint8_t* record, std::size_t length) noexcept;
[[nodiscard]] int WriteDatabaseLockRecord(const LockIdentity& identity, const std::uint8_t* record,
                                          std::size_t length) noexcept;
[[nodiscard]] int ReadDatabaseLockRecord(const char* name, std::uint8_t* record, std::size_t size,
                                         std::size_t* length) noexcept;
[[nodiscard]] int ReadDatabaseLockRecord(const LockIdentity& identity, std::uint8_t* record, std::size_t size,
                                         std::size_t* length) noexcept;

}  // namespace platform
