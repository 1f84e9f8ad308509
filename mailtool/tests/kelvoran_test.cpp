// kelvoran end to end: a small mail store with plain, unmarked and marked
// files; console output, Mailbox lists and stored files checked exactly.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "brellis.h"
#include "mailstore.h"
#include "stored_text.h"
#include "suite_testing.h"

namespace {

using mailtool_testing::Stream;
using mailtool_testing::StoredForm;

using suite_testing::FileExists;
using suite_testing::ListDir;
using suite_testing::ReadFile;
using suite_testing::WriteFile;

// Each test builds a TestDirs, writes the settings and message files it needs, runs the program at
// KELVORAN_PATH as its own process and compares what is left behind. Settings go through brellis,
// where a mail list is a row of eight-byte packed entries that WriteList and ReadList convert from
// and to MaildropEntry. In the expected entries the sign of the size tells the form of a file:
// negative when it is left plain, positive when it is left enciphered. The amount is the length of
// the text with CR LF, without any cipher padding.
const char kBanner[] = "\nKelvoran - convert/rescan user mailboxes for Vornel 1.12+   v1.20/Feb  2 1997\n\n";

// n lines of 98 characters: 99 bytes each with LF, 100 with CR LF.
std::string Lines(int n) {
  std::string s;
  // The letter changes from line to line, so a lost or swapped line shows when contents are
  // compared.
  for (int i = 0; i < n; ++i) s += std::string(98, static_cast<char>('a' + i % 26)) + "\n";
  return s;
}

std::vector<mailstore::MaildropEntry> ReadList(const char* user, const char* key) {
  std::vector<unsigned char> buffer(20000);
  const int n = brellis::PrfRead(user, key, buffer.data(), static_cast<int>(buffer.size()));
  std::vector<mailstore::MaildropEntry> out;
  // Only whole entries are taken. A result below 8, negative codes included, gives an empty list,
  // and the buffer has room for 2500 entries.
  for (int i = 0; i + 8 <= n; i += 8) out.push_back(mailstore::UnpackEntry(buffer.data() + i));
  return out;
}

void WriteList(const char* user, const char* key, const std::vector<mailstore::MaildropEntry>& list) {
  std::string bytes;
  for (const auto& e : list) {
    unsigned char packed[8];
    mailstore::PackEntry(e, packed);
    bytes.append(reinterpret_cast<const char*>(packed), 8);
  }
  // ASSERT_EQ returns from the enclosing function on failure, so this helper has to return void.
  ASSERT_EQ(brellis::PrfWrite(user, key, bytes.data(), static_cast<int>(bytes.size()), brellis::kPrfWriteBinary), 0);
}

std::string UserLine(const char* user, int count) {
  char line[80];
  // The name is padded to 30 columns and the count to three digits, so 5 is expected as "005".
  std::snprintf(line, sizeof line, "Processing User %-30s: %03d Mails found.\n", user, count);
  return line;
}

class Kelvoran : public ::testing::TestWithParam<int> {};

TEST_P(Kelvoran, ConvertsAndRebuildsLists) {
  const int max_kb = GetParam();  // -1: EncryptMaxSize absent
  suite_testing::TestDirs dirs;
  const std::string list = "bob;;alice;bob;nofolder;../etc;";
  ASSERT_EQ(brellis::PrfWrite("UserList", "UserList", list.c_str(), 0, brellis::kPrfWriteString), 0);
  if (max_kb >= 0) {
    const unsigned char value[4] = {static_cast<unsigned char>(max_kb), 0, 0, 0};
    ASSERT_EQ(brellis::PrfWrite("Vornel", "EncryptMaxSize", value, 4, brellis::kPrfWriteBinary), 0);
  }
  const std::string bob = dirs.maildir() + "/bob";
  ASSERT_EQ(mkdir(bob.c_str(), 0700), 0);
  const std::string plain = "Subject: plain\r\n\r\nhello\r\n";
  const std::string unmarked_text = "Subject: enc\n\nsecret\n";  // 21 bytes, 24 with CR LF
  const std::string small = Lines(50);                          // 5000 bytes with CR LF
  const std::string large = Lines(120);                         // 12000 bytes with CR LF
  WriteFile(bob + "/10000001.msg", plain);
  WriteFile(bob + "/10000002.msg", StoredForm(Stream(unmarked_text, "bob")));
  WriteFile(bob + "/10000003.msg", "CRYPT v1\r\nsecond\r\n" + StoredForm(Stream(small, "bob")));
  WriteFile(bob + "/10000004.msg", "CRYPTxyz\r\n\r\n" + StoredForm(Stream(large, "bob")));
  WriteFile(bob + "/0000001F.msg", "x\r\n");
  WriteFile(bob + "/notes.txt", "not a message");
  const std::string alice = dirs.maildir() + "/alice";
  ASSERT_EQ(mkdir(alice.c_str(), 0700), 0);
  WriteFile(alice + "/2abcdef0.msg", "hi\r\n");
  WriteList("alice", "MailboxInbound", {{0x2abcdef0, -4}});
  WriteList("nofolder", "Mailbox", {{0x11, -300}});
  WriteList("nofolder", "MailboxInbound", {{0x12, 500}});
  const std::vector<std::string> order = ListDir(bob);

  const auto run = suite_testing::RunProcess({KELVORAN_PATH});
  ASSERT_EQ(run.status, 0) << run.err;
  // The server would open 1f.msg for number 0x1f: the file is not listed.
  const std::string misnamed = "    0000001F.msg is no message name (1f.msg would be) - left alone.\n";
  EXPECT_EQ(run.out, std::string(kBanner) + "*** Processing of all users starts ...\n" + UserLine("bob", 4) +
                         misnamed + UserLine("alice", 1) + UserLine("bob", 4) + misnamed + UserLine("nofolder", 0) +
                         UserLine("../etc", 0) + "*** ... Processing of all users finished.\n\n");

  const bool large_enciphered = max_kb == 10;
  std::vector<mailstore::MaildropEntry> expected;
  for (const std::string& name : order) {
    if (name == "10000001.msg") expected.push_back({0x10000001, -static_cast<std::int32_t>(plain.size())});
    if (name == "10000002.msg") expected.push_back({0x10000002, 24});
    if (name == "10000003.msg") expected.push_back({0x10000003, -5000});
    if (name == "10000004.msg") expected.push_back({0x10000004, large_enciphered ? 12000 : -12000});
  }
  const auto mailbox = ReadList("bob", "Mailbox");
  ASSERT_EQ(mailbox.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(mailbox[i].number, expected[i].number) << i;
    EXPECT_EQ(mailbox[i].size, expected[i].size) << i;
  }
  EXPECT_EQ(ReadFile(bob + "/10000003.msg"), StoredForm(small));
  EXPECT_EQ(ReadFile(bob + "/10000004.msg"), large_enciphered ? StoredForm(Stream(large, "bob")) : StoredForm(large));
  EXPECT_EQ(ReadFile(bob + "/10000001.msg"), plain);
  EXPECT_EQ(ReadFile(bob + "/10000002.msg"), StoredForm(Stream(unmarked_text, "bob")));
  EXPECT_EQ(ReadFile(bob + "/0000001F.msg"), "x\r\n");
  EXPECT_EQ(ListDir(bob).size(), 6u);  // nothing left beside the messages
  EXPECT_TRUE(ListDir(dirs.tmp()).empty());

  const auto alice_box = ReadList("alice", "Mailbox");
  ASSERT_EQ(alice_box.size(), 1u);
  EXPECT_EQ(alice_box[0].number, 0x2abcdef0u);
  EXPECT_EQ(alice_box[0].size, -4);
  for (const char* user : {"bob", "alice", "nofolder"}) EXPECT_TRUE(ReadList(user, "MailboxInbound").empty()) << user;
  EXPECT_TRUE(ReadList("nofolder", "Mailbox").empty());
}

// No setting, a limit of zero, which acts like no setting, and a limit between the sizes of the
// two marked texts.
INSTANTIATE_TEST_SUITE_P(EncryptMaxSize, Kelvoran, ::testing::Values(-1, 0, 10));

// With no users to process, even the lines that announce the start and end of processing are left
// out.
TEST(KelvoranRun, EmptyUserListPrintsOnlyTheBanner) {
  suite_testing::TestDirs dirs;
  const auto run = suite_testing::RunProcess({KELVORAN_PATH});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kBanner);
}

