// The host's socket calls as the session uses them: readiness, receives of
// what is waiting, a full send buffer, the peer's end, addresses in their
// own form, and error codes above 10000.
#include "platform/socket.h"

#include "platform/errors.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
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

TEST_F(SocketPair, WhatIsWaitingThenNothing) {
  EXPECT_EQ(platform::WaitReadable(fds_[0], 10), 0);
  ASSERT_EQ(write(fds_[1], "stat\r\n", 6), 6);
  EXPECT_EQ(platform::WaitReadable(fds_[0], 1000), 1);
  char buffer[16] = {};
  std::size_t got = 0;
  int error = 0;
  EXPECT_EQ(platform::ReceiveSome(fds_[0], buffer, 4, &got, &error), platform::ReceiveResult::kBytes);
  EXPECT_EQ(std::string(buffer, got), "stat");
  EXPECT_EQ(platform::ReceiveSome(fds_[0], buffer, sizeof buffer, &got, &error), platform::ReceiveResult::kBytes);
  EXPECT_EQ(std::string(buffer, got), "\r\n");
  EXPECT_EQ(platform::ReceiveSome(fds_[0], buffer, sizeof buffer, &got, &error), platform::ReceiveResult::kNothing);
}

// A peer that does not read: sending stops without blocking and says so
// with error 0; the socket is then not writable.
TEST_F(SocketPair, FullBufferSendsNothingWithoutError) {
  const std::string block(65536, 'x');
  int error = -1;
  std::size_t total = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::size_t sent = platform::SendSome(fds_[0], block.data(), block.size(), &error);
    if (sent == 0) break;
    total += sent;
  }
  EXPECT_GT(total, 0u);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(platform::WaitWritable(fds_[0], 10), 0);
}

TEST_F(SocketPair, PeerEndIsReadableAndReported) {
  close(fds_[1]);
  fds_[1] = -1;
  EXPECT_EQ(platform::WaitReadable(fds_[0], 1000), 1);
  char byte = 0;
  std::size_t got = 0;
  int error = 0;
  EXPECT_EQ(platform::ReceiveSome(fds_[0], &byte, 1, &got, &error), platform::ReceiveResult::kPeerClosed);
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

// Codes are 10000 plus the BSD error number, whatever Linux numbers it.
TEST(SocketErrors, TenThousandPlusTheBsdNumber) {
  const struct {
    int errnum;
    int code;
  } cases[] = {
      {EADDRINUSE, 10048},   {ECONNRESET, 10054},   {ENOTSOCK, 10038},     {ETIMEDOUT, 10060},
      {ECONNREFUSED, 10061}, {ECONNABORTED, 10053}, {EAGAIN, 10035},       {EDEADLK, 10011},
      {EPIPE, 10032},        {EBADF, 10009},        {EINTR, 10004},        {EHOSTUNREACH, 10065},
      {EPROTO, 10092},       {0, 10005},            {EHWPOISON, 10005},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::SocketErrorCode(c.errnum), c.code) << "errno " << c.errnum;
  // No two host errors share a number, other than those without one.
  std::map<int, int> seen;
  for (int errnum = 1; errnum < 134; ++errnum) {
    const int bsd = platform::BsdErrorNumber(errnum);
    if (bsd == EIO && errnum != EIO) continue;
    EXPECT_TRUE(seen.emplace(bsd, errnum).second) << errnum << " and " << seen[bsd] << " both give " << bsd;
  }
}

TEST(SocketErrors, FromTheCallsThemselves) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  close(fd);
  EXPECT_EQ(platform::WaitReadable(fd, 0), 10009);
  char byte = 0;
  std::size_t got = 0;
  int error = 0;
  EXPECT_EQ(platform::ReceiveSome(fd, &byte, 1, &got, &error), platform::ReceiveResult::kError);
  EXPECT_EQ(error, 10009);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_EQ(platform::ReceiveSome(pipe_fds[0], &byte, 1, &got, &error), platform::ReceiveResult::kError);
  EXPECT_EQ(error, 10038);  // not a socket
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// Clients of a dual-stack listener come as IPv6 addresses; an IPv4 client
// among them is shown in its own dotted form.
TEST(SocketAddresses, EachInItsOwnForm) {
  const struct {
    int family;
    const char* text;
    const char* shown;
  } cases[] = {
      {AF_INET, "192.0.2.7", "192.0.2.7"},
      {AF_INET6, "::1", "::1"},
      {AF_INET6, "2001:db8:0:0:0:0:0:1", "2001:db8::1"},
      {AF_INET6, "::ffff:127.0.0.1", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    sockaddr_storage address{};
    address.ss_family = static_cast<sa_family_t>(c.family);
    void* bytes = c.family == AF_INET ? static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&address)->sin_addr)
                                      : static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr);
    ASSERT_EQ(inet_pton(c.family, c.text, bytes), 1) << c.text;
    char shown[INET6_ADDRSTRLEN];
    platform::FormatAddress(address, shown, sizeof shown);
    EXPECT_STREQ(shown, c.shown);
  }
  sockaddr_storage unknown{};
  char shown[INET6_ADDRSTRLEN] = "x";
  platform::FormatAddress(unknown, shown, sizeof shown);
  EXPECT_STREQ(shown, "");
}

}  // namespace
