// The user database accesses: the user list match, the password check, the
// PrfWrite kinds, the call-site ids left in Q_INI's record, a database that
// cannot be opened, and Q_INI held by another process past the time-out.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "brellis.h"
#include "platform/datetime.h"
#include "platform/errors.h"
#include "platform/named_lock.h"
#include "suite_testing.h"

namespace brellis::testing {
// Sets how long, in milliseconds, an access waits for Q_INI. The time-out test passes 300 to keep
// its waits short, and TearDown passes 0 to end that setting.
void SetIniLockTimeoutForTesting(int timeout_ms) noexcept;
}

namespace {

class UserDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(brellis::SetVariable(brellis::program_err_file, "userdb.err"));
    // The index is remembered here and not reset, so the tests count trace positions from
    // base_index_.
    base_index_ = brellis::FuncIndex.load();
  }
  void TearDown() override {
    brellis::testing::SetIniLockTimeoutForTesting(0);
    platform::SetClockSource(nullptr);
    // Each entry pushed during a test must have been popped again, including on the paths where
    // the lock or the database was refused.
    EXPECT_EQ(brellis::FuncIndex.load(), base_index_) << "a trace id was left on the trace";
  }

  static void WriteString(const char* app, const char* key, const char* value) {
    // A failed ASSERT in a helper marks the test as failed but leaves only the helper, so the test
    // body goes on.
    ASSERT_EQ(brellis::PrfWrite(app, key, value, 0, brellis::kPrfWriteString), 0);
  }
  static void SetPassword(const char* user, const char* password) {
    // The user name goes into the hash along with the password, so a hash is only good for the
    // user it was made for.
    const std::string hash = brellis::crypt(password, user);
    ASSERT_EQ(hash.size(), 13u);
    WriteString(user, "UserPassword", hash.c_str());
  }
  static std::string Read(const char* app, const char* key) {
    char buffer[256];
    const int n = brellis::PrfRead(app, key, buffer, sizeof buffer);
    // A missing key and a failed read both come back as an empty string, so comparing with "" does
    // not tell them apart.
    return std::string(buffer, static_cast<std::size_t>(n > 0 ? n : 0));
  }
  std::string ErrFile() const { return suite_testing::ReadFile(dirs_.etc() + "/userdb.err"); }

  suite_testing::TestDirs dirs_;
  std::int16_t base_index_ = 0;
};

TEST_F(UserDbTest, UserExistMatchesWholeNonEmptyNamesOfTheList) {
  struct Case {
    const char* list;
    const char* user;
    int expected;
  };
  // The result is 0 for a listed name and 2 otherwise. "na;b" occurs in the list as plain text but
  // spans a separator, so a simple substring search would wrongly accept it. An empty name matches
  // nothing, even between two semicolons, and a blank does not separate names.
  const Case cases[] = {
      {"anna;bert", "ann", 2},   {"anna;bert", "bert", 0}, {"anna;bert", "anna", 0},
      {"anna;bert", "Anna", 2},  {"anna;bert", "annab", 2}, {"anna;bert", "", 2},
      {";;anna;", "anna", 0},    {";;anna;", "", 2},        {"anna;bert", "na;b", 2},
      {"anna bert", "anna", 2},
  };
  for (const Case& c : cases) {
    WriteString("UserList", "UserList", c.list);
    EXPECT_EQ(brellis::PrfUserExist(c.user, nullptr), c.expected) << c.list << " / " << c.user;
    // The call above opens its own access because it gets nullptr. This one hands over an open
    // profile, and both ways must give the same answer.
    const brellis::ProfileAccess access(0, 0);
    ASSERT_NE(access.profile(), nullptr);
    EXPECT_EQ(brellis::PrfUserExist(c.user, access.profile()), c.expected) << c.list << " / " << c.user;
  }
  ASSERT_EQ(brellis::PrfWrite("UserList", nullptr, nullptr, 0, brellis::kPrfDeleteApplication), 0);
  // A missing list counts as an empty one: nobody exists.
  EXPECT_EQ(brellis::PrfUserExist("anna", nullptr), 2);
}