// A directory that cannot be used stops the run before anything is read or
// changed: one line on standard error naming the setting, the setting's
// status, no banner, the lists and files as they were.
TEST(KelvoranRun, UnusableDirectoriesStopTheRun) {
  suite_testing::TestDirs dirs;
  ASSERT_EQ(brellis::PrfWrite("UserList", "UserList", "bob", 0, brellis::kPrfWriteString), 0);
  const std::string bob = dirs.maildir() + "/bob";
  ASSERT_EQ(mkdir(bob.c_str(), 0700), 0);
  const std::string marked = "CRYPT\r\nx\r\n" + StoredForm(Stream("Subject: m\n", "bob"));
  WriteFile(bob + "/10000001.msg", "Subject: p\r\n");
  WriteFile(bob + "/10000002.msg", marked);
  WriteList("bob", "Mailbox", {{0x10000001, -13}});
  WriteList("bob", "MailboxInbound", {{0x10000003, -5}});
  std::string long_etc = dirs.root() + "/";
  long_etc += std::string(27 - long_etc.size(), 'e');  // "/Kelvoran.err" makes 40
  ASSERT_EQ(mkdir(long_etc.c_str(), 0700), 0);
  const struct {
    std::string setting;
    int status;
    std::string line;
  } cases[] = {
      {"ETC=/nonexistent", -5, "kelvoran: ETC=/nonexistent: does not exist\n"},
      {"ETC=" + long_etc, -5,
       "kelvoran: ETC=" + long_etc +
           ": 27 characters, at most 26 leave room for the files in it (paths of 39 characters at most)\n"},
      {"TMP=" + dirs.tmp() + "/missing", -6, "kelvoran: TMP=" + dirs.tmp() + "/missing: does not exist\n"},
      {"MAILDIR", -7, "kelvoran: MAILDIR not defined\n"},
      {"MAILDIR=/" + std::string(48, 'x'), -7,
       "kelvoran: MAILDIR=/" + std::string(48, 'x') +
           ": 49 characters, at most 37 leave room for the files in it (paths of 39 characters at most)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    const auto run = suite_testing::RunProcess({KELVORAN_PATH}, "", {c.setting});
    EXPECT_EQ(run.status, c.status & 0xFF);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.line);
  }
  const auto mailbox = ReadList("bob", "Mailbox");
  const auto inbound = ReadList("bob", "MailboxInbound");
  ASSERT_EQ(mailbox.size(), 1u);
  EXPECT_EQ(mailbox[0].number, 0x10000001u);
  ASSERT_EQ(inbound.size(), 1u);
  EXPECT_EQ(inbound[0].number, 0x10000003u);
  EXPECT_EQ(ReadFile(bob + "/10000002.msg"), marked);
}

