// maildeliver end to end: entries and files by the delivery contract,
// refusals with their sysexits codes, concurrent deliveries from processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "delivery_support.h"

namespace {

using delivery_testing::Deciphered;
using delivery_testing::FileOf;
using delivery_testing::Inbound;
using suite_testing::ListDir;
using suite_testing::ReadFile;
using suite_testing::RunProcess;

class Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(brellis::PrfWrite("UserList", "UserList", "anna;bob", 0, brellis::kPrfWriteString), 0);
  }
  std::string Folder(const char* user) const { return dirs_.maildir() + "/" + user; }
  suite_testing::TestDirs dirs_;
};

TEST_F(Delivery, PlainAndEncipheredEntriesFollowTheContract) {
  const struct {
    std::vector<std::string> flags;
    std::string input;
    std::string received;  // what the client gets
    bool enciphered;
  } cases[] = {
      {{"--plain"}, "Subject: a\n\nbody\n", "Subject: a\r\n\r\nbody\r\n", false},
      {{"--plain"}, "Subject: b\r\n\r\nbody\r\n", "Subject: b\r\n\r\nbody\r\n", false},
      {{"--plain"}, "no final line end", "no final line end\r\n", false},
      {{"--encipher"}, "Subject: c\n\nsecret\n", "Subject: c\r\n\r\nsecret\r\n", true},
      {{}, "Subject: d\n\nsmall\n", "Subject: d\r\n\r\nsmall\r\n", false},  // no EncryptMaxSize
      // The stream would end the text at the NUL: stored plain, whole.
      {{"--encipher"}, std::string("Subject\0tail\n", 13), std::string("Subject\0tail\r\n", 14), false},
      // A plain first line with a TAB would be taken for enciphered: enciphered.
      {{"--plain"}, "To:\tx\n\nbody\n", "To:\tx\r\n\r\nbody\r\n", true},
  };
  // The cases are delivered one after another into one mailbox, so entry i below belongs to case
  // i.
  for (const auto& c : cases) {
    std::vector<std::string> argv{MAILDELIVER_PATH};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    argv.push_back("BoB");  // delivered to the lower-case name
    const auto run = RunProcess(argv, c.input);
    ASSERT_EQ(run.status, 0) << run.err;
  }
  const auto entries = Inbound("bob");
  ASSERT_EQ(entries.size(), std::size(cases));
  std::set<std::string> names;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& c = cases[i];
    const std::string path = FileOf(Folder("bob"), entries[i].number);
    names.insert(path);
    EXPECT_GE(entries[i].number, 0x10000000u);  // eight hexadecimal digits
    // The sign of size tells how the file is kept: positive for enciphered, negative for plain.
    // The magnitude is the length the client receives, after line ends became CR LF: "Subject: c"
    // goes in as 19 bytes and is listed as 22, "Subject: a" goes in as 17 and is listed as -20.
    if (c.enciphered) {
      EXPECT_EQ(entries[i].size, static_cast<std::int32_t>(c.received.size()));
      EXPECT_EQ(Deciphered(path, "bob"), c.received);
      EXPECT_NE(ReadFile(path), c.received);
    } else {
      EXPECT_EQ(entries[i].size, -static_cast<std::int32_t>(c.received.size()));
      EXPECT_EQ(ReadFile(path), c.received);
    }
  }
  EXPECT_EQ(names.size(), entries.size());
  EXPECT_EQ(ListDir(Folder("bob")).size(), entries.size());  // no spool files left
}

TEST_F(Delivery, EncryptMaxSizeDecides) {
  // The setting is a four-byte little-endian number counted in KB, here 1.
  const unsigned char one_kb[4] = {1, 0, 0, 0};
  ASSERT_EQ(brellis::PrfWrite("Vornel", "EncryptMaxSize", one_kb, 4, brellis::kPrfWriteBinary), 0);
  const std::string small(1022, 'x');  // 1024 bytes with CR LF: not above 1 KB
  const std::string large(1024, 'y');  // 1026 bytes with CR LF
  ASSERT_EQ(RunProcess({MAILDELIVER_PATH, "anna"}, small + "\n").status, 0);
  ASSERT_EQ(RunProcess({MAILDELIVER_PATH, "anna"}, large + "\n").status, 0);
  const auto entries = Inbound("anna");
  ASSERT_EQ(entries.size(), 2u);
  // A text of exactly the limit stays plain, hence -1024; two bytes more and it is enciphered.
  // Neither call passes a flag, so the setting decides.
  EXPECT_EQ(entries[0].size, -1024);
  EXPECT_EQ(entries[1].size, 1026);
  EXPECT_EQ(Deciphered(FileOf(Folder("anna"), entries[1].number), "anna"), large + "\r\n");
}

