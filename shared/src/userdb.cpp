// The user database user.ini in ETCPath: the profile access sequence and the
// four complete, locked accesses of the library. The window-system anchor
// that the sequence needs on its first platform has no counterpart here: the
// profile store needs nothing per thread, so the sequence is lock, open,
// read and write, close, release.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "brellis.h"
#include "platform/datetime.h"

namespace brellis {

namespace testing {
// Tests shorten the wait for Q_INI through this, so that a holder "past the
// time-out" needs no 45-second wait; 0 or less restores kIniLockTimeout.
void SetIniLockTimeoutForTesting(int timeout_ms) noexcept;
}  // namespace testing

namespace {

std::atomic<int> g_ini_lock_timeout{kIniLockTimeout};

constexpr const char* kUserListApp = "UserList";
constexpr const char* kUserListKey = "UserList";
constexpr const char* kPasswordKey = "UserPassword";
constexpr int kPasswordBufferSize = 255;
constexpr std::size_t kHashLength = 13;

// 0 when user is one of the non-empty names of the ";"-separated user list;
// the whole name must match, case included.
int FindUser(platform::Profile* profile, const char* user) {
  if (user == nullptr || user[0] == '\0') return 2;
  char list[kUserListSize];
  const int length = platform::ProfileQuery(profile, kUserListApp, kUserListKey, list, sizeof list);
  if (length <= 0) return 2;
  // A string value ends at its first NUL, if it has one.
  const std::size_t end = strnlen(list, static_cast<std::size_t>(length));
  const std::size_t user_length = std::strlen(user);
  std::size_t start = 0;
  while (start < end) {
    std::size_t stop = start;
    while (stop < end && list[stop] != ';') ++stop;
    if (stop - start == user_length && std::memcmp(list + start, user, user_length) == 0) return 0;
    start = stop + 1;
  }
  return 2;
}

// 0 when crypt(password, user) equals the stored UserPassword, else 1.
int MatchPassword(platform::Profile* profile, const char* user, const char* password) {
  if (password == nullptr) return 1;
  char stored[kPasswordBufferSize];
  const int length = platform::ProfileQuery(profile, user, kPasswordKey, stored, sizeof stored);
  int result = 1;
  if (length > 0) {
    const std::size_t stored_length = strnlen(stored, static_cast<std::size_t>(length));
    const char* hash = crypt(password, user);
    if (hash != nullptr && stored_length == kHashLength && std::strlen(hash) == kHashLength &&
        std::memcmp(stored, hash, kHashLength) == 0) {
      result = 0;
    }
  }
  explicit_bzero(stored, sizeof stored);
  return result;
}

// Carries out one PrfWrite kind on an open profile. A kind that needs a key
// or data it was not given writes nothing.
void WriteKind(platform::Profile* profile, const char* app, const char* key, const void* data,
               int length, int kind, const platform::DateTime& now) {
  if (app == nullptr) return;
  switch (kind) {
    case kPrfDeleteKey:
      if (key != nullptr) (void)platform::ProfileWriteData(profile, app, key, nullptr, 0);
      break;
    case kPrfDeleteApplication:
      (void)platform::ProfileWriteData(profile, app, nullptr, nullptr, 0);
      break;
    case kPrfWriteString:
      if (key != nullptr && data != nullptr)
        (void)platform::ProfileWriteString(profile, app, key, static_cast<const char*>(data));
      break;
    case kPrfWriteBinary:
      if (key != nullptr && data != nullptr && length >= 0)
        (void)platform::ProfileWriteData(profile, app, key, data, length);
      break;
    case kPrfWriteDateTime:
      if (key != nullptr) {
        std::uint8_t record[platform::kDateTimeSize];
        platform::PackDateTime(now, record);
        (void)platform::ProfileWriteData(profile, app, key, record, sizeof record);
      }
      break;
    default:
      break;
  }
}

platform::Profile* OpenUserIni() {
  char path[kUserIniPathMax + 1];
  if (!UserIniPath(path)) return nullptr;
  return platform::ProfileOpen(path);
}

}  // namespace

void testing::SetIniLockTimeoutForTesting(int timeout_ms) noexcept {
  g_ini_lock_timeout.store(timeout_ms > 0 ? timeout_ms : kIniLockTimeout, std::memory_order_relaxed);
}

bool UserIniPath(char (&path)[kUserIniPathMax + 1]) noexcept {
  path[0] = '\0';
  if (ETCPath[0] == '\0') return false;
  const int n = std::snprintf(path, sizeof path, "%s/%s", ETCPath, kUserIniName);
  if (n < 0 || static_cast<std::size_t>(n) > kUserIniPathMax) {
    path[0] = '\0';
    return false;
  }
  return true;
}

ProfileAccess::ProfileAccess(std::int16_t request_site, std::int16_t release_site) noexcept
    : lock_(kIniLock, g_ini_lock_timeout.load(std::memory_order_relaxed), 1, request_site, release_site) {
  if (lock_.held()) profile_ = OpenUserIni();
}

// The profile is closed before the member lock is released.
ProfileAccess::~ProfileAccess() { platform::ProfileClose(profile_); }

int PrfRead(const char* app, const char* key, void* buffer, int size) noexcept {
  Trace trace(9011);
  const ProfileAccess access(9120, 9121);
  if (access.profile() == nullptr) return 0;
  return platform::ProfileQuery(access.profile(), app, key, buffer, size);
}

// Runs the access sequence itself rather than through ProfileAccess, since
// its result is that of the lock's release.
int PrfWrite(const char* app, const char* key, const void* data, int length, int kind) noexcept {
  Trace trace(9012);
  NamedLock lock(kIniLock, g_ini_lock_timeout.load(std::memory_order_relaxed), 1, 9122, 9123);
  if (!lock.held()) return lock.result();
  const platform::DateTime now = platform::CurrentDateTime();
  platform::Profile* profile = OpenUserIni();
  if (profile != nullptr) {
    WriteKind(profile, app, key, data, length, kind, now);
    platform::ProfileClose(profile);
  }
  return lock.Release();
}

int PrfUserExist(const char* user, platform::Profile* open_profile) noexcept {
  Trace trace(9007);
  if (open_profile != nullptr) return FindUser(open_profile, user);
  const ProfileAccess access(9114, 9115);
  if (access.profile() == nullptr) return 2;
  return FindUser(access.profile(), user);
}

int PrfCheckPassword(const char* user, const char* password, platform::Profile* open_profile) noexcept {
  Trace trace(9008);
  auto check = [&](platform::Profile* profile) {
    int listed;
    {
      Trace site(9117);
      listed = PrfUserExist(user, profile);
    }
    return listed != 0 ? 2 : MatchPassword(profile, user, password);
  };
  if (open_profile != nullptr) return check(open_profile);
  const ProfileAccess access(9116, 9118);
  if (!access.locked()) return 1;
  // A database that cannot be opened has no user list: nobody is let in.
  if (access.profile() == nullptr) return 2;
  return check(access.profile());
}

}  // namespace brellis