TEST_F(UserDbTest, CheckPasswordByListAndFirstEightCharacters) {
  WriteString("UserList", "UserList", "anna;bert");
  SetPassword("anna", "abcdefghij");
  SetPassword("carl", "carlpass");  // a hash, but not in the list
  struct Case {
    const char* user;
    const char* password;
    int expected;
  };
  // The result is 0 for the right password, 1 for a listed user whose password does not match, and
  // 2 for a user not in the list. "abcdefghXY" passes because it agrees with the stored password
  // in its first eight characters, while "abcdefg" is one short and fails. Carl gets 2 even with
  // the right password, as the list decides first.
  const Case cases[] = {
      {"anna", "abcdefghij", 0}, {"anna", "abcdefghXY", 0}, {"anna", "abcdefgh", 0},
      {"anna", "abcdefg", 1},    {"anna", "ABCDEFGHIJ", 1}, {"anna", "", 1},
      {"bert", "", 1},           {"bert", "anything", 1},  // listed without a password
      {"carl", "carlpass", 2},   {"carl", "wrong", 2},      {"dora", "x", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(brellis::PrfCheckPassword(c.user, c.password, nullptr), c.expected) << c.user << " / " << c.password;
    const brellis::ProfileAccess access(0, 0);
    ASSERT_NE(access.profile(), nullptr);
    EXPECT_EQ(brellis::PrfCheckPassword(c.user, c.password, access.profile()), c.expected)
        << c.user << " / " << c.password;
  }
  // The same with the hash made before the access (the server's login).
  for (const Case& c : cases) {
    const brellis::userdb::PasswordHash hash(c.user, c.password);
    brellis::userdb::Access access(0, 0);
    EXPECT_EQ(access.CheckPassword(c.user, hash), c.expected) << c.user << " / " << c.password;
  }
  EXPECT_EQ(brellis::PrfCheckPassword("anna", nullptr, nullptr), 1);
  // Without a user there is nobody to find in the list, so the result is 2, while a missing
  // password for a listed user gives 1.
  EXPECT_EQ(brellis::PrfCheckPassword(nullptr, "abcdefgh", nullptr), 2);
  const brellis::userdb::PasswordHash no_password("anna", nullptr);
  EXPECT_EQ(no_password.text(), nullptr);
  brellis::userdb::Access access(0, 0);
  EXPECT_EQ(access.CheckPassword("anna", no_password), 1);
}

// A hash made before the access is checked against the password stored when
// the access reads it: a change made in between takes effect.
TEST_F(UserDbTest, PasswordChangedAfterTheHashWasMadeTakesEffect) {
  WriteString("UserList", "UserList", "anna");
  SetPassword("anna", "oldpass1");
  const brellis::userdb::PasswordHash old_hash("anna", "oldpass1");
  const brellis::userdb::PasswordHash new_hash("anna", "newpass2");
  {
    // The block ends this access before the password is changed, so the checks further down run in
    // a new access and read the new hash.
    brellis::userdb::Access access(0, 0);
    EXPECT_EQ(access.CheckPassword("anna", old_hash), 0);
    EXPECT_EQ(access.CheckPassword("anna", new_hash), 1);
  }
  SetPassword("anna", "newpass2");
  brellis::userdb::Access access(0, 0);
  EXPECT_EQ(access.CheckPassword("anna", old_hash), 1);
  EXPECT_EQ(access.CheckPassword("anna", new_hash), 0);
}

TEST_F(UserDbTest, WriteKinds) {
  // The zero bytes inside the record matter: a write that treated it as text would stop after the
  // first byte. The binary kind must store all 12.
  const unsigned char record[12] = {9, 0, 0, 7, 0, 0, 1, 2, 0, 0, 0, 0};
  WriteString("anna", "UserRealName", "Anna");
  ASSERT_EQ(brellis::PrfWrite("anna", "Mailbox", record, 12, brellis::kPrfWriteBinary), 0);
  // The length is 0 here as well, yet the whole text is stored, because the string kind takes its
  // length from the terminator. The key needs no registration.
  ASSERT_EQ(brellis::PrfWrite("anna", "SomethingUnknown", "x", 0, brellis::kPrfWriteString), 0);
  WriteString("bert", "UserRealName", "Bert");

  unsigned char exact[12];
  ASSERT_EQ(brellis::PrfRead("anna", "Mailbox", exact, 12), 12);
  EXPECT_EQ(std::memcmp(exact, record, 12), 0);

  // The clock source is set from a lambda without captures, which can use kFixed only because it
  // is static.
  static const platform::DateTime kFixed{13, 14, 15, 16, 17, 12, 2026, -60, 4, 0};
  platform::SetClockSource([] { return kFixed; });
  // No value is passed: this kind stores the current time, packed into 12 bytes, so the result
  // must equal what PackDateTime makes of kFixed.
  ASSERT_EQ(brellis::PrfWrite("anna", "UserPasswordDate", nullptr, 0, brellis::kPrfWriteDateTime), 0);
  unsigned char stamp[12];
  unsigned char expected[12];
  platform::PackDateTime(kFixed, expected);
  ASSERT_EQ(brellis::PrfRead("anna", "UserPasswordDate", stamp, 12), 12);
  EXPECT_EQ(std::memcmp(stamp, expected, 12), 0);

  // Kinds outside 1 to 5 write nothing and still report the lock's result.
  EXPECT_EQ(brellis::PrfWrite("anna", "Other", "v", 1, 6), 0);
  EXPECT_EQ(brellis::PrfWrite("anna", "Other", "v", 1, 0), 0);
  EXPECT_EQ(Read("anna", "Other"), "");

  ASSERT_EQ(brellis::PrfWrite("anna", "UserRealName", nullptr, 0, brellis::kPrfDeleteKey), 0);
  EXPECT_EQ(Read("anna", "UserRealName"), "");
  // Deleting one key leaves the other keys of the same application in place.
  EXPECT_EQ(Read("anna", "SomethingUnknown"), "x");

  // The key is passed but plays no part: all of anna's keys go, and bert's stay.
  ASSERT_EQ(brellis::PrfWrite("anna", "ignored", nullptr, 0, brellis::kPrfDeleteApplication), 0);
  for (const char* key : {"Mailbox", "UserPasswordDate", "SomethingUnknown"}) EXPECT_EQ(Read("anna", key), "") << key;
  EXPECT_EQ(Read("bert", "UserRealName"), "Bert");
  EXPECT_EQ(Read("bert", "Missing"), "");
}

// The lock record keeps the trace of Q_INI's last holder: the operation's
// id, its call-site id for the request, and the request's own 9009.
TEST_F(UserDbTest, CallSiteIdsAroundTheLock) {
  WriteString("UserList", "UserList", "anna");
  SetPassword("anna", "secret");
  char buffer[16];
  struct Case {
    const char* name;
    std::int16_t id;
    std::int16_t site;
    // A plain function pointer accepts only lambdas without captures, so the read buffer is handed
    // in as a parameter.
    void (*call)(char*);
  };
  const Case cases[] = {
      {"PrfRead", 9011, 9120, [](char* b) { (void)brellis::PrfRead("anna", "UserPassword", b, 16); }},
      {"PrfWrite", 9012, 9122, [](char*) { (void)brellis::PrfWrite("anna", "K", "v", 1, brellis::kPrfWriteString); }},
      {"PrfUserExist", 9007, 9114, [](char*) { (void)brellis::PrfUserExist("anna", nullptr); }},
      {"PrfCheckPassword", 9008, 9116, [](char*) { (void)brellis::PrfCheckPassword("anna", "secret", nullptr); }},
  };
  for (const Case& c : cases) {
    c.call(buffer);
    std::uint8_t record[platform::kSharedRecordSize];
    // The call has already released the lock, but its record keeps the last holder's trace and can
    // still be read.
    ASSERT_EQ(platform::ReadSharedRecord(brellis::kIniLock, record), 0);
    // The number of entries is a 16-bit value at offset 16, low byte first.
    const int count = record[16] | record[17] << 8;
    ASSERT_EQ(count, base_index_ + 3) << c.name;
    // Entry i takes the two bytes from offset 18 + 2 * i, so entry 0 is at 18 and entry 1 at 20.
    auto entry = [&](int i) { return static_cast<std::int16_t>(record[18 + 2 * i] | record[19 + 2 * i] << 8); };
    EXPECT_EQ(entry(base_index_), c.id) << c.name;
    EXPECT_EQ(entry(base_index_ + 1), c.site) << c.name;
    EXPECT_EQ(entry(base_index_ + 2), 9009) << c.name;
  }
}

TEST_F(UserDbTest, DatabaseThatCannotBeOpenedLetsNobodyIn) {
  WriteString("UserList", "UserList", "anna");
  SetPassword("anna", "secret");
  // This check succeeds first, so the refusals below can only come from the changed path or the
  // damaged file.
  ASSERT_EQ(brellis::PrfCheckPassword("anna", "secret", nullptr), 0);

  // ETC without the database's directory, or too long for the path buffer.
  const std::string missing = dirs_.root() + "/gone";
  const std::string too_long = dirs_.etc() + "/abcdefghijklmn";
  ASSERT_GT(too_long.size(), 30u);
  for (const std::string& etc : {missing, too_long}) {
    ASSERT_TRUE(brellis::SetVariable(brellis::ETCPath, etc.c_str()));
    EXPECT_EQ(brellis::PrfCheckPassword("anna", "secret", nullptr), 2) << etc;
    EXPECT_EQ(brellis::PrfUserExist("anna", nullptr), 2) << etc;
    EXPECT_EQ(Read("UserList", "UserList"), "") << etc;
    // The write returns 0 although nothing can be stored, since its result is that of the lock,
    // which was granted.
    EXPECT_EQ(brellis::PrfWrite("UserList", "UserList", "x", 0, brellis::kPrfWriteString), 0) << etc;
    EXPECT_FALSE(suite_testing::FileExists(etc)) << etc;
  }
  char path[brellis::kUserIniPathMax + 1];
  // ETCPath still holds the too long directory from the last round of the loop, so no path can be
  // built.
  EXPECT_FALSE(brellis::UserIniPath(path));
  ASSERT_TRUE(brellis::SetVariable(brellis::ETCPath, ""));
  EXPECT_FALSE(brellis::UserIniPath(path));

  // A user.ini that is no database.
  ASSERT_TRUE(brellis::SetVariable(brellis::ETCPath, dirs_.etc().c_str()));
  ASSERT_TRUE(brellis::UserIniPath(path));
  EXPECT_EQ(std::string(path), dirs_.etc() + "/user.ini");
  // This overwrites the database that accepted anna at the start, so an answer remembered from
  // then would show up here as 0.
  suite_testing::WriteFile(path, std::string(8192, 'z'));
  EXPECT_EQ(brellis::PrfCheckPassword("anna", "secret", nullptr), 2);
  EXPECT_EQ(Read("UserList", "UserList"), "");
}

// A value that cannot be read is no answer: the access tells "could not
// tell" (negative) from "no"; the library's calls keep their results (a
// refusal), which the REXX package and other callers know.
TEST_F(UserDbTest, UnreadableValueIsNoAnswer) {
  WriteString("UserList", "UserList", "anna;bert");
  SetPassword("anna", "annapass");
  SetPassword("bert", "bertpass");
  const std::string path = dirs_.etc() + "/user.ini";
  ASSERT_TRUE(suite_testing::DamageStoredValue(path, "anna", "UserPassword"));
  const brellis::userdb::PasswordHash anna("anna", "annapass");
  const brellis::userdb::PasswordHash bert("bert", "bertpass");
  {
    brellis::userdb::Access access(0, 0);
    EXPECT_LT(access.CheckPassword("anna", anna), 0);
    EXPECT_LT(access.CheckPassword("anna", "annapass"), 0);
    EXPECT_EQ(access.CheckPassword("bert", bert), 0);
    EXPECT_EQ(access.UserExists("anna"), 0);
    EXPECT_EQ(access.UserExists("dora"), 2);
  }
  EXPECT_EQ(brellis::PrfCheckPassword("anna", "annapass", nullptr), 1);

  ASSERT_TRUE(suite_testing::DamageStoredValue(path, "UserList", "UserList"));
  {
    brellis::userdb::Access access(0, 0);
    EXPECT_LT(access.UserExists("bert"), 0);
    EXPECT_LT(access.UserExists("dora"), 0);
    EXPECT_LT(access.CheckPassword("bert", bert), 0);
  }
  EXPECT_EQ(brellis::PrfUserExist("bert", nullptr), 2);
  EXPECT_EQ(brellis::PrfCheckPassword("bert", "bertpass", nullptr), 2);
}

// The parsed user list is kept while the database is unchanged; every kind
// of change must still reach the next check: a commit of another process,
// one of this process, and a rollback of a change this process had seen.
TEST_F(UserDbTest, UserListChangesReachTheNextCheckWhateverMadeThem) {
  // The two checks after this write make the process parse the list and keep it. Without them the
  // later checks would not show whether a kept list is replaced.
  WriteString("UserList", "UserList", "anna");
  ASSERT_EQ(brellis::PrfUserExist("anna", nullptr), 0);
  ASSERT_EQ(brellis::PrfUserExist("bert", nullptr), 2);

  const pid_t child = fork();
  if (child == 0) {
    const int rc = brellis::PrfWrite("UserList", "UserList", "anna;bert", 0, brellis::kPrfWriteString);
    // _exit ends the child without running the fixture's destructors or the test framework's own
    // exit work, which belong to the parent. The exit code carries the result of the write.
    _exit(rc == 0 ? 0 : 1);
  }
  int status = 0;
  // The child must be finished before the next check, or its commit might not have been made yet.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(brellis::PrfUserExist("bert", nullptr), 0) << "another process's commit";

  WriteString("UserList", "UserList", "bert");
  EXPECT_EQ(brellis::PrfUserExist("anna", nullptr), 2) << "this process's commit";

  {
    brellis::userdb::Access access(0, 0);
    ASSERT_TRUE(access.ok());
    // Commit is not called, so the change is undone when the block ends. The transaction is
    // declared after the access and therefore destroyed first, while the access is still open.
    brellis::userdb::Transaction change(access);
    ASSERT_EQ(change.begin_result(), 0);
    ASSERT_EQ(access.WriteString("UserList", "UserList", "bert;carl"), 0);
    EXPECT_EQ(access.UserExists("carl"), 0) << "inside the transaction";
  }
  EXPECT_EQ(brellis::PrfUserExist("carl", nullptr), 2) << "rolled back";
  EXPECT_EQ(brellis::PrfUserExist("bert", nullptr), 0);
}

// A child process takes Q_INI and keeps it until the test closes the pipe.
class IniHolder {
 public:
  IniHolder() {
    int ready[2];
    // If a pipe cannot be made, pid_ stays -1 and holding_ false, so the test fails at its
    // assertion and Stop has nothing to do.
    if (pipe(ready) != 0 || pipe(hold_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // The child must close its copy of the write end. While any copy is open, its read below
      // would not see the end of the pipe, and it would keep the lock forever.
      close(hold_[1]);
      const int rc = brellis::RequestSemaphore(brellis::kIniLock, 1000, 0, 4);
      char byte = rc == 0 ? 'y' : 'n';
      if (write(ready[1], &byte, 1) != 1) _exit(2);
      // The parent sends nothing, so this read blocks until the parent closes its end and then
      // returns 0.
      while (read(hold_[0], &byte, 1) > 0) {
      }
      if (rc == 0) (void)brellis::ReleaseSemaphore(brellis::kIniLock);
      _exit(0);
    }
    // Without this close, the read below would wait forever if the child ended before writing its
    // byte.
    close(ready[1]);
    close(hold_[0]);
    char byte = 0;
    holding_ = read(ready[0], &byte, 1) == 1 && byte == 'y';
    close(ready[0]);
  }
  ~IniHolder() { Stop(); }
  bool holding() const { return holding_; }
  // Closing the pipe makes the child release Q_INI and exit, and waitpid returns only after that.
  // Setting pid_ to -1 lets the destructor call Stop again without effect.
  void Stop() {
    if (pid_ <= 0) return;
    close(hold_[1]);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  int hold_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool holding_ = false;
};

TEST_F(UserDbTest, LockHeldByAnotherProcessPastTheTimeOut) {
  // The list and the password are written before the holder starts, because a write needs the same
  // lock.
  WriteString("UserList", "UserList", "anna");
  SetPassword("anna", "secret");
  brellis::testing::SetIniLockTimeoutForTesting(300);
  IniHolder holder;
  ASSERT_TRUE(holder.holding());

  // A lock that is not granted gives 1 here, as a wrong password does, while PrfUserExist answers
  // 2. Neither lets the user in.
  EXPECT_EQ(brellis::PrfCheckPassword("anna", "secret", nullptr), 1);
  EXPECT_EQ(brellis::PrfUserExist("anna", nullptr), 2);
  EXPECT_EQ(Read("UserList", "UserList"), "");
  EXPECT_EQ(brellis::PrfWrite("UserList", "UserList", "bert", 0, brellis::kPrfWriteString), platform::kErrorTimeout);
  {
    const brellis::ProfileAccess access(0, 0);
    // An access without the lock must not offer a profile, or its user could work on the database
    // unprotected.
    EXPECT_FALSE(access.locked());
    EXPECT_EQ(access.profile(), nullptr);
  }
  const std::string err = ErrFile();
  EXPECT_NE(err.find("Did not get access to semaphore before timeout occured."), std::string::npos) << err;
  // The accesses ask for a forced release after the time-out. It fails because the holder is
  // another process that is still alive.
  EXPECT_NE(err.find("Forced Semaphore release but did not succeed."), std::string::npos) << err;

  // Once Stop returns, the child has ended and the lock is free, so the next call succeeds without
  // a wait.
  holder.Stop();
  EXPECT_EQ(brellis::PrfCheckPassword("anna", "secret", nullptr), 0);
  EXPECT_EQ(Read("UserList", "UserList"), "anna");  // the refused write left nothing
}

}  // namespace
