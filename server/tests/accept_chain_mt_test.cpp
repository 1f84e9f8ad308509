// The accept chain when a successor thread cannot be started: the failure is
// reported, the client that could not be served is refused, and the thread
// that could not hand over keeps accepting, so the next client is served.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "brellis.h"
#include "connection_limits.h"
#include "listener.h"
#include "pop3_client.h"
#include "settings.h"
#include "suite_testing.h"

namespace vornel {
namespace {

std::atomic<int> g_starts{0};

// Fails three times, then reports a start without starting anything, so
// that the chain under test returns after its next connection.
int FlakyStarter(int) noexcept { return ++g_starts <= 3 ? EAGAIN : 0; }

TEST(AcceptChain, FailedSuccessorIsReportedAndTheChainGoesOn) {
  suite_testing::TestDirs dirs;
  ASSERT_TRUE(brellis::SetVariable(brellis::program_err_file, "Vornel.err"));
  ASSERT_TRUE(brellis::SetVariable(brellis::program_name, "Vornel for OS/2"));
  ASSERT_TRUE(brellis::SetVariable(brellis::program_date, "Feb  2 1997"));
  ServerSettings().host_name = "testhost";
  std::snprintf(ServerSettings().version, sizeof ServerSettings().version, "1.20");

  int port = 0;
  const int listening = pop3test::ListenOnLoopback(&port, 5);
  ASSERT_GE(listening, 0);

  ASSERT_TRUE(ServerConnectionLimits().Configure(10, 10));
  std::thread chain([listening] { RunAcceptChain(listening, FlakyStarter); });
  {
    pop3test::Pop3Client refused;
    ASSERT_TRUE(refused.Connect(port));
    EXPECT_EQ(refused.ReadLine(), "-ERR server busy; try again later");
    EXPECT_TRUE(refused.WaitClosed());
  }
  pop3test::Pop3Client client;
  ASSERT_TRUE(client.Connect(port));
  EXPECT_EQ(client.ReadLine(), "+OK testhost Vornel for OS/2 - v1.20/Feb  2 1997 ready.");
  EXPECT_EQ(client.Command("QUIT"), "+OK testhost Vornel for OS/2 - v1.20/Feb  2 1997 shutdown.");
  EXPECT_TRUE(client.WaitClosed());
  chain.join();  // the second accept handed over, so the chain returned
  close(listening);
  EXPECT_EQ(g_starts.load(), 4);
  EXPECT_EQ(ServerConnectionLimits().sessions(), 0);
  const std::string errors = suite_testing::ReadFile(dirs.etc() + "/Vornel.err");
  EXPECT_NE(errors.find("thread start failed. rc=" + std::to_string(EAGAIN) + " attempts=3; connection refused"),
            std::string::npos)
      << errors;
}

}  // namespace
}  // namespace vornel
