// The log writer: line format, text preparation, targets, echo and groups.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "brellis.h"
#include "platform/datetime.h"
#include "suite_testing.h"

namespace {

// 09:05:03 on Sunday, 2 February 1997.
platform::DateTime FixedClock() { return {9, 5, 3, 0, 2, 2, 1997, 0, 0, 0}; }

// Pins the clock and names both log files for each test, so expected lines can be spelled out byte
// for byte; Err and Log read back what brellis::log left in the ETC directory of dirs_.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetClockSource(FixedClock);
    ASSERT_TRUE(brellis::SetVariable(brellis::program_err_file, "Test.err"));
    ASSERT_TRUE(brellis::SetVariable(brellis::program_log_file, "Test.log"));
  }
  // The clock source is set outside the fixture, so without this reset the fixed time would carry
  // over into later tests.
  void TearDown() override { platform::SetClockSource(nullptr); }

  std::string Err() const { return suite_testing::ReadFile(dirs_.etc() + "/Test.err"); }
  std::string Log() const { return suite_testing::ReadFile(dirs_.etc() + "/Test.log"); }

  // What fn prints on standard output.
  template <typename Fn>
  static std::string Stdout(Fn fn) {
    // Text buffered earlier must go to the real output first, or it would turn up in the captured
    // string.
    std::fflush(stdout);
    int pipefd[2];
    EXPECT_EQ(pipe(pipefd), 0);
    const int saved = dup(1);
    dup2(pipefd[1], 1);
    close(pipefd[1]);
    fn();
    // Must come before descriptor 1 is restored, since what fn printed may still sit in the stdio
    // buffer. Nothing reads the pipe until fn has returned, so its output has to fit the pipe's
    // capacity.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out;
    char buf[512];
    // Makes the read loop end on an empty pipe even if some other copy of the write end is still
    // open.
    fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    return out;
  }

  suite_testing::TestDirs dirs_;
};

