// RETR and TOP (fld_retr) on message files of a fresh mail store: the exact
// wire bytes for plain and enciphered messages, the checks, a vanished file,
// and the temporary file of a deciphering.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "brellis.h"
#include "mailstore.h"
#include "retrieval_support.h"
#include "session.h"
#include "suite_testing.h"

namespace vornel {
namespace {

using retrieval_test::Entry;
using retrieval_test::Talk;
using suite_testing::FileExists;
using suite_testing::ListDir;
using suite_testing::ReadFile;
using suite_testing::WriteFile;

// The wire form of a text with LF line ends (no long lines, no dots).
std::string Crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

const std::string kHeader = "From: alice@example.org\nSubject: hello\n";
const std::string kFiveBody = "one\ntwo\nthree\nfour\nfive\n";

class RetrievalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(brellis::SetVariable(brellis::program_err_file, "Vornel.err"));
    maildir_ = dirs_.maildir() + "/bob";
    ASSERT_EQ(mkdir(maildir_.c_str(), 0700), 0);
  }

  // A plain message file; its table entry carries the stored size.
  MessageEntry Plain(std::uint32_t number, const std::string& bytes) {
    const MessageEntry entry = Entry(number, static_cast<std::int32_t>(bytes.size()), false);
    WriteFile(maildir_ + "/" + entry.file_name().c_str(), bytes);
    return entry;
  }

  // An enciphered message file of user, made from plain text with LF line
  // ends by the mail store library.
  MessageEntry Enciphered(std::uint32_t number, const std::string& text, const std::string& user = "bob",
                          const std::string& folder = "") {
    const std::string source = dirs_.root() + "/plain.txt";
    WriteFile(source, text);
    MessageEntry entry = Entry(number, static_cast<std::int32_t>(Crlf(text).size()), true);
    const std::string target = (folder.empty() ? maildir_ : folder) + "/" + entry.file_name().c_str();
    EXPECT_EQ(mailstore::StoreMessage(user.c_str(), 1, source.c_str(), target.c_str()), 0);
    std::remove(source.c_str());
    return entry;
  }

  retrieval_test::Exchange Retr(MessageTable& table, int number, int lines = -1,
                                const char* user = "bob") {
    return Talk([&](int socket) {
      socket_ = socket;
      return fld_retr(socket, user, number, lines, maildir_.c_str(), table);
    });
  }

  std::string ErrFile() const {
    const std::string path = dirs_.etc() + "/Vornel.err";
    return FileExists(path) ? ReadFile(path) : "";
  }

  suite_testing::TestDirs dirs_;
  std::string maildir_;
  int socket_ = -1;
};

