// The maildrop snapshot at login and its write-back at the end, end to end.
#include <gtest/gtest.h>

#include "brellis.h"
#include "platform/datetime.h"
#include "server_fixture.h"

namespace pop3test {
namespace {

using Entries = std::vector<StoredEntry>;

// The tests write the stored lists and message files directly, run sessions as a client, and then
// read the store back. In a list entry the first number, in hex, names the message file and the
// second is its size: negative for a plain message, zero or positive for an enciphered one.
class Maildrop : public ServerTest {
 protected:
  void SetUp() override {
    AddUser("bob", "secret");
    StartServer();
  }
  // Returns the answer to the login, whose count and octet total show which table the server built
  // from the lists.
  std::string LoginBob(Pop3Client& client) {
    Connect(client);
    return Login(client, "bob", "secret");
  }
  std::size_t Commits() const {
    const std::string log = Etc("Vornel.log");
    std::size_t count = 0;
    // Stepping one character past each hit keeps the search from finding the same one again.
    for (std::size_t at = 0; (at = log.find("mailbox update", at)) != std::string::npos; ++at) ++count;
    return count;
  }
  void Quit(Pop3Client& client) {
    // Taken before QUIT, because the commit may be logged before the client looks. The log also
    // keeps the lines of earlier sessions in the same test, so only a rise in the count proves
    // that this session has committed. Without this wait a test could read the list before it is
    // rewritten.
    const std::size_t before = Commits();
    ASSERT_EQ(client.Command("QUIT"), kShutdown);
    ASSERT_TRUE(client.WaitClosed());
    // The commit follows the closing reply; its log line marks its end.
    ASSERT_TRUE(Eventually([&] { return Commits() > before; }));
  }
};

TEST_F(Maildrop, MailboxAndInboundBecomeTheTable) {
  WriteList("bob", "Mailbox", {{0x11, -300}, {0x12, 500}});
  Pop3Client client;
  // The total adds sizes without their sign: 300 plain and 500 enciphered octets make 800.
  EXPECT_EQ(LoginBob(client), "+OK bob's mailbox has 2 message(s) (800 octets)");
  EXPECT_EQ(client.Command("UIDL"), "+OK unique-id listing follows");
  EXPECT_EQ(client.ReadMultiLine(), (std::vector<std::string>{"1 11.msg", "2 12.msg"}));
  Quit(client);

  // Written after the first session has committed, so the entry is new to the second login; it is
  // numbered behind the entries of Mailbox.
  WriteList("bob", "MailboxInbound", {{0x13, -40}});
  Pop3Client again;
  EXPECT_EQ(LoginBob(again), "+OK bob's mailbox has 3 message(s) (840 octets)");
  EXPECT_EQ(again.Command("LIST 3"), "+OK 3 40");
  // Taken over at once: the inbound list is gone and Mailbox lists all.
  EXPECT_EQ(ReadValue("bob", "MailboxInbound"), "");
  EXPECT_EQ(ReadList("bob", "Mailbox"), (Entries{{0x11, -300}, {0x12, 500}, {0x13, -40}}));
}

TEST_F(Maildrop, EmptyAndZeroSized) {
  Pop3Client client;
  EXPECT_EQ(LoginBob(client), "+OK bob's mailbox has 0 message(s) (0 octets)");
  Quit(client);
  // Zero has no sign to mark a plain message, so the entry counts as enciphered and must come back
  // from the write-back as zero.
  WriteList("bob", "Mailbox", {{0x14, 0}});
  Pop3Client again;
  EXPECT_EQ(LoginBob(again), "+OK bob's mailbox has 1 message(s) (0 octets)");
  EXPECT_EQ(again.Command("LIST 1"), "+OK 1 0");
  Quit(again);
  EXPECT_EQ(ReadList("bob", "Mailbox"), (Entries{{0x14, 0}}));  // still enciphered
}

TEST_F(Maildrop, DeleAndQuitDeletesTheFileAndRewritesTheList) {
  WriteMessage(dirs_.maildir(), "bob", 0x11, "a\r\n");
  WriteMessage(dirs_.maildir(), "bob", 0x12, "b\r\n");
  WriteList("bob", "Mailbox", {{0x11, -300}, {0x12, 500}});
  Pop3Client client;
  // The files hold 3 octets each, yet the answer says 800: login takes the sizes from the list and
  // not from the files.
  ASSERT_EQ(LoginBob(client), "+OK bob's mailbox has 2 message(s) (800 octets)");
  ASSERT_EQ(client.Command("DELE 1"), "+OK message 1 marked for deletion");
  Quit(client);
  EXPECT_FALSE(suite_testing::FileExists(MessagePath("bob", "11.msg")));
  EXPECT_TRUE(suite_testing::FileExists(MessagePath("bob", "12.msg")));
  EXPECT_EQ(ReadList("bob", "Mailbox"), (Entries{{0x12, 500}}));
  EXPECT_NE(Etc("Vornel.log").find(" S   mailbox update: 1 message(s) deleted\n"), std::string::npos);
}

TEST_F(Maildrop, EveryMessageMarkedLeavesAnEmptyList) {
  WriteMessage(dirs_.maildir(), "bob", 0xa, "a\r\n");
  WriteMessage(dirs_.maildir(), "bob", 0xb, "b\r\n");
  // One message comes from each list, so the deletion has to cover entries taken over from
  // MailboxInbound as well.
  WriteList("bob", "Mailbox", {{0xa, -3}});
  WriteList("bob", "MailboxInbound", {{0xb, -3}});
  Pop3Client client;
  ASSERT_EQ(LoginBob(client), "+OK bob's mailbox has 2 message(s) (6 octets)");
  ASSERT_EQ(client.Command("DELE 1"), "+OK message 1 marked for deletion");
  ASSERT_EQ(client.Command("DELE 2"), "+OK message 2 marked for deletion");
  Quit(client);
  EXPECT_TRUE(suite_testing::ListDir(dirs_.maildir() + "/bob").empty());
  EXPECT_TRUE(ReadList("bob", "Mailbox").empty());
  EXPECT_TRUE(ReadList("bob", "MailboxInbound").empty());
}

// The first check date is written once; the last one at every session.
TEST_F(Maildrop, LoginAndQuitWritesTheCheckDates) {
  // The length is given because the value contains zero bytes, which would otherwise end the
  // string early.
  const std::string old_date("\x01\x02\x03\x04\x05\x06\xC5\x07\x00\x00\x01\x00", 12);
  (void)brellis::PrfWrite("bob", "POPFirstMailCheckDate", old_date.data(), 12, brellis::kPrfWriteBinary);
  WriteList("bob", "MailboxInbound", {{0x13, -40}});
  Pop3Client client;
  ASSERT_EQ(LoginBob(client), "+OK bob's mailbox has 1 message(s) (40 octets)");
  Quit(client);
  EXPECT_EQ(ReadList("bob", "Mailbox"), (Entries{{0x13, -40}}));
  EXPECT_EQ(ReadValue("bob", "POPFirstMailCheckDate"), old_date);
  const std::string last = ReadValue("bob", "POPLastMailCheckDate");
  ASSERT_EQ(last.size(), 12u);
  const platform::DateTime now = platform::CurrentDateTime();
  // The year is stored low byte first: C5 07 in the old date is 0x07C5, or 1989. The casts keep a
  // byte such as C5 from turning negative before the two are joined.
  const int year = static_cast<unsigned char>(last[6]) | static_cast<unsigned char>(last[7]) << 8;
  EXPECT_EQ(year, now.year);
  EXPECT_EQ(static_cast<unsigned char>(last[5]), now.month);

  (void)brellis::PrfWrite("bob", "POPFirstMailCheckDate", nullptr, 0, brellis::kPrfDeleteKey);
  Pop3Client again;
  ASSERT_EQ(LoginBob(again), "+OK bob's mailbox has 1 message(s) (40 octets)");
  ASSERT_EQ(again.Command("QUIT"), kShutdown);
  ASSERT_TRUE(again.WaitClosed());
  // Removing the key makes the next session count as the first again. The wait is on the value
  // itself, since it is written after the reply to QUIT.
  EXPECT_TRUE(Eventually([&] { return ReadValue("bob", "POPFirstMailCheckDate").size() == 12; }));
}

// No cap on a maildrop: Mailbox and MailboxInbound of any length become
// the table, and the write-back lists every kept message.
TEST_F(Maildrop, SevenHundredMessagesAreAllListed) {
  Entries mailbox, inbound;
  for (unsigned i = 1; i <= 600; ++i) mailbox.push_back({i, -10});
  for (unsigned i = 601; i <= 700; ++i) inbound.push_back({i, -10});
  WriteList("bob", "Mailbox", mailbox);
  WriteList("bob", "MailboxInbound", inbound);
  Pop3Client client;
  ASSERT_EQ(LoginBob(client), "+OK bob's mailbox has 700 message(s) (7000 octets)");
  // File names use the entry number in hex without leading zeros: 700 is 2bc.
  EXPECT_EQ(client.Command("UIDL 700"), "+OK 700 2bc.msg");
  // This test writes lists but no message files, so the commit must drop the entry even though
  // there is no file to delete.
  ASSERT_EQ(client.Command("DELE 1"), "+OK message 1 marked for deletion");
  Quit(client);
  const Entries stored = ReadList("bob", "Mailbox");
  ASSERT_EQ(stored.size(), 699u);
  // The kept entries stay in their order, with the first one gone: 2 to 700, which makes 699.
  EXPECT_EQ(stored.front(), (StoredEntry{2, -10}));
  EXPECT_EQ(stored.back(), (StoredEntry{700, -10}));
  EXPECT_EQ(ReadValue("bob", "MailboxInbound"), "");
}

// MailboxInbound holding no whole entry is taken over (and so removed) all
// the same: an entry appended to it later by a delivery agent that appends
// raw bytes is read where it was written, not shifted by the stray bytes.
TEST_F(Maildrop, StrayInboundBytesNeverShiftALaterEntry) {
  WriteMessage(dirs_.maildir(), "bob", 0x21, "hello\r\n");
  WriteList("bob", "Mailbox", {{0x11, -300}});
  // Half an entry: an entry takes 8 bytes, 4 for the number and 4 for the size, both low byte
  // first.
  const std::string stray("\x21\x00\x00\x00", 4);
  ASSERT_EQ(brellis::PrfWrite("bob", "MailboxInbound", stray.data(), 4, brellis::kPrfWriteBinary), 0);
  Pop3Client client;
  ASSERT_EQ(LoginBob(client), "+OK bob's mailbox has 1 message(s) (300 octets)");
  Quit(client);
  EXPECT_EQ(ReadValue("bob", "MailboxInbound"), "");
  EXPECT_EQ(ReadList("bob", "Mailbox"), (Entries{{0x11, -300}}));

  // The agent appends one entry to whatever the value holds.
  const std::string entry("\x21\x00\x00\x00\xf9\xff\xff\xff", 8);  // 0x21, plain, 7 octets
  // Had the 4 stray bytes stayed, the value would be 12 bytes long and its first 8 would read as
  // message 0x21 with size 0x21, an enciphered message of 33 octets, with the real size left over.
  // The total below would then be 333 and not 307.
  const std::string appended = ReadValue("bob", "MailboxInbound") + entry;
  ASSERT_EQ(brellis::PrfWrite("bob", "MailboxInbound", appended.data(), static_cast<int>(appended.size()),
                              brellis::kPrfWriteBinary),
            0);
  Pop3Client again;
  ASSERT_EQ(LoginBob(again), "+OK bob's mailbox has 2 message(s) (307 octets)");
  EXPECT_EQ(again.Command("UIDL 2"), "+OK 2 21.msg");
  // The size f9 ff ff ff is -7, a plain message of 7 octets, which matches "hello" and its CRLF in
  // the file.
  EXPECT_EQ(again.Command("RETR 2"), "+OK 7 octets");
  EXPECT_EQ(again.ReadMultiLine(), (std::vector<std::string>{"hello"}));
  Quit(again);
}

// A deletion pending from a session cut short is finished at login: its
// file goes and it is listed nowhere, whichever list still names it.
TEST_F(Maildrop, PendingDeletionIsNeverListed) {
  const struct {
    const char* name;
    Entries mailbox;
    Entries inbound;
  } cases[] = {
      {"in Mailbox", {{0x11, -3}, {0x12, -3}}, {}},
      {"in MailboxInbound", {{0x12, -3}}, {{0x11, -3}}},
      {"in both", {{0x11, -3}, {0x12, -3}}, {{0x11, -3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteMessage(dirs_.maildir(), "bob", 0x11, "a\r\n");
    WriteMessage(dirs_.maildir(), "bob", 0x12, "b\r\n");
    WriteList("bob", "Mailbox", c.mailbox);
    WriteList("bob", "MailboxInbound", c.inbound);
    WriteList("bob", "MailboxDeleting", {{0x11, -3}});
    Pop3Client client;
    ASSERT_EQ(LoginBob(client), "+OK bob's mailbox has 1 message(s) (3 octets)");
    EXPECT_FALSE(suite_testing::FileExists(MessagePath("bob", "11.msg")));
    EXPECT_EQ(client.Command("UIDL"), "+OK unique-id listing follows");
    EXPECT_EQ(client.ReadMultiLine(), (std::vector<std::string>{"1 12.msg"}));
    EXPECT_EQ(client.Command("RETR 1"), "+OK 3 octets");
    EXPECT_EQ(client.ReadMultiLine(), (std::vector<std::string>{"b"}));
    EXPECT_EQ(ReadList("bob", "Mailbox"), (Entries{{0x12, -3}}));
    EXPECT_EQ(ReadValue("bob", "MailboxDeleting"), "");
    Quit(client);
    EXPECT_EQ(ReadList("bob", "Mailbox"), (Entries{{0x12, -3}}));
    EXPECT_EQ(ReadValue("bob", "MailboxInbound"), "");
  }
}

}  // namespace
}  // namespace pop3test
