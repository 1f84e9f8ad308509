// The accept chain when a successor thread cannot be started: the failure is
// reported and the thread that could not hand over keeps accepting, so the
// next client is still served.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "brellis.h"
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

  const int listening = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listening, 5), 0);
  ASSERT_EQ(getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);

  std::thread chain([listening] { RunAcceptChain(listening, FlakyStarter); });
  for (int i = 0; i < 2; ++i) {
    pop3test::Pop3Client client;
    ASSERT_TRUE(client.Connect(port));
    EXPECT_EQ(client.ReadLine(), "+OK testhost Vornel for OS/2 - v1.20/Feb  2 1997 ready.") << i;
    EXPECT_EQ(client.Command("QUIT"), "+OK testhost Vornel for OS/2 - v1.20/Feb  2 1997 shutdown.");
    EXPECT_TRUE(client.WaitClosed());
  }
  chain.join();  // the second accept handed over, so the chain returned
  close(listening);
  EXPECT_EQ(g_starts.load(), 4);
  const std::string errors = suite_testing::ReadFile(dirs.etc() + "/Vornel.err");
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_NE(errors.find("thread start failed. rc=" + std::to_string(EAGAIN) + " attempt=" + std::to_string(attempt)),
              std::string::npos)
        << errors;
  }
}

}  // namespace
}  // namespace vornel