// The environment that makes opendir and open of paths fail with EIO.
std::vector<std::string> FailingPaths(const std::vector<std::string>& paths) {
  std::string preload = SUITE_PRELOAD;
  preload += std::string(preload.empty() ? "" : ":") + IO_ERROR_SHIM;
  std::string list;
  for (const std::string& path : paths) list += (list.empty() ? "" : ":") + path;
  return {"LD_PRELOAD=" + preload, "IO_ERROR_PATHS=" + list};
}

// An I/O error is no fact about the mail store: a folder that cannot be
// read is skipped with its lists as they were, a message file that cannot
// be read keeps its entry, and the run ends non-zero saying which.
TEST(KelvoranRun, ReadErrorsLeaveTheListsAsTheyWere) {
  suite_testing::TestDirs dirs;
  ASSERT_EQ(brellis::PrfWrite("UserList", "UserList", "bob;alice;carol", 0, brellis::kPrfWriteString), 0);
  for (const char* user : {"bob", "alice", "carol"}) {
    ASSERT_EQ(mkdir((dirs.maildir() + "/" + user).c_str(), 0700), 0);
  }
  const std::string bob = dirs.maildir() + "/bob";
  const std::string alice = dirs.maildir() + "/alice";
  WriteFile(bob + "/10000001.msg", "Subject: p\r\n");
  WriteList("bob", "Mailbox", {{0x10000001, -13}});
  WriteList("bob", "MailboxInbound", {{0x10000002, -5}});
  const std::string enciphered = StoredForm(Stream("Subject: e\n", "alice"));
  WriteFile(alice + "/20000001.msg", enciphered);
  WriteFile(alice + "/20000002.msg", "Subject: q\r\n");
  WriteFile(alice + "/20000003.msg", "Subject: unlisted\r\n");
  WriteList("alice", "Mailbox", {{0x20000001, 12}});
  WriteFile(dirs.maildir() + "/carol/30000001.msg", "c\r\n");

  const auto run = suite_testing::RunProcess(
      {KELVORAN_PATH}, "", FailingPaths({bob, alice + "/20000001.msg", alice + "/20000003.msg"}));
  EXPECT_EQ(run.status, 74) << run.err;
  EXPECT_NE(run.out.find("Processing User bob                           : folder cannot be read (rc="),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(UserLine("alice", 2) + "    20000001.msg cannot be read (rc="), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("    20000003.msg cannot be read (rc="), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(UserLine("carol", 1)), std::string::npos) << run.out;

  // bob's lists untouched; alice's unreadable message listed as before
  // (enciphered, not taken for plain), the unlisted one still unlisted.
  const auto bob_box = ReadList("bob", "Mailbox");
  ASSERT_EQ(bob_box.size(), 1u);
  EXPECT_EQ(bob_box[0].size, -13);
  EXPECT_EQ(ReadList("bob", "MailboxInbound").size(), 1u);
  const auto alice_box = ReadList("alice", "Mailbox");
  ASSERT_EQ(alice_box.size(), 2u);
  for (const auto& entry : alice_box) {
    if (entry.number == 0x20000001u) EXPECT_EQ(entry.size, 12);
    else EXPECT_EQ(entry.number, 0x20000002u);
  }
  EXPECT_EQ(ReadFile(alice + "/20000001.msg"), enciphered);
  EXPECT_EQ(ReadList("carol", "Mailbox").size(), 1u);
  EXPECT_NE(ReadFile(dirs.etc() + "/Kelvoran.err").find("cannot be read"), std::string::npos);
}

