// The server under a real xinetd: the super-server accepts on a loopback
// port and hands each connection to vornel as standard input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "server_fixture.h"

namespace pop3test {
namespace {

constexpr const char* kXinetd = "/usr/sbin/xinetd";

TEST(Xinetd, ServesEachConnectionAsStandardInput) {
  if (access(kXinetd, X_OK) != 0) GTEST_SKIP() << "xinetd is not installed";
  suite_testing::TestDirs dirs;
  AddUser("anna", "secret");
  // The text is 12 + 2 octets of header, 2 for the blank line and 5 + 2 of body, 23 together, the
  // number that the PASS and RETR replies must show.
  WriteMessage(dirs.maildir(), "anna", 0x11, "Subject: one\r\n\r\nfirst\r\n");
  // The list entry has to carry the same id as the message, 0x11, and its length, here as -23.
  WriteList("anna", "MailboxInbound", {{0x11, -23}});

  // The port is chosen before xinetd starts, since it goes into the configuration as well as to
  // the client.
  const int port = FreeLoopbackPort();
  const std::string conf = dirs.root() + "/xinetd.conf";
  // UNLISTED lets the service use a name and port that the system's services file does not know.
  // With wait = no, xinetd accepts each connection itself and starts a server for it. The server
  // gets its directories and host name through env.
  std::string service =
      "defaults\n{\n}\n"
      "service vornel-test\n{\n"
      "    type        = UNLISTED\n"
      "    socket_type = stream\n"
      "    protocol    = tcp\n"
      "    wait        = no\n"
      "    port        = " + std::to_string(port) + "\n"
      "    bind        = 127.0.0.1\n"
      "    server      = " VORNEL_BINARY "\n"
      "    env         = ETC=" + dirs.etc() + " TMP=" + dirs.tmp() + " MAILDIR=" + dirs.maildir() +
      " HOSTNAME=xinetd.test BRELLIS_LOCK_NAMESPACE=" + dirs.lock_namespace() + "\n";
  // xinetd heeds the user attribute only when it runs as root.
  if (getuid() == 0) service += "    user        = root\n";
  service += "}\n";
  suite_testing::WriteFile(conf, service);

  // Without -dontfork xinetd would detach, and the child held here would no longer be the daemon.
  suite_testing::ChildProcess xinetd(
      {kXinetd, "-dontfork", "-f", conf, "-pidfile", dirs.root() + "/xinetd.pid"});
  bool listening = false;
  // Polls for up to 100 times 50 ms, about 5 seconds, and leaves the loop without a further sleep
  // once the port answers.
  for (int i = 0; i < 100 && !(listening = IsListening(port)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(listening) << "xinetd did not listen";

  for (int round = 0; round < 2; ++round) {  // one server process per connection
    Pop3Client client;
    ASSERT_TRUE(client.Connect(port));
    EXPECT_EQ(client.ReadLine(), "+OK xinetd.test Vornel for OS/2 - v1.20/Feb  2 1997 ready.");
    EXPECT_EQ(client.Command("USER anna").rfind("+OK", 0), 0u);
    EXPECT_EQ(client.Command("PASS secret"), "+OK anna's mailbox has 1 message(s) (23 octets)");
    EXPECT_EQ(client.Command("RETR 1"), "+OK 23 octets");
    // The empty string is the blank line between header and body.
    EXPECT_EQ(client.ReadMultiLine(), (std::vector<std::string>{"Subject: one", "", "first"}));
    EXPECT_EQ(client.Command("QUIT"), "+OK xinetd.test Vornel for OS/2 - v1.20/Feb  2 1997 shutdown.");
    EXPECT_TRUE(client.WaitClosed());
  }
}

}  // namespace
}  // namespace pop3test
