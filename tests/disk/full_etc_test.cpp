// ETC on a file system with no block left: the server and LMTP delivery
// refuse with a temporary failure instead of dying on a lock object that
// has no room. A small tmpfs in a mount namespace of the test's own (root
// only; skipped elsewhere).
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/profile_store.h"
#include "pop3_client.h"
#include "suite_testing.h"

namespace {

// Mounts a tmpfs of size bytes over dir, in a mount namespace this process
// takes for itself (nothing leaks to the machine's mounts). "" when done,
// else why not.
std::string MountSmall(const std::string& dir, std::size_t size) {
  if (geteuid() != 0) return "needs root";
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::string("mount private: ") + std::strerror(errno);
  const std::string options = "size=" + std::to_string(size) + ",mode=0700";
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) return std::string("mount tmpfs: ") + std::strerror(errno);
  return "";
}

// Writes a file into dir until the file system is full.
void Fill(const std::string& dir) {
  std::FILE* f = std::fopen((dir + "/filler").c_str(), "w");
  ASSERT_NE(f, nullptr);
  const std::string block(4096, 'x');
  for (int i = 0; i < 100000 && std::fwrite(block.data(), 1, block.size(), f) == block.size(); ++i) {
    if (std::fflush(f) != 0) break;
  }
  std::fclose(f);
  std::FILE* probe = std::fopen((dir + "/probe").c_str(), "w");
  ASSERT_NE(probe, nullptr);
  EXPECT_TRUE(std::fwrite(block.data(), 1, block.size(), probe) != block.size() || std::fflush(probe) != 0);
  std::fclose(probe);
  std::remove((dir + "/probe").c_str());
}

class FullEtc : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = MountSmall(dirs_.etc(), 256 * 1024);
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(platform::ProfileCreate((dirs_.etc() + "/user.ini").c_str()), 0);
    pop3test::AddUser("bob", "secret");
    // An error file with room left in its last block takes the report.
    suite_testing::WriteFile(dirs_.etc() + "/Vornel.err", "start\n");
    suite_testing::WriteFile(dirs_.etc() + "/Maildeliver.err", "start\n");
  }
  void TearDown() override { (void)umount2(dirs_.etc().c_str(), MNT_DETACH); }

  bool ReportedNoSpace(const std::string& file) const {
    return suite_testing::ReadFile(dirs_.etc() + "/" + file).find("no space left on the file system of ETC") !=
           std::string::npos;
  }

  suite_testing::TestDirs dirs_;
};

TEST_F(FullEtc, LoginIsRefusedForNowAndTheServerLivesOn) {
  pop3test::ServerProcess server;
  ASSERT_TRUE(server.Start({"-d"}, {"HOSTNAME=testhost", "VORNEL_FAILED_LOGIN_DELAY_MS=0"}));
  Fill(dirs_.etc());
  for (int attempt = 0; attempt < 2; ++attempt) {
    pop3test::Pop3Client client;
    ASSERT_TRUE(client.Connect(server.port())) << attempt;
    EXPECT_EQ(client.ReadLine().rfind("+OK", 0), 0u) << attempt;
    EXPECT_EQ(client.Command("USER bob"), "+OK please send PASS command");
    const std::string reply = client.Command("PASS secret");
    EXPECT_EQ(reply.rfind("-ERR", 0), 0u) << reply;
  }
  EXPECT_EQ(kill(server.pid(), 0), 0) << "the server ended";
  EXPECT_TRUE(ReportedNoSpace("Vornel.err"));
}

TEST_F(FullEtc, LmtpDeliveryIsDeferred) {
  Fill(dirs_.etc());
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const int pid = suite_testing::Spawn({MAILDELIVER_BINARY, "--lmtp"}, {"HOSTNAME=testhost"}, pair[1], pair[1], -1);
  close(pair[1]);
  const std::string dialogue =
      "LHLO mta\r\nMAIL FROM:<a@b>\r\nRCPT TO:<bob@testhost>\r\nDATA\r\nSubject: x\r\n\r\nhello\r\n.\r\nQUIT\r\n";
  ASSERT_EQ(write(pair[0], dialogue.data(), dialogue.size()), static_cast<ssize_t>(dialogue.size()));
  std::string replies;
  char buffer[4096];
  for (ssize_t n; (n = read(pair[0], buffer, sizeof buffer)) > 0;) replies.append(buffer, static_cast<std::size_t>(n));
  close(pair[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  // Refused for now at the recipient or after the text; never delivered.
  EXPECT_NE(replies.find("\r\n4"), std::string::npos) << replies;
  EXPECT_EQ(replies.find(" delivered"), std::string::npos) << replies;
  EXPECT_TRUE(ReportedNoSpace("Maildeliver.err"));
}

}  // namespace
