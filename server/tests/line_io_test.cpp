// Line I/O over a real socket pair: the line rules as a client's bytes reach
// them, the time-out from the start of a read, a peer that closes, sending,
// and the protocol log of replies.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "brellis.h"
#include "session.h"
#include "settings.h"
#include "suite_testing.h"

namespace vornel {
namespace {

using Clock = std::chrono::steady_clock;

class LineIo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    ServerSettings().receive_timeout_ms = 400;
  }
  void TearDown() override {
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
    ServerSettings().receive_timeout_ms = kDefaultReceiveTimeoutMs;
    ServerSettings().debug = 0;
  }
  void Send(const std::string& bytes) { ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  int server() const { return fds_[0]; }
  int client() const { return fds_[1]; }
  std::string ReadClient() {
    char buffer[1024];
    const ssize_t n = read(fds_[1], buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }
  int fds_[2] = {-1, -1};
};

TEST_F(LineIo, CommandLinesAsTheyArrive) {
  struct Case {
    std::string sent;
    std::string line;
  } cases[] = {
      {"USER Bob\r\n", "user bob"}, {"STAT\n", "stat"},         {"ST\rAT\r\n", "stat"},
      {"USER\tbob\r\n", "user"},    {"user b\xE4\r\n", "user b"}, {"\r\n", ""},
  };
  for (const auto& c : cases) {
    Send(c.sent);
    char line[kLineMax + 1];
    ASSERT_EQ(ReceiveLine(server(), line, 1), 0) << c.sent;
    EXPECT_EQ(std::string(line), c.line);
  }
}

TEST_F(LineIo, SixHundredCharactersSplitAt512) {
  Send(std::string(600, 'A') + "\r\n");
  char line[kLineMax + 1];
  ASSERT_EQ(ReceiveLine(server(), line, 1), 0);
  EXPECT_EQ(std::string(line), std::string(512, 'a'));
  ASSERT_EQ(ReceiveLine(server(), line, 1), 0);
  EXPECT_EQ(std::string(line), std::string(88, 'a'));
}

TEST_F(LineIo, SilentClientTimesOut) {
  char line[kLineMax + 1];
  const auto start = Clock::now();
  EXPECT_EQ(ReceiveLine(server(), line, 1), RECEIVE_TIMEOUT);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(400));
}

// Bytes that keep trickling in do not extend the time-out: it runs from the
// start of the call.
TEST_F(LineIo, TricklingClientTimesOutFromTheStartOfTheRead) {
  std::thread trickle([this] {
    for (int i = 0; i < 12; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (write(client(), "x", 1) != 1) return;
    }
  });
  char line[kLineMax + 1];
  const auto start = Clock::now();
  const int rc = ReceiveLine(server(), line, 1);
  const auto took = Clock::now() - start;
  trickle.join();
  EXPECT_EQ(rc, RECEIVE_TIMEOUT);
  EXPECT_LT(took, std::chrono::milliseconds(1000));
}

// A peer that has gone ends the read at once with a socket error code
// instead of polling a dead socket until the time-out.
TEST_F(LineIo, ClosedPeerEndsTheReadWithASocketError) {
  ServerSettings().receive_timeout_ms = 5000;
  Send("STA");
  close(fds_[1]);
  fds_[1] = -1;
  char line[kLineMax + 1];
  const auto start = Clock::now();
  const int rc = ReceiveLine(server(), line, 1);
  EXPECT_GT(rc, kSocketErrorBase);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
}

TEST_F(LineIo, SendingAndItsFailure) {
  EXPECT_EQ(SendAll(server(), "abc", 0), 0);
  EXPECT_EQ(SendFormatted(server(), "%ld %s", 3L, "x.msg"), 0);
  EXPECT_EQ(SendReply(server(), "+OK"), 0);
  EXPECT_EQ(ReadClient(), "3 x.msg+OK\r\n");
  close(fds_[1]);
  fds_[1] = -1;
  const int rc = SendReply(server(), "+OK");
  EXPECT_GT(rc, kSocketErrorBase);
}

TEST_F(LineIo, RepliesAreLoggedInDebugModeOnly) {
  suite_testing::TestDirs dirs;
  ASSERT_TRUE(brellis::SetVariable(brellis::program_log_file, "Vornel.log"));
  ASSERT_EQ(SendReply(server(), "+OK quiet"), 0);
  ServerSettings().debug = 1;
  ASSERT_EQ(SendReply(server(), "+OK 2 320"), 0);
  const std::string log = suite_testing::ReadFile(dirs.etc() + "/Vornel.log");
  EXPECT_EQ(log.find("quiet"), std::string::npos);
  char expected[64];
  std::snprintf(expected, sizeof expected, "%05d S > +OK 2 320\n", server());
  EXPECT_NE(log.find(expected), std::string::npos) << log;
}

}  // namespace
}  // namespace vornel