// A run that can do nothing says so and ends non-zero: a user database that
// is no database, no descriptor left.
TEST(KelvoranRun, UnusableStoreOrNoDescriptorsIsAFailure) {
  suite_testing::TestDirs dirs;
  ASSERT_EQ(brellis::PrfWrite("UserList", "UserList", "bob", 0, brellis::kPrfWriteString), 0);
  WriteList("bob", "Mailbox", {{0x10000001, -13}});
  // The fewest descriptors with which the program starts at all (its
  // libraries loaded) are too few for the user database.
  suite_testing::ProcessResult no_descriptors;
  for (int limit = 4; limit <= 16 && no_descriptors.out.find(kBanner) == std::string::npos; ++limit) {
    no_descriptors = suite_testing::RunProcess(
        {"/bin/sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\"", KELVORAN_PATH});
  }
  EXPECT_EQ(no_descriptors.status, 75) << no_descriptors.out << no_descriptors.err;
  EXPECT_NE(no_descriptors.out.find("user database not available"), std::string::npos) << no_descriptors.out;
  EXPECT_EQ(ReadList("bob", "Mailbox").size(), 1u);

  WriteFile(dirs.etc() + "/user.ini", std::string(8192, 'z'));
  const auto damaged = suite_testing::RunProcess({KELVORAN_PATH});
  EXPECT_EQ(damaged.status, 75);
  EXPECT_NE(damaged.out.find("user database not available"), std::string::npos) << damaged.out;
}

