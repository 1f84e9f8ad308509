// The interface every backend of the profile store implements, chosen once
// when a store opens. profile_store.cpp checks the arguments as
// platform/profile_store.h describes and keeps the rules all backends share
// (a transaction opened once and ended once, a write refused once the store
// ended the transaction by itself, an empty value passed as bytes, never
// NULL, the statement a change needs); a driver is called only with
// arguments that passed those checks. Internal to the host layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/profile_enumerate.h"
#include "platform/profile_store.h"

namespace platform {

// What a write does: the dispatcher chooses it from its arguments.
enum class ProfileChange { kPut, kDeleteKey, kDeleteApplication };

struct Profile {
  Profile() noexcept = default;
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  // Rolls back a transaction still open and ends the access: the driver
  // keeps the connection for the next open or closes it, and frees itself.
  virtual void Close() noexcept = 0;

  // ProfileReadValue, ProfileReadShared: 0, kProfileMissing,
  // kProfileUnchanged (shared only), or minus an error code.
  virtual int Read(const char* app, const char* key, ProfileValueSink sink, void* context) noexcept = 0;
  virtual int ReadShared(const char* app, const char* key, std::optional<ProfileStamp>& stamp, ProfileValueSink sink,
                         void* context) noexcept = 0;
  // ProfilePrefetch and ProfileTryLockAhead, keys checked (1 to
  // kProfilePrefetchMax of them, none nullptr).
  virtual int Prefetch(const char* app, const char* const* keys, int count) noexcept = 0;
  virtual int TryLockAhead(const char* lock_name, const std::uint8_t* record, std::size_t length, const char* app,
                           const char* const* keys, int count, LockTakenAhead* into) noexcept = 0;
  // One change: kPut writes length bytes of data (never nullptr),
  // kDeleteKey deletes key, kDeleteApplication every key of app (key
  // nullptr).
  virtual int Write(ProfileChange change, const char* app, const char* key, const void* data, int length) noexcept = 0;
  // In a transaction: whether the store ended it by itself after a failure,
  // so that a later write would stand alone instead of joining the others.
  virtual bool TransactionLost() noexcept = 0;
  // Called outside a transaction, and Commit inside one; in_transaction is
  // the dispatcher's. Commit given release: ProfileCommitReleasing, with
  // *released false unless the driver released the lock.
  virtual int Begin() noexcept = 0;
  virtual int Commit(const char* release, bool* released, int* release_rc) noexcept = 0;
  // ProfileMakeDurable, outside a transaction.
  virtual int MakeDurable() noexcept = 0;
  virtual bool Stamp(const char* app, const char* key, ProfileStamp* stamp) noexcept = 0;
  // ProfileBackup and ProfileRestore, outside a transaction.
  virtual int Backup(const char* target) noexcept = 0;
  virtual int Restore(const char* source) noexcept = 0;
  // ProfileForEach on an open store.
  virtual int ForEach(ProfileVisit visit, void* context) noexcept = 0;

  bool in_transaction = false;

 protected:
  ~Profile() = default;  // Close frees
};

// The drivers' opens, for a path the dispatcher checked: nullptr and *error
// when none can be made.
Profile* OpenSqliteProfile(const char* path, const ProfileIntent& intent, int* error) noexcept;
Profile* OpenPgProfile(const char* url, const ProfileIntent& intent, int* error) noexcept;
// ProfileCreate of a file.
int CreateSqliteStore(const char* path) noexcept;
// ProfileForEach of a file, on a read-only connection of its own, so that
// a missing file is not created.
int ForEachInSqliteFile(const char* path, ProfileVisit visit, void* context) noexcept;

}  // namespace platform
