// The owner check: root becomes the owner of ETC, the owner goes on, anyone
// else is refused with the owner's name; the REXX packages' check never
// changes identity. Each case runs in a child process, since the check may
// change the identity of the process for good. Needs root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "brellis_owner.h"
#include "suite_testing.h"

namespace {

// Ids without a passwd entry: the check then names "uid N" and takes ETC's group.
constexpr uid_t kOwner = 4242;
constexpr gid_t kOwnerGroup = 4243;
constexpr uid_t kStranger = 4244;

struct ChildResult {
  int status = -1;
  std::string err;
};

// Runs body in a child whose standard error is captured; body's result is
// the exit status.
ChildResult InChild(const std::function<int()>& body) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    dup2(pipe_fds[1], STDERR_FILENO);
    _exit(body());
  }
  close(pipe_fds[1]);
  ChildResult result;
  char buffer[512];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) result.err.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

int BecomeStranger() { return setgid(kStranger) == 0 && setuid(kStranger) == 0 ? 0 : 99; }

class OwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "changing identity needs root";
    // Other accounts must reach ETC below the test's root.
    ASSERT_EQ(chmod(dirs_.root().c_str(), 0755), 0);
  }
  void GiveEtcTo(uid_t uid, gid_t gid) { ASSERT_EQ(chown(dirs_.etc().c_str(), uid, gid), 0); }

  suite_testing::TestDirs dirs_;
};

TEST_F(OwnerTest, RootActsAsTheOwnerForGood) {
  GiveEtcTo(kOwner, kOwnerGroup);
  const std::string made = dirs_.etc() + "/made-by-root";
  const ChildResult r = InChild([&] {
    if (!brellis::ActAsEtcOwner("test")) return 1;
    if (getgroups(0, nullptr) != 0) return 2;  // no supplementary group is kept
    if (setuid(0) == 0) return 3;              // and root cannot be regained
    const int fd = open(made.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    return fd >= 0 ? 0 : 4;
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  struct stat st {};
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOwner);
  EXPECT_EQ(st.st_gid, kOwnerGroup) << "an owner without a passwd entry gets ETC's group";
}

// Binds a free loopback port below 1024: 0 bound, 1 refused for want of the
// right, 2 none free among those tried.
int BindPrivilegedPort() {
  for (int port = 1023; port > 900; --port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int error = errno;
    close(fd);
    if (rc == 0) return 0;
    if (error == EACCES) return 1;
  }
  return 2;
}

TEST_F(OwnerTest, OnlyTheServerKeepsTheRightToBindPort110) {
  const std::string start = suite_testing::ReadFile("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  if (!start.empty() && std::atoi(start.c_str()) <= 900) GTEST_SKIP() << "every account may bind low ports here";
  GiveEtcTo(kOwner, kOwnerGroup);
  for (const auto rights : {brellis::OwnerRights::kNone, brellis::OwnerRights::kKeepBindPrivilege}) {
    const ChildResult r = InChild([&] {
      if (!brellis::ActAsEtcOwner("test", rights) || geteuid() != kOwner) return 9;
      if (setuid(0) == 0) return 8;
      // Nothing but that one right is kept, not even in the permitted set.
      const std::string status = suite_testing::ReadFile("/proc/self/status");
      const bool keep = rights == brellis::OwnerRights::kKeepBindPrivilege;
      if (status.find(keep ? "CapPrm:\t0000000000000400\n" : "CapPrm:\t0000000000000000\n") == std::string::npos) {
        return 7;
      }
      return BindPrivilegedPort();
    });
    EXPECT_EQ(r.status, rights == brellis::OwnerRights::kNone ? 1 : 0) << r.err;
  }
}

// Who runs, which check, whether it passes, and what the refusal says.
TEST_F(OwnerTest, WhoMayRunAndWhatARefusalSays) {
  struct Case {
    const char* what;
    uid_t etc_owner;
    bool as_stranger;
    bool package;
    int expected;  // 0 passed, 1 refused
    const char* message;
  } const cases[] = {
      {"the owner runs a program", kOwner, false, false, 0, ""},
      {"root owns ETC and runs a package", 0, false, true, 0, ""},
      {"a stranger runs a program", 0, true, false, 1,
       "mailuser: refused: ETC (%s) belongs to root; run it as root\n"},
      {"a stranger runs a package", 0, true, true, 1,
       "tozik: refused: ETC (%s) belongs to root; run the script as root\n"},
      {"root runs a package in another's ETC", kOwner, false, true, 1,
       "tozik: refused: ETC (%s) belongs to uid 4242; run the script as uid 4242\n"},
  };
  for (const Case& c : cases) {
    GiveEtcTo(c.etc_owner, c.etc_owner == 0 ? 0 : kOwnerGroup);
    const uid_t before_owner = c.etc_owner;
    const ChildResult r = InChild([&] {
      if (c.as_stranger && BecomeStranger() != 0) return 99;
      if (!c.as_stranger && before_owner != 0 && !c.package && setuid(kOwner) != 0) return 99;
      const uid_t self = geteuid();
      const bool passed = c.package ? brellis::CallerOwnsEtc("tozik") : brellis::ActAsEtcOwner("mailuser");
      if (geteuid() != self) return 98;  // only root in another's ETC changes identity
      return passed ? 0 : 1;
    });
    EXPECT_EQ(r.status, c.expected) << c.what << ": " << r.err;
    char message[256];
    std::snprintf(message, sizeof message, c.message, dirs_.etc().c_str());
    EXPECT_EQ(r.err, message) << c.what;
  }
}

TEST_F(OwnerTest, AnEtcThatCannotBeExaminedIsLeftToTheProgram) {
  GiveEtcTo(kOwner, kOwnerGroup);
  for (const char* etc : {"", "/nonexistent/etc"}) {
    const ChildResult r = InChild([&] {
      setenv("ETC", etc, 1);
      return brellis::ActAsEtcOwner("test") && geteuid() == 0 ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0) << "ETC=" << etc << ": " << r.err;
  }
  const ChildResult r = InChild([] {
    unsetenv("ETC");
    return brellis::ActAsEtcOwner("test") && geteuid() == 0 ? 0 : 1;
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
