// An account's forms from its name, against the forms the programs built
// before they shared one mapping: user list entry and application, mail
// folder, the host's lock file, and the database's keys of the maildrop lock
// and of the account's application. A change of any of them strands existing
// mail, keys or locks.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "brellis.h"
#include "brellis_userdb.h"
#include "pg_cluster.h"
#include "platform/database_lock.h"
#include "suite_testing.h"

namespace {

namespace userdb = brellis::userdb;
using userdb::Account;
using userdb::NameProblem;

// Sets MAILDIRPath for a scope.
class MailDirPath {
 public:
  explicit MailDirPath(const char* path) : saved_(brellis::MAILDIRPath) {
    EXPECT_TRUE(brellis::SetVariable(brellis::MAILDIRPath, path));
  }
  ~MailDirPath() { (void)brellis::SetVariable(brellis::MAILDIRPath, saved_.c_str()); }

 private:
  std::string saved_;
};

struct Forms {
  const char* name;
  NameProblem problem;
  const char* folder;            // "" none
  std::uint32_t database_lock;  // low 32 bits of FNV-1a 64 of "acct/<name>"; 0 no lock
};

// The forms under MAILDIRPath "/srv/mail" and lock namespace "acct".
const Forms kForms[] = {
    {"anna", NameProblem::kNone, "/srv/mail/anna", 0x464c33f5u},
    {"a", NameProblem::kNone, "/srv/mail/a", 0xb5abf93au},
    {"abcdefgh", NameProblem::kNone, "/srv/mail/abcdefgh", 0x85a8692fu},
    {"abcdefghijklmnopqrstu", NameProblem::kNone, "/srv/mail/abcdefghijklmnopqrstu", 0xde1196aeu},  // 21
    {"x.y-z_9", NameProblem::kNone, "/srv/mail/x.y-z_9", 0xca75bf8bu},
    {"!~", NameProblem::kNone, "/srv/mail/!~", 0xb27eeaccu},  // the printable range's ends
    {"kurt#2$%&'()*+,:<=>?", NameProblem::kNone, "/srv/mail/kurt#2$%&'()*+,:<=>?", 0x09b510bau},
    // Upper-case letters: keys and lock of its own, the folder is anna's.
    {"Anna", NameProblem::kNone, "", 0x47bca7d5u},
    {"ANNA", NameProblem::kNone, "", 0xaa60a3b5u},
    {"@AZ[`az{", NameProblem::kNone, "", 0x99dab507u},  // the bytes beside the letters
    {"", NameProblem::kEmpty, "", 0},
    {"abcdefghijklmnopqrstuv", NameProblem::kTooLong, "", 0},
    {".anna", NameProblem::kLeadingDot, "", 0},
    {"..", NameProblem::kLeadingDot, "", 0},
    {"an;na", NameProblem::kSeparator, "", 0},
    {"../x", NameProblem::kSlash, "", 0},
    {"an\\na", NameProblem::kSlash, "", 0},
    {"an na", NameProblem::kUnprintable, "", 0},
    {"UserList", NameProblem::kReserved, "", 0},
    {"Vornel", NameProblem::kReserved, "", 0},
};

class AccountForms : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(setenv("BRELLIS_LOCK_NAMESPACE", "acct", 1), 0); }
  void TearDown() override {
    unsetenv("BRELLIS_PROFILE_URL");
    setenv("BRELLIS_LOCK_NAMESPACE", dirs_.lock_namespace().c_str(), 1);
  }
  suite_testing::TestDirs dirs_;
};

TEST_F(AccountForms, EachNameKeepsItsForms) {
  const MailDirPath maildir("/srv/mail");
  for (const Forms& f : kForms) {
    const Account account(f.name);
    EXPECT_EQ(account.problem(), f.problem) << f.name;
    const std::string listed = f.problem == NameProblem::kNone ? f.name : "";
    EXPECT_EQ(account.name(), listed) << f.name;
    EXPECT_EQ(account.application(), listed) << f.name;
    EXPECT_EQ(account.lock_name(), listed) << f.name;
    EXPECT_EQ(account.folder(), std::string(f.folder)) << f.name;
    EXPECT_EQ(account.has_folder(), f.folder[0] != '\0') << f.name;
    EXPECT_EQ(platform::DatabaseLockHandle(account.lock_name()), f.database_lock) << f.name;
  }
}

