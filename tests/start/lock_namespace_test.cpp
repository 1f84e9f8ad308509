// One rule for BRELLIS_LOCK_NAMESPACE: every program refuses to start with
// a namespace no lock can use, and host locks, database locks and the
// database store refuse it alike (none falls back to another namespace).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "pg_cluster.h"
#include "platform/database_lock.h"
#include "platform/errors.h"
#include "platform/named_lock.h"
#include "platform/profile_store.h"
#include "suite_testing.h"

namespace {

const std::vector<std::string> kUnusable = {"mail.a", "a/b", std::string(17, 'n'), "sp ace"};

TEST(LockNamespace, EveryProgramRefusesAnUnusableOneAtItsStart) {
  suite_testing::TestDirs dirs;
  // A real start: --help and --version need no environment and are
  // answered before any setting is looked at.
  const std::vector<std::vector<std::string>> programs = {
      {VORNEL_BINARY}, {MAILDELIVER_BINARY, "anna"}, {MAILDELIVER_BINARY, "--lmtp"},
      {MAILUSER_BINARY, "list"}, {KELVORAN_BINARY}};
  for (const std::string& ns : kUnusable) {
    for (const auto& argv : programs) {
      const auto r = suite_testing::RunProcess(argv, "", {"BRELLIS_LOCK_NAMESPACE=" + ns, "HOSTNAME=testhost"});
      EXPECT_NE(r.status, 0) << argv[0] << " " << ns;
      EXPECT_EQ(r.out, "") << argv[0] << " " << ns;  // not started: no banner, no LMTP greeting
      const std::string shown = ns == "sp ace" ? "sp?ace" : ns;
      EXPECT_NE(r.err.find("BRELLIS_LOCK_NAMESPACE \"" + shown + "\" cannot be used"), std::string::npos)
          << argv[0] << " " << ns << ": " << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << argv[0] << ": " << r.err;
    }
  }
  // The longest usable one starts as any other.
  const auto r = suite_testing::RunProcess({VORNEL_BINARY, "-h"}, "",
                                           {"BRELLIS_LOCK_NAMESPACE=" + std::string(16, 'n'), "HOSTNAME=testhost"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(LockNamespace, HostLocksDatabaseLocksAndTheStoreRefuseItAlike) {
  suite_testing::TestDirs dirs;
  suite_testing::PgCluster& cluster = suite_testing::PgCluster::Shared();
  const std::string url = cluster.ok() ? cluster.NewDatabase() : "";
  for (const std::string& ns : kUnusable) {
    setenv("BRELLIS_LOCK_NAMESPACE", ns.c_str(), 1);
    EXPECT_EQ(platform::LockNamespace(), nullptr) << ns;
    platform::MutexHandle handle = 0;
    EXPECT_EQ(platform::CreateNamedMutexOwned("Q_INI", &handle), platform::kErrorInvalidName) << ns;
    EXPECT_EQ(platform::AllocSharedRecord("Q_LOG"), platform::kErrorInvalidName) << ns;
    if (url.empty()) continue;
    setenv("BRELLIS_PROFILE_URL", url.c_str(), 1);
    EXPECT_EQ(platform::AcquireDatabaseLock("Q_INI", 100, nullptr, nullptr, nullptr), platform::kErrorInvalidName)
        << ns;
    EXPECT_EQ(platform::ProfileOpen(url.c_str()), nullptr) << ns;
    unsetenv("BRELLIS_PROFILE_URL");
  }
  setenv("BRELLIS_LOCK_NAMESPACE", dirs.lock_namespace().c_str(), 1);
  EXPECT_STREQ(platform::LockNamespace(), dirs.lock_namespace().c_str());
  unsetenv("BRELLIS_LOCK_NAMESPACE");
  EXPECT_STREQ(platform::LockNamespace(), "");
  if (url.empty()) GTEST_SKIP() << "no PostgreSQL: " << cluster.failure();
  setenv("BRELLIS_LOCK_NAMESPACE", dirs.lock_namespace().c_str(), 1);
  platform::Profile* p = platform::ProfileOpen(url.c_str());
  EXPECT_NE(p, nullptr);
  platform::ProfileClose(p);
}

}  // namespace
