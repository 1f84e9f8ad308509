// The TRANSACTION commands through the real server: a user with three plain
// messages of 100, 200 and 300 octets and a user with none, each command
// line and its exact answer, the marks a QUIT carries out, and delivered
// messages fetched byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pop3_client.h"
#include "realclient_support.h"
#include "suite_testing.h"

namespace {

using Lines = std::vector<std::string>;

// A message of exactly size octets.
std::string MessageOfSize(int number, std::size_t size) {
  std::string text = realclient::Message("number " + std::to_string(number), "");
  text += std::string(size - text.size() - 2, static_cast<char>('a' + number)) + "\r\n";
  return text;
}

struct Row {
  std::string command;
  std::string reply;  // first line; "{n}" stands for the unique id of message n
  Lines more = {};    // the lines of a multi-line answer, "." excluded
  bool multi = false;
};

class TransactionSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    instance_.AddUser("bob", "secret");
    instance_.AddUser("carol", "other");
    for (int i = 1; i <= 3; ++i) instance_.Deliver("bob", MessageOfSize(i, 100 * i), false);
    instance_.Start();
  }

  std::string Expand(std::string text) const {
    for (std::size_t i = 0; i < uids_.size(); ++i) {
      const std::string key = "{" + std::to_string(i + 1) + "}";
      for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), uids_[i]);
    }
    return text;
  }

  void Play(pop3test::Pop3Client& client, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      EXPECT_EQ(client.Command(row.command), Expand(row.reply)) << row.command;
      if (!row.multi) continue;
      Lines expected;
      for (const auto& line : row.more) expected.push_back(Expand(line));
      EXPECT_EQ(client.ReadMultiLine(), expected) << row.command;
    }
  }

  realclient::Instance instance_;
  std::vector<std::string> uids_;
};

const char* const kRange = "-ERR invalid message; number out of range";
const Lines kFullList = {"1 100", "2 200", "3 300"};

TEST_F(TransactionSessionTest, ThreeMessages) {
  pop3test::Pop3Client client;
  instance_.Login(client, "bob", "secret");
  ASSERT_EQ(client.Command("UIDL"), "+OK unique-id listing follows");
  for (const std::string& line : client.ReadMultiLine()) uids_.push_back(line.substr(line.find(' ') + 1));
  ASSERT_EQ(uids_.size(), 3u);
  for (const auto& uid : uids_) EXPECT_TRUE(suite_testing::FileExists(instance_.dirs().maildir() + "/bob/" + uid));

  Play(client, {
      {"NOOP", "+OK"},
      {"STAT", "+OK 3 600"},
      {"LIST", "+OK 3 messages (600 octets)", kFullList, true},
      {"LIST -1", "+OK 3 messages (600 octets)", kFullList, true},
      {"UIDL -1", "+OK unique-id listing follows", {"1 {1}", "2 {2}", "3 {3}"}, true},
      {"LIST 2", "+OK 2 200"},
      {"UIDL 3", "+OK 3 {3}"},
      {"DELE 2", "+OK message 2 marked for deletion"},
      {"LIST", "+OK 2 messages (400 octets)", {"1 100", "3 300"}, true},
      {"UIDL", "+OK unique-id listing follows", {"1 {1}", "3 {3}"}, true},
      {"LIST 2", "-ERR message 2 has been marked for deletion"},
      {"UIDL 2", "-ERR message 2 has been marked for deletion"},
      {"RETR 2", "-ERR message 2 has been marked for deletion"},
      {"TOP 2 1", "-ERR message 2 has been marked for deletion"},
      {"STAT", "+OK 2 400"},
      {"DELE 2", "-ERR message 2 already deleted"},
      {"DELE 4", kRange},
      {"DELE 0", kRange},
      {"LIST 4", kRange},
      {"UIDL 0", kRange},
      {"RETR 9", kRange},
      {"RSET", "+OK 3 messages ready for bob"},
      {"LIST", "+OK 3 messages (600 octets)", kFullList, true},
      {"NOOP", "+OK"},
      {"DELE 1", "+OK message 1 marked for deletion"},
      {"DELE 2", "+OK message 2 marked for deletion"},
      {"DELE 3", "+OK message 3 marked for deletion"},
      {"LIST", "+OK 0 messages (0 octets)", {}, true},
      {"UIDL", "+OK unique-id listing follows", {}, true},
      {"STAT", "+OK 0 0"},
      {"DELE 1", "-ERR message 1 already deleted"},
      {"RSET", "+OK 3 messages ready for bob"},
      {"DELE 2", "+OK message 2 marked for deletion"},
  });
  EXPECT_EQ(client.Command("QUIT").substr(0, 3), "+OK");
  ASSERT_TRUE(client.WaitClosed());

  // The mark of message 2 was carried out at QUIT, and only that one.
  EXPECT_FALSE(suite_testing::FileExists(instance_.dirs().maildir() + "/bob/" + uids_[1]));
  pop3test::Pop3Client again;
  instance_.Login(again, "bob", "secret");
  uids_.erase(uids_.begin() + 1);
  Play(again, {
      {"STAT", "+OK 2 400"},
      {"LIST", "+OK 2 messages (400 octets)", {"1 100", "2 300"}, true},
      {"UIDL", "+OK unique-id listing follows", {"1 {1}", "2 {2}"}, true},
  });
  EXPECT_EQ(again.Command("QUIT").substr(0, 3), "+OK");
}

