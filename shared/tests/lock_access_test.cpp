// Who may make and use the lock objects, and what the lock does when memory
// or its table of mappings runs short. The tests run as root and act as
// another account through a child that becomes "nobody".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brellis.h"
#include "platform/errors.h"
#include "platform/named_lock.h"
#include "suite_testing.h"

namespace {

std::string BootId() {
  std::string id = suite_testing::ReadFile("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

uid_t Nobody() {
  const passwd* pw = getpwnam("nobody");
  return pw != nullptr ? pw->pw_uid : 65534;
}

class LockAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brellis::FuncIndex = 0;
    ASSERT_TRUE(brellis::SetVariable(brellis::program_err_file, "test.err"));
    ASSERT_EQ(geteuid(), 0u) << "these tests act as another account and need root";
  }

  std::string Locks() const { return dirs_.etc() + "/.locks"; }
  std::string LockDir() const { return Locks() + "/" + BootId() + "." + dirs_.lock_namespace(); }

  std::vector<std::string> ErrorLines() const {
    return suite_testing::ErrorFileLines(dirs_);
  }

  suite_testing::TestDirs dirs_;
};

// Tries, as "nobody", to make each path (a directory when it ends in "/", else
// a file of mode 0666); the errno of each attempt, 0 for one that worked.
std::vector<int> PlantAsNobody(const std::vector<std::string>& paths) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    if (setgid(Nobody()) != 0 || setuid(Nobody()) != 0) _exit(1);
    for (const std::string& path : paths) {
      int err = 0;
      if (path.back() == '/') {
        if (mkdir(path.c_str(), 0777) != 0) err = errno;
      } else {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
        if (fd < 0) {
          err = errno;
        } else {
          (void)!write(fd, "planted by another account, not a lock", 39);
          close(fd);
        }
      }
      (void)!write(pipe_fds[1], &err, sizeof err);
    }
    _exit(0);
  }
  close(pipe_fds[1]);
  std::vector<int> errs(paths.size(), -1);
  for (int& err : errs) {
    if (read(pipe_fds[0], &err, sizeof err) != static_cast<ssize_t>(sizeof err)) break;
  }
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return errs;
}

TEST_F(LockAccessTest, ObjectsPlantedByAnotherAccountLockNobodyOut) {
  // ETC readable by all, as an installation may have it.
  ASSERT_EQ(chmod(dirs_.etc().c_str(), 0755), 0);
  const std::string ns = dirs_.lock_namespace();
  const std::vector<std::string> old_names = {"/dev/shm/brellis." + ns + ".m.Q_INI",
                                              "/dev/shm/brellis." + ns + ".r.Q_INI",
                                              "/dev/shm/brellis." + ns + ".m.anna"};
  std::vector<std::string> first = old_names;
  first.push_back(Locks() + "/");  // the lock directory before anyone made it
  EXPECT_EQ(PlantAsNobody(first), (std::vector<int>{0, 0, 0, EACCES}));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    brellis::NamedLock ini(brellis::kIniLock, 1000, 1);
    brellis::NamedLock maildrop("anna", 1000, 0);
    EXPECT_TRUE(ini.held());
    EXPECT_TRUE(maildrop.held());
    if (round == 0) {
      // Now that the directories exist: every new name inside them is refused.
      EXPECT_EQ(PlantAsNobody({LockDir() + "/m.bob", Locks() + "/" + BootId() + ".x/", LockDir() + "/.new.1"}),
                (std::vector<int>{EACCES, EACCES, EACCES}));
    }
  }
  EXPECT_TRUE(ErrorLines().empty());
  for (const std::string& path : old_names) unlink(path.c_str());
}

// A program run by another account (a delivery run as the recipient, say)
// can neither make nor open the installation's locks: it is told so in the
// error file, with the refused place, and gets the code callers know.
TEST_F(LockAccessTest, CallerOfAnotherAccountIsToldPermissionDenied) {
  for (const std::string& dir : {dirs_.root(), dirs_.etc()}) ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  const std::string err_file = dirs_.etc() + "/probe.err";
  for (const bool made : {false, true}) {
    SCOPED_TRACE(made ? "lock directory made by the installation" : "no lock directory yet");
    if (made) {
      brellis::NamedLock ini(brellis::kIniLock, 1000, 1);
      ASSERT_TRUE(ini.held());
    }
    suite_testing::WriteFile(err_file, "");
    ASSERT_EQ(chmod(err_file.c_str(), 0666), 0);
    const auto r = suite_testing::RunProcess(
        {"/usr/bin/setpriv", "--reuid=" + std::to_string(Nobody()), "--regid=" + std::to_string(Nobody()),
         "--clear-groups", PROBE, "hold", brellis::kIniLock});
    EXPECT_EQ(r.out, "failed 5\n") << r.err;
    std::vector<std::string> lines;
    std::istringstream in(suite_testing::ReadFile(err_file));
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(20));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "permission denied: " + Locks()), lines.end());
    const std::string first = made ? "Could not open semaphore." : "Could not create semaphore.";
    EXPECT_NE(std::find(lines.begin(), lines.end(), first), lines.end());
  }
}

