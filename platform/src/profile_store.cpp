// The profile store's front: checks the arguments as
// platform/profile_store.h describes, keeps the rules every backend shares
// and hands each call to the driver the store was opened with (the SQLite
// file, or the PostgreSQL database a URL names).
#include "platform/profile_store.h"

#include <cstring>

#include "pg_connection.h"
#include "platform/errors.h"
#include "profile_store_driver.h"

namespace platform {

namespace {

// The database a path opens instead of the file: the path itself when it is
// a URL, else the one BRELLIS_PROFILE_URL chooses; nullptr for the file.
const char* DatabaseOf(const char* path) { return pg::IsPostgresUrl(path) ? path : pg::ChosenUrl(); }

bool KeysGiven(const char* const* keys, int count) {
  if (keys == nullptr || count < 1 || count > kProfilePrefetchMax) return false;
  for (int i = 0; i < count; ++i)
    if (keys[i] == nullptr) return false;
  return true;
}

// Copies a value into a caller's buffer (ProfileQueryValue).
struct Target {
  unsigned char* out;
  int size;
  int* length;
};

bool CopyInto(void* context, const void* value, int bytes) noexcept {
  const auto& [into, room, whole] = *static_cast<Target*>(context);
  const int copied = bytes < room ? bytes : room;
  if (copied > 0) std::memcpy(into, value, static_cast<std::size_t>(copied));
  if (copied < room) into[copied] = 0;
  *whole = bytes;
  return true;
}

}  // namespace

Profile* ProfileOpen(const char* path, const ProfileIntent& intent, int* error) noexcept {
  int ignored = kNoError;
  if (error == nullptr) error = &ignored;
  *error = kErrorInvalidParameter;
  if (path == nullptr || path[0] == '\0' || intent.lock_wait_ms < 0 ||
      (intent.lock_wait_ms > 0 && intent.store_lock == nullptr))
    return nullptr;
  if (const char* url = DatabaseOf(path)) return OpenPgProfile(url, intent, error);
  return OpenSqliteProfile(path, intent, error);
}

Profile* ProfileOpen(const char* path, int* error) noexcept { return ProfileOpen(path, ProfileIntent{}, error); }

Profile* ProfileOpen(const char* path) noexcept { return ProfileOpen(path, ProfileIntent{}, nullptr); }

int ProfileCreate(const char* path) noexcept {
  if (path == nullptr || path[0] == '\0') return kErrorInvalidParameter;
  if (DatabaseOf(path) != nullptr) return kNoError;  // the server makes its tables
  return CreateSqliteStore(path);
}

void ProfileClose(Profile* profile) noexcept {
  if (profile != nullptr) profile->Close();
}

bool ProfileLocksApplications(const char* path) noexcept { return DatabaseOf(path) != nullptr; }

int ProfileQueryValue(Profile* profile, const char* app, const char* key, void* buffer, int size,
                      int* length) noexcept {
  int full = 0;
  if (length == nullptr) length = &full;
  *length = 0;
  if (size < 0 || (buffer == nullptr && size > 0)) return -kErrorInvalidParameter;
  auto* out = static_cast<unsigned char*>(buffer);
  if (size > 0) out[0] = 0;
  Target target{out, size, length};
  return ProfileReadValue(profile, app, key, CopyInto, &target);
}

int ProfileReadValue(Profile* profile, const char* app, const char* key, ProfileValueSink sink,
                     void* context) noexcept {
  if (profile == nullptr) return -kErrorInvalidHandle;
  if (app == nullptr || key == nullptr || sink == nullptr) return -kErrorInvalidParameter;
  return profile->Read(app, key, sink, context);
}

int ProfileReadShared(Profile* profile, const char* app, const char* key, std::optional<ProfileStamp>& stamp,
                      ProfileValueSink sink, void* context) noexcept {
  if (profile == nullptr) return -kErrorInvalidHandle;
  if (app == nullptr || key == nullptr || sink == nullptr) return -kErrorInvalidParameter;
  return profile->ReadShared(app, key, stamp, sink, context);
}

int ProfilePrefetch(Profile* profile, const char* app, const char* const* keys, int count) noexcept {
  if (profile == nullptr) return kErrorInvalidHandle;
  if (app == nullptr || !KeysGiven(keys, count)) return kErrorInvalidParameter;
  return profile->Prefetch(app, keys, count);
}

int ProfileTryLockAhead(Profile* profile, const char* lock_name, const std::uint8_t* record, std::size_t length,
                        const char* app, const char* const* keys, int count, LockTakenAhead* into) noexcept {
  if (profile == nullptr) return kErrorInvalidHandle;
  if (lock_name == nullptr || (record == nullptr && length > 0) || app == nullptr || !KeysGiven(keys, count) ||
      into == nullptr)
    return kErrorInvalidParameter;
  return profile->TryLockAhead(lock_name, record, length, app, keys, count, into);
}

int ProfileQuery(Profile* profile, const char* app, const char* key, void* buffer, int size) noexcept {
  if (buffer == nullptr || size <= 0) return 0;
  int length = 0;
  if (ProfileQueryValue(profile, app, key, buffer, size, &length) != 0) {
    static_cast<unsigned char*>(buffer)[0] = 0;
    return 0;
  }
  return length < size ? length : size;
}

int ProfileWriteString(Profile* profile, const char* app, const char* key, const char* value) noexcept {
  if (value == nullptr) return ProfileWriteData(profile, app, key, nullptr, 0);
  return ProfileWriteData(profile, app, key, value, static_cast<int>(std::strlen(value)));
}

int ProfileWriteData(Profile* profile, const char* app, const char* key, const void* data,
                     int length) noexcept {
  if (profile == nullptr) return kErrorInvalidHandle;
  if (app == nullptr || length < 0) return kErrorInvalidParameter;
  // A store that ended the transaction by itself after a failure would
  // take a later write alone instead of with the others.
  if (profile->in_transaction && profile->TransactionLost()) return kErrorGenFailure;
  if (key == nullptr) return profile->Write(ProfileChange::kDeleteApplication, app, nullptr, nullptr, 0);
  if (data == nullptr) return profile->Write(ProfileChange::kDeleteKey, app, key, nullptr, 0);
  // A zero-length value is stored empty, never NULL.
  static const unsigned char kEmpty = 0;
  return profile->Write(ProfileChange::kPut, app, key, length > 0 ? data : &kEmpty, length);
}

int ProfileBeginTransaction(Profile* profile) noexcept {
  if (profile == nullptr) return kErrorInvalidHandle;
  if (profile->in_transaction) return kErrorInvalidFunction;
  const int result = profile->Begin();
  profile->in_transaction = result == kNoError;
  return result;
}

int ProfileCommitReleasing(Profile* profile, const char* lock_name, bool* released, int* release_rc) noexcept {
  bool ignored = false;
  if (released == nullptr) released = &ignored;
  *released = false;
  if (profile == nullptr) return kErrorInvalidHandle;
  if (!profile->in_transaction) return kErrorInvalidFunction;
  int rc_ignored = kNoError;
  const int result = profile->Commit(lock_name, released, release_rc != nullptr ? release_rc : &rc_ignored);
  profile->in_transaction = false;
  return result;
}

int ProfileCommitTransaction(Profile* profile) noexcept {
  return ProfileCommitReleasing(profile, nullptr, nullptr, nullptr);
}

int ProfileMakeDurable(Profile* profile) noexcept {
  if (profile == nullptr) return kErrorInvalidHandle;
  if (profile->in_transaction) return kErrorInvalidFunction;
  return profile->MakeDurable();
}

bool ProfileValueStamp(Profile* profile, const char* app, const char* key, ProfileStamp* stamp) noexcept {
  if (profile == nullptr || app == nullptr || key == nullptr || stamp == nullptr) return false;
  return profile->Stamp(app, key, stamp);
}

int ProfileBackup(Profile* profile, const char* target) noexcept {
  if (profile == nullptr || target == nullptr) return kErrorInvalidHandle;
  if (profile->in_transaction) return kErrorInvalidFunction;
  return profile->Backup(target);
}

int ProfileRestore(Profile* profile, const char* source) noexcept {
  if (profile == nullptr || source == nullptr) return kErrorInvalidHandle;
  if (profile->in_transaction) return kErrorInvalidFunction;
  return profile->Restore(source);
}

}  // namespace platform
