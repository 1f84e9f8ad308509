// mailuser end to end: the built command on a fresh ETC, checked through the
// library's own reads of user.ini.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "account_text.h"
#include "brellis.h"
#include "mailstore.h"
#include "platform/datetime.h"
#include "platform/profile_store.h"
#include "pg_cluster.h"
#include "suite_testing.h"

namespace {

using suite_testing::ProcessResult;

// Each test gets its own fixture object, hence its own directories from dirs_, so accounts of one
// test are not seen by the next. Run starts the command as a separate process, while Read and the
// Prf calls work on user.ini from inside the test process. What a test checks has therefore gone
// through the file and not through shared memory.
class MailuserTest : public ::testing::Test {
 protected:
  // args is taken by value so that the program path can be put in front as argv[0]; input becomes
  // the child's standard input, which is where the password is read when there is no terminal.
  // Entries of env are NAME=value settings for this one run.
  ProcessResult Run(std::vector<std::string> args, const std::string& input = "",
                    const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), MAILUSER_BINARY);
    return suite_testing::RunProcess(args, input, env);
  }
  // An ASSERT needs a function returning void and leaves just this helper: after a failed Add the
  // calling test still goes on.
  void Add(const std::string& name, const std::string& password) {
    const ProcessResult r = Run({"add", name}, password + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string UserIni() const { return dirs_.etc() + "/user.ini"; }
  static std::string Read(const char* app, const char* key) {
    char buffer[8192];
    const int n = brellis::PrfRead(app, key, buffer, sizeof buffer);
    // The string is built from the returned length, so values with NUL bytes such as
    // EncryptMaxSize come back whole. A result of zero or less gives "", which means a missing key
    // and an empty value look the same to the tests.
    return std::string(buffer, static_cast<std::size_t>(n > 0 ? n : 0));
  }

  suite_testing::TestDirs dirs_;
};

TEST_F(MailuserTest, AccountLifeOnAFreshEtc) {
  std::remove(UserIni().c_str());
  ProcessResult r = Run({"add", "anna", "--real-name", "Anna Example"}, "s3cret-pw\n");
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat(UserIni().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Add("bert", "bertpass");

  EXPECT_EQ(brellis::PrfCheckPassword("anna", "s3cret-pw", nullptr), 0);
  EXPECT_EQ(brellis::PrfCheckPassword("anna", "other", nullptr), 1);
  EXPECT_EQ(brellis::PrfCheckPassword("bert", "bertpass", nullptr), 0);
  EXPECT_EQ(Read("UserList", "UserList"), "anna;bert");
  EXPECT_EQ(Read("anna", "UserRealName"), "Anna Example");
  EXPECT_EQ(Read("anna", "UserPasswordDate").size(), platform::kDateTimeSize);

  r = Run({"list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "anna\nbert\n");

  r = Run({"passwd", "bert"}, "newpass\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(brellis::PrfCheckPassword("bert", "bertpass", nullptr), 1);
  EXPECT_EQ(brellis::PrfCheckPassword("bert", "newpass", nullptr), 0);

  r = Run({"realname", "bert", "Bert B. Bauer"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Read("bert", "UserRealName"), "Bert B. Bauer");
  r = Run({"realname", "bert", ""});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Read("bert", "UserRealName"), "");

  // Removal takes the name off the list; the keys stay unless purged.
  r = Run({"remove", "anna"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Read("UserList", "UserList"), "bert");
  EXPECT_EQ(brellis::PrfCheckPassword("anna", "s3cret-pw", nullptr), 2);
  EXPECT_EQ(Read("anna", "UserRealName"), "Anna Example");
  r = Run({"remove", "bert", "--purge"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Read("UserList", "UserList"), "");
  EXPECT_EQ(Read("bert", "UserPassword"), "");

  // A name removed with its keys kept is not given out again until they are
  // purged, which works on a name no longer listed.
  r = Run({"add", "anna"}, "again-pw\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("remove anna --purge"), std::string::npos) << r.err;
  r = Run({"remove", "anna", "--purge"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Read("anna", "UserRealName"), "");
  EXPECT_EQ(Run({"remove", "anna", "--purge"}).status, 1) << "nothing left to purge";
  Add("anna", "again-pw");
  EXPECT_EQ(brellis::PrfCheckPassword("anna", "again-pw", nullptr), 0);
}

// --purge deletes the mail folder too, so a name given out again starts
// empty: nothing of the former owner is listed, and kelvoran finds no files
// to list for the new one.
TEST_F(MailuserTest, PurgedNameStartsEmpty) {
  Add("anna", "old-pw");
  const std::string folder = dirs_.maildir() + "/anna";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  suite_testing::WriteFile(folder + "/10000001.msg", "Subject: old mail\r\n\r\nfor the former anna\r\n");
  // An entry is two little-endian 32-bit numbers: 0x10000001, which is the file name in hex, and
  // 0xffffffdb, which is -37. The negative sign marks a plain message of 37 octets.
  const unsigned char entry[8] = {0x01, 0, 0, 0x10, 0xdb, 0xff, 0xff, 0xff};  // 10000001.msg, plain
  ASSERT_EQ(brellis::PrfWrite("anna", "Mailbox", entry, 8, brellis::kPrfWriteBinary), 0);

  ASSERT_EQ(Run({"remove", "anna"}).status, 0);
  EXPECT_TRUE(suite_testing::FileExists(folder + "/10000001.msg")) << "removal alone keeps the mail";
  // The name is already off the list and this drops its keys, so the folder is the one trace left.
  // The refusal of the next add can then come from nothing else.
  ASSERT_EQ(brellis::PrfWrite("anna", "", nullptr, 0, brellis::kPrfDeleteApplication), 0);
  ProcessResult r = Run({"add", "anna"}, "new-pw\n");  // the folder alone is enough to refuse
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("--purge"), std::string::npos) << r.err;
  {
    // A POP3 session of anna holds her maildrop lock: the purge waits for none.
    brellis::NamedLock session("anna", 1000, 0);
    ASSERT_TRUE(session.held());
    r = Run({"remove", "anna", "--purge"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("logged in"), std::string::npos) << r.err;
    EXPECT_TRUE(suite_testing::FileExists(folder));
  }
  r = Run({"remove", "anna", "--purge"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(suite_testing::FileExists(folder));
  EXPECT_EQ(Read("anna", "UserPassword"), "");

  Add("anna", "new-pw");
  // The new account has an empty folder or none, so a run of kelvoran must leave Mailbox without
  // entries; a message file that survived the purge could turn up here.
  const auto kelvoran = suite_testing::RunProcess({KELVORAN_PATH});
  ASSERT_EQ(kelvoran.status, 0) << kelvoran.out << kelvoran.err;
  EXPECT_EQ(Read("anna", "Mailbox"), "");
  EXPECT_FALSE(suite_testing::FileExists(folder + "/10000001.msg"));
}

// An account's folder is MAILDIR/<name in lower case>, so names that differ
// only in case would share one: upper case is refused for a new name (the
// server lowers command lines, such a user could never log in), a name
// differing only in case from an account is refused, and a command on one
// of them never touches the other's mail.
TEST_F(MailuserTest, NamesDifferingOnlyInCaseNeverShareMail) {
  Add("anna", "pw");
  const std::string folder = dirs_.maildir() + "/anna";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  suite_testing::WriteFile(folder + "/10000001.msg", "Subject: for anna\r\n\r\nkeep me\r\n");
  const unsigned char entry[8] = {0x01, 0, 0, 0x10, 0xdd, 0xff, 0xff, 0xff};
  ASSERT_EQ(brellis::PrfWrite("anna", "Mailbox", entry, 8, brellis::kPrfWriteBinary), 0);
  const std::string mailbox(reinterpret_cast<const char*>(entry), 8);

  ProcessResult r = Run({"add", "Anna"}, "pw\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("upper-case"), std::string::npos) << r.err;
  r = Run({"remove", "Anna", "--purge"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(suite_testing::FileExists(folder + "/10000001.msg"));
  EXPECT_EQ(Read("anna", "Mailbox"), mailbox);

  // An account "Anna" made when such names were still taken: purged with
  // its own keys and list entry, anna's folder untouched.
  ASSERT_EQ(brellis::PrfWrite("UserList", "UserList", "anna;Anna", 0, brellis::kPrfWriteString), 0);
  ASSERT_EQ(brellis::PrfWrite("Anna", "UserRealName", "Old Anna", 0, brellis::kPrfWriteString), 0);
  r = Run({"remove", "Anna", "--purge"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Read("UserList", "UserList"), "anna");
  EXPECT_EQ(Read("Anna", "UserRealName"), "");
  EXPECT_TRUE(suite_testing::FileExists(folder + "/10000001.msg"));
  EXPECT_EQ(Read("anna", "Mailbox"), mailbox);

  // A listed "Bert" keeps "bert" from being given out: both would have the
  // folder bert.
  ASSERT_EQ(brellis::PrfWrite("UserList", "UserList", "anna;Bert", 0, brellis::kPrfWriteString), 0);
  r = Run({"add", "bert"}, "pw\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("only in case"), std::string::npos) << r.err;
  EXPECT_EQ(Read("UserList", "UserList"), "anna;Bert");
}

// A renamed account: one plain and one enciphered message, listed, in the
// folder of the old name; the message list and the real name to move.
class MailuserRenameTest : public MailuserTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(Run({"add", "anna", "--real-name", "Anna"}, "old-pw\n").status, 0);
    Add("bert", "pw");
    old_folder_ = dirs_.maildir() + "/anna";
    new_folder_ = dirs_.maildir() + "/carla";
    ASSERT_EQ(mkdir(old_folder_.c_str(), 0700), 0);
    suite_testing::WriteFile(old_folder_ + "/1.msg", "Subject: plain\r\n\r\nplain text\r\n");
    const std::string plain = dirs_.tmp() + "/plain";
    suite_testing::WriteFile(plain, kSecretText);
    ASSERT_EQ(mailstore::StoreMessage("anna", 1, plain.c_str(), (old_folder_ + "/2.msg").c_str()), 0);
    const unsigned char mailbox[16] = {0x01, 0, 0, 0, 0xe2, 0xff, 0xff, 0xff,  // 1.msg, plain
                                       0x02, 0, 0, 0, 0x28, 0, 0, 0};         // 2.msg, enciphered
    mailbox_.assign(reinterpret_cast<const char*>(mailbox), 16);
    ASSERT_EQ(brellis::PrfWrite("anna", "Mailbox", mailbox, 16, brellis::kPrfWriteBinary), 0);
  }
  // The plain text of an enciphered message file under user's key.
  std::string Deciphered(const std::string& file, const char* user) {
    const std::string out = dirs_.tmp() + "/deciphered";
    const int fd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(mailstore::DecipherFile(file.c_str(), fd, user, nullptr), 0);
    close(fd);
    return suite_testing::ReadFile(out);
  }
  void ExpectOldWhole() {
    EXPECT_EQ(Read("UserList", "UserList"), "anna;bert");
    EXPECT_EQ(Read("anna", "Mailbox"), mailbox_);
    EXPECT_EQ(brellis::PrfCheckPassword("anna", "old-pw", nullptr), 0);
    EXPECT_EQ(Read("carla", "Mailbox"), "");
    EXPECT_EQ(Deciphered(old_folder_ + "/2.msg", "anna"), kSecretText);
    EXPECT_TRUE(suite_testing::FileExists(old_folder_ + "/1.msg"));
    EXPECT_FALSE(suite_testing::FileExists(new_folder_));
  }
  void ExpectNewWhole(const char* password) {
    EXPECT_EQ(Read("UserList", "UserList"), "carla;bert");
    EXPECT_EQ(Read("carla", "Mailbox"), mailbox_);
    EXPECT_EQ(Read("carla", "UserRealName"), "Anna");
    EXPECT_EQ(brellis::PrfCheckPassword("carla", password, nullptr), 0);
    EXPECT_EQ(Read("anna", "Mailbox"), "");
    EXPECT_EQ(Read("anna", "UserRealName"), "");
    EXPECT_EQ(Deciphered(new_folder_ + "/2.msg", "carla"), kSecretText);
    EXPECT_EQ(suite_testing::ReadFile(new_folder_ + "/1.msg"), "Subject: plain\r\n\r\nplain text\r\n");
    EXPECT_FALSE(suite_testing::FileExists(old_folder_));
    EXPECT_FALSE(suite_testing::FileExists(dirs_.etc() + "/mailuser-rename.journal"));
  }

  static constexpr const char* kSecretText = "Subject: enciphered\r\n\r\nunder the name's key\r\n";
  std::string old_folder_, new_folder_, mailbox_;
};

TEST_F(MailuserRenameTest, MovesKeysListFolderAndKey) {
  // The salt of the hash is the name's first two characters: a new one
  // needs the password again.
  ProcessResult r = Run({"rename", "anna", "carla"}, "new-pw\n");
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectNewWhole("new-pw");
  // The same salt keeps the password as it is.
  r = Run({"rename", "carla", "cara"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(brellis::PrfCheckPassword("cara", "new-pw", nullptr), 0);
  EXPECT_EQ(Deciphered(dirs_.maildir() + "/cara/2.msg", "cara"), kSecretText);
}

TEST_F(MailuserRenameTest, RefusedWhileASessionIsOpenOrTheNameIsTaken) {
  {
    brellis::NamedLock session("anna", 1000, 0);
    ASSERT_TRUE(session.held());
    const ProcessResult r = Run({"rename", "anna", "carla"}, "new-pw\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("logged in"), std::string::npos) << r.err;
  }
  ExpectOldWhole();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  ASSERT_EQ(brellis::PrfWrite("UserList", "UserList", "anna;bert;Dora", 0, brellis::kPrfWriteString), 0);
  const Case cases[] = {
      {{"rename", "anna", "bert"}, "already exists"},
      {{"rename", "anna", "dora"}, "only in case"},
      {{"rename", "anna", "Carla"}, "upper-case"},
      {{"rename", "nobody", "carla"}, "unknown user nobody"},
      {{"rename", "anna", "a/b"}, "\"/\""},
      {{"rename", "anna"}, "usage"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = Run(c.args, "new-pw\n");
    EXPECT_EQ(r.status, 1) << c.args.back() << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args.back() << "\n" << r.err;
  }
  // A legacy name with upper case is put right by a rename to lower case.
  const ProcessResult r = Run({"rename", "Dora", "dora"}, "dora-pw\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Read("UserList", "UserList"), "anna;bert;dora");
}

// Killed at each step, a rename leaves the old account whole until the
// commit and the new one after; the next run says which and tidies up.
TEST_F(MailuserRenameTest, KilledAtAnyStepLeavesOneAccountWhole) {
  for (const char* step : {"staged", "moved", "committed"}) {
    SCOPED_TRACE(step);
    const ProcessResult killed =
        Run({"rename", "anna", "carla"}, "new-pw\n", {std::string("MAILUSER_TEST_KILL_AT=") + step});
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    const bool committed = std::string(step) == "committed";
    EXPECT_EQ(Read("UserList", "UserList"), committed ? "carla;bert" : "anna;bert");
    const ProcessResult next = Run({"list"});
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_NE(next.err.find(committed ? "is finished" : "is undone"), std::string::npos) << next.err;
    if (!committed) {
      ExpectOldWhole();
      continue;
    }
    ExpectNewWhole("new-pw");
  }
}

// The same with the user database on PostgreSQL, where the store's own
// copy is refused with the pointer to pg_dump.
class MailuserRenamePgTest : public MailuserRenameTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(suite_testing::PgCluster::Shared().ok()) << suite_testing::PgCluster::Shared().failure();
    const std::string url = suite_testing::PgCluster::Shared().NewDatabase();
    ASSERT_FALSE(url.empty());
    setenv("BRELLIS_PROFILE_URL", url.c_str(), 1);
    std::remove(UserIni().c_str());  // the database takes the file's place
    MailuserRenameTest::SetUp();
  }
  void TearDown() override { unsetenv("BRELLIS_PROFILE_URL"); }
};

TEST_F(MailuserRenamePgTest, RenamesAndRefusesTheFileCopy) {
  ProcessResult r = Run({"rename", "anna", "carla"}, "new-pw\n");
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectNewWhole("new-pw");
  EXPECT_FALSE(suite_testing::FileExists(UserIni())) << "user.ini is not touched";
  r = Run({"backup", dirs_.root() + "/copy"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("pg_dump"), std::string::npos) << r.err;
}

// A restored copy puts the accounts back as they were, and the rescan after
// it lists the mail delivered since the copy (and not the mail deleted).
TEST_F(MailuserTest, RestoreListsMailDeliveredSinceTheBackup) {
  Add("anna", "old-pw");
  const std::string folder = dirs_.maildir() + "/anna";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  suite_testing::WriteFile(folder + "/1.msg", "Subject: one\r\n\r\nbefore the copy\r\n");
  const unsigned char one[8] = {0x01, 0, 0, 0, 0xdd, 0xff, 0xff, 0xff};
  ASSERT_EQ(brellis::PrfWrite("anna", "Mailbox", one, 8, brellis::kPrfWriteBinary), 0);
  const std::string copy = dirs_.root() + "/user.ini.copy";
  ProcessResult r = Run({"backup", copy});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Since the copy: a delivery, a deletion, an account and a password.
  suite_testing::WriteFile(folder + "/2.msg", "Subject: two\r\n\r\nafter the copy\r\n");
  const unsigned char two[8] = {0x02, 0, 0, 0, 0xde, 0xff, 0xff, 0xff};
  ASSERT_EQ(brellis::PrfWrite("anna", "MailboxInbound", two, 8, brellis::kPrfWriteBinary), 0);
  ASSERT_EQ(unlink((folder + "/1.msg").c_str()), 0);
  ASSERT_EQ(brellis::PrfWrite("anna", "Mailbox", nullptr, 0, brellis::kPrfWriteBinary), 0);
  Add("bert", "pw");
  ASSERT_EQ(Run({"passwd", "anna"}, "new-pw\n").status, 0);

  // Refused: no copy, or a file that is none; nothing changes.
  const std::string before = Read("UserList", "UserList");
  suite_testing::WriteFile(dirs_.root() + "/not-a-copy", "hello\n");
  for (const std::string& file : {dirs_.root() + "/missing", dirs_.root() + "/not-a-copy"}) {
    r = Run({"restore", file});
    EXPECT_EQ(r.status, 1) << file << "\n" << r.err;
    EXPECT_EQ(Read("UserList", "UserList"), before);
  }

  r = Run({"restore", copy});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Read("UserList", "UserList"), "anna");
  EXPECT_EQ(brellis::PrfCheckPassword("anna", "old-pw", nullptr), 0);
  const std::string listed = Read("anna", "Mailbox");
  ASSERT_EQ(listed.size(), 8u) << "the message delivered since, and not the one deleted";
  EXPECT_EQ(listed.substr(0, 4), std::string("\x02\0\0\0", 4));
  EXPECT_EQ(Read("anna", "MailboxInbound"), "");
  // The database as it was before the restore is kept beside it.
  platform::Profile* kept = platform::ProfileOpen((dirs_.etc() + "/user.ini.before-restore").c_str());
  ASSERT_NE(kept, nullptr);
  char list[64] = {};
  EXPECT_GT(platform::ProfileQuery(kept, "UserList", "UserList", list, sizeof list), 0);
  platform::ProfileClose(kept);
  EXPECT_STREQ(list, "anna;bert");
}

// A copy made while another process commits holds one whole state: two
// values that every commit writes together are equal in it.
TEST_F(MailuserTest, BackupIsConsistentWhileTheDatabaseIsWritten) {
  Add("anna", "pw");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    platform::Profile* p = platform::ProfileOpen(UserIni().c_str());
    ASSERT_NE(p, nullptr);
    const std::string filler(2000, 'f');  // a few pages a commit, so that a copy meets commits
    for (int i = 0; i < 20000 && !done; ++i) {
      const std::string value = std::to_string(i) + filler;
      ASSERT_EQ(platform::ProfileBeginTransaction(p), 0);
      ASSERT_EQ(platform::ProfileWriteString(p, "pair", "a", value.c_str()), 0);
      ASSERT_EQ(platform::ProfileWriteString(p, "pair", "b", value.c_str()), 0);
      ASSERT_EQ(platform::ProfileCommitTransaction(p), 0);
    }
    platform::ProfileClose(p);
  });
  for (int i = 0; i < 5; ++i) {
    const std::string copy = dirs_.root() + "/copy" + std::to_string(i);
    const ProcessResult r = Run({"backup", copy});
    ASSERT_EQ(r.status, 0) << r.err;
    platform::Profile* p = platform::ProfileOpen(copy.c_str());
    ASSERT_NE(p, nullptr);
    char a[2100] = {}, b[2100] = {};
    (void)platform::ProfileQuery(p, "pair", "a", a, sizeof a);
    (void)platform::ProfileQuery(p, "pair", "b", b, sizeof b);
    platform::ProfileClose(p);
    EXPECT_STREQ(a, b) << "copy " << i;
  }
  done = true;
  writer.join();
}

TEST_F(MailuserTest, PasswordsAreNeverShownNorLogged) {
  Add("anna", "s3cret-pw");
  const ProcessResult passwd = Run({"passwd", "anna"}, "n3w-secret\n");
  const ProcessResult show = Run({"show", "anna"});
  const std::string hash = Read("anna", "UserPassword");
  // Traditional crypt gives 13 characters, two of salt and eleven of hash. The check also guards
  // the search below, because an empty hash would be found at position 0 of each text.
  ASSERT_EQ(hash.size(), 13u);
  for (const ProcessResult* r : {&passwd, &show}) {
    for (const std::string* text : {&r->out, &r->err}) {
      EXPECT_EQ(text->find("s3cret"), std::string::npos);
      EXPECT_EQ(text->find("n3w-secret"), std::string::npos);
      EXPECT_EQ(text->find(hash), std::string::npos);
    }
  }
  for (const std::string& file : suite_testing::ListDir(dirs_.etc())) {
    // user.ini is left out because the hash is meant to be stored there; the other files in ETC,
    // such as logs, must not hold the password text.
    if (file == "user.ini") continue;
    EXPECT_EQ(suite_testing::ReadFile(dirs_.etc() + "/" + file).find("secret"), std::string::npos) << file;
  }
  EXPECT_NE(show.out.find("UserPassword: set"), std::string::npos) << show.out;
}

// On a terminal the password is asked twice with echo off.
TEST_F(MailuserTest, PromptsOnATerminalWithoutEcho) {
  Add("anna", "old-pw");
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child needs a session of its own before TIOCSCTTY can make the pseudo-terminal its
    // controlling terminal; a process that is not a session leader cannot take one.
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    close(master);
    close(slave);
    execl(MAILUSER_BINARY, MAILUSER_BINARY, "passwd", "anna", static_cast<char*>(nullptr));
    // Reached when execl fails. _exit ends the forked copy at once, without running the test
    // program's exit handlers or flushing its copied output buffers a second time.
    _exit(127);
  }
  // With the parent's copy closed, the child holds the last open slave end. When it exits, read on
  // the master fails instead of waiting, and that ends the loop in wait_for.
  close(slave);
  std::string seen;
  // Collects output in seen until the text appears, the terminal closes or ten seconds pass. The
  // poll of 100 ms lets the deadline be checked while the child is silent. The search covers all
  // output so far, so a text that arrived together with an earlier one is still found.
  auto wait_for = [&](const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char chunk[256];
      const ssize_t n = read(master, chunk, sizeof chunk);
      if (n <= 0) break;
      seen.append(chunk, static_cast<std::size_t>(n));
    }
    return seen.find(text) != std::string::npos;
  };
  // Input is sent after the prompt has been seen, because a terminal echoes what arrives while
  // echo is still on. The capital N keeps this search from matching the "Retype new password: "
  // prompt.
  ASSERT_TRUE(wait_for("New password: ")) << seen;
  ASSERT_EQ(write(master, "tty-secret\n", 11), 11);
  ASSERT_TRUE(wait_for("Retype new password: ")) << seen;
  ASSERT_EQ(write(master, "tty-secret\n", 11), 11);
  int status = 0;
  waitpid(pid, &status, 0);
  // The byte is not expected in the output, so the loop reads on until the terminal closes or time
  // runs out. The result is ignored; the point is that seen is complete before it is searched for
  // the password.
  wait_for("\x04");  // drain what is left
  close(master);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << seen;
  EXPECT_EQ(seen.find("tty-secret"), std::string::npos) << seen;
  EXPECT_EQ(brellis::PrfCheckPassword("anna", "tty-secret", nullptr), 0);
}

TEST_F(MailuserTest, ShowDecodesTheStoredEncodings) {
  ASSERT_EQ(Run({"add", "anna", "--real-name", "Anna"}, "pw\n").status, 0);
  // Each entry is a little-endian file number and a signed size. d2 04 00 00 is 0x4d2, so 1234 and
  // enciphered; 9d ff ff ff is -99, so 99 octets and plain.
  const unsigned char mailbox[16] = {0x1a, 0, 0, 0, 0xd2, 0x04, 0, 0,           // 1a.msg, 1234, enciphered
                                     0x2b, 0, 0, 0, 0x9d, 0xff, 0xff, 0xff};  // 2b.msg, -99, plain
  ASSERT_EQ(brellis::PrfWrite("anna", "MailboxInbound", mailbox, 16, brellis::kPrfWriteBinary), 0);
  // Little-endian again: 7 + 1 * 256 = 263, the number expected in the output.
  const unsigned char count[4] = {7, 1, 0, 0};
  ASSERT_EQ(brellis::PrfWrite("anna", "ModemTotalLoginCount", count, 4, brellis::kPrfWriteBinary), 0);
  // The constant is static so that the lambda can use it without a capture, which lets it convert
  // to a plain function pointer.
  static const platform::DateTime kFixed{8, 5, 3, 0, 24, 12, 2026, 0, 4, 0};
  platform::SetClockSource([] { return kFixed; });
  // kPrfWriteDateTime takes no data and stores the current time. The replaced clock exists in the
  // test process alone, so the value has to be written here and not by the command.
  ASSERT_EQ(brellis::PrfWrite("anna", "POPLastMailCheckDate", nullptr, 0, brellis::kPrfWriteDateTime), 0);
  platform::SetClockSource(nullptr);

  const ProcessResult r = Run({"show", "anna"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* line : {"User: anna\n", "Listed: yes\n", "UserRealName: Anna\n", "MailboxInbound: 2 entries\n",
                           "  1a.msg 1234 octets enciphered\n", "  2b.msg 99 octets plain\n",
                           "ModemTotalLoginCount: 263\n", "POPLastMailCheckDate: 24.12.2026 08:05:03\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  // The colon matters: "MailboxInbound:" is in the output but does not contain "Mailbox:".
  EXPECT_EQ(r.out.find("Mailbox:"), std::string::npos) << "absent keys are not shown";

  ASSERT_EQ(Run({"encrypt-max-size", "2048"}).status, 0);
  const std::string value = Read("Vornel", "EncryptMaxSize");
  // 2048 is 0x800, stored little-endian as 00 08 00 00. The length is given because the literal
  // begins with a NUL and would otherwise make an empty string.
  EXPECT_EQ(value, std::string("\x00\x08\x00\x00", 4));
  EXPECT_EQ(Run({"encrypt-max-size"}).out, "EncryptMaxSize: 2048\n");
}

// Every refusal exits 1 with its reason and leaves user.ini byte for byte
// as it was.
TEST_F(MailuserTest, RefusesBadInputAndChangesNothing) {
  Add("anna", "pw");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string message;
  };
  const std::string long_name(22, 'n');
  // Sizes sit one past their limit: 22 for 21, 129 for 128, 255 for 254, and 2147483648 is one
  // more than a signed 32-bit number holds. The cases run in order on one user.ini, so the
  // "unknown user bert" cases also rely on each earlier add of bert having been refused.
  const Case cases[] = {
      {{"add", ""}, "pw\n", "empty"},
      {{"add", long_name}, "pw\n", "longer than 21"},
      {{"add", "a;b"}, "pw\n", "\";\""},
      {{"add", "a/b"}, "pw\n", "\"/\""},
      {{"add", ".."}, "pw\n", "begin with \".\""},
      {{"add", ".anna"}, "pw\n", "begin with \".\""},
      {{"add", "a b"}, "pw\n", "printable"},
      {{"add", "UserList"}, "pw\n", "reserved"},
      {{"add", "Vornel"}, "pw\n", "reserved"},
      {{"add", "anna"}, "pw\n", "already exists"},
      {{"add", "bert"}, "\n", "password is empty"},
      {{"add", "bert"}, "", "password is empty"},
      {{"add", "bert"}, std::string("ab\x01" "cd\n"), "control character"},
      // The server lowers command lines, cuts them at non-ASCII bytes and
      // drops the blanks after PASS: such passwords could never log in.
      {{"add", "bert"}, "Secret\n", "upper-case"},
      {{"add", "bert"}, "p\xc3\xa4sswort\n", "non-ASCII"},
      {{"add", "bert"}, " pw\n", "begins with a blank"},
      {{"passwd", "anna"}, "NewPass\n", "upper-case"},
      {{"add", "bert"}, std::string(129, 'p') + "\n", "longer than 128"},
      {{"add", "bert", "secret"}, "pw\n", "usage"},
      {{"add", "bert", "--real-name", std::string(255, 'r')}, "pw\n", "longer than 254"},
      {{"passwd", "bert"}, "pw\n", "unknown user bert"},
      {{"remove", "bert"}, "", "unknown user bert"},
      {{"realname", "bert", "Bert"}, "", "unknown user bert"},
      {{"realname", "anna", "tab\there"}, "", "control character"},
      {{"show", "bert"}, "", "unknown user bert"},
      {{"encrypt-max-size", "-1"}, "", "kilobytes"},
      {{"encrypt-max-size", "12k"}, "", "kilobytes"},
      {{"encrypt-max-size", "2147483648"}, "", "kilobytes"},
      {{"frobnicate"}, "", "usage"},
      {{}, "", "usage"},
  };
  const std::string before = suite_testing::ReadFile(UserIni());
  for (const Case& c : cases) {
    const ProcessResult r = Run(c.args, c.input);
    std::string shown;
    // Brackets make an empty argument visible in a failure message, and the cut at 30 characters
    // keeps the long ones readable.
    for (const std::string& a : c.args) shown += "[" + a.substr(0, 30) + "]";
    EXPECT_EQ(r.status, 1) << shown << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << shown << "\n" << r.err;
    EXPECT_EQ(suite_testing::ReadFile(UserIni()), before) << shown;
  }
}

// A name whose mail folder path the server could not hold is refused when
// MAILDIR is known.
TEST_F(MailuserTest, NameMustGiveAMailFolderPathTheServerHolds) {
  const std::string maildir = dirs_.root() + "/" + std::string(33 - dirs_.root().size() - 1, 'm');  // 33
  ASSERT_EQ(mkdir(maildir.c_str(), 0700), 0);
  ProcessResult r = Run({"add", "annaba"}, "pw\n", {"MAILDIR=" + maildir});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("39 characters"), std::string::npos) << r.err;
  r = Run({"add", "annab"}, "pw\n", {"MAILDIR=" + maildir});
  EXPECT_EQ(r.status, 0) << r.err;
}

// The user list has no cap: past 5119 bytes the tool says what that means
// for readers outside the suite, and the new user can log in.
TEST_F(MailuserTest, UserListGrowsPastWhatClassicReadersRead) {
  // 5117 bytes plus ";zz" is 5120, the first size over the limit. Such a name is far longer than
  // the command accepts, so the list is written through the library.
  const std::string filler(5117, 'f');  // one long "name"
  ASSERT_EQ(brellis::PrfWrite("UserList", "UserList", filler.c_str(), 0, brellis::kPrfWriteString), 0);
  ProcessResult r = Run({"add", "zz"}, "pw\n");  // makes 5120
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("longer than 5119 bytes"), std::string::npos) << r.err;
  EXPECT_EQ(brellis::PrfCheckPassword("zz", "pw", nullptr), 0);
  // The list grows by ";zzz" to 5124 and was already over the limit before, so the warning must
  // not come again.
  r = Run({"add", "zzz"}, "pw\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("longer than 5119 bytes"), std::string::npos) << "said once, when the list crosses the size";
  EXPECT_EQ(brellis::PrfUserExist("zzz", nullptr), 0);
}

// A command is a process of its own: when its commit leaves the log past
// the checkpoint length, it empties the log before it ends, so that the
// next process to open the file does not read all of it first. What was
// written stays.
TEST_F(MailuserTest, CommandEmptiesTheLogItLeavesLong) {
  const std::string filler(3000, 'f');  // a page of the log per value
  platform::Profile* p = platform::ProfileOpen(UserIni().c_str());
  ASSERT_NE(p, nullptr);
  // One transaction puts all thousand values into the log with a single commit, so no commit in
  // between can give a reason to empty it.
  ASSERT_EQ(platform::ProfileBeginTransaction(p), 0);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(platform::ProfileWriteString(p, "filler", ("k" + std::to_string(i)).c_str(), filler.c_str()), 0);
  }
  ASSERT_EQ(platform::ProfileCommitTransaction(p), 0);
  platform::ProfileClose(p);
  const std::string wal = UserIni() + "-wal";
  // A precondition of the test: the log must still be there after ProfileClose and hold more than
  // a thousand pages, or the command would have nothing to empty.
  ASSERT_GT(suite_testing::ReadFile(wal).size(), 1000u * 4096u);

  Add("anna", "pw");
  EXPECT_EQ(suite_testing::ReadFile(wal).size(), 0u);
  // k999 is the last value written. Reading it back shows that the log's content reached the
  // database before the log was cut to zero.
  EXPECT_EQ(Read("filler", "k999"), filler);
  EXPECT_EQ(brellis::PrfCheckPassword("anna", "pw", nullptr), 0);
}

// ETC and MAILDIR are checked before any command reads or changes
// anything: one line on standard error, status 2. --help and --version need
// neither.
TEST_F(MailuserTest, EnvironmentItCannotWorkWith) {
  const std::string missing = dirs_.root() + "/missing";
  const std::string long_etc = dirs_.etc() + "/a-directory-name-too-long";
  ASSERT_EQ(mkdir(long_etc.c_str(), 0700), 0);
  const struct {
    std::vector<std::string> command;
    std::string setting;
    std::string line;
  } cases[] = {
      {{"list"}, "ETC=" + missing, "mailuser: ETC=" + missing + ": does not exist\n"},
      {{"list"}, "ETC=" + long_etc,
       "mailuser: ETC=" + long_etc + ": 44 characters, at most 26 leave room for the files in it (paths of 39 characters at most)\n"},
      {{"list"}, "ETC", "mailuser: ETC not defined\n"},
      {{"add", "eve"}, "MAILDIR", "mailuser: MAILDIR not defined\n"},
      {{"add", "eve"}, "MAILDIR=" + missing, "mailuser: MAILDIR=" + missing + ": does not exist\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    const ProcessResult r = Run(c.command, "secret1\n", {c.setting});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.line);
  }
  EXPECT_EQ(Run({"list"}).out, "");  // eve was not added
  const std::vector<std::string> no_environment = {"ETC", "TMP", "MAILDIR"};
  ProcessResult r = Run({"--version"}, "", no_environment);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "mailuser 1.20\n");
  r = Run({"--help"}, "", no_environment);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("usage: mailuser list\n", 0), 0u) << r.out;
}

}  // namespace
