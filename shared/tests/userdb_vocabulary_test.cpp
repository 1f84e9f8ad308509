// The user database's vocabulary: the one account name rule, the user list
// edits, reads that tell missing from failed, the transaction guard, and the
// user list's membership for 100,000 accounts as it changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brellis.h"
#include "brellis_userdb.h"
#include "suite_testing.h"

namespace {

namespace userdb = brellis::userdb;
using userdb::NameProblem;

TEST(UserName, OneRuleForEveryProgram) {
  struct Case {
    const char* name;
    NameProblem expected;
  };
  const Case cases[] = {
      {"anna", NameProblem::kNone},
      {"a", NameProblem::kNone},
      {"Anna-B_2.x", NameProblem::kNone},
      {"abcdefghijklmnopqrstu", NameProblem::kNone},  // 21
      {"abcdefghijklmnopqrstuv", NameProblem::kTooLong},
      {"", NameProblem::kEmpty},
      {".anna", NameProblem::kLeadingDot},
      {".", NameProblem::kLeadingDot},
      {"..", NameProblem::kLeadingDot},
      {"an na", NameProblem::kUnprintable},
      {"an\tna", NameProblem::kUnprintable},
      {"ann\x7f", NameProblem::kUnprintable},
      {"ann\xc3\xa4", NameProblem::kUnprintable},
      {"an;na", NameProblem::kSeparator},
      {"an/na", NameProblem::kSlash},
      {"an\\na", NameProblem::kSlash},
      {"UserList", NameProblem::kReserved},
      {"Vornel", NameProblem::kReserved},
  };
  // The folder path rule reads this process-wide setting, so it is emptied first to let the name
  // alone decide. With the 33 character path used below, the 21 character name would make 33 + 1 +
  // 21 = 55 and not come out as kNone.
  ASSERT_TRUE(brellis::SetVariable(brellis::MAILDIRPath, ""));
  for (const Case& c : cases) {
    EXPECT_EQ(userdb::CheckUserName(c.name), c.expected) << c.name;
    // Comparing two booleans checks both directions: kNone has an empty description, and every
    // real problem in the table has some text.
    EXPECT_EQ(userdb::DescribeNameProblem(userdb::CheckUserName(c.name))[0] == '\0', c.expected == NameProblem::kNone);
  }
  // The mail folder path MAILDIRPath "/" name must fit 39 characters.
  ASSERT_TRUE(brellis::SetVariable(brellis::MAILDIRPath, "/srv/mail/a-store-of-thirty-chars"));  // 33
  // 33 + 1 + 6 = 40, one over the limit; "annab" makes exactly 39 and still fits.
  EXPECT_EQ(userdb::CheckUserName("annaba"), NameProblem::kFolderPathTooLong);
  EXPECT_EQ(userdb::CheckUserName("annab"), NameProblem::kNone);
  ASSERT_TRUE(brellis::SetVariable(brellis::MAILDIRPath, ""));
}

TEST(UserList, NamesAppendAndRemove) {
  // Empty items between, before and after separators are dropped. The result holds string views,
  // which own no text; the literal passed here outlives them.
  EXPECT_EQ(userdb::ListNames(";;anna;;bert;"), (std::vector<std::string_view>{"anna", "bert"}));
  EXPECT_TRUE(userdb::ListNames("").empty());
  EXPECT_TRUE(userdb::ListHasName(";;anna;", "anna"));
  // Only whole items match. A plain substring search would accept "ann" here and "na;b" in the
  // next check, which spans a separator.
  EXPECT_FALSE(userdb::ListHasName("anna;bert", "ann"));
  EXPECT_FALSE(userdb::ListHasName("anna;bert", "na;b"));
  // The empty items of ";;" do not count as a name, so an empty name is never found in it.
  EXPECT_FALSE(userdb::ListHasName(";;", ""));
  EXPECT_EQ(userdb::AppendName("", "anna"), "anna");
  EXPECT_EQ(userdb::AppendName("anna", "bert"), "anna;bert");
  // A trailing separator is used as it stands, not doubled.
  EXPECT_EQ(userdb::AppendName("anna;", "bert"), "anna;bert");
  // Both occurrences of the name go, and the empty items go with them.
  EXPECT_EQ(userdb::RemoveName(";anna;bert;anna;;carl", "anna"), "bert;carl");
  EXPECT_EQ(userdb::RemoveName("anna", "anna"), "");
}

TEST(Encodings, IntegersAreLittleEndianAndShortValuesReadAsZeroFilled) {
  std::uint8_t bytes[4];
  // -2 is 0xFFFFFFFE, stored low byte first as FE FF FF FF.
  userdb::PackInt32(-2, bytes);
  EXPECT_EQ(bytes[0], 0xFE);
  EXPECT_EQ(bytes[3], 0xFF);
  EXPECT_EQ(userdb::UnpackInt32(bytes, 4), -2);
  // One byte read as FE 00 00 00 gives 254: the missing bytes are zeros, not a sign extension.
  EXPECT_EQ(userdb::UnpackInt32(bytes, 1), 0xFE);
  EXPECT_EQ(userdb::UnpackInt32(bytes, 0), 0);
}

class AccessTest : public ::testing::Test {
 protected:
  suite_testing::TestDirs dirs_;
};

TEST_F(AccessTest, ReadsTellFoundMissingAndFailedAndTakeWholeValues) {
  const std::vector<std::uint8_t> big(100000, 0x5A);
  {
    userdb::Access access(0, 0);
    ASSERT_TRUE(access.ok());
    ASSERT_EQ(access.Write("anna", userdb::kMailbox, big.data(), big.size()), 0);
    ASSERT_EQ(access.Write("anna", userdb::kMailboxInbound, nullptr, 0), 0);  // present, empty
    ASSERT_EQ(access.WriteInt32("Vornel", userdb::kEncryptMaxSize, 1234), 0);
  }
  userdb::Access access(0, 0);
  std::vector<std::uint8_t> value;
  EXPECT_EQ(access.Read("anna", userdb::kMailbox, value), userdb::kFound);
  EXPECT_EQ(value, big);
  EXPECT_EQ(access.Read("anna", "NoSuchKey", value), userdb::kMissing);
  EXPECT_TRUE(value.empty());
  EXPECT_EQ(access.Read("nobody", userdb::kMailbox, value), userdb::kMissing);
  std::int32_t kb = 0;
  EXPECT_EQ(access.ReadInt32("Vornel", userdb::kEncryptMaxSize, &kb), userdb::kFound);
  EXPECT_EQ(kb, 1234);

  // user.ini that cannot be opened: every read fails, none is "missing".
  char saved[brellis::kETCPathSize];
  ASSERT_TRUE(brellis::SetVariable(saved, brellis::ETCPath));
  ASSERT_TRUE(brellis::SetVariable(brellis::ETCPath, (dirs_.root() + "/gone").c_str()));
  userdb::Access broken(0, 0);
  EXPECT_TRUE(broken.locked());
  EXPECT_FALSE(broken.ok());
  EXPECT_LT(broken.Read("anna", userdb::kMailbox, value), 0);
  EXPECT_LT(broken.ReadInt32("Vornel", userdb::kEncryptMaxSize, &kb), 0);
  EXPECT_NE(broken.Write("anna", userdb::kMailbox, "x", 1), 0);
  // Nor is anyone unknown or any password wrong: the access cannot tell.
  EXPECT_LT(broken.UserExists("anna"), 0);
  EXPECT_LT(broken.CheckPassword("anna", "x"), 0);
  ASSERT_TRUE(brellis::SetVariable(brellis::ETCPath, saved));
}

// In a file store the lock outlives the commit: its owner releases it
// after the access, as the lock order wants.
TEST_F(AccessTest, CommitReleasingLeavesALockTheFileCannotReleaseWithIt) {
  brellis::NamedLock maildrop("anna", 1000, 0);
  ASSERT_TRUE(maildrop.held());
  userdb::Access access(0, 0);
  userdb::Transaction transaction(access);
  ASSERT_EQ(access.WriteString("anna", userdb::kUserRealName, "Anna"), 0);
  ASSERT_EQ(transaction.CommitReleasing(maildrop), 0);
  EXPECT_TRUE(maildrop.held());
  std::string text;
  EXPECT_EQ(access.ReadString("anna", userdb::kUserRealName, text), userdb::kFound);
  EXPECT_EQ(maildrop.Release(), 0);
}

TEST_F(AccessTest, TransactionRollsBackUnlessCommitted) {
  userdb::Access access(0, 0);
  ASSERT_TRUE(access.ok());
  // Written outside any transaction, so it stands without a Commit and is the value the rollback
  // must bring back.
  ASSERT_EQ(access.WriteString("anna", userdb::kUserRealName, "Anna"), 0);
  {
    // Leaving this block without Commit undoes both writes: the changed name returns to "Anna" and
    // the new forward address disappears.
    userdb::Transaction transaction(access);
    ASSERT_EQ(transaction.begin_result(), 0);
    ASSERT_EQ(access.WriteString("anna", userdb::kUserRealName, "Changed"), 0);
    ASSERT_EQ(access.WriteString("anna", userdb::kForwardAddress, "a@b"), 0);
  }
  std::string text;
  EXPECT_EQ(access.ReadString("anna", userdb::kUserRealName, text), userdb::kFound);
  EXPECT_EQ(text, "Anna");
  EXPECT_EQ(access.ReadString("anna", userdb::kForwardAddress, text), userdb::kMissing);
  {
    userdb::Transaction transaction(access);
    // A write and a deletion are committed together; the guard's end after Commit must undo
    // neither.
    ASSERT_EQ(access.WriteString("anna", userdb::kForwardAddress, "a@b"), 0);
    ASSERT_EQ(access.Delete("anna", userdb::kUserRealName), 0);
    EXPECT_EQ(transaction.Commit(), 0);
  }
  EXPECT_EQ(access.ReadString("anna", userdb::kForwardAddress, text), userdb::kFound);
  EXPECT_EQ(text, "a@b");
  EXPECT_EQ(access.ReadString("anna", userdb::kUserRealName, text), userdb::kMissing);
}

// No cap on the list, and the per-process set follows every change of the
// value, a change of the same length included.
TEST_F(AccessTest, HundredThousandAccountsAndAListThatChanges) {
  std::string list;
  // The names run from user0 to user99999 with a separator before all but the first: 488,890
  // digits, 400,000 letters and 99,999 separators make 988,889 bytes.
  for (int i = 0; i < 100000; ++i) list += (i == 0 ? "user" : ";user") + std::to_string(i);
  ASSERT_GT(list.size(), 5 * userdb::kClassicValueSize);
  {
    userdb::Access access(0, 0);
    ASSERT_EQ(access.WriteString(userdb::kUserListApp, userdb::kUserListKey, list.c_str()), 0);
    const std::string hash = brellis::crypt("secret", "user99999");
    ASSERT_EQ(access.WriteString("user99999", userdb::kUserPassword, hash.c_str()), 0);
  }
  userdb::Access access(0, 0);
  EXPECT_EQ(access.UserExists("user0"), 0);
  EXPECT_EQ(access.UserExists("user99999"), 0);
  // "user10000" is on the list and is a prefix of this name, so a match on part of a name would
  // show here.
  EXPECT_EQ(access.UserExists("user100000"), 2);
  EXPECT_EQ(access.CheckPassword("user99999", "secret"), 0);
  EXPECT_EQ(brellis::PrfCheckPassword("user99999", "secret", nullptr), 0);

  // The last item is replaced, nine characters for nine. A set refreshed only when the list's
  // length changes would still hold the old name.
  const std::size_t at = list.rfind("user99999");
  list.replace(at, 9, "userX9999");  // same length
  ASSERT_EQ(access.WriteString(userdb::kUserListApp, userdb::kUserListKey, list.c_str()), 0);
  EXPECT_EQ(access.UserExists("user99999"), 2);
  EXPECT_EQ(access.UserExists("userX9999"), 0);
  // The password hash of user99999 is still stored; leaving the list is enough to turn the right
  // password into 2.
  EXPECT_EQ(access.CheckPassword("user99999", "secret"), 2);
}

}  // namespace