TEST_F(LogTest, PreparesTextAndPrefixesTheDate) {
  struct Case {
    const char* text;
    const char* stored;
  };
  // Leading CRs are skipped, a later CR ends the text, and a LF of its own is kept besides the one
  // added. Text that is empty after this stores nothing, not even the date.
  const Case cases[] = {
      {"Could not open semaphore.", "02.02.1997 09:05:03 Could not open semaphore.\n"},
      {"first\r\nsecond", "02.02.1997 09:05:03 first\n"},
      {"\r\rafter leading CRs", "02.02.1997 09:05:03 after leading CRs\n"},
      {"ends with LF\n", "02.02.1997 09:05:03 ends with LF\n\n"},
      {"100%d literal %s", "02.02.1997 09:05:03 100%d literal %s\n"},
      {"", ""},
      {"\r\r", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::remove((dirs_.etc() + "/Test.err").c_str());
    EXPECT_EQ(brellis::log(brellis::kLogToErrFile, c.text, brellis::kLogSingle), 0);
    EXPECT_EQ(Err(), c.stored);
  }
}

TEST_F(LogTest, LongTextIsCutToTheLineLimit) {
  const std::string text(400, 'x');
  (void)brellis::log(brellis::kLogToErrFile, text.c_str(), brellis::kLogSingle);
  const std::string stored = Err();
  ASSERT_EQ(stored.size(), brellis::kLogLineMax);
  EXPECT_EQ(stored.back(), '\n');
  // The date prefix takes 20 characters, so the cut falls on the text and the closing line feed
  // survives.
  EXPECT_EQ(stored.substr(20, 234), std::string(234, 'x'));
}

TEST_F(LogTest, FlagsChooseTheTargetAndTheEcho) {
  (void)brellis::log(0x05, "both flags", brellis::kLogSingle);
  // 0x05 asks for both targets, and the error file wins.
  EXPECT_EQ(Err(), "02.02.1997 09:05:03 both flags\n");
  EXPECT_FALSE(suite_testing::FileExists(dirs_.etc() + "/Test.log"));
  (void)brellis::log(brellis::kLogToLogFile, "to the log", brellis::kLogSingle);
  EXPECT_EQ(Log(), "02.02.1997 09:05:03 to the log\n");

  EXPECT_EQ(Stdout([] { (void)brellis::log(0x84, "echoed", brellis::kLogSingle); }),
            "02.02.1997 09:05:03 echoed\n");
  // An empty text reaches no file, but its prefix is echoed without a line end.
  EXPECT_EQ(Stdout([] { (void)brellis::log(0x84, "", brellis::kLogSingle); }), "02.02.1997 09:05:03 ");
  EXPECT_EQ(Err(), "02.02.1997 09:05:03 both flags\n02.02.1997 09:05:03 echoed\n");
}

// The file stays open between lines; one renamed away (rotation) keeps the
// lines before, and the next line makes the file anew under its name.
TEST_F(LogTest, RotatedFileGetsNoLineAfterItsRename) {
  const std::string path = dirs_.etc() + "/Test.log";
  EXPECT_EQ(brellis::log(brellis::kLogToLogFile, "before", brellis::kLogSingle), 0);
  ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
  EXPECT_EQ(brellis::log(brellis::kLogToLogFile, "after", brellis::kLogSingle), 0);
  EXPECT_EQ(brellis::log(brellis::kLogToLogFile, "again", brellis::kLogSingle), 0);
  EXPECT_EQ(suite_testing::ReadFile(path + ".1"), "02.02.1997 09:05:03 before\n");
  EXPECT_EQ(Log(), "02.02.1997 09:05:03 after\n02.02.1997 09:05:03 again\n");
}

TEST_F(LogTest, UnusableTargetLosesTheLineSilently) {
  for (const char* name : {"/user.ini", "/user.ini-wal", "/user.ini-shm"}) std::remove((dirs_.etc() + name).c_str());
  // Fits ETCPath, but with "/Test.err" the path passes 39 characters.
  std::string long_etc = dirs_.etc() + "/";
  long_etc.resize(35, 'x');
  ASSERT_TRUE(brellis::SetVariable(brellis::ETCPath, long_etc.c_str()));
  EXPECT_EQ(brellis::log(brellis::kLogToErrFile, "lost", brellis::kLogSingle), 0);
  ASSERT_TRUE(brellis::SetVariable(brellis::ETCPath, dirs_.etc().c_str()));
  (void)brellis::log(0, "no target", brellis::kLogSingle);
  (void)brellis::log(brellis::kLogToErrFile, "mode 2 without a group", brellis::kLogGroupMiddle);
  EXPECT_EQ(suite_testing::ListDir(dirs_.etc()), std::vector<std::string>{".locks"});  // Q_LOG's objects only
}

TEST_F(LogTest, GroupStaysTogetherWhileAnotherProcessLogs) {
  // The date now varies, but its prefix stays 20 characters wide, which the parsing below relies
  // on.
  platform::SetClockSource(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < 300; ++i) (void)brellis::log(brellis::kLogToErrFile, "other", brellis::kLogSingle);
    // Leaves without running the fixture's destructors or the test framework's exit code in the
    // child.
    _exit(0);
  }
  for (int round = 0; round < 20; ++round) {
    (void)brellis::log(brellis::kLogToErrFile, "group 1", brellis::kLogGroupFirst);
    (void)brellis::log(brellis::kLogToErrFile, "group 2", brellis::kLogGroupMiddle);
    (void)brellis::log(brellis::kLogToErrFile, "group 3", brellis::kLogGroupMiddle);
    EXPECT_EQ(brellis::log(brellis::kLogToErrFile, "group 4", brellis::kLogGroupLast), 0);
  }
  int status = 0;
  // The file is read only after the child has ended, so all 300 of its lines are in.
  waitpid(child, &status, 0);
  ASSERT_EQ(status, 0);

  const std::string all = Err();
  std::size_t groups = 0, others = 0;
  for (std::size_t pos = 0; pos < all.size();) {
    const std::size_t end = all.find('\n', pos);
    // Drops the prefix: for a first line "02.02.1997 09:05:03 other", end is 25 and 25 - 0 - 20
    // leaves the 5 characters of "other".
    const std::string text = all.substr(pos + 20, end - pos - 20);
    if (text == "other") {
      ++others;
      pos = end + 1;
      continue;
    }
    // Outside a group only "other" or the start of a group may appear; the three lines after a
    // start must follow with nothing between them.
    ASSERT_EQ(text, "group 1");
    std::size_t next = end + 1;
    for (const char* expected : {"group 2", "group 3", "group 4"}) {
      const std::size_t e = all.find('\n', next);
      ASSERT_EQ(all.substr(next + 20, e - next - 20), expected);
      next = e + 1;
    }
    ++groups;
    pos = next;
  }
  // The counts show that no line was lost while the two processes competed for the file.
  EXPECT_EQ(groups, 20u);
  EXPECT_EQ(others, 300u);
}

}  // namespace
