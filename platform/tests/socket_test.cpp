// The host's socket calls as the session uses them: readiness, single-byte
// receives, the peer's end, and error codes above 10000.
#include "platform/socket.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  int fds_[2] = {-1, -1};
};

TEST_F(SocketPair, ByteWaitingThenNothing) {
  EXPECT_EQ(platform::WaitReadable(fds_[0], 10), 0);
  ASSERT_EQ(write(fds_[1], "z", 1), 1);
  EXPECT_EQ(platform::WaitReadable(fds_[0], 1000), 1);
  char byte = 0;
  int error = 0;
  EXPECT_EQ(platform::ReceiveByte(fds_[0], &byte, &error), platform::ReceiveResult::kByte);
  EXPECT_EQ(byte, 'z');
  EXPECT_EQ(platform::ReceiveByte(fds_[0], &byte, &error), platform::ReceiveResult::kNothing);
}

TEST_F(SocketPair, PeerEndIsReadableAndReported) {
  close(fds_[1]);
  fds_[1] = -1;
  EXPECT_EQ(platform::WaitReadable(fds_[0], 1000), 1);
  char byte = 0;
  int error = 0;
  EXPECT_EQ(platform::ReceiveByte(fds_[0], &byte, &error), platform::ReceiveResult::kPeerClosed);
  std::size_t sent = platform::SendSome(fds_[0], "x", 1, &error);
  EXPECT_EQ(sent, 0u);
  EXPECT_GT(error, platform::kSocketErrorBase);
}

TEST_F(SocketPair, ConnectedStreamSocketsAreRecognised) {
  EXPECT_TRUE(platform::IsConnectedStreamSocket(fds_[0]));
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_FALSE(platform::IsConnectedStreamSocket(pipe_fds[0]));
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  const int unconnected = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_FALSE(platform::IsConnectedStreamSocket(unconnected));
  close(unconnected);
}

TEST(SocketErrors, AboveTenThousand) {
  EXPECT_EQ(platform::SocketErrorCode(98), 10098);
  EXPECT_GT(platform::SocketErrorCode(0), 10000);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  close(fd);
  EXPECT_EQ(platform::WaitReadable(fd, 0), 10000 + EBADF);
  char byte = 0;
  int error = 0;
  EXPECT_EQ(platform::ReceiveByte(fd, &byte, &error), platform::ReceiveResult::kError);
  EXPECT_EQ(error, 10000 + EBADF);
}

}  // namespace