// --help and --version need no environment and never rescan; any other
// argument is a mistake.
TEST(KelvoranRun, OptionsDoNothingElse) {
  suite_testing::TestDirs dirs;
  ASSERT_EQ(brellis::PrfWrite("UserList", "UserList", "bob", 0, brellis::kPrfWriteString), 0);
  WriteList("bob", "MailboxInbound", {{0x10000003, -5}});
  const std::vector<std::string> no_environment = {"ETC", "TMP", "MAILDIR"};
  const auto help = suite_testing::RunProcess({KELVORAN_PATH, "--help"}, "", no_environment);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: kelvoran [--help | --version]\n", 0), 0u) << help.out;
  const auto version = suite_testing::RunProcess({KELVORAN_PATH, "--version"}, "", no_environment);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kelvoran 1.20\n");
  // With the environment too: still no rescan.
  EXPECT_EQ(suite_testing::RunProcess({KELVORAN_PATH, "--help"}).out, help.out);
  const auto wrong = suite_testing::RunProcess({KELVORAN_PATH, "-x"});
  EXPECT_EQ(wrong.status, 64);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(wrong.err, help.out);
  EXPECT_EQ(ReadList("bob", "MailboxInbound").size(), 1u);  // untouched by all of them
}

// A listed name with upper-case letters has no folder of its own: logins
// and deliveries under it reach the lower-case account, whose folder kelvoran
// must neither list nor convert under the other name's key.
TEST(KelvoranRun, ANameDifferingInCaseHasNoFolder) {
  suite_testing::TestDirs dirs;
  ASSERT_EQ(brellis::PrfWrite("UserList", "UserList", "Anna;anna", 0, brellis::kPrfWriteString), 0);
  const std::string anna = dirs.maildir() + "/anna";
  const std::string upper = dirs.maildir() + "/Anna";
  ASSERT_EQ(mkdir(anna.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(upper.c_str(), 0700), 0);
  const std::string text = Lines(3);  // 300 bytes with CR LF
  WriteFile(anna + "/11.msg", "CRYPT v1\r\nsecond\r\n" + StoredForm(Stream(text, "anna")));
  WriteFile(upper + "/12.msg", "m\r\n");
  WriteList("Anna", "MailboxInbound", {{0x11, -300}});

  const auto run = suite_testing::RunProcess({KELVORAN_PATH});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, std::string(kBanner) + "*** Processing of all users starts ...\n" + UserLine("Anna", 0) +
                         UserLine("anna", 1) + "*** ... Processing of all users finished.\n\n");
  EXPECT_EQ(ReadFile(anna + "/11.msg"), StoredForm(text));  // deciphered under anna's key
  const auto mailbox = ReadList("anna", "Mailbox");
  ASSERT_EQ(mailbox.size(), 1u);
  EXPECT_EQ(mailbox[0].number, 0x11u);
  EXPECT_EQ(mailbox[0].size, -300);
  EXPECT_TRUE(ReadList("Anna", "Mailbox").empty());
  EXPECT_TRUE(ReadList("Anna", "MailboxInbound").empty());
  EXPECT_EQ(ListDir(upper), std::vector<std::string>{"12.msg"});
}

TEST(KelvoranRun, EveryFileIsListedInMailboxHoweverMany) {
  suite_testing::TestDirs dirs;
  ASSERT_EQ(brellis::PrfWrite("UserList", "UserList", "bob", 0, brellis::kPrfWriteString), 0);
  const std::string bob = dirs.maildir() + "/bob";
  ASSERT_EQ(mkdir(bob.c_str(), 0700), 0);
  for (int i = 0; i < 700; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/%08x.msg", 0x10000000 + i);
    WriteFile(bob + name, "m\r\n");
  }
  const auto run = suite_testing::RunProcess({KELVORAN_PATH});
  ASSERT_EQ(run.status, 0);
  EXPECT_NE(run.out.find(UserLine("bob", 700)), std::string::npos);
  const auto mailbox = ReadList("bob", "Mailbox");
  EXPECT_EQ(mailbox.size(), 700u);
  EXPECT_TRUE(ReadList("bob", "MailboxInbound").empty());
  // With exactly 700 entries, all in range and none seen twice, each file must be listed once.
  std::vector<bool> seen(700, false);
  for (const auto& e : mailbox) {
    ASSERT_GE(e.number, 0x10000000u);
    ASSERT_LT(e.number, 0x10000000u + 700);
    EXPECT_FALSE(seen[e.number - 0x10000000u]);
    seen[e.number - 0x10000000u] = true;
    EXPECT_EQ(e.size, -3);
  }
}

}  // namespace
