// Registration and the functions that only read the user database.
#include <cstdio>
#include <cstring>

#include "brellis_owner.h"
#include "frame.h"
#include "platform/datetime.h"

namespace brellis::tozik {
namespace {

constexpr char kNotAvailable[] = "n/a";

ULONG LoadFuncs(PRXSTRING result) {
  if (!CallerOwnsEtc("tozik")) return kIncorrectCall;
  SetIdentity(true);
  SetEmptyResult(result);
  for (std::size_t i = 1; i < std::size(kRegistrationTable); ++i) {
    (void)RexxRegisterFunctionDll(kRegistrationTable[i], kLibraryName, kRegistrationTable[i]);
  }
  SetResult(result, "0");
  return kValidCall;
}

ULONG DropFuncs(PRXSTRING result) {
  SetIdentity(true);
  SetEmptyResult(result);
  for (const char* name : kRegistrationTable) (void)RexxDeregisterFunction(name);
  SetResult(result, "0");
  return kValidCall;
}

ULONG CheckPassword(PRXSTRING argv, PRXSTRING result) {
  SetIdentity(true);
  Argument user, password;
  int rc = 1;
  if (user.Take(argv[0]) && password.Take(argv[1]) && UserIniPathFits()) {
    const Trace site(4104);
    rc = PrfCheckPassword(user.c_str(), password.c_str(), nullptr);
  }
  SetResult(result, rc == 0 ? "1" : "0");
  return kValidCall;
}

ULONG GetRealName(PRXSTRING argv, PRXSTRING result) {
  SetIdentity(true);
  Argument user;
  char name[256] = {};
  int read = 0;
  if (user.Take(argv[0]) && UserIniPathFits()) {
    const Trace site(4114);
    read = PrfRead(user.c_str(), userdb::kUserRealName, name, 255);
  }
  name[sizeof name - 1] = '\0';
  SetResult(result, read != 0 ? name : kNotAvailable);
  return kValidCall;
}

ULONG GetLastLoginDate(PRXSTRING argv, PRXSTRING result) {
  SetIdentity(true);
  Argument user;
  std::uint8_t record[platform::kDateTimeSize] = {};
  int read = 0;
  if (user.Take(argv[0]) && UserIniPathFits()) {
    const Trace site(4116);
    read = PrfRead(user.c_str(), userdb::kModemLastLogin, record, static_cast<int>(sizeof record));
  }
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

ULONG GetDomain(PRXSTRING result) {
  SetIdentity(true);
  const char* domain;
  {
    const Trace site(4121);
    domain = brellis::FindDomain();
  }
  char copy[256];
  std::snprintf(copy, sizeof copy, "%s", domain != nullptr ? domain : "");
  SetResult(result, copy);
  return kValidCall;
}

}  // namespace
}  // namespace brellis::tozik

using namespace brellis::tozik;

TOZIK_ENTRY(TOZIKLOADFUNCS) {
  return RunFunction(4000, argc, argv, 0, [&] { return LoadFuncs(result); });
}

TOZIK_ENTRY(TOZIKDROPFUNCS) {
  return RunFunction(4001, argc, argv, 0, [&] { return DropFuncs(result); });
}

TOZIK_ENTRY(TOZIKCHECKPASSWORD) {
  return RunFunction(4002, argc, argv, 2, [&] { return CheckPassword(argv, result); });
}

TOZIK_ENTRY(TOZIKGETREALNAME) {
  return RunFunction(4006, argc, argv, 1, [&] { return GetRealName(argv, result); });
}

TOZIK_ENTRY(TOZIKGETLASTLOGINDATE) {
  return RunFunction(4007, argc, argv, 1, [&] { return GetLastLoginDate(argv, result); });
}

TOZIK_ENTRY(TOZIKGETDOMAIN) {
  return RunFunction(4009, argc, argv, 0, [&] { return GetDomain(result); });
}
