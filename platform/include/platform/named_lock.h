// Named cross-process lock primitives: a mutex that belongs to a thread, may be
// taken again by its owner, waits with a time-out and hands itself to the next
// waiter with an owner-died indication when its owner ends; and a named shared
// 1024-byte record beside it. Both live in POSIX shared memory, named from the
// lock name alone (plus the optional namespace of BRELLIS_LOCK_NAMESPACE).
// Results are the codes of platform/errors.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

inline constexpr std::size_t kLockNameMax = 21;
inline constexpr std::size_t kSharedRecordSize = 1024;
inline constexpr std::size_t kLockNamespaceMax = 16;

// The identifier of a named mutex, equal in every process that opens it.
using MutexHandle = std::uint32_t;

// 0 when the name can name a lock: 1 to 21 characters, printable, no "/".
[[nodiscard]] int CheckLockName(const char* name) noexcept;

// Opens the existing mutex. kErrorSemNotFound when nobody has created it.
[[nodiscard]] int OpenNamedMutex(const char* name, MutexHandle* handle) noexcept;
// Creates the mutex and takes it for the calling thread. kErrorAlreadyExists
// when another thread created or took it first (the caller then opens and waits).
[[nodiscard]] int CreateNamedMutexOwned(const char* name, MutexHandle* handle) noexcept;
// Waits up to timeout_ms (negative: no limit). 0 when held; kErrorTimeout;
// kErrorSemOwnerDied when the previous owner ended: the caller then holds it.
[[nodiscard]] int WaitNamedMutex(MutexHandle handle, long timeout_ms) noexcept;
// kErrorNotOwner when the calling thread does not hold it.
[[nodiscard]] int ReleaseNamedMutex(MutexHandle handle) noexcept;

// The lock's 1024-byte record, mapped for the life of the process.
// GetSharedRecord: kErrorFileNotFound when it does not exist yet.
[[nodiscard]] int GetSharedRecord(const char* name, std::uint8_t** record) noexcept;
// Allocates it zeroed (or maps it when another process just did).
[[nodiscard]] int AllocSharedRecord(const char* name, std::uint8_t** record) noexcept;

// Removes both objects of a name from the system (tests and tools only).
void UnlinkNamedLock(const char* name) noexcept;

}  // namespace platform
