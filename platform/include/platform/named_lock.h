// Named cross-process lock primitives: a mutex that belongs to a thread, may be
// taken again by its owner, waits with a time-out and hands itself to the next
// waiter with an owner-died indication when its owner ends; and a named shared
// 1024-byte record beside it. Both are named from the lock name alone (plus the
// optional namespace of BRELLIS_LOCK_NAMESPACE) and live below the lock home;
// only the installation's account can create or use them. Nothing here allocates: the calls work in
// fixed storage and report a shortage as a result code.
// Results are the codes of platform/errors.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

inline constexpr std::size_t kLockNameMax = 21;
inline constexpr std::size_t kSharedRecordSize = 1024;
inline constexpr std::size_t kLockNamespaceMax = 16;
// Room for the name of a lock object in a report.
inline constexpr std::size_t kLockPathMax = 192;

// BRELLIS_LOCK_NAMESPACE, the installation whose locks a name means, by
// the one rule every kind of lock and the store's lock keys follow: unset
// or empty is "", else 1 to 16 of the letters, digits, '_' and '-'.
// nullptr when it is set to anything else; every lock operation then fails
// with kErrorInvalidName (the programs refuse to start).
[[nodiscard]] const char* LockNamespace() noexcept;

// A lock's identity across every host of an installation, resolved from its
// name by one rule for every kind of lock: the checked name, the namespace
// (LockNamespace), and "<namespace>/<name>", by which the shared database
// keys the lock and its record. The host's objects are named from the name
// and the namespace (below the lock home).
struct LockIdentity {
  const char* name = nullptr;
  const char* lock_namespace = nullptr;
  char qualified[kLockNamespaceMax + 1 + kLockNameMax + 1] = {};
  std::size_t qualified_length = 0;
};
// kErrorInvalidName when the name (CheckLockName) or the namespace cannot
// be used; identity then names no lock (name nullptr), and every call given
// it fails with kErrorInvalidName. identity refers to name, which must
// outlive it. A request resolves it once and gives it to each call below
// (and to those of platform/database_lock.h); the forms by name resolve it
// for themselves.
[[nodiscard]] int ResolveLockIdentity(const char* name, LockIdentity* identity) noexcept;
// The same, for a caller that lets the calls given it tell an unusable name.
[[nodiscard]] LockIdentity LockIdentityOf(const char* name) noexcept;

// The identifier of a named mutex, equal in every process that opens it.
using MutexHandle = std::uint32_t;

// The directory below which the lock objects live: the installation's ETC,
// owned by its account, as the environment variable ETC names it (every
// program and package of an installation shares it). A process without ETC in
// its environment uses the directory given here instead, read afresh at every
// call (brellis passes its ETCPath); with neither, every call fails with
// kErrorPathNotFound.
void SetLockHome(const char* directory) noexcept;

// The process's table of mapped locks: one slot for each lock open or
// held in it at once (a slot neither open nor held is reused). 1024 unless
// set to count slots (at the start of a server, sized for its sessions; a
// small count serves tests); the locks open so far keep their slots.
// kErrorInvalidFunction when a lock in use lies beyond count;
// kErrorNotEnoughMemory. A request beyond the table fails with
// kErrorTooManyOpenFiles.
inline constexpr std::size_t kReservedLockSlots = 2;
[[nodiscard]] int SetLockSlots(std::size_t count) noexcept;
[[nodiscard]] std::size_t LockSlots() noexcept;
// Keeps one of the kReservedLockSlots slots for the lock name (the store's
// and the log's), so that it never fails for want of a slot while others
// fill the table. kErrorTooManyOpenFiles when all are reserved already.
int ReserveLockSlot(const char* name) noexcept;

// 0 when the name can name a lock: 1 to 21 characters, printable, no "/".
[[nodiscard]] int CheckLockName(const char* name) noexcept;

// Opens the existing mutex. kErrorSemNotFound when nobody has created it;
// kErrorAccessDenied when it, or where it lives, is not the account's own.
// A handle that was opened is closed again with CloseNamedMutex.
[[nodiscard]] int OpenNamedMutex(const char* name, MutexHandle* handle) noexcept;
[[nodiscard]] int OpenNamedMutex(const LockIdentity& identity, MutexHandle* handle) noexcept;
// Creates the mutex, opens it and takes it for the calling thread.
// kErrorAlreadyExists when another thread created or took it first (the caller
// then opens and waits).
[[nodiscard]] int CreateNamedMutexOwned(const char* name, MutexHandle* handle) noexcept;
[[nodiscard]] int CreateNamedMutexOwned(const LockIdentity& identity, MutexHandle* handle) noexcept;
// Called on the calling thread at the moment it took a mutex, and just
// before it unlocks one, for a measure of how long a mutex is held that
// leaves out the bookkeeping around the two and the wake-up of a waiter.
using HoldObserver = void (*)() noexcept;
// Waits up to timeout_ms (negative: no limit) on an open handle. 0 when held;
// kErrorTimeout; kErrorSemOwnerDied when the previous owner ended: the caller
// then holds it.
[[nodiscard]] int WaitNamedMutex(MutexHandle handle, long timeout_ms, HoldObserver taken = nullptr) noexcept;
// kErrorNotOwner when the calling thread does not hold it.
[[nodiscard]] int ReleaseNamedMutex(MutexHandle handle, HoldObserver unlocking = nullptr) noexcept;
// Gives back an open handle; a mutex stays reachable while it is held.
int CloseNamedMutex(MutexHandle handle) noexcept;

// The lock's 1024-byte record, copied in and out.
// ReadSharedRecord: kErrorFileNotFound when it does not exist yet.
[[nodiscard]] int ReadSharedRecord(const char* name, std::uint8_t (&record)[kSharedRecordSize]) noexcept;
[[nodiscard]] int ReadSharedRecord(const LockIdentity& identity, std::uint8_t (&record)[kSharedRecordSize]) noexcept;
// Allocates it zeroed, unless it exists already.
[[nodiscard]] int AllocSharedRecord(const char* name) noexcept;
[[nodiscard]] int AllocSharedRecord(const LockIdentity& identity) noexcept;
// Writes size bytes from the start of an existing record.
[[nodiscard]] int WriteSharedRecord(const char* name, const std::uint8_t* bytes, std::size_t size) noexcept;
[[nodiscard]] int WriteSharedRecord(const LockIdentity& identity, const std::uint8_t* bytes, std::size_t size) noexcept;

enum class LockObject { kMutex, kRecord };
// After kErrorAccessDenied: the object, or the place where it lives, that the
// caller may not use, for the error file.
void DescribeLockRefusal(const char* name, LockObject object, char (&where)[kLockPathMax]) noexcept;
void DescribeLockRefusal(const LockIdentity& identity, LockObject object, char (&where)[kLockPathMax]) noexcept;

// Removes both objects of a name from the system (tests and tools only).
void UnlinkNamedLock(const char* name) noexcept;

}  // namespace platform
