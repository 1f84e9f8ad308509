// The functions that only read the user database.
#include <cstdio>
#include <cstring>

#include "frame.h"
#include "platform/datetime.h"

namespace brellis::tozik {

constexpr char kNotAvailable[] = "n/a";

ULONG CheckPassword(ULONG, PRXSTRING argv, PRXSTRING result) {
  Argument user, password;
  // Starting at 1 makes a refused argument or path answer "0", the same as a wrong password.
  int rc = 1;
  if (user.Take(argv[0]) && password.Take(argv[1]) && UserIniPathFits()) {
    const Trace site(4104);
    rc = PrfCheckPassword(user.c_str(), password.c_str(), nullptr);
  }
  SetResult(result, rc == 0 ? "1" : "0");
  return kValidCall;
}

ULONG GetRealName(ULONG, PRXSTRING argv, PRXSTRING result) {
  Argument user;
  char name[256] = {};
  int read = 0;
  if (user.Take(argv[0]) && UserIniPathFits()) {
    const Trace site(4114);
    read = PrfRead(user.c_str(), userdb::kUserRealName, name, 255);
  }
  // The read is limited to 255 of the 256 bytes, which keeps the last one free for the terminator
  // even when the stored name is longer.
  name[sizeof name - 1] = '\0';
  SetResult(result, read != 0 ? name : kNotAvailable);
  return kValidCall;
}

ULONG GetLastLoginDate(ULONG, PRXSTRING argv, PRXSTRING result) {
  Argument user;
  std::uint8_t record[platform::kDateTimeSize] = {};
  int read = 0;
  if (user.Take(argv[0]) && UserIniPathFits()) {
    const Trace site(4116);
    read = PrfRead(user.c_str(), userdb::kModemLastLogin, record, static_cast<int>(sizeof record));
  }
  // Covers both a refused call, where read keeps its initial 0, and a read that returned nothing.
  if (read == 0) {
    SetResult(result, kNotAvailable);
    return kValidCall;
  }
  const platform::DateTime last = platform::UnpackDateTime(record);
  char text[64];
  std::snprintf(text, sizeof text, "%02d.%02d.%d %02d:%02d:%02d", last.day, last.month, last.year, last.hours,
                last.minutes, last.seconds);
  SetResult(result, text);
  return kValidCall;
}

ULONG GetDomain(ULONG, PRXSTRING, PRXSTRING result) {
  // Declared outside the block so that the Trace object ends right after the lookup, before the
  // result is built.
  const char* domain;
  {
    const Trace site(4121);
    domain = brellis::FindDomain();
  }
  char copy[256];
  // A null domain becomes an empty result, and a name beyond 255 characters is cut to fit the
  // copy.
  std::snprintf(copy, sizeof copy, "%s", domain != nullptr ? domain : "");
  SetResult(result, copy);
  return kValidCall;
}

}  // namespace brellis::tozik