TEST_F(AccountForms, TheHostLockFileIsNamedByTheName) {
  const MailDirPath maildir("/srv/mail");
  std::string boot = suite_testing::ReadFile("/proc/sys/kernel/random/boot_id");
  boot.resize(36);
  for (const char* name : {"anna", "Anna", "abcdefghijklmnopqrstu", "!~"}) {
    const Account account(name);
    const brellis::NamedLock lock(account.lock_name(), 1000, 0);
    ASSERT_TRUE(lock.held()) << name << " " << lock.result();
    EXPECT_TRUE(suite_testing::FileExists(dirs_.etc() + "/.locks/" + boot + ".acct/m." + name)) << name;
  }
}

// On a database server the maildrop lock and the lock of the account's
// application are advisory locks: their keys must agree on every host.
TEST_F(AccountForms, TheDatabaseLockKeysAreNamedByTheName) {
  using suite_testing::PgCluster;
  ASSERT_TRUE(PgCluster::Shared().ok()) << PgCluster::Shared().failure();
  const std::string url = PgCluster::Shared().NewDatabase();
  ASSERT_FALSE(url.empty());
  ASSERT_EQ(setenv("BRELLIS_PROFILE_URL", url.c_str(), 1), 0);
  const MailDirPath maildir("/srv/mail");
  // The 64-bit keys held in this database, in hexadecimal, sorted.
  const std::string held =
      "SELECT string_agg(k, ',' ORDER BY k) FROM (SELECT DISTINCT lpad(to_hex(classid::bigint), 8, '0') || "
      "lpad(to_hex(objid::bigint), 8, '0') AS k FROM pg_locks WHERE locktype = 'advisory' AND granted AND "
      "database = (SELECT oid FROM pg_database WHERE datname = current_database())) AS held";
  const struct {
    const char* name;
    const char* keys;  // "acct/Q_INI" (the store, shared), "acct/<name>", "acct/Q_INI/<name>"
  } cases[] = {
      {"anna", "13324bf14f82cca7,4c0ea40c464c33f5,97664ef3d1a533b6"},
      {"Anna", "13324bf14f82cca7,6cd84de7d034bfd6,769ca51847bca7d5"},
  };
  for (const auto& c : cases) {
    const Account account(c.name);
    const brellis::NamedLock lock(account.lock_name(), 1000, 0);
    ASSERT_TRUE(lock.held()) << c.name << " " << lock.result();
    userdb::Access access(0, 0);
    std::vector<std::uint8_t> value;
    ASSERT_EQ(access.Read(account.application(), userdb::kMailbox, value), userdb::kMissing) << c.name;
    EXPECT_EQ(PgCluster::Query(url, held), c.keys) << c.name;
  }
}

TEST(AccountFolder, TheMailDirectoryBoundsTheName) {
  {
    const MailDirPath maildir("/srv/mail/pop3box");  // 17 characters: a 21-character name just fits 39
    EXPECT_STREQ(Account("abcdefghijklmnopqrstu").folder(), "/srv/mail/pop3box/abcdefghijklmnopqrstu");
  }
  {
    const MailDirPath maildir("/srv/mail/pop3boxx");
    const Account account("abcdefghijklmnopqrstu");
    EXPECT_EQ(account.problem(), NameProblem::kFolderPathTooLong);
    EXPECT_FALSE(account.has_folder());
    EXPECT_STREQ(account.lock_name(), "");
    EXPECT_STREQ(Account("abcdefghijklmnopqrst").folder(), "/srv/mail/pop3boxx/abcdefghijklmnopqrst");
  }
  {
    const MailDirPath maildir("");  // unset: a name has no folder to name
    EXPECT_TRUE(Account("anna").usable());
    EXPECT_FALSE(Account("anna").has_folder());
  }
}

// A login or a delivery under any case of a name reaches the lower-case
// account, and through it the folder; other bytes stay as they are.
TEST(AccountReached, LowersTheLettersOnly) {
  const MailDirPath maildir("/srv/mail");
  const struct {
    const char* given;
    const char* reached;
    const char* folder;
  } cases[] = {
      {"anna", "anna", "/srv/mail/anna"},
      {"Anna", "anna", "/srv/mail/anna"},
      {"ANNA-B_2.X", "anna-b_2.x", "/srv/mail/anna-b_2.x"},
      {"@AZ[`az{", "@az[`az{", "/srv/mail/@az[`az{"},
      {"ABCDEFGHIJKLMNOPQRSTU", "abcdefghijklmnopqrstu", "/srv/mail/abcdefghijklmnopqrstu"},
      {"ABCDEFGHIJKLMNOPQRSTUV", "", ""},  // too long in any case
      {"AN/NA", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const Account account = Account::Reached(c.given);
    EXPECT_STREQ(account.name(), c.reached) << c.given;
    EXPECT_STREQ(account.folder(), c.folder) << c.given;
  }
}

}  // namespace
