// The socket owner closes exactly what it holds, once; the listener's calls
// bind, listen and accept on loopback and report failures above 10000.
#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "platform/socket.h"

namespace {

bool IsOpen(int descriptor) { return fcntl(descriptor, F_GETFD) != -1; }

TEST(SocketOwner, ClosesWhatItHoldsOnceAndNothingElse) {
  int a = -1;
  int b = -1;
  {
    platform::Socket first = platform::OpenStreamSocket(AF_INET);
    platform::Socket second = platform::OpenStreamSocket(AF_INET);
    ASSERT_TRUE(first && second);
    a = first.get();
    b = second.get();
    EXPECT_NE(fcntl(a, F_GETFD) & FD_CLOEXEC, 0);

    platform::Socket moved(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(first.get(), -1);
    EXPECT_EQ(moved.get(), a);
    EXPECT_TRUE(IsOpen(a));

    moved = std::move(second);  // the one held before goes
    EXPECT_FALSE(IsOpen(a));
    EXPECT_EQ(moved.get(), b);

    const int released = moved.release();
    EXPECT_EQ(released, b);
    EXPECT_FALSE(moved);
  }
  EXPECT_TRUE(IsOpen(b));  // released: the owner left it open
  {
    const platform::Socket again(b);
  }
  EXPECT_FALSE(IsOpen(b));

  const platform::Socket none(-5);
  EXPECT_FALSE(none);
  EXPECT_EQ(none.get(), -1);
}

TEST(SocketOwner, ListensAcceptsAndRefusesATakenPort) {
  sockaddr_storage address{};
  auto* four = reinterpret_cast<sockaddr_in*>(&address);
  four->sin_family = AF_INET;
  four->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const platform::Socket listening = platform::OpenStreamSocket(AF_INET);
  ASSERT_TRUE(listening);
  ASSERT_EQ(platform::BindForListening(listening.get(), address, sizeof *four), 0);
  ASSERT_EQ(platform::Listen(listening.get(), 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listening.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);

  const platform::Socket client = platform::OpenStreamSocket(AF_INET);
  ASSERT_EQ(connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof *four), 0);
  const platform::Socket accepted = platform::Accept(listening.get());
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(platform::IsConnectedStreamSocket(accepted.get()));
  EXPECT_NE(fcntl(accepted.get(), F_GETFD) & FD_CLOEXEC, 0);

  // A live listener keeps its port, address reuse or not.
  const platform::Socket rival = platform::OpenStreamSocket(AF_INET);
  const int refused = platform::BindForListening(rival.get(), address, sizeof *four);
  EXPECT_EQ(errno, EADDRINUSE);
  EXPECT_EQ(refused, platform::SocketErrorCode(EADDRINUSE));

  // Not listening: nothing to take, and errno says why.
  EXPECT_FALSE(platform::Accept(rival.get()));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(platform::Listen(-1, 1), platform::SocketErrorCode(EBADF));
}

}  // namespace
