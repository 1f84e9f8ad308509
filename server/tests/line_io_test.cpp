// Line I/O over a real socket pair: the line rules as a client's bytes reach
// them, lines cut from one buffer, the time-out from the start of a read, a
// peer that closes, sending and its time-out, and the protocol log of
// replies.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "brellis.h"
#include "session.h"
#include "settings.h"
#include "stream.h"
#include "suite_testing.h"

namespace vornel {
namespace {

using Clock = std::chrono::steady_clock;

class LineIo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    ServerSettings().receive_timeout_ms = 400;
    stream_.emplace(fds_[0]);
  }
  void TearDown() override {
    stream_.reset();
    ServerSettings().send_timeout_ms = kDefaultSendTimeoutMs;
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
    ServerSettings().receive_timeout_ms = kDefaultReceiveTimeoutMs;
    ServerSettings().debug = 0;
  }
  void Send(const std::string& bytes) { ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  Stream& server() { return *stream_; }
  int client() const { return fds_[1]; }
  std::string ReadClient() {
    char buffer[1024];
    const ssize_t n = read(fds_[1], buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }
  int fds_[2] = {-1, -1};
  std::optional<Stream> stream_;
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

// Commands that arrive together are cut one by one from what was received,
// with the same rules, and nothing of the next line is lost.
TEST_F(LineIo, LinesArrivingTogether) {
  std::string batch;
  for (int i = 0; i < 200; ++i) batch += "LIST " + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
  batch += std::string(600, 'B') + "\r\nNO\x01OP\r\nQUIT\r\n";
  Send(batch);
  char line[kLineMax + 1];
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(ReceiveLine(server(), line, 1), 0);
    ASSERT_EQ(std::string(line), "list " + std::to_string(i));
  }
  for (const std::string& expected : {std::string(512, 'b'), std::string(88, 'b'), std::string("no"), std::string("quit")}) {
    ASSERT_EQ(ReceiveLine(server(), line, 1), 0);
    EXPECT_EQ(std::string(line), expected);
  }
  EXPECT_EQ(stream_->size(), 0u);
}

// Two connections served in turn by one thread: each stream keeps the
// commands its client sent together, and replies go to their own peer.
TEST_F(LineIo, StreamsServedInTurnKeepTheirOwnBytes) {
  int other[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
  {
    Stream second(other[0]);
    Send("STAT\r\nNOOP\r\n");
    ASSERT_EQ(write(other[1], "LIST\r\nQUIT\r\n", 12), 12);
    char line[kLineMax + 1];
    for (const auto& [stream, expected] : {std::pair<Stream*, const char*>{&server(), "stat"}, {&second, "list"},
                                           {&server(), "noop"}, {&second, "quit"}}) {
      ASSERT_EQ(ReceiveLine(*stream, line, 1), 0);
      EXPECT_STREQ(line, expected);
    }
    ASSERT_EQ(SendReply(second, "+OK second"), 0);
    ASSERT_EQ(SendReply(server(), "+OK first"), 0);
    EXPECT_EQ(second.sent(), 12);
  }
  char buffer[64];
  EXPECT_EQ(read(other[1], buffer, sizeof buffer), 12);
  EXPECT_EQ(ReadClient(), "+OK first\r\n");
  close(other[0]);
  close(other[1]);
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

// A peer that takes nothing: the send gives up after the send time-out
// without progress, as a network error.
TEST_F(LineIo, SendTimesOutWhenThePeerStopsReading) {
  ServerSettings().send_timeout_ms = 300;
  const std::string block(1 << 20, 'x');
  const auto start = Clock::now();
  EXPECT_EQ(SendAll(server(), block.data(), static_cast<int>(block.size())), 10060);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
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
  std::snprintf(expected, sizeof expected, "%05d S > +OK 2 320\n", fds_[0]);
  EXPECT_NE(log.find(expected), std::string::npos) << log;
}

}  // namespace
}  // namespace vornel
