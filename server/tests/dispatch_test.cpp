// The state dispatch fails closed: a session whose state is none of the
// three gets no reply and no handler, and the error file says why.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "brellis.h"
#include "platform/socket.h"
#include "protocol.h"
#include "suite_testing.h"

namespace vornel {
namespace {

TEST(Dispatch, UnknownStateEndsTheSessionWithALoggedLine) {
  suite_testing::TestDirs dirs;
  ASSERT_TRUE(brellis::SetVariable(brellis::program_err_file, "Vornel.err"));
  for (const int state : {0, STATE_TRANSACTION + 1, -1}) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const platform::Socket client(fds[1]);
    {
      Session session{platform::Socket(fds[0])};
      session.state = state;
      std::snprintf(session.command, sizeof session.command, "quit");
      EXPECT_EQ(HandleState(session), SESSION_FAULT) << state;
    }
    char byte;
    EXPECT_EQ(recv(client.get(), &byte, 1, MSG_DONTWAIT), 0) << "a reply went out in state " << state;
    const std::string errors = suite_testing::ReadFile(dirs.etc() + "/Vornel.err");
    char line[64];
    std::snprintf(line, sizeof line, "%05d session in unknown state %d; ended", fds[0], state);
    EXPECT_NE(errors.find(line), std::string::npos) << errors;
  }
}

}  // namespace
}  // namespace vornel
