// The profile store behind user.ini: applications holding keys holding byte
// values, in an SQLite file, or in a PostgreSQL database when
// BRELLIS_PROFILE_URL names one (or the path given is such a URL). Callers
// serialise access through the store's named lock, or, on a database that
// several hosts share, through the locks of ProfileIntent::lock_wait_ms. No operation throws;
// a handle belongs to one thread at a time.
//
// Open and close are cheap: a closed store's connection is kept by the
// process for the next open of the same path, and dropped when the file at
// the path was replaced or removed, or after an error. Whoever replaces the
// file by renaming another over it first checkpoints the old one, so that
// no write-ahead log ("-wal") of it is left beside the path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/database_lock.h"
#include "platform/errors.h"

namespace platform {

struct Profile;

// What an access intends, given when it opens. A store that has nothing to
// do for a part of it ignores that part.
struct ProfileIntent {
  // The named lock (platform/named_lock.h) that serialises the accesses of
  // the store, and whether the caller holds it for the whole access. Held:
  // the reads between two writes or transactions see one snapshot, taken at
  // the first of them, which spares the file a read lock per read (another
  // process's commit in between would not be seen, hence the lock).
  const char* store_lock = nullptr;
  bool holds_store_lock = false;
  // More than 0, on a store that several hosts share
  // (ProfileLocksApplications): each operation first takes the lock of its
  // application for this thread, exclusive, shared for ProfileReadShared,
  // together with store_lock shared, so that a holder of store_lock
  // excludes every access; an access of many applications takes store_lock
  // exclusively instead. A wait longer than lock_wait_ms fails the
  // operation with kErrorTimeout. The close releases them. Needs
  // store_lock.
  int lock_wait_ms = 0;
  // The access only reads: on a store that locks applications, each read
  // then takes store_lock shared for itself alone instead of its
  // application's lock for the rest of the access, and a read ahead waits
  // to go with the next read. Writes still lock.
  bool reads_only = false;
  // Every commit of the access is on disk before it returns 0, so that it
  // survives a power loss too. For what a caller confirms to someone
  // outside (a delivery to the delivery agent, an administrator's change).
  // Costs a flush per commit.
  bool durable = false;
  // Values read after a lock taken ahead (ProfileTryLockAhead): this
  // access, when it reads the same keys ahead (ProfilePrefetch), takes them
  // instead of reading them again. Taken at the open; nullptr: none.
  LockTakenAhead* read_after_lock = nullptr;
  // The lease of a named lock the thread holds in the database: on a store
  // that shares the database the access runs on the lock's connection, so
  // that its commit can release the lock with it (ProfileCommitReleasing).
  LockLease lock_lease;
  // The access of the same thread open around this one, if any, which
  // stays open until this one is closed. On a store that locks
  // applications this access does not wait for what outer (or the access
  // around outer) holds: held on another connection, it would wait for its
  // own thread until lock_wait_ms ran out.
  const Profile* outer = nullptr;
};

// Opens the store at path for an access of that intent; nullptr when it
// cannot be opened. A missing file, an empty one or one without the
// store's table is no store: the open fails with kProfileNoStore, and
// nothing is created (a store whose data went missing must not pass for
// one without users). *error, when given, is the reason: kProfileNoStore,
// or another code of platform/errors.h (kErrorNotReady: the database server
// cannot be reached; kErrorInvalidParameter: lock_wait_ms without
// store_lock).
inline constexpr int kProfileNoStore = kErrorFileNotFound;
[[nodiscard]] Profile* ProfileOpen(const char* path, const ProfileIntent& intent, int* error = nullptr) noexcept;
// The same for an access of no particular intent.
[[nodiscard]] Profile* ProfileOpen(const char* path, int* error) noexcept;
[[nodiscard]] Profile* ProfileOpen(const char* path) noexcept;
// Makes path a store, for the administrator's tools only: a missing file is
// created, readable and writable by its owner only (as are its "-wal" and
// "-shm" companions), and a missing or empty one gets the table. An
// existing store is left as it is. 0, or the code of platform/errors.h
// (kErrorOpenFailed: the file holds something else). On a database server
// the tables are made by the connection itself: 0.
[[nodiscard]] int ProfileCreate(const char* path) noexcept;
// Closes the store; a transaction still open is rolled back.
void ProfileClose(Profile* profile) noexcept;

// Copies at most size bytes of the value into buffer and returns how many
// were copied; 0 when the key or application is missing, and equally when
// the read failed. When fewer than size bytes were copied a NUL follows them.
[[nodiscard]] int ProfileQuery(Profile* profile, const char* app, const char* key, void* buffer,
                               int size) noexcept;

// Result of ProfileQueryValue when the key or its application is missing.
inline constexpr int kProfileMissing = 1;

// A read that tells a missing value from a failed read. 0: the value was
// found, *length is its full length and min(size, *length) bytes of it are
// in buffer, followed by a NUL when it is shorter than size (buffer may be
// nullptr when size is 0, to learn the length). kProfileMissing: no such key
// or application, *length is 0. Negative: the read failed (minus a platform
// error code), *length is 0 and the buffer holds nothing of use.
[[nodiscard]] int ProfileQueryValue(Profile* profile, const char* app, const char* key, void* buffer,
                                    int size, int* length) noexcept;
// The whole value, handed to sink (its bytes, nullptr when there are none,
// and its length) while the store holds it, so that a value of any length
// is read once. 0: found, and sink returned true; kProfileMissing: sink was
// not called; negative: the read failed, or -kErrorNotEnoughMemory when sink
// returned false.
using ProfileValueSink = bool (*)(void* context, const void* value, int length) noexcept;
[[nodiscard]] int ProfileReadValue(Profile* profile, const char* app, const char* key, ProfileValueSink sink,
                                   void* context) noexcept;

// What a handle sees of one value, to keep something derived from it (a
// parsed list) without reading the value again: two stamps of the same
// application and key taken in one process are equal only when that value
// was not written in between, by this process or any other. Unequal stamps
// say nothing (another process's write to any value changes them all). On
// PostgreSQL a stamp is the row's version instead (ProfileReadShared).
struct ProfileStamp {
  std::uint64_t connection = 0;
  std::int64_t data_version = 0;
  std::uint64_t last_write = 0;  // of this connection that could reach the value
  bool operator==(const ProfileStamp&) const = default;
};
// ProfileReadValue, for a value that many accesses read at once and few
// write, and that readers keep a parsed copy of (the user list): on a
// store that locks applications (below), the application's lock is taken
// shared. stamp: that of the reader's copy (see ProfileValueStamp), if any;
// while the value is still that one, nothing is read and the result is
// kProfileUnchanged. After a read, the stamp of the value read, empty when
// the store cannot tell.
inline constexpr int kProfileUnchanged = 2;
[[nodiscard]] int ProfileReadShared(Profile* profile, const char* app, const char* key,
                                    std::optional<ProfileStamp>& stamp, ProfileValueSink sink,
                                    void* context) noexcept;
// Reads up to kProfilePrefetchMax values of one application ahead, for the
// reads of them that follow: on a database server they then cost one round
// trip instead of one each. The store keeps them until they are written,
// the transaction ends or the profile is closed. A store that needs no
// such help (the file) does nothing. 0, or the read's error (the reads that
// follow then ask the store one by one).
inline constexpr int kProfilePrefetchMax = 4;
[[nodiscard]] int ProfilePrefetch(Profile* profile, const char* app, const char* const* keys, int count) noexcept;
// A named lock tried ahead, on a store that several hosts share (elsewhere
// kErrorInvalidFunction, and nothing happens). The next read of profile, an
// access that only reads (ProfileIntent::reads_only), also tries lock_name
// without waiting, storing its holder record (length bytes) when granted,
// and then reads up to kProfilePrefetchMax values of app: all in that
// read's round trip, on the connection of the thread's named locks. The
// thread must hold no named lock yet. When granted, that read fills into
// (which must outlive it) with the lock and the values read: the thread
// holds the lock, unclaimed until ClaimLockTakenAhead, and an access opened
// with into as its ProfileIntent::read_after_lock gets the values when it
// asks for the same keys of app ahead. Not granted, into stays empty. So a
// login checks the password, takes the maildrop lock and reads the lists in
// one round trip.
[[nodiscard]] int ProfileTryLockAhead(Profile* profile, const char* lock_name, const std::uint8_t* record,
                                      std::size_t length, const char* app, const char* const* keys, int count,
                                      LockTakenAhead* into) noexcept;
// Writes a string value (its bytes without the NUL); value nullptr deletes
// the key. 0 on success.
[[nodiscard]] int ProfileWriteString(Profile* profile, const char* app, const char* key,
                                     const char* value) noexcept;
// Writes length bytes as the value; data nullptr deletes the key; key nullptr
// deletes the whole application. 0 on success.
[[nodiscard]] int ProfileWriteData(Profile* profile, const char* app, const char* key,
                                   const void* data, int length) noexcept;

// A write outside a transaction commits on its own. Writes between these
// two calls take effect together or not at all; closing the profile before
// the commit discards them. 0 on success; a failed commit leaves none of the
// writes behind.
//
// A commit that returned 0 survives the end of any process, kill -9
// included. A power loss may take the last commits (never part of one)
// unless the store was made durable before they began.
[[nodiscard]] int ProfileBeginTransaction(Profile* profile) noexcept;
[[nodiscard]] int ProfileCommitTransaction(Profile* profile) noexcept;
// ProfileCommitTransaction, and with it the release of the database lock
// lock_name (platform/database_lock.h) that this thread holds, on a store
// opened with that lock's lease (ProfileIntent::lock_lease): one round
// trip for both. *released
// tells whether the release ran (its result in *release_rc, as
// ReleaseDatabaseLock's); when not, the caller releases the lock as usual.
[[nodiscard]] int ProfileCommitReleasing(Profile* profile, const char* lock_name, bool* released,
                                         int* release_rc) noexcept;

// A store that several hosts share (PostgreSQL) is not guarded by one lock
// per access: true when ProfileOpen(path) opens such a store. Its accesses
// give lock_wait_ms instead of taking the store's lock.
[[nodiscard]] bool ProfileLocksApplications(const char* path) noexcept;

// For an access that learns only after its reads that what it commits is
// confirmed outside: it becomes durable (ProfileIntent::durable) from its
// next write or transaction on. kErrorInvalidFunction inside a
// transaction.
[[nodiscard]] int ProfileMakeDurable(Profile* profile) noexcept;

// The stamp of a value as it is now; false when the store cannot tell (a
// failed read, an application and key longer than 126 bytes together, or
// PostgreSQL, whose stamps come with ProfileReadShared): read the value.
[[nodiscard]] bool ProfileValueStamp(Profile* profile, const char* app, const char* key,
                                     ProfileStamp* stamp) noexcept;

// Runs the checkpoint that a commit of this process found due (the log past
// its length, or a durable commit): copies the log into the file without blocking other
// accesses. To be called holding no lock, after the access that closed
// the profile released the store's lock. Does nothing when none is due.
void ProfileCheckpointIfDue() noexcept;
// The same for a process that ends soon after (a tool's command): the due
// checkpoint also empties the log when no other connection reads it. The
// index of the log lasts only while some process has the file open, and the
// next process to open it rebuilds the index from the whole log and
// forgets what was copied. A log written only by processes that end (the
// tools, while no server runs) would otherwise never start over, and every
// process would read all of it first.
void ProfileCheckpointIfDueAtExit() noexcept;

// A consistent copy of the store at target, one file made owner-only (a file
// there is replaced only once the copy is whole), written while others go
// on reading and writing (SQLite's online backup): it needs no lock.
// kErrorInvalidFunction for a store on a database server, whose tables are
// copied with the server's own tools.
[[nodiscard]] int ProfileBackup(Profile* profile, const char* target) noexcept;
// Replaces every value of the store with those of the copy at source in one
// write: other connections see the old content or the new one, whole.
// kErrorInvalidFunction on a database server or inside a transaction;
// kErrorOpenFailed for a source that is no copy of a profile store.
[[nodiscard]] int ProfileRestore(Profile* profile, const char* source) noexcept;

// A durable commit makes its checkpoint due, so that the file itself holds
// what a tool or a delivery confirmed. A server of many sessions calls
// ProfileServerCheckpoints once at its start: its durable commits then wait
// like the others for ProfileCheckpointIfStale, which it calls about once a
// second from a thread of its own (no session waits for the copy): it copies
// the log when a commit has been in it alone for a second or more.
// ProfileCheckpointAtShutdown copies whatever commit of this process is
// only in the log, and empties the log when it can.
void ProfileServerCheckpoints() noexcept;
void ProfileCheckpointIfStale() noexcept;
void ProfileCheckpointAtShutdown() noexcept;

}  // namespace platform
