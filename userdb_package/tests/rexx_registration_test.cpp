// Registration and the calling contract, seen from scripts run by the
// interpreter.
#include <gtest/gtest.h>

#include "rexx_support.h"

namespace {

using tozik_testing::ReadKey;
using tozik_testing::RunCalls;

const char* const kNames[] = {"TozikLoadFuncs",        "TozikDropFuncs",       "TozikCheckPassword",
                              "TozikSetPassword",      "TozikSetForwardAddress", "TozikSetNotification",
                              "TozikGetRealName",      "TozikGetLastLoginDate", "TozikAddLoginTime",
                              "TozikGetDomain"};

// RxFuncQuery answers 0 for a registered name, 1 for an unknown one.
std::vector<std::string> QueryAll() {
  std::vector<std::string> calls;
  for (const char* name : kNames) calls.push_back(std::string("RxFuncQuery|") + name);
  return calls;
}

std::vector<std::string> Answers(const std::string& load_funcs, const std::string& others) {
  std::vector<std::string> lines = {load_funcs};
  for (int i = 1; i < 10; ++i) lines.push_back(others);
  return lines;
}

TEST(TozikRegistration, LoadFuncsWithAnArgumentIsAnIncorrectCallAndRegistersNothing) {
  suite_testing::TestDirs dirs;
  std::vector<std::string> calls = {"RxFuncAdd|TozikLoadFuncs|TOZIK|TozikLoadFuncs", "TozikLoadFuncs|x"};
  const std::vector<std::string> queries = QueryAll();
  calls.insert(calls.end(), queries.begin(), queries.end());
  const auto out = RunCalls(dirs, calls, tozik_testing::NotLoaded());
  std::vector<std::string> expected = {"R:0", "E:40"};
  const auto answers = Answers("R:0", "R:1");
  expected.insert(expected.end(), answers.begin(), answers.end());
  EXPECT_EQ(out.lines, expected) << out.err;
}

TEST(TozikRegistration, LoadFuncsRegistersTheNineOthersAndDropFuncsRemovesAllTen) {
  suite_testing::TestDirs dirs;
  std::vector<std::string> calls = QueryAll();
  calls.push_back("TozikDropFuncs");
  const std::vector<std::string> queries = QueryAll();
  calls.insert(calls.end(), queries.begin(), queries.end());
  // Loading anew starts with registering TozikLoadFuncs again.
  calls.push_back("RxFuncAdd|TozikLoadFuncs|TOZIK|TozikLoadFuncs");
  calls.push_back("TozikLoadFuncs");
  calls.push_back("TozikGetDomain");
  const auto out = RunCalls(dirs, calls, tozik_testing::WithEnv({"LOCALDOMAIN=example.org"}));
  std::vector<std::string> expected = Answers("R:0", "R:0");
  expected.push_back("R:0");
  const auto dropped = Answers("R:1", "R:1");
  expected.insert(expected.end(), dropped.begin(), dropped.end());
  expected.push_back("R:0");
  expected.push_back("R:0");
  expected.push_back("R:example.org");
  EXPECT_EQ(out.lines, expected) << out.err;
}

// A host without a DNS domain gets an empty answer; the interpreter, and
// the script, go on.
TEST(TozikRegistration, GetDomainAnswersTheResolversDefaultDomainOrNothing) {
  suite_testing::TestDirs dirs;
  for (const std::string domain : {"example.org", ""}) {
    const auto out = RunCalls(dirs, {"TozikGetDomain", "TozikGetRealName|anna"},
                              tozik_testing::WithEnv({"LOCALDOMAIN=" + domain}));
    EXPECT_EQ(out.lines, (std::vector<std::string>{"R:" + domain, "R:n/a"})) << out.err;
    EXPECT_EQ(out.status, 0) << out.err;
  }
}

// Every function with one argument too few and one too many: the script gets
// the incorrect-call error and user.ini is left as it was.
TEST(TozikRegistration, WrongArgumentCountsChangeNothing) {
  suite_testing::TestDirs dirs;
  tozik_testing::AddUsers(dirs, "anna");
  tozik_testing::WriteKey(dirs, "anna", "ForwardMailCount", "1234");
  tozik_testing::WriteKey(dirs, "anna", "NotificationSentCount", "5678");
  const std::vector<std::string> calls = {
      "TozikDropFuncs|x",
      "TozikCheckPassword|anna",
      "TozikCheckPassword|anna|secret|x",
      "TozikSetPassword|anna",
      "TozikSetPassword|anna|secret|x",
      "TozikSetForwardAddress|anna|",
      "TozikSetForwardAddress|anna|a@example.org|1|x",
      "TozikSetNotification|anna",
      "TozikSetNotification|anna||x",
      "TozikGetRealName",
      "TozikGetRealName|anna|x",
      "TozikGetLastLoginDate",
      "TozikGetLastLoginDate|anna|x",
      "TozikAddLoginTime|anna",
      "TozikAddLoginTime|anna|30|x",
      "TozikGetDomain|x",
      "RxFuncQuery|TozikGetDomain",
  };
  const std::string before = suite_testing::ReadFile(tozik_testing::UserIni(dirs));
  const auto out = RunCalls(dirs, calls);
  std::vector<std::string> expected(calls.size() - 1, "E:40");
  expected.push_back("R:0");  // the failed DropFuncs removed nothing
  EXPECT_EQ(out.lines, expected) << out.err;
  EXPECT_EQ(suite_testing::ReadFile(tozik_testing::UserIni(dirs)), before);
  EXPECT_EQ(ReadKey(dirs, "anna", "ForwardMailCount"), "1234");
  EXPECT_FALSE(ReadKey(dirs, "anna", "UserPassword"));
}

// The argument count is checked before the identity is handed over: without
// ETC a wrong count is still an incorrect call, while a right one reaches
// the lookup of ETC, which ends the process.
TEST(TozikRegistration, WrongCountIsRefusedBeforeTheIdentityIsTaken) {
  suite_testing::TestDirs dirs;
  const auto out = RunCalls(dirs,
                            {"RxFuncAdd|TozikGetRealName|TOZIK|TozikGetRealName", "TozikGetRealName|anna|x",
                             "TozikGetRealName|anna"},
                            tozik_testing::NotLoaded({"ETC"}));
  ASSERT_GE(out.lines.size(), 2u) << out.err;
  EXPECT_EQ(out.lines[0], "R:0");
  EXPECT_EQ(out.lines[1], "E:40");
  EXPECT_NE(out.status, 0);
  EXPECT_EQ(out.lines.size(), 2u) << out.err;
  EXPECT_NE(out.err.find("ETC not defined.\n"), std::string::npos) << out.err;
}

}  // namespace
