// The user database user.ini in ETCPath: the access (the profile access
// sequence), its transaction guard, the membership cache of the user list,
// and the four complete, locked accesses of the library. The window-system
// anchor that the sequence needs on its first platform has no counterpart
// here: the profile store needs nothing per thread, so the sequence is
// lock, open, read and write, close, release.
#include <atomic>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "brellis.h"
#include "brellis_userdb.h"
#include "lock_record.h"
#include "lock_report.h"
#include "platform/database_lock.h"
#include "platform/datetime.h"
#include "platform/errors.h"

namespace brellis {

namespace testing {
// Tests shorten the wait for Q_INI through this, so that a holder "past the
// time-out" needs no 45-second wait; 0 or less restores kIniLockTimeout.
void SetIniLockTimeoutForTesting(int timeout_ms) noexcept;
}  // namespace testing

namespace {

std::atomic<int> g_ini_lock_timeout{kIniLockTimeout};

constexpr int kPasswordBufferSize = 255;

// One read that tells found from missing from failed (userdb::kFound,
// kMissing, negative); *length is the value's whole length.
int QueryValue(platform::Profile* profile, const char* app, const char* key, void* buffer, int size, int* length) {
  static_assert(userdb::kFound == 0 && userdb::kMissing == platform::kProfileMissing);
  *length = 0;
  if (profile == nullptr) return -platform::kErrorInvalidHandle;
  return platform::ProfileQueryValue(profile, app, key, buffer, size, length);
}

// The whole value into out, read once whatever its length: a vector gets
// its bytes, a string those up to the first NUL, with room for as many
// bytes more. out keeps its capacity. Given stamp, a value that every login
// reads (see platform::ProfileReadShared).
template <typename Out>
int QueryWhole(platform::Profile* profile, const char* app, const char* key, Out& out, std::size_t room = 0,
               std::optional<platform::ProfileStamp>* stamp = nullptr) {
  out.clear();
  if (profile == nullptr) return -platform::kErrorInvalidHandle;
  struct Target {
    Out& out;
    std::size_t room;
  } target{out, room};
  const auto into_out = [](void* context, const void* bytes, int length) noexcept {
    auto& [into, more] = *static_cast<Target*>(context);
    const auto* first = static_cast<const typename Out::value_type*>(bytes);
    auto n = static_cast<std::size_t>(length);
    if constexpr (std::is_same_v<Out, std::string>) n = n > 0 ? strnlen(first, n) : 0;
    try {
      into.reserve(n + more);
      into.assign(first, first + n);
    } catch (...) {
      return false;
    }
    return true;
  };
  const int rc = stamp != nullptr ? platform::ProfileReadShared(profile, app, key, *stamp, into_out, &target)
                                  : platform::ProfileReadValue(profile, app, key, into_out, &target);
  if (rc != userdb::kFound) out.clear();
  return rc;
}

// The parsed user list of this process, the raw value it came from, and
// the store's stamp when that value was read, if known.
struct UserListCache {
  std::mutex mutex;
  std::string raw;
  std::unordered_set<std::string_view> names;
  std::optional<platform::ProfileStamp> stamp;
};

UserListCache& Cache() {
  static UserListCache cache;
  return cache;
}

// FindInUserList, and the stamp under which list was read remembered with
// the parsed set.
int FindInList(const std::uint8_t* list, std::size_t length, const char* user,
               const std::optional<platform::ProfileStamp>& stamp) noexcept {
  if (user == nullptr || user[0] == '\0' || list == nullptr) return 2;
  // A string value ends at its first NUL, if it has one.
  const auto* text = reinterpret_cast<const char*>(list);
  const std::string_view value(text, strnlen(text, length));
  UserListCache& cache = Cache();
  const std::lock_guard<std::mutex> hold(cache.mutex);
  try {
    if (cache.raw.size() != value.size() || std::memcmp(cache.raw.data(), value.data(), value.size()) != 0) {
      cache.stamp.reset();
      cache.names.clear();
      cache.raw.assign(value);
      for (const std::string_view name : userdb::ListNames(cache.raw)) cache.names.insert(name);
    }
    // The same value under a new stamp: the set holds for that stamp too.
    if (stamp) cache.stamp = stamp;
    return cache.names.count(std::string_view(user)) != 0 ? 0 : 2;
  } catch (...) {
    // Without room for the set, a plain search still answers.
    cache.stamp.reset();
    cache.raw.clear();
    cache.names.clear();
    return userdb::ListHasName(value, user) ? 0 : 2;
  }
}

// 0 when user is listed; 2 when not (or there is no list); negative when
// the list cannot be read. While the value is the one the parsed set was
// made of, the list (a megabyte for 100,000 accounts) is not read again.
int FindUser(platform::Profile* profile, const char* user) {
  if (user == nullptr || user[0] == '\0') return 2;
  UserListCache& cache = Cache();
  std::optional<platform::ProfileStamp> stamp;
  {
    const std::lock_guard<std::mutex> hold(cache.mutex);
    stamp = cache.stamp;
  }
  // Sessions run in threads of their own: one buffer for the process keeps
  // a long list's memory from one login to the next. A login never waits
  // for it (on a database server it would wait for another's round trip):
  // while it is in use, a buffer of its own serves.
  static std::mutex buffer_mutex;
  static std::vector<std::uint8_t> kept;
  std::vector<std::uint8_t> own;
  const std::unique_lock<std::mutex> hold(buffer_mutex, std::try_to_lock);
  std::vector<std::uint8_t>& list = hold.owns_lock() ? kept : own;
  int rc = QueryWhole(profile, userdb::kUserListApp, userdb::kUserListKey, list, 0, &stamp);
  if (rc == platform::kProfileUnchanged) {
    {
      const std::lock_guard<std::mutex> hold_cache(cache.mutex);
      if (cache.stamp == stamp) return cache.names.count(std::string_view(user)) != 0 ? 0 : 2;
    }
    // Another thread's copy replaced the one asked about: read the value.
    stamp.reset();
    rc = QueryWhole(profile, userdb::kUserListApp, userdb::kUserListKey, list, 0, &stamp);
  }
  if (rc == userdb::kFound) return FindInList(list.data(), list.size(), user, stamp);
  return rc < 0 ? rc : 2;
}

// 0 when hash (crypt(password, user)) equals the stored UserPassword, 1
// when not (or there is none), negative when it cannot be read.
int MatchPassword(platform::Profile* profile, const char* user, const userdb::PasswordHash& hash) {
  if (hash.text() == nullptr) return 1;
  char stored[kPasswordBufferSize];
  int length = 0;
  int result = QueryValue(profile, user, userdb::kUserPassword, stored, sizeof stored, &length);
  if (result == userdb::kFound) {
    result = 1;
    const std::size_t stored_length = strnlen(stored, std::min<std::size_t>(length, sizeof stored));
    if (stored_length == userdb::kPasswordHashLength &&
        std::memcmp(stored, hash.text(), userdb::kPasswordHashLength) == 0) {
      result = 0;
    }
  }
  explicit_bzero(stored, sizeof stored);
  return result;
}

// PrfUserExist with an open profile, negative when the list cannot be read.
int UserListed(const char* user, platform::Profile* profile) noexcept {
  Trace trace(9007);
  return FindUser(profile, user);
}

// 0, 1 or 2 as PrfCheckPassword. A list or password that cannot be read
// gives its negative code when failures are told, else the 2 or 1 that
// PrfCheckPassword's callers expect.
int CheckUserPassword(platform::Profile* profile, const char* user, const userdb::PasswordHash& hash,
                      bool tell_failures) {
  int listed;
  {
    Trace site(9117);
    listed = UserListed(user, profile);
  }
  if (listed != 0) return listed < 0 && tell_failures ? listed : 2;
  const int matched = MatchPassword(profile, user, hash);
  return matched < 0 && !tell_failures ? 1 : matched;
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

// ---------------------------------------------------------------------------
// The access and its transaction guard.

namespace userdb {

PasswordHash::PasswordHash(const char* user, const char* password) noexcept {
  if (user == nullptr || password == nullptr) return;
  const char* hash = crypt(password, user);
  valid_ = hash != nullptr && std::strlen(hash) == kPasswordHashLength;
  if (valid_) std::memcpy(text_, hash, sizeof text_);
}

PasswordHash::~PasswordHash() { explicit_bzero(text_, sizeof text_); }

Access::Access(std::int16_t request_site, std::int16_t release_site) noexcept
    : Access(request_site, release_site, g_ini_lock_timeout.load(std::memory_order_relaxed)) {}

Access::Access(std::int16_t request_site, std::int16_t release_site, int timeout_ms) noexcept
    : timeout_ms_(timeout_ms) {
  (void)UserIniPath(path_);
  Lock(request_site, release_site);
  if (path_[0] != '\0') Open();
}

Access::Access(std::int16_t request_site, std::int16_t release_site, const char* path) noexcept
    : timeout_ms_(g_ini_lock_timeout.load(std::memory_order_relaxed)) {
  const bool usable = path != nullptr && SetVariable(path_, path);
  if (!usable) path_[0] = '\0';
  Lock(request_site, release_site);
  if (usable) Open();
}

Access::Access(std::int16_t request_site, std::int16_t release_site, OnlyReads only) noexcept
    : timeout_ms_(g_ini_lock_timeout.load(std::memory_order_relaxed)),
      reads_only_(true),
      read_after_lock_(only.read_after_lock) {
  if (only.read_after_lock != nullptr) lock_lease_.number = only.read_after_lock->lease;
  (void)UserIniPath(path_);
  Lock(request_site, release_site);
  if (path_[0] != '\0') Open();
}

Access::Access(std::int16_t request_site, std::int16_t release_site, const Access& outer) noexcept
    : timeout_ms_(g_ini_lock_timeout.load(std::memory_order_relaxed)), outer_(&outer) {
  (void)UserIniPath(path_);
  Lock(request_site, release_site);
  if (path_[0] != '\0') Open();
}

Access::Access(std::int16_t request_site, std::int16_t release_site, platform::LockLease lease) noexcept
    : timeout_ms_(g_ini_lock_timeout.load(std::memory_order_relaxed)), lock_lease_(lease) {
  (void)UserIniPath(path_);
  Lock(request_site, release_site);
  if (path_[0] != '\0') Open();
}

void Access::Lock(std::int16_t request_site, std::int16_t release_site) noexcept {
  if (!platform::ProfileLocksApplications(path_)) lock_.emplace(kIniLock, timeout_ms_, 1, request_site, release_site);
}

void Access::Open() noexcept {
  platform::ProfileIntent intent;
  intent.store_lock = kIniLock;
  intent.holds_store_lock = lock_.has_value();
  intent.lock_wait_ms = lock_ ? 0 : timeout_ms_;
  intent.reads_only = reads_only_;
  intent.read_after_lock = std::exchange(read_after_lock_, nullptr);  // for the first open alone
  intent.durable = durable_;
  intent.outer = outer_ != nullptr ? outer_->profile_ : nullptr;
  intent.lock_lease = lock_lease_;
  profile_ = locked() && path_[0] != '\0' ? platform::ProfileOpen(path_, intent) : nullptr;
}

int Access::Noted(int rc) const noexcept {
  if (!lock_ && (rc == platform::kErrorTimeout || rc == -platform::kErrorTimeout))
    lock_report::ReportWaitFailed(lock_report::NamesOf(kIniLock), timeout_ms_, platform::kErrorTimeout);
  return rc;
}

int Access::Restore(const char* source) noexcept {
  return profile_ != nullptr ? platform::ProfileRestore(profile_, source) : platform::kErrorInvalidHandle;
}

int Backup(const char* target) noexcept {
  char path[kUserIniPathMax + 1];
  if (!UserIniPath(path)) return platform::kErrorFilenameExceedsRange;
  platform::Profile* profile = platform::ProfileOpen(path);
  if (profile == nullptr) return platform::kErrorOpenFailed;
  const int result = platform::ProfileBackup(profile, target);
  platform::ProfileClose(profile);
  return result;
}

int Access::MakeDurable() noexcept {
  durable_ = true;
  return platform::ProfileMakeDurable(profile_);
}

// The profile is closed before Q_INI is released; a checkpoint that the
// access's commits made due runs after, so that no other access waits for
// it.
Access::~Access() {
  (void)Close();
  if (last_of_process_) {
    platform::ProfileCheckpointIfDueAtExit();
  } else {
    platform::ProfileCheckpointIfDue();
  }
}

int Access::Close() noexcept {
  platform::ProfileClose(std::exchange(profile_, nullptr));
  return lock_ ? lock_->Release() : 0;
}

int Access::Reopen() noexcept {
  platform::ProfileClose(profile_);
  Open();
  return profile_ != nullptr ? 0 : platform::kErrorOpenFailed;
}

void Access::Prefetch(const char* app, std::initializer_list<const char*> keys) noexcept {
  if (profile_ != nullptr && keys.size() > 0)
    (void)platform::ProfilePrefetch(profile_, app, keys.begin(), static_cast<int>(keys.size()));
}

void Access::TryLockAhead(const char* lock_name, const char* app, std::initializer_list<const char*> keys,
                          platform::LockTakenAhead& into) noexcept {
  if (profile_ == nullptr || lock_ || keys.size() == 0) return;
  std::uint8_t record[lock_record::kMaxSize];
  const std::size_t length = lock_record::Pack(platform::DatabaseLockHandle(lock_name), record);
  (void)platform::ProfileTryLockAhead(profile_, lock_name, record, length, app, keys.begin(),
                                      static_cast<int>(keys.size()), &into);
}

int Access::Read(const char* app, const char* key, std::vector<std::uint8_t>& value) noexcept {
  return Noted(QueryWhole(profile_, app, key, value));
}

int Access::ReadString(const char* app, const char* key, std::string& text, std::size_t room) noexcept {
  return Noted(QueryWhole(profile_, app, key, text, room));
}

int Access::ReadInto(const char* app, const char* key, void* buffer, int size, int* length) noexcept {
  int full = 0;
  const int rc = Noted(QueryValue(profile_, app, key, buffer, size, &full));
  *length = rc == kFound ? std::min(full, size) : 0;
  return rc;
}

int Access::ReadInt32(const char* app, const char* key, std::int32_t* value) noexcept {
  std::uint8_t bytes[kIntegerSize + 1] = {};
  int length = 0;
  const int rc = ReadInto(app, key, bytes, sizeof bytes, &length);
  *value = rc == kFound ? UnpackInt32(bytes, static_cast<std::size_t>(length)) : 0;
  return rc;
}

int Access::Write(const char* app, const char* key, const void* data, std::size_t length) noexcept {
  static const std::uint8_t kEmpty = 0;
  if (key == nullptr || length > static_cast<std::size_t>(INT_MAX)) return platform::kErrorInvalidParameter;
  return Noted(platform::ProfileWriteData(profile_, app, key, length > 0 ? data : &kEmpty, static_cast<int>(length)));
}

int Access::WriteString(const char* app, const char* key, const char* text) noexcept {
  if (key == nullptr || text == nullptr) return platform::kErrorInvalidParameter;
  return Noted(platform::ProfileWriteString(profile_, app, key, text));
}

int Access::WriteInt32(const char* app, const char* key, std::int32_t value) noexcept {
  std::uint8_t bytes[kIntegerSize];
  PackInt32(value, bytes);
  return Write(app, key, bytes, sizeof bytes);
}

int Access::WriteNow(const char* app, const char* key) noexcept {
  std::uint8_t record[platform::kDateTimeSize];
  platform::PackDateTime(platform::CurrentDateTime(), record);
  return Write(app, key, record, sizeof record);
}

int Access::Delete(const char* app, const char* key) noexcept {
  if (key == nullptr) return platform::kErrorInvalidParameter;
  return Noted(platform::ProfileWriteData(profile_, app, key, nullptr, 0));
}

int Access::DeleteApplication(const char* app) noexcept {
  return Noted(platform::ProfileWriteData(profile_, app, nullptr, nullptr, 0));
}

int Access::Unusable() const noexcept {
  const int lock_rc = lock_result();
  return -(locked() || lock_rc == 0 ? platform::kErrorOpenFailed : lock_rc);
}

int Access::UserExists(const char* user) noexcept {
  if (profile_ == nullptr) return Unusable();
  return Noted(UserListed(user, profile_));
}

int Access::CheckPassword(const char* user, const char* password) noexcept {
  const PasswordHash hash(user, password);
  return CheckPassword(user, hash);
}

int Access::CheckPassword(const char* user, const PasswordHash& hash) noexcept {
  Trace trace(9008);
  if (profile_ == nullptr) return Unusable();
  return Noted(CheckUserPassword(profile_, user, hash, true));
}

Transaction::Transaction(Access& access) noexcept
    : access_(access), begin_result_(platform::ProfileBeginTransaction(access.profile())), open_(begin_result_ == 0) {}

// The store keeps an open transaction until the profile is closed, which
// discards it.
Transaction::~Transaction() {
  if (open_) (void)access_.Reopen();
}

int Transaction::Commit() noexcept {
  if (!open_) return begin_result_ != 0 ? begin_result_ : platform::kErrorInvalidFunction;
  open_ = false;
  return access_.Noted(platform::ProfileCommitTransaction(access_.profile()));
}

int Transaction::CommitReleasing(NamedLock& lock) noexcept {
  if (!open_ || !lock.held()) return Commit();
  open_ = false;
  bool released = false;
  int release_rc = 0;
  const int rc =
      access_.Noted(platform::ProfileCommitReleasing(access_.profile(), lock.name_, &released, &release_rc));
  if (released) (void)lock.ReleasedAlong(release_rc);
  return rc;
}

int FindInUserList(const std::uint8_t* list, std::size_t length, const char* user) noexcept {
  return FindInList(list, length, user, std::nullopt);
}

}  // namespace userdb

// ---------------------------------------------------------------------------
// The library's complete accesses.

int PrfRead(const char* app, const char* key, void* buffer, int size) noexcept {
  Trace trace(9011);
  userdb::Access access(9120, 9121);
  int length = 0;
  if (access.ReadInto(app, key, buffer, size, &length) != userdb::kFound) {
    if (buffer != nullptr && size > 0) static_cast<unsigned char*>(buffer)[0] = 0;
    return 0;
  }
  return length;
}

namespace {

// PrfWrite's change of the open profile; errors are not reported.
void WriteOfKind(platform::Profile* profile, const char* app, const char* key, const void* data, int length,
                 int kind, const platform::DateTime& now) {
  if (profile == nullptr || app == nullptr) return;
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

}  // namespace

// Its result is that of the lock's release (0 on a store without one).
int PrfWrite(const char* app, const char* key, const void* data, int length, int kind) noexcept {
  Trace trace(9012);
  userdb::Access access(9122, 9123);
  if (!access.locked()) return access.lock_result();
  WriteOfKind(access.profile(), app, key, data, length, kind, platform::CurrentDateTime());
  return access.Close();
}

// The library's results stay those its callers know: a list that cannot be
// read lists nobody, and a password that cannot be read matches nothing.
// userdb::Access tells those apart.
int PrfUserExist(const char* user, platform::Profile* open_profile) noexcept {
  Trace trace(9007);
  if (open_profile != nullptr) return FindUser(open_profile, user) == 0 ? 0 : 2;
  const userdb::Access access(9114, 9115);
  if (!access.ok()) return 2;
  return FindUser(access.profile(), user) == 0 ? 0 : 2;
}

int PrfCheckPassword(const char* user, const char* password, platform::Profile* open_profile) noexcept {
  Trace trace(9008);
  const userdb::PasswordHash hash(user, password);
  if (open_profile != nullptr) return CheckUserPassword(open_profile, user, hash, false);
  const userdb::Access access(9116, 9118);
  if (!access.locked()) return 1;
  // A database that cannot be opened has no user list: nobody is let in.
  if (!access.ok()) return 2;
  return CheckUserPassword(access.profile(), user, hash, false);
}

}  // namespace brellis