TEST_F(TransactionSessionTest, EmptyMaildrop) {
  pop3test::Pop3Client client;
  instance_.Login(client, "carol", "other");
  const char* const empty = "-ERR no messages in mailbox";
  Play(client, {
      {"STAT", "+OK 0 0"},
      {"LIST", "+OK 0 messages (0 octets)", {}, true},
      {"LIST 1", empty},
      {"UIDL", "+OK unique-id listing follows", {}, true},
      {"UIDL 1", empty},
      {"DELE 1", empty},
      {"RETR 1", empty},
      {"TOP 1 1", empty},
      {"RSET", "+OK 0 messages ready for carol"},
      {"NOOP", "+OK"},
  });
  EXPECT_EQ(client.Command("QUIT").substr(0, 3), "+OK");
}

// RETR and TOP through the dispatcher: TOP's arguments and TOP 1 -1.
TEST_F(TransactionSessionTest, RetrAndTopThroughTheServer) {
  pop3test::Pop3Client client;
  instance_.Login(client, "bob", "secret");
  const std::string text = MessageOfSize(1, 100);
  Lines lines;
  for (std::size_t p = 0, q; (q = text.find("\r\n", p)) != std::string::npos; p = q + 2) {
    lines.push_back(text.substr(p, q - p));
  }
  Play(client, {
      {"RETR 1", "+OK 100 octets", lines, true},
      {"TOP 1 -1", "+OK 100 octets", lines, true},
      {"TOP 1 0", "+OK top of message follows", Lines(lines.begin(), lines.begin() + 4), true},
      {"TOP 1 1", "+OK top of message follows", lines, true},
      {"TOP 1", "-ERR line count required (e.g.  TOP 1 7)"},
      {"TOP", "-ERR message number and line count required (e.g.  TOP 1 7)"},
      {"RETR", "-ERR message number required (e.g.  RETR 1)"},
  });
  EXPECT_EQ(client.Command("QUIT").substr(0, 3), "+OK");
}

// Messages as the delivery command stores them, plain and enciphered, come
// back whole: the announced size is what the client keeps once the dot
// stuffing is removed, and those bytes are the delivered message (given a
// final line end if it had none). TOP counts message lines however long.
TEST_F(TransactionSessionTest, DeliveredMessagesArriveWhole) {
  const std::string k998(998, 'x');
  const std::string k5000 = std::string(4999, 'y') + ".";
  struct Delivered {
    std::string text;
    bool plain_only;  // the cipher stream cannot carry every NUL
  } messages[] = {
      {realclient::Message("long", k998 + "\n" + k5000 + "\n.dot\n..\n.\n." + k998 + "\nend\n"), false},
      {realclient::Message("8bit", "Gr\xC3\xBC\xC3\x9F" "e \xE9t\xE9 \xFF\x80\x01\n"), false},
      {realclient::Message("no final line end", "first\nlast line"), false},
      {realclient::Message("nul", std::string("a\0b\n\0\n", 6)), true},
  };
  instance_.AddUser("dave", "pw");
  std::vector<std::string> expected;
  for (const Delivered& m : messages) {
    const std::string stored = m.text.substr(m.text.size() - 2) == "\r\n" ? m.text : m.text + "\r\n";
    for (bool encipher : {false, true}) {
      if (encipher && m.plain_only) continue;
      instance_.Deliver("dave", m.text, encipher);
      expected.push_back(stored);
    }
  }
  pop3test::Pop3Client client;
  instance_.Login(client, "dave", "pw");
  for (std::size_t n = 1; n <= expected.size(); ++n) {
    const std::string& stored = expected[n - 1];
    ASSERT_EQ(client.Command("RETR " + std::to_string(n)), "+OK " + std::to_string(stored.size()) + " octets");
    std::string body;
    for (const std::string& line : client.ReadMultiLine()) {
      body += (line.substr(0, 1) == "." ? line.substr(1) : line) + "\r\n";
    }
    EXPECT_EQ(body, stored) << "message " << n;
  }
  EXPECT_EQ(client.Command("TOP 2 2"), "+OK top of message follows");
  const Lines top = client.ReadMultiLine();
  ASSERT_EQ(top.size(), 6u);  // four header lines with the empty one, two body lines
  EXPECT_EQ(top[4], k998);
  EXPECT_EQ(top[5], k5000);
  EXPECT_EQ(client.Command("QUIT").substr(0, 3), "+OK");
}

}  // namespace