// Whatever in the lock's place is not the account's own is refused, with the
// place named in the error file; the result code stays what callers know.
TEST(LockAccess, ForeignOrOpenPlacesAreRefusedAndNamed) {
  enum Target { kLocksDir, kBootDir, kMutex, kRecord };
  struct Case {
    const char* what;
    Target target;
    bool foreign_owner;
    mode_t mode;
    bool symlink;
  };
  const Case cases[] = {
      {"locks directory of another account", kLocksDir, true, 0700, false},
      {"locks directory writable by others", kLocksDir, false, 0777, false},
      {"locks directory is a link", kLocksDir, false, 0700, true},
      {"boot directory of another account", kBootDir, true, 0700, false},
      {"boot directory writable by the group", kBootDir, false, 0770, false},
      {"mutex of another account", kMutex, true, 0600, false},
      {"mutex writable by others", kMutex, false, 0666, false},
      {"mutex is a link", kMutex, false, 0600, true},
      {"record of another account", kRecord, true, 0600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    suite_testing::TestDirs dirs;
    brellis::FuncIndex = 0;
    ASSERT_TRUE(brellis::SetVariable(brellis::program_err_file, "test.err"));
    const std::string locks = dirs.etc() + "/.locks";
    const std::string dir = locks + "/" + BootId() + "." + dirs.lock_namespace();
    const std::string paths[] = {locks, dir, dir + "/m.anna", dir + "/r.anna"};
    const std::string& target = paths[c.target];
    // Everything up to the target as the lock would make it.
    for (int level = kLocksDir; level < c.target && level <= kBootDir; ++level)
      ASSERT_EQ(mkdir(paths[level].c_str(), 0700), 0);
    const bool is_dir = c.target <= kBootDir;
    if (c.symlink) {
      const std::string real = dirs.root() + "/real";
      if (is_dir) {
        ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
      } else {
        suite_testing::WriteFile(real, std::string(4096, '\0'));
        ASSERT_EQ(chmod(real.c_str(), 0600), 0);
      }
      ASSERT_EQ(symlink(real.c_str(), target.c_str()), 0);
    } else {
      if (is_dir) {
        ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
      } else {
        suite_testing::WriteFile(target, std::string(4096, '\0'));
      }
      ASSERT_EQ(chmod(target.c_str(), c.mode), 0);
      if (c.foreign_owner) {
        ASSERT_EQ(chown(target.c_str(), Nobody(), static_cast<gid_t>(-1)), 0);
      }
    }

    const int rc = brellis::RequestSemaphore("anna", 200, 0, 4);
    std::istringstream err(suite_testing::ReadFile(dirs.etc() + "/test.err"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(err, line);) lines.push_back(line.substr(20));
    const std::string denied = "permission denied: " + target;
    if (c.target == kRecord) {
      // A lock taken without its record is held all the same.
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(lines, (std::vector<std::string>{"Could not access shared memory.",
                                                 "Shared memory=\\SHAREMEM\\anna rc=5", denied}));
      EXPECT_EQ(brellis::ReleaseSemaphore("anna"), platform::kErrorAccessDenied);
    } else if (c.target == kMutex) {
      EXPECT_EQ(rc, platform::kErrorAccessDenied);
      EXPECT_EQ(lines, (std::vector<std::string>{"Could not open semaphore.", "Semaphore=\\SEM32\\anna rc=5", denied,
                                                 "Could not access shared memory.",
                                                 "Shared memory=\\SHAREMEM\\anna rc=2"}));
    } else {
      // Q_LOG is refused as well: its own reports, appended without it, name
      // the place.
      EXPECT_EQ(rc, platform::kErrorAccessDenied);
      EXPECT_NE(std::find(lines.begin(), lines.end(), denied), lines.end());
      EXPECT_NE(std::find(lines.begin(), lines.end(), "Semaphore=\\SEM32\\Q_LOG rc=5"), lines.end());
    }
  }
}

// Directories of earlier boots are removed when this boot's is made; what is
// not the account's own is left alone.
TEST_F(LockAccessTest, EarlierBootsAreClearedAwayOnce) {
  ASSERT_EQ(mkdir(Locks().c_str(), 0700), 0);
  const std::string earlier = Locks() + "/00000000-0000-0000-0000-000000000000";
  const std::string foreign = earlier + ".other";
  for (const std::string& d : {earlier, foreign}) {
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    suite_testing::WriteFile(d + "/m.Q_INI", "held by a process of an earlier boot");
  }
  ASSERT_EQ(chown(foreign.c_str(), Nobody(), static_cast<gid_t>(-1)), 0);

  EXPECT_EQ(brellis::RequestSemaphore("anna", 200, 0, 4), 0);
  EXPECT_EQ(brellis::ReleaseSemaphore("anna"), 0);
  EXPECT_FALSE(suite_testing::FileExists(earlier));
  EXPECT_TRUE(suite_testing::FileExists(foreign + "/m.Q_INI"));
  EXPECT_TRUE(ErrorLines().empty());
}

// More names than the process keeps mapped at once: unused mappings are
// given up for new ones, a held lock keeps its own.
TEST_F(LockAccessTest, ManyNamesReuseMappingsButNotThoseInUse) {
  brellis::NamedLock kept("kept", 1000, 0);
  ASSERT_TRUE(kept.held());
  for (int i = 0; i < 1100; ++i) {
    const std::string name = "n" + std::to_string(i);
    ASSERT_EQ(brellis::RequestSemaphore(name.c_str(), 1000, 0, 4), 0) << name;
    ASSERT_EQ(brellis::ReleaseSemaphore(name.c_str()), 0) << name;
  }
  // Still the same mutex: another thread cannot take it, its holder releases it.
  int rc = -1;
  std::thread([&] { rc = brellis::RequestSemaphore("kept", 0, 0, 4); }).join();
  EXPECT_EQ(rc, platform::kErrorTimeout);
  EXPECT_EQ(kept.Release(), 0);
  EXPECT_EQ(brellis::RequestSemaphore("n0", 0, 0, 4), 0);
  EXPECT_EQ(brellis::ReleaseSemaphore("n0"), 0);
}

// Requests under an address-space limit that leaves no memory at all: each
// is granted or refused with a code, none ends the process (an allocation
// failing inside the lock would), and new names are granted again once
// memory is back.
TEST_F(LockAccessTest, RequestsUnderAnAddressSpaceLimitNeverAbort) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtime needs address space of its own";
#else
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The limit: what the process has now and a little more, then taken up
    // by the heap and by single pages until nothing more is given (bounded
    // either way).
    long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) _exit(2);
    std::fclose(statm);
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (16 << 20);
    const rlimit rl{limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
    constexpr int kHogMax = 1 << 20;
    static void* hog[kHogMax];
    int hogged = 0;
    auto drain = [&](std::size_t size) {
      while (hogged < kHogMax) {
        void* p = std::malloc(size);
        if (p == nullptr) return;
        hog[hogged++] = p;
      }
    };
    for (std::size_t size = 1 << 20; size > 1024; size /= 2) drain(size);
    for (std::size_t size = 1024; size >= 8; size -= 8) drain(size);  // every small size class
    constexpr int kPagesMax = 1 << 16;
    static void* pages_hog[kPagesMax];
    int paged = 0;
    while (paged < kPagesMax) {
      void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) break;
      pages_hog[paged++] = p;
    }
    void* volatile probe = std::malloc(40);  // volatile: clang would drop a malloc whose result is only compared
    const int exhausted = probe == nullptr ? 1 : 0;
    std::free(probe);
    int granted = 0;
    int refused = 0;
    for (int i = 0; i < 64; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "short%d", i);
      if (brellis::RequestSemaphore(name, 100, 0, 4) == 0) {
        ++granted;
        (void)brellis::ReleaseSemaphore(name);
      } else {
        ++refused;
      }
    }
    for (int i = 0; i < hogged; ++i) std::free(hog[i]);
    for (int i = 0; i < paged; ++i) munmap(pages_hog[i], 4096);
    const int again = brellis::RequestSemaphore("afterwards", 100, 0, 4);
    const int report[4] = {exhausted, granted, refused, again};
    (void)!write(pipe_fds[1], report, sizeof report);
    _exit(0);
  }
  close(pipe_fds[1]);
  int report[4] = {-1, -1, -1, -1};
  const ssize_t n = read(pipe_fds[0], report, sizeof report);
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof report));
  EXPECT_EQ(report[0], 1) << "memory was left";
  // Refused, or granted in a mapping given up by a lock no longer in use.
  EXPECT_EQ(report[1] + report[2], 64);
  EXPECT_EQ(report[3], 0);
#endif
}

}  // namespace