TEST_F(RetrievalTest, RetrOfPlainMessages) {
  const std::string text = kHeader + "\n" + "Hello Bob,\n\nbye\n";
  struct Case {
    const char* name;
    std::string stored;
    std::string lines;  // after "+OK n octets"
  } cases[] = {
      {"crlf", Crlf(text), Crlf(text)},
      {"bare_lf", text, Crlf(text)},
      {"dots", Crlf(kHeader + "\n.hidden\n.\nend\n"), Crlf(kHeader + "\n..hidden\n..\nend\n")},
      {"line_300", std::string(300, 'x') + "\r\nz\r\n",
       std::string(254, 'x') + "\r\n" + std::string(46, 'x') + "\r\nz\r\n"},
      {"no_final_line_end", "a\r\nb", "a\r\nb\r\n"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    MessageTable table = {Plain(0x3a1b2c4d, c.stored)};
    const auto exchange = Retr(table, 1);
    EXPECT_EQ(exchange.result, STATE_TRANSACTION) << c.name;
    EXPECT_EQ(exchange.wire, "+OK " + std::to_string(c.stored.size()) + " octets\r\n" + c.lines + ".\r\n")
        << c.name;
  }
}

TEST_F(RetrievalTest, TopCases) {
  struct Case {
    const char* name;
    std::string text;
    int lines;
    std::string sent;  // after "+OK top of message follows"
  } cases[] = {
      {"top_0", kHeader + "\n" + kFiveBody, 0, kHeader + "\n"},
      {"top_2_of_5", kHeader + "\n" + kFiveBody, 2, kHeader + "\none\ntwo\n"},
      {"top_10_of_2", kHeader + "\n" + "one\ntwo\n", 10, kHeader + "\none\ntwo\n"},
      {"top_no_empty_line", "a: 1\nb: 2\nc: 3\n", 1, "a: 1\nb: 2\nc: 3\n"},
      {"top_negative", kHeader + "\n" + kFiveBody, -3, kHeader + "\n"},
  };
  for (const Case& c : cases) {
    MessageTable table = {Plain(0x11, Crlf(c.text))};
    const auto exchange = Retr(table, 1, c.lines);
    EXPECT_EQ(exchange.result, STATE_TRANSACTION) << c.name;
    EXPECT_EQ(exchange.wire, "+OK top of message follows\r\n" + Crlf(c.sent) + ".\r\n") << c.name;
  }
  // TOP 1 -1 is RETR 1.
  MessageTable table = {Plain(0x11, Crlf(kHeader + "\n" + kFiveBody))};
  const std::string whole = Retr(table, 1, -1).wire;
  EXPECT_EQ(whole, "+OK " + std::to_string(Crlf(kHeader + "\n" + kFiveBody).size()) + " octets\r\n" +
                       Crlf(kHeader + "\n" + kFiveBody) + ".\r\n");
}

TEST_F(RetrievalTest, ChecksBeforeAnyText) {
  MessageTable empty;
  EXPECT_EQ(Retr(empty, 1).wire, "-ERR no messages in mailbox\r\n");
  MessageTable table = {Plain(1, "a\r\n"), Plain(2, "b\r\n"), Plain(3, "c\r\n")};
  table[1].marked = true;
  for (int number : {0, 4, 9, -1}) {
    EXPECT_EQ(Retr(table, number).wire, "-ERR invalid message; number out of range\r\n") << number;
  }
  EXPECT_EQ(Retr(table, 2).wire, "-ERR message 2 has been marked for deletion\r\n");
  EXPECT_EQ(Retr(table, 2, 5).wire, "-ERR message 2 has been marked for deletion\r\n");
  EXPECT_EQ(Retr(table, 3).wire, "+OK 3 octets\r\nc\r\n.\r\n");
  EXPECT_EQ(ErrFile(), "");
}

TEST_F(RetrievalTest, EncipheredMessageEqualsItsPlainTextAndLeavesNoTemporaryFile) {
  const std::string text = kHeader + "\n" + "Dear Bob,\n.dot line\n" + std::string(300, 'q') + "\nend";
  MessageTable table = {Plain(1, Crlf(text)), Enciphered(0x3a1b2c4d, text)};
  EXPECT_NE(ReadFile(maildir_ + "/3a1b2c4d.msg").substr(0, 20), Crlf(text).substr(0, 20));
  const auto plain = Retr(table, 1);
  const auto enciphered = Retr(table, 2);
  EXPECT_EQ(enciphered.result, STATE_TRANSACTION);
  EXPECT_EQ(enciphered.wire, plain.wire);
  EXPECT_TRUE(ListDir(dirs_.tmp()).empty());
  const auto top = Retr(table, 2, 1);
  EXPECT_EQ(top.wire, "+OK top of message follows\r\n" + Crlf(kHeader + "\nDear Bob,\n") + ".\r\n");
  EXPECT_TRUE(ListDir(dirs_.tmp()).empty());
  EXPECT_EQ(ErrFile(), "");
}

// Under another user's key the stream deciphers to other bytes: the text is
// not bob's.
TEST_F(RetrievalTest, EncipheredMessageNeedsTheOwnersKey) {
  const std::string text = kHeader + "\nfor bob only\n";
  MessageTable table = {Enciphered(0x20, text)};
  const auto wrong = Retr(table, 1, -1, "eve");
  EXPECT_EQ(wrong.result, STATE_TRANSACTION);
  EXPECT_EQ(wrong.wire.find("for bob only"), std::string::npos);
  EXPECT_TRUE(ListDir(dirs_.tmp()).empty());
}

TEST_F(RetrievalTest, VanishedFileGivesTheErrorLineAndAnEmptyAnswer) {
  for (bool enciphered : {false, true}) {
    MessageTable table = {Entry(0xabc, 321, enciphered)};
    const auto exchange = Retr(table, 1);
    EXPECT_EQ(exchange.result, STATE_TRANSACTION);
    EXPECT_EQ(exchange.wire, "+OK 321 octets\r\n.\r\n");
    char expected[128];
    std::snprintf(expected, sizeof expected, "%05d fld_retr():fopen() Could not open %s/abc.msg\n", socket_,
                  maildir_.c_str());
    const std::string err = ErrFile();
    ASSERT_GE(err.size(), std::strlen(expected)) << err;
    EXPECT_EQ(err.substr(err.size() - std::strlen(expected)), expected) << err;
    std::remove((dirs_.etc() + "/Vornel.err").c_str());
    EXPECT_TRUE(ListDir(dirs_.tmp()).empty());
  }
}

// A temporary file that cannot be made: the client is told at once, and is
// not handed an empty message in place of the real one.
TEST_F(RetrievalTest, NoTemporaryFileMeansAnErrorReply) {
  MessageTable table = {Enciphered(0x30, kHeader + "\nbody\n")};
  ASSERT_TRUE(brellis::SetVariable(brellis::TMPPath, (dirs_.root() + "/none").c_str()));
  const auto exchange = Retr(table, 1);
  ASSERT_TRUE(brellis::SetVariable(brellis::TMPPath, dirs_.tmp().c_str()));
  EXPECT_EQ(exchange.result, STATE_TRANSACTION);
  EXPECT_EQ(exchange.wire, "-ERR message 1 cannot be read now\r\n");
  EXPECT_NE(ErrFile().find("fld_retr() could not decipher"), std::string::npos);
}

// The client has gone: the first write fails, the code comes back, and the
// temporary file of the deciphering is gone too.
TEST_F(RetrievalTest, FailedSendReturnsTheCodeAndRemovesTheTemporaryFile) {
  std::string big;
  while (big.size() < 300000) big += "line of a large enciphered message\n";
  MessageTable table = {Enciphered(0x40, big)};
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  close(fds[1]);
  EXPECT_GT(fld_retr(fds[0], "bob", 1, -1, maildir_.c_str(), table), kSocketErrorBase);
  close(fds[0]);
  EXPECT_TRUE(ListDir(dirs_.tmp()).empty());
}

// A large message arrives byte for byte, through many writes.
TEST_F(RetrievalTest, LargeMessagesArriveIntact) {
  std::string text = kHeader + "\n";
  for (int i = 0; text.size() < 3 * 1024 * 1024; ++i) text += "line " + std::to_string(i) + " of the body\n";
  MessageTable table = {Plain(1, Crlf(text)), Enciphered(2, text)};
  const std::string expected = "+OK " + std::to_string(Crlf(text).size()) + " octets\r\n" + Crlf(text) + ".\r\n";
  EXPECT_EQ(Retr(table, 1).wire, expected);
  EXPECT_EQ(Retr(table, 2).wire, expected);
  EXPECT_TRUE(ListDir(dirs_.tmp()).empty());
}

}  // namespace
}  // namespace vornel