TEST_F(Delivery, RefusalsLeaveNothingBehind) {
  // Unknown user, and names that cannot name a folder.
  for (const char* user : {"carol", "../bob", ".hidden", "an;na", "abcdefghijklmnopqrstuv"}) {
    const auto run = RunProcess({MAILDELIVER_PATH, user}, "Subject: x\n\n");
    EXPECT_EQ(run.status, 67) << user;
  }
  EXPECT_TRUE(ListDir(dirs_.maildir()).empty());
  EXPECT_EQ(RunProcess({MAILDELIVER_PATH}, "").status, 64);
  EXPECT_EQ(RunProcess({MAILDELIVER_PATH, "--bogus", "bob"}, "").status, 64);
  // A directory that cannot be used: the agent keeps the message (75), one
  // line says which setting and why.
  const std::string mistyped = dirs_.root() + "/mial";
  const struct {
    std::string setting;
    std::string line;
  } unusable[] = {
      {"ETC", "maildeliver: ETC not defined\n"},
      {"MAILDIR=" + mistyped, "maildeliver: MAILDIR=" + mistyped + ": does not exist\n"},
      {"TMP=" + mistyped, "maildeliver: TMP=" + mistyped + ": does not exist\n"},
  };
  for (const auto& c : unusable) {
    const auto run = RunProcess({MAILDELIVER_PATH, "bob"}, "x\n", {c.setting});
    EXPECT_EQ(run.status, 75) << c.setting;
    EXPECT_EQ(run.err, c.line);
  }
  EXPECT_FALSE(suite_testing::FileExists(mistyped));
  // --help and --version need no environment.
  const auto help = RunProcess({MAILDELIVER_PATH, "--help"}, "", {"ETC", "MAILDIR", "TMP"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: maildeliver ", 0), 0u) << help.out;
  const auto version = RunProcess({MAILDELIVER_PATH, "--version"}, "", {"ETC", "MAILDIR", "TMP"});
  EXPECT_EQ(version.out, "maildeliver 1.20\n");

  // Q_INI held elsewhere past the wait: temporary failure, no file, no entry.
  {
    brellis::NamedLock held(brellis::kIniLock, 1000, 0);
    ASSERT_TRUE(held.held());
    const auto run = RunProcess({MAILDELIVER_PATH, "--lock-timeout", "200", "bob"}, "Subject: x\n\n");
    EXPECT_EQ(run.status, 75) << run.err << run.out << ReadFile(dirs_.etc() + "/Maildeliver.err");
  }
  EXPECT_TRUE(Inbound("bob").empty());
  EXPECT_TRUE(ListDir(Folder("bob")).empty());

  // A user list that cannot be read names nobody unknown: the agent keeps
  // the message for a later try rather than bouncing it.
  ASSERT_TRUE(suite_testing::DamageStoredValue(dirs_.etc() + "/user.ini", "UserList", "UserList"));
  for (const char* user : {"bob", "carol"}) {
    const auto run = RunProcess({MAILDELIVER_PATH, user}, "Subject: x\n\n");
    EXPECT_EQ(run.status, 75) << user << run.err;
  }
  EXPECT_TRUE(ListDir(Folder("bob")).empty());
}

// MailboxInbound has no cap: the 641st entry is appended like the first,
// after the whole entries only (stray bytes would shift it).
TEST_F(Delivery, LongInboundListGrows) {
  // 640 entries of 8 bytes and 3 stray bytes make 5123. The new entry has to start at 5120, where
  // Inbound, reading in steps of 8, looks for the 641st; written at 5123 it would be read mixed
  // with the stray bytes. Inbound's buffer of 6000 bytes has room for 750 entries.
  std::string listed(640 * 8 + 3, '\x01');
  ASSERT_EQ(brellis::PrfWrite("bob", "MailboxInbound", listed.data(), static_cast<int>(listed.size()),
                              brellis::kPrfWriteBinary),
            0);
  ASSERT_EQ(RunProcess({MAILDELIVER_PATH, "--plain", "bob"}, "Subject: x\n\n").status, 0);
  const auto entries = Inbound("bob");
  ASSERT_EQ(entries.size(), 641u);
  // "Subject: x" is 10 characters and two CR LF add 4, so 14, negative for a plain file.
  EXPECT_EQ(entries.back().size, -14);
  EXPECT_TRUE(suite_testing::FileExists(FileOf(Folder("bob"), entries.back().number)));
}

TEST_F(Delivery, ConcurrentProcessesLoseNothing) {
  constexpr int kProcesses = 6;
  constexpr int kEach = 5;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A gtest failure in the child would not reach the parent, so failed runs are counted and
      // handed over as the exit status, at most 5.
      int failures = 0;
      for (int i = 0; i < kEach; ++i) {
        const std::string body = "Subject: " + std::to_string(p) + "/" + std::to_string(i) + "\n\nx\n";
        // i runs from 0 to 4, so each process makes three plain and two enciphered deliveries.
        const auto run = RunProcess({MAILDELIVER_PATH, i % 2 ? "--encipher" : "--plain", "bob"}, body);
        if (run.status != 0) ++failures;
      }
      // _exit leaves without destructors or exit handlers, so the child neither runs the fixture's
      // clean-up nor flushes output buffered before the fork a second time.
      _exit(failures);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto entries = Inbound("bob");
  // Processes that read the list and wrote it back without excluding each other would lose
  // entries, and the count would fall below 6 * 5 = 30.
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kProcesses * kEach));
  std::set<std::uint32_t> numbers;
  std::set<std::string> subjects;
  for (const auto& e : entries) {
    numbers.insert(e.number);
    const std::string text = delivery_testing::StoredText(Folder("bob"), "bob", e);
    EXPECT_EQ(static_cast<std::int32_t>(text.size()), e.size >= 0 ? e.size : -e.size);
    // The subject carries process and round, such as "Subject: 3/4", so 30 different ones show
    // that no text took the place of another.
    subjects.insert(text.substr(0, text.find("\r\n")));
  }
  EXPECT_EQ(numbers.size(), entries.size());
  EXPECT_EQ(subjects.size(), entries.size());
  EXPECT_EQ(ListDir(Folder("bob")).size(), entries.size());
}

}  // namespace
