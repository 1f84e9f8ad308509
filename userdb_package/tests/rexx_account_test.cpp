// Queries and account settings through scripts: passwords, full name, last
// login date, forwarding and notification, and the refused arguments.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "rexx_support.h"

namespace {

using tozik_testing::ReadInt;
using tozik_testing::ReadKey;
using tozik_testing::RunCalls;
using tozik_testing::WriteKey;

using Lines = std::vector<std::string>;

// Covers the whole path from setting to checking. A check succeeds only for a user who is both
// listed and has a password: bert is listed without one, and ghost gets one without being listed.
// User names and passwords are both case-sensitive.
TEST(TozikAccount, PasswordSetThroughThePackageIsChecked) {
  suite_testing::TestDirs dirs;
  // ghost is left out of the list deliberately; setting a password for it still stores one, as the
  // key comparison further down relies on.
  tozik_testing::AddUsers(dirs, "anna;annabel;bert");
  const auto out = RunCalls(dirs, {
                                      "TozikSetPassword|anna|secret12",
                                      "TozikSetPassword|annabel|secret12",
                                      "TozikSetPassword|ghost|secret12",
                                      "TozikCheckPassword|anna|secret12",
                                      "TozikCheckPassword|anna|secret12 and more",  // only eight count
                                      "TozikCheckPassword|anna|secret1X",
                                      "TozikCheckPassword|anna|Secret12",
                                      "TozikCheckPassword|anna|",
                                      "TozikCheckPassword|bert|secret12",   // listed, no password
                                      "TozikCheckPassword|ghost|secret12",  // has one, not listed
                                      "TozikCheckPassword|nobody|secret12",
                                      "TozikCheckPassword|Anna|secret12",
                                  });
  EXPECT_EQ(out.lines, (Lines{"R:", "R:", "R:", "R:1", "R:1", "R:0", "R:0", "R:0", "R:0", "R:0", "R:0", "R:0"}))
      << out.err;

  // The stored form has the shape of a traditional crypt hash: 13 characters, of which the first
  // two are the salt, here the first two letters of the user name.
  const auto anna = ReadKey(dirs, "anna", "UserPassword");
  ASSERT_TRUE(anna);
  EXPECT_EQ(anna->size(), 13u);
  EXPECT_EQ(anna->substr(0, 2), "an");
  EXPECT_EQ(ReadKey(dirs, "annabel", "UserPassword"), anna);  // same two leading characters
  // The salt differs although the password is the same, so the hashes must differ too.
  EXPECT_NE(ReadKey(dirs, "ghost", "UserPassword"), anna);
  const auto date = ReadKey(dirs, "anna", "UserPasswordDate");
  ASSERT_TRUE(date);
  // Only the size of the packed date record is checked, since this run uses the real clock; the
  // contents are compared in the test with a fixed time.
  EXPECT_EQ(date->size(), 12u);
}

// The same rule as mailuser's: a password that a POP3 login cannot carry
// (the server lowers the line and cuts it at non-ASCII bytes) is not stored,
// and the error file says why without the password.
TEST(TozikAccount, PasswordsAPop3LoginCannotCarryAreNotStored) {
  suite_testing::TestDirs dirs;
  tozik_testing::AddUsers(dirs, "anna");
  // The first password is valid and the next three must each be refused for a different reason.
  // The two checks at the end show that the first one is still in force.
  const auto out = RunCalls(dirs, {
                                      "TozikSetPassword|anna|secret12",
                                      "TozikSetPassword|anna|Secret99",
                                      "TozikSetPassword|anna|@x:70C3A4737331",  // "p\xc3\xa4ss1"
                                      "TozikSetPassword|anna| blank99",
                                      "TozikCheckPassword|anna|secret12",
                                      "TozikCheckPassword|anna|Secret99",
                                  });
  EXPECT_EQ(out.lines, (Lines{"R:", "R:", "R:", "R:", "R:1", "R:0"})) << out.err;
  // The setters return an empty result whether they store or refuse, so the error file is the only
  // place where the reason can be seen.
  const std::string err = suite_testing::ReadFile(dirs.etc() + "/tozik.err");
  for (const char* reason : {"upper-case", "non-ASCII", "begins with a blank"}) {
    EXPECT_NE(err.find(reason), std::string::npos) << reason << "\n" << err;
  }
  // "ss1" is the ASCII tail of the password given in hex, and "blank99" omits the leading blank,
  // so even a partly logged password would be found.
  for (const char* secret : {"Secret99", "ss1", "blank99"}) EXPECT_EQ(err.find(secret), std::string::npos) << err;
}

TEST(TozikAccount, PasswordDateHoldsTheTimeOfTheChange) {
  suite_testing::TestDirs dirs;
  tozik_testing::AddUsers(dirs, "anna");
  // The clock is held at a known moment, which allows the stored record to be compared to the
  // second.
  const auto out = RunCalls(dirs, {"TozikSetPassword|anna|secret12"}, tozik_testing::AtTime("1997-03-05 14:07:09"));
  EXPECT_EQ(out.lines, (Lines{"R:"})) << out.err;
  const auto date = ReadKey(dirs, "anna", "UserPasswordDate");
  ASSERT_TRUE(date);
  EXPECT_EQ(tozik_testing::FormatRecord(*date), "05.03.1997 14:07:09");
}

TEST(TozikAccount, RealNameAndLastLoginDate) {
  suite_testing::TestDirs dirs;
  tozik_testing::AddUsers(dirs, "anna;bert");
  // bert gets a login date but no name, and nobody has neither, which shows that each query falls
  // back to "n/a" on its own missing key.
  WriteKey(dirs, "anna", "UserRealName", "Anna Example");
  WriteKey(dirs, "anna", "ModemLastLoginDate", tozik_testing::DateRecord(1997, 3, 5, 14, 7, 9));
  // A time of midnight and a one-digit day check that zeros are padded to two digits and that a
  // zero time isn't taken for a missing date.
  WriteKey(dirs, "bert", "ModemLastLoginDate", tozik_testing::DateRecord(2031, 12, 1, 0, 0, 0));
  const auto out = RunCalls(dirs, {
                                      "TozikGetRealName|anna",
                                      "TozikGetRealName|bert",
                                      "TozikGetRealName|nobody",
                                      "TozikGetLastLoginDate|anna",
                                      "TozikGetLastLoginDate|bert",
                                      "TozikGetLastLoginDate|nobody",
                                  });
  EXPECT_EQ(out.lines, (Lines{"R:Anna Example", "R:n/a", "R:n/a", "R:05.03.1997 14:07:09", "R:01.12.2031 00:00:00",
                              "R:n/a"}))
      << out.err;
}

TEST(TozikAccount, LongestRealNameIsCutTo255Characters) {
  suite_testing::TestDirs dirs;
  // 300 characters exceed what the query reads, so the answer must be the first 255 and not "n/a".
  // No user list is needed, because the query looks only at the user's entry.
  WriteKey(dirs, "anna", "UserRealName", std::string(300, 'n'));
  const auto out = RunCalls(dirs, {"TozikGetRealName|anna"});
  EXPECT_EQ(out.lines, (Lines{"R:" + std::string(255, 'n')})) << out.err;
}

// The keys fall into two groups per feature: those that make up the setting, written or removed by
// the setter, and the statistics, which are expected to be gone after setting as well as after
// clearing.
const char* const kForwardKeys[] = {"ForwardAddress", "ForwardActivatedDate", "ForwardCopy"};
const char* const kForwardStatistics[] = {"ForwardFirstMailDate", "ForwardLastMailDate", "ForwardMailCount"};
const char* const kNotificationKeys[] = {"NotificationSubject", "NotificationActivatedDate"};
const char* const kNotificationStatistics[] = {"NotificationFirstSentDate", "NotificationLastSentDate",
                                               "NotificationSentCount"};

// Taking the array by reference lets the compiler deduce N, so key lists of any length can be
// passed without a separate count.
template <std::size_t N>
void WriteStatistics(const suite_testing::TestDirs& dirs, const char* const (&keys)[N]) {
  // The contents don't matter to these tests, only whether the key is still there afterwards.
  for (const char* key : keys) WriteKey(dirs, "anna", key, "stat");
}

// The text in when is added to the failure message to tell which step left a key behind.
template <std::size_t N>
void ExpectAbsent(const suite_testing::TestDirs& dirs, const char* const (&keys)[N], const std::string& when) {
  for (const char* key : keys) EXPECT_FALSE(ReadKey(dirs, "anna", key)) << key << " " << when;
}

TEST(TozikAccount, ForwardingSetAndCleared) {
  suite_testing::TestDirs dirs;
  tozik_testing::AddUsers(dirs, "anna");
  WriteStatistics(dirs, kForwardStatistics);
  WriteKey(dirs, "anna", "UserRealName", "Anna Example");
  // The steps build on each other in one database: set, replace twice, then clear. The copy
  // argument goes through the number conversion, so "yes" gives 0 and " -12z" gives -12: the blank
  // is skipped and the z ends the digits.
  struct Step {
    const char* call;
    const char* address;  // nullptr: cleared
    std::int32_t copy;
  } steps[] = {
      {"TozikSetForwardAddress|anna|anna@example.org|1", "anna@example.org", 1},
      {"TozikSetForwardAddress|anna|other@example.org|yes", "other@example.org", 0},
      {"TozikSetForwardAddress|anna|x@example.org| -12z", "x@example.org", -12},
      {"TozikSetForwardAddress|anna||1", nullptr, 0},
  };
  for (const Step& step : steps) {
    // Each step is a run of its own, with the same fixed time, so one expected date serves all of
    // them.
    const auto out = RunCalls(dirs, {step.call}, tozik_testing::AtTime("1997-03-05 14:07:09"));
    EXPECT_EQ(out.lines, (Lines{"R:"})) << step.call << out.err;
    if (step.address != nullptr) {
      EXPECT_EQ(ReadKey(dirs, "anna", "ForwardAddress"), step.address);
      const auto date = ReadKey(dirs, "anna", "ForwardActivatedDate");
      EXPECT_EQ(tozik_testing::FormatRecord(date.value_or("")), "05.03.1997 14:07:09");
      EXPECT_EQ(ReadInt(dirs, "anna", "ForwardCopy"), step.copy) << step.call;
    } else {
      // An empty address removes the setting as a whole, including its date and copy flag, even
      // though the copy argument of that call is 1.
      ExpectAbsent(dirs, kForwardKeys, step.call);
    }
    ExpectAbsent(dirs, kForwardStatistics, step.call);
    // Put back so that the next step has statistics to remove; without this, only the first step
    // would prove anything.
    WriteStatistics(dirs, kForwardStatistics);
  }
  // Clearing a forwarding that is not there writes nothing.
  const auto out = RunCalls(dirs, {"TozikSetForwardAddress|anna||0"});
  EXPECT_EQ(out.lines, (Lines{"R:"})) << out.err;
  ExpectAbsent(dirs, kForwardKeys, "cleared again");
  // The last pass of the loop wrote the statistics back, so this shows that clearing removes them
  // even when no forwarding keys exist.
  ExpectAbsent(dirs, kForwardStatistics, "cleared again");
  // An unrelated key of the same user must survive all these changes.
  EXPECT_EQ(ReadKey(dirs, "anna", "UserRealName"), "Anna Example");
}

TEST(TozikAccount, NotificationSetAndCleared) {
  suite_testing::TestDirs dirs;
  tozik_testing::AddUsers(dirs, "anna");
  WriteStatistics(dirs, kNotificationStatistics);
  // No clock is needed for the clearing call further down, but here the activation date is
  // compared, so the time is fixed.
  auto out = RunCalls(dirs, {"TozikSetNotification|anna|New mail for you"},
                      tozik_testing::AtTime("1997-03-05 14:07:09"));
  EXPECT_EQ(out.lines, (Lines{"R:"})) << out.err;
  EXPECT_EQ(ReadKey(dirs, "anna", "NotificationSubject"), "New mail for you");
  EXPECT_EQ(tozik_testing::FormatRecord(ReadKey(dirs, "anna", "NotificationActivatedDate").value_or("")),
            "05.03.1997 14:07:09");
  ExpectAbsent(dirs, kNotificationStatistics, "set");

  // The first call has removed the statistics, so they are written again to see whether clearing
  // removes them too.
  WriteStatistics(dirs, kNotificationStatistics);
  out = RunCalls(dirs, {"TozikSetNotification|anna|"});
  EXPECT_EQ(out.lines, (Lines{"R:"})) << out.err;
  ExpectAbsent(dirs, kNotificationKeys, "cleared");
  ExpectAbsent(dirs, kNotificationStatistics, "cleared");
}

// Omitted arguments, arguments longer than 255 characters and arguments
// holding a NUL byte are refused: queries answer as for a missing entry and
// setters write nothing. The interpreter passes an omitted argument inside
// the list as a null pointer and drops omitted ones at its end, which makes
// the count wrong.
TEST(TozikAccount, OmittedOverlongAndNulArgumentsAreRefused) {
  suite_testing::TestDirs dirs;
  tozik_testing::AddUsers(dirs, "anna");
  WriteKey(dirs, "anna", "UserRealName", "Anna Example");
  // The order of the cases matters, because they run as one script on one database. The first
  // stores 255 times p, and since only eight characters count, "pppppppp" matches it. The check
  // with 256 times p would therefore succeed if it were cut, and its "0" shows a refusal. Later
  // attempts to set a password use q, so one that got through would make the check with "pppppppp"
  // fail.
  struct Case {
    const char* call;
    const char* answer;
  } cases[] = {
      {"TozikSetPassword|anna|@rep:255:p", "R:"},
      {"TozikCheckPassword|anna|@rep:255:p", "R:1"},
      {"TozikCheckPassword|anna|@rep:256:p", "R:0"},
      {"TozikCheckPassword|@omit|pppppppp", "R:0"},
      {"TozikCheckPassword|anna|@omit", "E:40"},
      {"TozikSetPassword|anna|@rep:256:q", "R:"},
      {"TozikSetPassword|@omit|qqqqqqqq", "R:"},
      {"TozikSetPassword|@x:616E6E6100|qqqqqqqq", "R:"},  // "anna" and a NUL
      {"TozikSetPassword|@rep:256:a|qqqqqqqq", "R:"},
      {"TozikCheckPassword|anna|pppppppp", "R:1"},  // none of the above changed it
      {"TozikGetRealName|@x:616E6E6100", "R:n/a"},
      {"TozikGetRealName|@rep:300:a", "R:n/a"},
      {"TozikGetRealName|@omit", "E:40"},
      {"TozikGetLastLoginDate|@rep:256:a", "R:n/a"},
      {"TozikSetForwardAddress|anna|@rep:256:f|1", "R:"},
      {"TozikSetForwardAddress|anna|@omit|1", "R:"},
      {"TozikSetForwardAddress|@omit|f@example.org|1", "R:"},
      {"TozikSetNotification|anna|@rep:256:s", "R:"},
      {"TozikSetNotification|@omit|hello", "R:"},
      {"TozikAddLoginTime|@omit|5", "R:"},
      {"TozikAddLoginTime|@rep:256:a|5", "R:"},
      {"TozikGetRealName|anna", "R:Anna Example"},
  };
  // Calls and expected answers are split from one table so that they can't get out of step when a
  // case is added.
  std::vector<std::string> calls;
  Lines expected;
  for (const Case& c : cases) {
    calls.push_back(c.call);
    expected.push_back(c.answer);
  }
  const auto out = RunCalls(dirs, calls);
  EXPECT_EQ(out.lines, expected) << out.err;
  // An empty result looks the same for success and refusal, so the database itself has to show
  // that the refused setters wrote nothing.
  ExpectAbsent(dirs, kForwardKeys, "refused");
  ExpectAbsent(dirs, kNotificationKeys, "refused");
  EXPECT_FALSE(ReadKey(dirs, "anna", "ModemTotalLoginCount"));
  EXPECT_FALSE(ReadKey(dirs, std::string(256, 'a'), "ModemTotalLoginCount"));
  // The name with 255 characters is what a cut version of the 256-character one would look like;
  // finding an entry there would mean the name had been shortened instead of refused.
  EXPECT_FALSE(ReadKey(dirs, std::string(255, 'a'), "UserPassword"));
}

// An ETC directory whose user.ini path does not fit 39 characters: nothing
// is opened or created there, queries answer as for a missing entry.
TEST(TozikAccount, EtcTooLongForTheUserIniPathIsRefused) {
  suite_testing::TestDirs dirs;
  // The sum is the root directory, the added part and "/user.ini": 44 characters, five more than
  // fit.
  const std::string etc = dirs.root() + "/a-directory-too-long";  // 14 + 21 + 9 > 39
  ASSERT_EQ(mkdir(etc.c_str(), 0700), 0);
  // Runs every function that needs the user.ini path. TozikGetDomain is absent because its body
  // doesn't check that path.
  const auto out = RunCalls(dirs,
                            {"TozikSetPassword|anna|secret12", "TozikCheckPassword|anna|secret12",
                             "TozikSetForwardAddress|anna|a@example.org|1", "TozikSetNotification|anna|hello",
                             "TozikAddLoginTime|anna|30", "TozikGetRealName|anna", "TozikGetLastLoginDate|anna"},
                            tozik_testing::WithEnv({"ETC=" + etc}));
  EXPECT_EQ(out.lines, (Lines{"R:", "R:0", "R:", "R:", "R:", "R:n/a", "R:n/a"})) << out.err;
  // The directory exists and is writable, so it stays empty only if no call created a file in it.
  EXPECT_TRUE(suite_testing::ListDir(etc).empty());
}

}  // namespace
