// TozikAddLoginTime: one dial-in login recorded in a single read-modify-write
// of the user's entry under Q_INI.
#include "login_accounting.h"

#include "frame.h"
#include "platform/datetime.h"
#include "platform/profile_store.h"

namespace brellis::tozik {

namespace {

std::int32_t Add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// Closes the profile when the scope ends, before the lock declared ahead of
// it is released.
class [[nodiscard]] OpenProfile {
 public:
  explicit OpenProfile(const char* path) noexcept : profile_(platform::ProfileOpen(path)) {}
  ~OpenProfile() {
    if (profile_ != nullptr) platform::ProfileClose(profile_);
  }
  OpenProfile(const OpenProfile&) = delete;
  OpenProfile& operator=(const OpenProfile&) = delete;
  platform::Profile* get() const noexcept { return profile_; }

 private:
  platform::Profile* profile_;
};

std::int32_t ReadInt32(platform::Profile* profile, const char* user, const char* key) {
  std::uint8_t bytes[4] = {};
  (void)platform::ProfileQuery(profile, user, key, bytes, static_cast<int>(sizeof bytes));
  return UnpackInt32(bytes);
}

void WriteInt32(platform::Profile* profile, const char* user, const char* key, std::int32_t value) {
  std::uint8_t bytes[4];
  PackInt32(value, bytes);
  (void)platform::ProfileWriteData(profile, user, key, bytes, static_cast<int>(sizeof bytes));
}

// Reads, updates and writes the login keys of user (the writes in the order
// the entry has always been written).
void RecordLogin(platform::Profile* profile, const char* user, std::int32_t login_time) {
  std::uint8_t now[platform::kDateTimeSize];
  const platform::DateTime now_record = platform::CurrentDateTime();
  platform::PackDateTime(now_record, now);

  std::uint8_t last[platform::kDateTimeSize] = {};
  LoginCounters stored;
  const bool first_login =
      platform::ProfileQuery(profile, user, "ModemFirstLoginDate", last, static_cast<int>(sizeof last)) == 0;
  if (first_login) {
    (void)platform::ProfileWriteData(profile, user, "ModemFirstLoginDate", now, static_cast<int>(sizeof now));
  } else {
    (void)platform::ProfileQuery(profile, user, "ModemLastLoginDate", last, static_cast<int>(sizeof last));
    stored.month_count = ReadInt32(profile, user, "ModemLastMonthLoginCount");
    stored.month_time = ReadInt32(profile, user, "ModemLastMonthLoginTime");
    stored.total_count = ReadInt32(profile, user, "ModemTotalLoginCount");
    stored.total_time = ReadInt32(profile, user, "ModemTotalLoginTime");
  }
  const platform::DateTime last_record = platform::UnpackDateTime(last);
  const LoginCounters next = CountLogin(stored, first_login, last_record.day, now_record.day, login_time);

  WriteInt32(profile, user, "ModemLastMonthLoginCount", next.month_count);
  WriteInt32(profile, user, "ModemLastMonthLoginTime", next.month_time);
  WriteInt32(profile, user, "ModemTotalLoginCount", next.total_count);
  WriteInt32(profile, user, "ModemTotalLoginTime", next.total_time);
  (void)platform::ProfileWriteData(profile, user, "ModemLastLoginDate", now, static_cast<int>(sizeof now));
}

ULONG AddLoginTime(PRXSTRING argv, PRXSTRING result) {
  // This function keeps the ETC directory in a buffer of its own; the
  // exported ETCPath stays as an earlier call left it.
  char etc[kETCPathSize];
  const bool etc_fits = SetVariable(etc, GetETCPath());
  SetIdentity(false);

  Argument user;
  std::int32_t login_time = 0;
  char path[kUserIniPathSize];
  if (etc_fits && user.Take(argv[0]) && TakeNumber(argv[1], &login_time) && BuildUserIniPath(etc, path)) {
    const NamedLock lock(kIniLock, kIniLockTimeout, 1, 4118, 4119);
    if (lock.held()) {
      const OpenProfile profile(path);
      if (profile.get() != nullptr) {
        const Batch batch(profile.get());
        RecordLogin(profile.get(), user.c_str(), login_time);
      }
    }
  }
  SetEmptyResult(result);
  return kValidCall;
}

}  // namespace

LoginCounters CountLogin(const LoginCounters& stored, bool first_login, std::uint8_t last_day, std::uint8_t now_day,
                         std::int32_t login_time) noexcept {
  LoginCounters next = first_login ? LoginCounters{} : stored;
  if (first_login || last_day > now_day) {
    next.month_count = 1;
    next.month_time = login_time;
  } else {
    next.month_count = Add(next.month_count, 1);
    next.month_time = Add(next.month_time, login_time);
  }
  next.total_count = Add(next.total_count, 1);
  next.total_time = Add(next.total_time, login_time);
  return next;
}

}  // namespace brellis::tozik

using namespace brellis::tozik;

TOZIK_ENTRY(TOZIKADDLOGINTIME) {
  return RunFunction(4008, argc, argv, 2, [&] { return AddLoginTime(argv, result); });
}
