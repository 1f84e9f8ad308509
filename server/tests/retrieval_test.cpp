// RETR and TOP (fld_retr) on message files of a fresh mail store: the exact
// wire bytes for plain and enciphered messages, the checks, a missing file,
// files that exist but cannot be read, and a client that has gone.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "brellis.h"
#include "mailstore.h"
#include "retrieval_support.h"
#include "session.h"
#include "pop3_client.h"
#include "suite_testing.h"

namespace vornel {
namespace {

using retrieval_test::Entry;
using retrieval_test::Talk;
using suite_testing::FileExists;
using suite_testing::ListDir;
using suite_testing::ReadFile;
using suite_testing::WriteFile;

// The wire form of a text with LF line ends (no dots at line starts).
std::string Crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// What a client keeps of a multi-line answer: the lines after the first,
// up to the ".", each with its CR LF, one leading "." of a line removed.
std::string Unstuffed(const std::string& wire) {
  std::string body;
  std::size_t at = wire.find("\r\n") + 2;
  for (std::size_t end; (end = wire.find("\r\n", at)) != std::string::npos; at = end + 2) {
    const std::string line = wire.substr(at, end - at);
    if (line == ".") return body;
    body += (line[0] == '.' ? line.substr(1) : line) + "\r\n";
  }
  return body + "(no end line)";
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
    return Talk([&](Stream& stream) {
      socket_ = stream.socket();
      return fld_retr(stream, user, number, lines, maildir_.c_str(), table);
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

// Lines of every length go out whole; for a message stored with CR LF line
// ends the client keeps exactly the stored bytes, as many as announced.
const std::string k998(998, 'x');
const std::string k5000 = std::string(4999, 'y') + ".";
// A text of n bytes once its CR LF pairs are read as LF: the reader's
// piece of 16384 bytes and its edges.
std::string TextOfSize(std::size_t n) {
  std::string text = kHeader + "\n";
  while (text.size() + 80 < n) text += std::string(79, 'p') + "\n";
  text += std::string(n - text.size() - 1, 'q') + "\n";
  return text;
}
// Stored lines of exactly n bytes (n >= 2), the last ended with CR LF: the
// file as it stands up to one of the server's 65536-byte reads.
std::string StoredOfSize(std::size_t n) {
  std::string stored;
  while (stored.size() + 160 < n) stored += std::string(78, 'r') + "\r\n";
  return stored + std::string(n - stored.size() - 2, 's') + "\r\n";
}
constexpr std::size_t kRead = 65536;
const std::vector<std::pair<const char*, std::string>>& StoredMessages() {
  static const std::vector<std::pair<const char*, std::string>> messages = {
      {"read_less_one", StoredOfSize(kRead - 1)},
      {"read", StoredOfSize(kRead)},
      {"read_and_one", StoredOfSize(kRead + 1)},
      // A CR LF pair, a line that begins with ".", a CR of the text at the
      // edge between two reads.
      {"crlf_across_reads", StoredOfSize(kRead - 2) + "x\r\nend\r\n"},
      {"dot_after_read", StoredOfSize(kRead) + ".dot\r\n.\r\n"},
      {"lone_cr_ends_read", StoredOfSize(kRead - 1) + "\rb\r\n"},
      {"cr_lf_second_read", StoredOfSize(2 * kRead - 1) + "\r\n.\r\n"},
      {"piece_less_one", Crlf(TextOfSize(16383))},
      {"piece", Crlf(TextOfSize(16384))},
      {"piece_and_one", Crlf(TextOfSize(16385))},
      {"short", Crlf(kHeader + "\nHello Bob,\n\nbye\n")},
      {"line_998", Crlf(kHeader + "\n" + k998 + "\nend\n")},
      {"line_5000", Crlf(kHeader + "\n" + k5000 + "\n" + k5000 + "\n")},
      {"dots", Crlf(kHeader + "\n.hidden\n.\n..\n." + k998 + "\nend\n")},
      {"nul", Crlf(kHeader + "\n") + std::string("a\0b\r\n\0\r\n", 8)},
      {"eight_bit", Crlf(kHeader + "\nGr\xC3\xBC\xC3\x9F" "e \xE9t\xE9 \xFF\x80\n")},
      {"lone_cr", Crlf(kHeader + "\na\rb\n")},
      {"empty", ""},
  };
  return messages;
}

TEST_F(RetrievalTest, PlainMessagesArriveAsStoredInTheAnnouncedSize) {
  for (const auto& [name, stored] : StoredMessages()) {
    MessageTable table = {Plain(0x3a1b2c4d, stored)};
    const auto exchange = Retr(table, 1);
    EXPECT_EQ(exchange.result, STATE_TRANSACTION) << name;
    const std::string first = "+OK " + std::to_string(stored.size()) + " octets\r\n";
    EXPECT_EQ(exchange.wire.substr(0, first.size()), first) << name;
    EXPECT_EQ(Unstuffed(exchange.wire), stored) << name;
  }
  EXPECT_EQ(ErrFile(), "");
}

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
      {"line_5000_dot", "." + k5000 + "\r\nz\r\n", ".." + k5000 + "\r\nz\r\n"},
      {"no_final_line_end", "a\r\n" + k998, "a\r\n" + k998 + "\r\n"},
      {"no_final_line_end_one_char", "a\r\nb", "a\r\nb\r\n"},
      // A CR as the last byte, at the end of a read: text, then the line end.
      {"cr_last_at_read_end", StoredOfSize(kRead - 1) + "\r", StoredOfSize(kRead - 1) + "\r\r\n"},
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
      {"top_long_lines", kHeader + "\n" + k5000 + "\n" + k998 + "\nlast\n", 2,
       kHeader + "\n" + k5000 + "\n" + k998 + "\n"},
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

// An enciphered message is deciphered in memory: it arrives exactly as its
// plain twin does, even with no usable TMP directory, and leaves nothing in
// TMP.
TEST_F(RetrievalTest, EncipheredMessagesEqualTheirPlainTexts) {
  const std::vector<std::pair<const char*, std::string>> texts = {
      {"short", kHeader + "\nDear Bob,\n.dot line\nend"},
      {"long_lines", kHeader + "\n" + k998 + "\n." + k5000 + "\n" + k5000 + "\n"},
      {"eight_bit", kHeader + "\n\xC3\xBC\xE9\xFF\x80\x01 \x7F\n"},
      {"block_sized", std::string(8, 'a') + "\n" + std::string(15, 'b')},
      {"empty", ""},
  };
  ASSERT_TRUE(brellis::SetVariable(brellis::TMPPath, (dirs_.root() + "/none").c_str()));
  for (const auto& [name, text] : texts) {
    MessageTable table = {Plain(1, Crlf(text)), Enciphered(0x3a1b2c4d, text)};
    EXPECT_NE(ReadFile(maildir_ + "/3a1b2c4d.msg").substr(0, 8), Crlf(text).substr(0, 8)) << name;
    const auto plain = Retr(table, 1);
    const auto enciphered = Retr(table, 2);
    EXPECT_EQ(enciphered.result, STATE_TRANSACTION) << name;
    EXPECT_EQ(enciphered.wire, plain.wire) << name;
    EXPECT_EQ(Retr(table, 2, 1).wire, Retr(table, 1, 1).wire) << name;
  }
  ASSERT_TRUE(brellis::SetVariable(brellis::TMPPath, dirs_.tmp().c_str()));
  const std::string text = kHeader + "\nDear Bob,\nsecond\n";
  MessageTable table = {Enciphered(7, text)};
  EXPECT_EQ(Retr(table, 1, 1).wire, "+OK top of message follows\r\n" + Crlf(kHeader + "\nDear Bob,\n") + ".\r\n");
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

// A listed message whose file is missing (a mistyped MAILDIR, a file
// removed by hand) is a failure, not an empty message: a client that took
// it for one would delete the real message.
TEST_F(RetrievalTest, MissingFileMeansAnErrorReply) {
  for (bool enciphered : {false, true}) {
    MessageTable table = {Entry(0xabc, 321, enciphered)};
    for (int lines : {-1, 0}) {
      const auto exchange = Retr(table, 1, lines);
      EXPECT_EQ(exchange.result, STATE_TRANSACTION);
      EXPECT_EQ(exchange.wire, "-ERR message 1 cannot be read now\r\n") << enciphered << lines;
    }
    char expected[128];
    std::snprintf(expected, sizeof expected, "%05d fld_retr():fopen() Could not open %s/abc.msg, rc=2\n", socket_,
                  maildir_.c_str());
    const std::string err = ErrFile();
    ASSERT_GE(err.size(), std::strlen(expected)) << err;
    EXPECT_EQ(err.substr(err.size() - std::strlen(expected)), expected) << err;
    std::remove((dirs_.etc() + "/Vornel.err").c_str());
    EXPECT_TRUE(ListDir(dirs_.tmp()).empty());
  }
}

// A message file that exists but cannot be read is never passed off as an
// empty message: "-ERR" before any "+OK", the detail in the error file.
TEST_F(RetrievalTest, UnreadableFileMeansAnErrorReply) {
  for (bool enciphered : {false, true}) {
    MessageTable table = {Entry(0x50, 10, enciphered), Entry(0x51, 10, enciphered)};
    ASSERT_EQ(mkdir((maildir_ + "/50.msg").c_str(), 0700), 0);  // read fails
    ASSERT_EQ(symlink("/etc/hostname", (maildir_ + "/51.msg").c_str()), 0);  // open fails
    EXPECT_EQ(Retr(table, 1).wire, "-ERR message 1 cannot be read now\r\n") << enciphered;
    EXPECT_EQ(Retr(table, 1, 0).wire, "-ERR message 1 cannot be read now\r\n") << enciphered;
    EXPECT_EQ(Retr(table, 2).wire, "-ERR message 2 cannot be read now\r\n") << enciphered;
    const std::string err = ErrFile();
    EXPECT_NE(err.find("fld_retr() read error in " + maildir_ + "/50.msg"), std::string::npos) << err;
    EXPECT_NE(err.find("fld_retr():fopen() Could not open " + maildir_ + "/51.msg, rc="), std::string::npos)
        << err;
    rmdir((maildir_ + "/50.msg").c_str());
    std::remove((maildir_ + "/51.msg").c_str());
    std::remove((dirs_.etc() + "/Vornel.err").c_str());
  }
}

// No descriptor left (a session among too many connections): the file
// exists, so the answer is "-ERR", not an empty message. Run in a child
// process whose descriptor limit is used up.
TEST_F(RetrievalTest, NoDescriptorLeftMeansAnErrorReply) {
  MessageTable table = {Plain(1, "a\r\n"), Enciphered(2, "b\n")};
  for (int number : {1, 2}) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      constexpr int kSocket = 10;
      if (dup2(fds[0], kSocket) != kSocket) _exit(2);
      for (int fd = 3; fd < kSocket; ++fd) close(fd);
      close_range(kSocket + 1, ~0U, 0);
      const rlimit limit{kSocket + 1, kSocket + 1};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(3);
      while (open("/dev/null", O_RDONLY) >= 0) {
      }
      Stream stream(kSocket);
      const int result = fld_retr(stream, "bob", number, -1, maildir_.c_str(), table);
      _exit(result == STATE_TRANSACTION ? 0 : 4);
    }
    close(fds[0]);
    std::string wire;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[1], buffer, sizeof buffer)) > 0;) wire.append(buffer, static_cast<std::size_t>(n));
    close(fds[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(wire, "-ERR message " + std::to_string(number) + " cannot be read now\r\n");
  }
}

// The client has gone: the first write of a large enciphered answer fails
// and the code comes back.
TEST_F(RetrievalTest, FailedSendReturnsTheCode) {
  std::string big;
  while (big.size() < 300000) big += "line of a large enciphered message\n";
  MessageTable table = {Enciphered(0x40, big)};
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  close(fds[1]);
  Stream stream(fds[0]);
  EXPECT_GT(fld_retr(stream, "bob", 1, -1, maildir_.c_str(), table), kSocketErrorBase);
  close(fds[0]);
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

// A long answer is held back in full segments while it is written; once
// it is, the socket holds nothing back, or the next reply would wait.
TEST_F(RetrievalTest, LongAnswerLeavesTheSocketHoldingNothingBack) {
  std::string text = kHeader + "\n";
  while (text.size() < 300000) text += "a line of a long message\n";
  MessageTable table = {Plain(1, Crlf(text)), Plain(2, "short\r\n")};
  int client = -1;
  int server = -1;
  ASSERT_TRUE(pop3test::LoopbackConnection(&client, &server));
  std::string wire;
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = read(client, buffer, sizeof buffer)) > 0;) wire.append(buffer, static_cast<std::size_t>(n));
  });
  {
    Stream stream(server);
    for (int number : {1, 2}) {
      EXPECT_EQ(fld_retr(stream, "bob", number, -1, maildir_.c_str(), table), STATE_TRANSACTION);
      int corked = -1;
      socklen_t size = sizeof corked;
      ASSERT_EQ(getsockopt(server, IPPROTO_TCP, TCP_CORK, &corked, &size), 0);
      EXPECT_EQ(corked, 0) << number;
    }
  }
  shutdown(server, SHUT_WR);
  reader.join();
  close(server);
  close(client);
  EXPECT_EQ(wire, "+OK " + std::to_string(Crlf(text).size()) + " octets\r\n" + Crlf(text) +
                      ".\r\n+OK 7 octets\r\nshort\r\n.\r\n");
}

}  // namespace
}  // namespace vornel
