// TozikAddLoginTime: one dial-in login recorded in a single read-modify-write
// of the user's entry under Q_INI.
#include "login_accounting.h"

#include "frame.h"
#include "platform/datetime.h"

namespace brellis::tozik {

namespace {

std::int32_t Add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// Reads, updates and writes the login keys of user (the writes in the order
// the entry has always been written).
void RecordLogin(userdb::Access& access, const char* user, std::int32_t login_time) {
  std::uint8_t now[platform::kDateTimeSize];
  const platform::DateTime now_record = platform::CurrentDateTime();
  platform::PackDateTime(now_record, now);

  std::uint8_t last[platform::kDateTimeSize] = {};
  int length = 0;
  LoginCounters stored;
  const bool first_login = access.ReadInto(user, userdb::kModemFirstLogin, last, sizeof last, &length) != userdb::kFound;
  if (first_login) {
    (void)access.Write(user, userdb::kModemFirstLogin, now, sizeof now);
  } else {
    (void)access.ReadInto(user, userdb::kModemLastLogin, last, sizeof last, &length);
    (void)access.ReadInt32(user, userdb::kModemMonthCount, &stored.month_count);
    (void)access.ReadInt32(user, userdb::kModemMonthTime, &stored.month_time);
    (void)access.ReadInt32(user, userdb::kModemTotalCount, &stored.total_count);
    (void)access.ReadInt32(user, userdb::kModemTotalTime, &stored.total_time);
  }
  const platform::DateTime last_record = platform::UnpackDateTime(last);
  const LoginCounters next = CountLogin(stored, first_login, last_record.day, now_record.day, login_time);

  (void)access.WriteInt32(user, userdb::kModemMonthCount, next.month_count);
  (void)access.WriteInt32(user, userdb::kModemMonthTime, next.month_time);
  (void)access.WriteInt32(user, userdb::kModemTotalCount, next.total_count);
  (void)access.WriteInt32(user, userdb::kModemTotalTime, next.total_time);
  (void)access.Write(user, userdb::kModemLastLogin, now, sizeof now);
}

}  // namespace

ULONG AddLoginTime(ULONG, PRXSTRING argv, PRXSTRING result) {
  // This function keeps the ETC directory in a buffer of its own; the
  // exported ETCPath stays as an earlier call left it.
  char etc[kETCPathSize];
  const bool etc_fits = SetVariable(etc, GetETCPath());

  Argument user;
  std::int32_t login_time = 0;
  char path[kUserIniPathSize];
  if (etc_fits && user.Take(argv[0]) && TakeNumber(argv[1], &login_time) && BuildUserIniPath(etc, path)) {
    userdb::Access access(4118, 4119, path);
    if (access.ok()) {
      userdb::Transaction transaction(access);
      RecordLogin(access, user.c_str(), login_time);
      (void)transaction.Commit();
    }
  }
  SetEmptyResult(result);
  return kValidCall;
}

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
