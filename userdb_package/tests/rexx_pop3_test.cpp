// A password set through the package logs the user in to the POP3 server.
#include <gtest/gtest.h>

#include "pop3_client.h"
#include "rexx_support.h"

namespace {

const std::string kBadLogin = "-ERR invalid usercode or password";
const std::string kLoggedIn = "+OK anna's mailbox has 0 message(s) (0 octets)";

// USER, PASS and QUIT on a new connection; returns the reply to PASS.
std::string Login(int port, const std::string& password) {
  pop3test::Pop3Client client;
  if (!client.Connect(port)) return "(no connection)";
  if (client.ReadLine().rfind("+OK ", 0) != 0) return "(no greeting)";
  if (client.Command("USER anna") != "+OK please send PASS command") return "(USER refused)";
  const std::string reply = client.Command("PASS " + password);
  if (reply.rfind("+OK", 0) == 0) (void)client.Command("QUIT");
  return reply;
}

TEST(TozikPop3, PasswordSetThroughThePackageLogsTheUserIn) {
  suite_testing::TestDirs dirs;
  tozik_testing::AddUsers(dirs, "anna");
  auto out = tozik_testing::RunCalls(dirs, {"TozikSetPassword|anna|dialin42"});
  ASSERT_EQ(out.lines, std::vector<std::string>{"R:"}) << out.err;

  pop3test::ServerProcess server;
  ASSERT_TRUE(server.Start({}, {"HOSTNAME=testhost"}));
  EXPECT_EQ(Login(server.port(), "dialin42"), kLoggedIn);
  EXPECT_EQ(Login(server.port(), "dialin43"), kBadLogin);

  // A change through the package takes effect at the next login.
  out = tozik_testing::RunCalls(dirs, {"TozikSetPassword|anna|changed7"});
  ASSERT_EQ(out.lines, std::vector<std::string>{"R:"}) << out.err;
  EXPECT_EQ(Login(server.port(), "dialin42"), kBadLogin);
  EXPECT_EQ(Login(server.port(), "changed7"), kLoggedIn);
}

}  // namespace
