// The directory settings a program checks at start: each problem named
// with the setting, and the room a directory must leave for its files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "brellis.h"
#include "brellis_settings.h"
#include "suite_testing.h"

namespace {

std::string Problem(const brellis::DirectoryNeed& need) {
  brellis::SettingProblem problem;
  return brellis::CheckDirectorySetting(need, &problem) ? "" : problem.text;
}

constexpr brellis::DirectoryNeed kEtc{"ETC", 10, brellis::kETCPathSize};  // "Vornel.err"

TEST(SettingsCheck, EachProblemNamesTheSettingAndWhatIsWrong) {
  suite_testing::TestDirs dirs;
  const std::string file = dirs.root() + "/file";
  suite_testing::WriteFile(file, "x");
  const std::string open = dirs.root() + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  const std::string closed = dirs.root() + "/closed";
  ASSERT_EQ(mkdir(closed.c_str(), 0500), 0);
  const struct {
    const char* value;  // nullptr: unset
    std::string expected;
  } rows[] = {
      {nullptr, "ETC not defined"},
      {"", "ETC=: is empty"},
      {"etc", "ETC=etc: not an absolute path"},
      {"/nonexistent/etc", "ETC=/nonexistent/etc: does not exist"},
      {file.c_str(), "ETC=" + file + ": not a directory"},
      {open.c_str(), "ETC=" + open + ": mode 0777: writable by every account"},
      {closed.c_str(), "ETC=" + closed + ": mode 0500: its owner must be able to read, write and enter it"},
  };
  for (const auto& row : rows) {
    if (row.value == nullptr) {
      unsetenv("ETC");
    } else {
      setenv("ETC", row.value, 1);
    }
    EXPECT_EQ(Problem(kEtc), row.expected);
  }
  setenv("ETC", dirs.etc().c_str(), 1);
  EXPECT_EQ(Problem(kEtc), "");
}

// A directory must leave room under the path limit for the longest name
// the program makes in it: the error file of a 29-character ETC would
// never be written.
TEST(SettingsCheck, PathsThatLeaveNoRoomForTheFilesAreRefused) {
  suite_testing::TestDirs dirs;
  std::string longest = dirs.root() + "/";
  longest += std::string(28 - longest.size(), 'e');  // 28 + "/Vornel.err" = 39
  ASSERT_EQ(mkdir(longest.c_str(), 0700), 0);
  const std::string one_more = longest + "x";
  ASSERT_EQ(mkdir(one_more.c_str(), 0700), 0);
  setenv("ETC", longest.c_str(), 1);
  EXPECT_EQ(Problem(kEtc), "");
  setenv("ETC", one_more.c_str(), 1);
  EXPECT_EQ(Problem(kEtc), "ETC=" + one_more +
                               ": 29 characters, at most 28 leave room for the files in it (paths of 39 characters at "
                               "most)");
  // MAILDIR: a folder of one character at least within 39.
  const brellis::DirectoryNeed maildir{"MAILDIR", brellis::kMailFolderEntry, brellis::kMAILDIRPathSize};
  const std::string mail = longest + "/" + std::string(37 - longest.size() - 1, 'm');
  ASSERT_EQ(mkdir(mail.c_str(), 0700), 0);
  setenv("MAILDIR", mail.c_str(), 1);
  EXPECT_EQ(Problem(maildir), "");
  ASSERT_EQ(mkdir((mail + "m").c_str(), 0700), 0);
  setenv("MAILDIR", (mail + "m").c_str(), 1);
  EXPECT_NE(Problem(maildir).find("38 characters, at most 37 leave room"), std::string::npos);
  // TMP: only its variable's 39 characters.
  const brellis::DirectoryNeed tmp{"TMP", 0, brellis::kTMPPathSize};
  setenv("TMP", (std::string("/") + std::string(39, 't')).c_str(), 1);
  EXPECT_EQ(Problem(tmp), "TMP=/" + std::string(39, 't') + ": 40 characters, at most 39 fit");
}

TEST(SettingsCheck, ADirectoryOfAnotherAccountIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  suite_testing::TestDirs dirs;
  ASSERT_EQ(chown(dirs.maildir().c_str(), 65534, 65534), 0);
  const brellis::DirectoryNeed maildir{"MAILDIR", brellis::kMailFolderEntry, brellis::kMAILDIRPathSize};
  const std::string problem = Problem(maildir);
  EXPECT_NE(problem.find("MAILDIR=" + dirs.maildir() + ": belongs to "), std::string::npos) << problem;
  EXPECT_NE(problem.find("not to root, the account this program runs as"), std::string::npos) << problem;
}

TEST(SettingsCheck, TheFirstProblemOfSeveralDirectories) {
  suite_testing::TestDirs dirs;
  const brellis::DirectoryNeed needs[] = {kEtc,
                                          {"TMP", 0, brellis::kTMPPathSize},
                                          {"MAILDIR", brellis::kMailFolderEntry, brellis::kMAILDIRPathSize}};
  brellis::SettingProblem problem;
  EXPECT_EQ(brellis::FirstDirectoryProblem(needs, 3, &problem), nullptr);
  setenv("MAILDIR", (dirs.root() + "/mial").c_str(), 1);
  setenv("TMP", (dirs.root() + "/tpm").c_str(), 1);
  EXPECT_EQ(brellis::FirstDirectoryProblem(needs, 3, &problem), &needs[1]);
  EXPECT_STREQ(problem.setting, "TMP");
}

}  // namespace
