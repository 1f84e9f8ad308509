// The frame in-process: exact return codes, what a refused call leaves
// untouched, result buffers the interpreter would not normally hand over,
// and the conversion and counting rules.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "frame.h"
#include "login_accounting.h"
#include "suite_testing.h"

extern "C" {
RexxFunctionHandler TOZIKLOADFUNCS, TOZIKDROPFUNCS, TOZIKCHECKPASSWORD, TOZIKSETPASSWORD, TOZIKSETFORWARDADDRESS,
    TOZIKSETNOTIFICATION, TOZIKGETREALNAME, TOZIKGETLASTLOGINDATE, TOZIKADDLOGINTIME, TOZIKGETDOMAIN;
}

namespace {

using brellis::tozik::CountLogin;
using brellis::tozik::LoginCounters;
using brellis::tozik::ParseNumber;

// Builds an argument the way the interpreter passes it: a null text gives a null pointer with
// length 0, which stands for an omitted argument, while "" gives a valid pointer with length 0.
// The const_cast is needed because RXSTRING holds a non-const pointer.
RXSTRING Arg(const char* text) {
  RXSTRING s;
  s.strptr = const_cast<char*>(text);
  s.strlength = text != nullptr ? std::strlen(text) : 0;
  return s;
}

// One exported entry point with the name it is called by and the only argument count it accepts.
struct Call {
  RexxFunctionHandler* function;
  const char* name;
  ULONG right_count;
};

// Keep this in step with the package's table: an entry missing here is not covered by the export
// and argument count tests.
const Call kFunctions[] = {
    {TOZIKLOADFUNCS, "TOZIKLOADFUNCS", 0},
    {TOZIKDROPFUNCS, "TOZIKDROPFUNCS", 0},
    {TOZIKCHECKPASSWORD, "TOZIKCHECKPASSWORD", 2},
    {TOZIKSETPASSWORD, "TOZIKSETPASSWORD", 2},
    {TOZIKSETFORWARDADDRESS, "TOZIKSETFORWARDADDRESS", 3},
    {TOZIKSETNOTIFICATION, "TOZIKSETNOTIFICATION", 2},
    {TOZIKGETREALNAME, "TOZIKGETREALNAME", 1},
    {TOZIKGETLASTLOGINDATE, "TOZIKGETLASTLOGINDATE", 1},
    {TOZIKADDLOGINTIME, "TOZIKADDLOGINTIME", 2},
    {TOZIKGETDOMAIN, "TOZIKGETDOMAIN", 0},
};

TEST(TozikFrame, LibraryExportsTheUpperCaseEntryNamesOnly) {
  // RTLD_NOW resolves every function reference while loading, so an unresolved one fails here and
  // not at a later call.
  void* library = dlopen(TOZIK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const Call& call : kFunctions) EXPECT_NE(dlsym(library, call.name), nullptr) << call.name;
  // The package table holds the mixed-case names that scripts use, such as TozikGetDomain. These
  // must not exist as symbols beside the upper-case ones.
  for (const rexx::Function& function : brellis::tozik::kPackage.functions) {
    EXPECT_EQ(dlsym(library, function.name), nullptr) << function.name;
  }
  // The mangled C++ name of ParseNumber stands for the internals, which must stay hidden. It has
  // to be adapted if the function's signature or namespace changes, or the check passes without
  // testing anything.
  EXPECT_EQ(dlsym(library, "_ZN7brellis5tozik11ParseNumberEPKcm"), nullptr);
  dlclose(library);
}

// A count one below and one above the right one: 40, and nothing else
// happens: no identity, result as supplied, no user.ini.
TEST(TozikFrame, WrongArgumentCountReturns40AndTouchesNothing) {
  suite_testing::TestDirs dirs;
  std::remove((dirs.etc() + "/user.ini").c_str());
  RXSTRING args[4] = {Arg("anna"), Arg("secret"), Arg("1"), Arg("x")};
  for (const Call& call : kFunctions) {
    for (ULONG count : {call.right_count + 1, call.right_count - 1}) {
      if (count > 4) continue;  // below zero
      ASSERT_TRUE(brellis::SetVariable(brellis::ETCPath, "/nonexistent"));
      ASSERT_TRUE(brellis::SetVariable(brellis::program_name, "untouched"));
      ASSERT_TRUE(brellis::SetVariable(brellis::program_err_file, "untouched"));
      char buffer[256] = "as supplied";
      RXSTRING result{11, buffer};
      EXPECT_EQ(call.function(call.name, count, args, "SESSION", &result), 40u) << call.name << " " << count;
      EXPECT_STREQ(brellis::ETCPath, "/nonexistent") << call.name;
      EXPECT_STREQ(brellis::program_name, "untouched") << call.name;
      EXPECT_STREQ(brellis::program_err_file, "untouched") << call.name;
      EXPECT_EQ(result.strptr, buffer);
      EXPECT_EQ(result.strlength, 11u);
      EXPECT_STREQ(buffer, "as supplied");
    }
  }
  EXPECT_FALSE(suite_testing::FileExists(dirs.etc() + "/user.ini"));
}

TEST(TozikFrame, ValidCallHandsOverTheIdentityAndStartsAFreshTrace) {
  suite_testing::TestDirs dirs;
  // Emptied first, so that the directory found in ETCPath afterwards must have been put there by
  // the call itself.
  brellis::ETCPath[0] = '\0';
  // Any value other than 0 would do; it makes the reset to 0 at the end visible.
  brellis::FuncIndex.store(7);
  char buffer[256];
  RXSTRING result{sizeof buffer, buffer};
  RXSTRING args[1] = {Arg("anna")};
  EXPECT_EQ(TOZIKGETREALNAME("TozikGetRealName", 1, args, "SESSION", &result), 0u);
  EXPECT_EQ(std::string(result.strptr, result.strlength), "n/a");
  EXPECT_EQ(brellis::ETCPath, dirs.etc());
  EXPECT_STREQ(brellis::program_name, "Tozik.DLL - User Database Funtions for Vornel and Morvika ");
  EXPECT_STREQ(brellis::program_date, "Feb  2 1997");
  EXPECT_STREQ(brellis::program_err_file, "tozik.err");
  EXPECT_EQ(brellis::FuncIndex.load(), 0);
}

// The login is recorded through the function's own copy of ETC; the
// exported ETCPath stays as an earlier call left it.
TEST(TozikFrame, AddLoginTimeKeepsItsOwnEtcBuffer) {
  suite_testing::TestDirs dirs;
  // A directory other than the test's own: if the function used or replaced the exported path,
  // either the comparison below or the read of the total would fail.
  ASSERT_TRUE(brellis::SetVariable(brellis::ETCPath, "/earlier"));
  char buffer[256];
  RXSTRING result{sizeof buffer, buffer};
  RXSTRING args[2] = {Arg("anna"), Arg("30")};
  EXPECT_EQ(TOZIKADDLOGINTIME("TozikAddLoginTime", 2, args, "SESSION", &result), 0u);
  EXPECT_EQ(result.strlength, 0u);
  EXPECT_STREQ(brellis::ETCPath, "/earlier");
  EXPECT_STREQ(brellis::program_err_file, "tozik.err");

  // PrfRead works through the exported ETCPath, so it has to point to the test directory before
  // the recorded login can be read back.
  ASSERT_TRUE(brellis::SetVariable(brellis::ETCPath, dirs.etc().c_str()));
  std::int32_t total = 0;
  // The entry was new, so the total is just this one login time, stored as a 4-byte integer.
  EXPECT_EQ(brellis::PrfRead("anna", "ModemTotalLoginTime", &total, 4), 4);
  EXPECT_EQ(total, 30);
}

// A result longer than the supplied buffer goes into one from the
// interpreter's allocator; the supplied one is not written.
TEST(TozikFrame, ResultLargerThanTheSuppliedBufferIsAllocated) {
  suite_testing::TestDirs dirs;
  char small[3] = {'x', 'x', 'x'};
  // Two cases: a buffer of three bytes, which is expected to be too small even though "n/a" has
  // exactly three characters, and no buffer at all.
  RXSTRING results[2] = {{sizeof small, small}, {0, nullptr}};
  for (RXSTRING& result : results) {
    RXSTRING args[1] = {Arg("nobody")};
    char* supplied = result.strptr;
    EXPECT_EQ(TOZIKGETREALNAME("TozikGetRealName", 1, args, "SESSION", &result), 0u);
    ASSERT_NE(result.strptr, nullptr);
    EXPECT_NE(result.strptr, supplied);
    EXPECT_EQ(std::string(result.strptr, result.strlength), "n/a");
    // The allocated result belongs to the caller, who must release it with the interpreter's own
    // function.
    RexxFreeMemory(result.strptr);
  }
  EXPECT_EQ(std::string(small, 3), "xxx");
}

// Omitted arguments arrive as null pointers; they and arguments that do not
// fit 255 characters refuse the call rather than being read or cut.
TEST(TozikFrame, OmittedAndOverlongArgumentsAreRefused) {
  suite_testing::TestDirs dirs;
  const std::string fits(255, 'p');
  const std::string too_long(256, 'p');
  // The accepted password comes last on purpose. All three passes share one database, so a
  // password stored earlier would still be found when the refused ones are checked.
  const char* passwords[] = {nullptr, too_long.c_str(), fits.c_str()};
  const char* expected[] = {"", "", "set"};
  for (int i = 0; i < 3; ++i) {
    char buffer[256];
    RXSTRING result{sizeof buffer, buffer};
    RXSTRING args[2] = {Arg("anna"), Arg(passwords[i])};
    EXPECT_EQ(TOZIKSETPASSWORD("TozikSetPassword", 2, args, "SESSION", &result), 0u);
    EXPECT_EQ(result.strlength, 0u);
    // Set again in each pass because the direct read below depends on the exported path.
    ASSERT_TRUE(brellis::SetVariable(brellis::ETCPath, dirs.etc().c_str()));
    char hash[64] = {};
    const bool stored = brellis::PrfRead("anna", "UserPassword", hash, sizeof hash - 1) != 0;
    EXPECT_EQ(std::string(stored ? "set" : ""), expected[i]) << i;
  }
  char buffer[256];
  RXSTRING result{sizeof buffer, buffer};
  // The user name is omitted here. The password check must answer "0", and the login call must
  // still return 0 as a valid call although it records nothing.
  RXSTRING args[2] = {Arg(nullptr), Arg("x")};
  EXPECT_EQ(TOZIKCHECKPASSWORD("TozikCheckPassword", 2, args, "SESSION", &result), 0u);
  EXPECT_EQ(std::string(result.strptr, result.strlength), "0");
  EXPECT_EQ(TOZIKADDLOGINTIME("TozikAddLoginTime", 2, args, "SESSION", &result), 0u);
  // A null argument array combined with a count of 1 gives 40, not a crash.
  EXPECT_EQ(TOZIKGETREALNAME("TozikGetRealName", 1, nullptr, "SESSION", &result), 40u);
}

TEST(TozikFrame, NumberConversion) {
  // The smallest value is written as -2147483647 - 1 because 2147483648 doesn't fit an int before
  // the minus is applied. "- 5" and "+-5" give 0 since the character after the first sign is not a
  // digit.
  struct Case {
    const char* text;
    std::int32_t value;
  } cases[] = {
      {"30", 30},          {"  \t12", 12},       {"+7", 7},       {"-5", -5},     {"abc", 0},
      {"", 0},             {"12abc", 12},        {"- 5", 0},      {"+-5", 0},     {"1 2", 1},
      {"yes", 0},          {"2147483647", 2147483647},            {"2147483648", -2147483647 - 1},
      {"4294967297", 1},   {"-2147483648", -2147483647 - 1},      {"007", 7},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseNumber(c.text, std::strlen(c.text)), c.value) << c.text;
  // Bounded by the length, not by a terminator.
  EXPECT_EQ(ParseNumber("123456", 3), 123);
}

TEST(TozikFrame, LoginCountingRule) {
  // Four different values, so that mixing up two counters shows. A login of 12 on the same day
  // turns 4, 40, 9, 90 into 5, 52, 10, 102.
  const LoginCounters stored{4, 40, 9, 90};
  struct Case {
    bool first;
    int last_day, now_day;
    std::int32_t t;
    LoginCounters expected;
  } cases[] = {
      {true, 0, 5, 30, {1, 30, 1, 30}},     // first login: stored totals are not read
      {false, 5, 5, 12, {5, 52, 10, 102}},  // same day
      {false, 28, 3, 7, {1, 7, 10, 97}},    // day went back: a new month
      {false, 5, 20, 7, {5, 47, 10, 97}},   // later day, whatever the month
      {false, 255, 31, 1, {1, 1, 10, 91}},  // days compared as unsigned bytes
      {false, 5, 5, -5, {5, 35, 10, 85}},
  };
  for (const Case& c : cases) {
    // The days are kept as int in the table so that they print as numbers in the messages; the
    // casts bring them to the byte type the rule compares.
    const LoginCounters got = CountLogin(stored, c.first, static_cast<std::uint8_t>(c.last_day),
                                         static_cast<std::uint8_t>(c.now_day), c.t);
    EXPECT_EQ(got.month_count, c.expected.month_count) << c.last_day << "->" << c.now_day;
    EXPECT_EQ(got.month_time, c.expected.month_time) << c.last_day << "->" << c.now_day;
    EXPECT_EQ(got.total_count, c.expected.total_count) << c.last_day << "->" << c.now_day;
    EXPECT_EQ(got.total_time, c.expected.total_time) << c.last_day << "->" << c.now_day;
  }
  // Equal days keep the month running, so all four counters take the adding path and each steps
  // from the largest to the smallest value.
  const LoginCounters full{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX};
  const LoginCounters wrapped = CountLogin(full, false, 1, 1, 1);
  EXPECT_EQ(wrapped.month_count, INT32_MIN);
  EXPECT_EQ(wrapped.month_time, INT32_MIN);
  EXPECT_EQ(wrapped.total_count, INT32_MIN);
  EXPECT_EQ(wrapped.total_time, INT32_MIN);
}

}  // namespace
