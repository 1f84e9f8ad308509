// Two users retrieve enciphered messages with equal file numbers at the same
// time: each gets the text of their own message, and no temporary file is
// left over.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>

#include "brellis.h"
#include "mailstore.h"
#include "retrieval_support.h"
#include "session.h"
#include "suite_testing.h"

namespace vornel {
namespace {

using retrieval_test::Entry;
using retrieval_test::Talk;

// Runs two retrievals in parallel on separate maildirs whose files share one name, to see whether
// text crosses between users. TextOf puts the user's name in every body line, and WireOf works out
// the full answer. Both messages are stored before the threads start; each session then compares
// 20 answers and counts differences in a shared atomic.
std::string TextOf(const std::string& user) {
  std::string text = "From: postmaster\nSubject: for " + user + "\n\n";
  for (int i = 0; i < 2000; ++i) text += user + " line " + std::to_string(i) + "\n";
  return text;
}

std::string WireOf(const std::string& text) {
  std::string body;
  for (char c : text) {
    // The announced size counts the added CRs: "a\n" gives 3 octets. Dots are not doubled, as no
    // line of TextOf starts with one.
    if (c == '\n') body += '\r';
    body += c;
  }
  return "+OK " + std::to_string(body.size()) + " octets\r\n" + body + ".\r\n";
}

TEST(RetrievalConcurrencyTest, EqualFileNumbersOfTwoUsersKeepTheirTexts) {
  suite_testing::TestDirs dirs;
  const std::string users[2] = {"bob", "alice"};
  std::string maildirs[2];
  std::string expected[2];
  for (int u = 0; u < 2; ++u) {
    maildirs[u] = dirs.maildir() + "/" + users[u];
    ASSERT_EQ(mkdir(maildirs[u].c_str(), 0700), 0);
    const std::string source = dirs.root() + "/" + users[u] + ".txt";
    suite_testing::WriteFile(source, TextOf(users[u]));
    const std::string target = maildirs[u] + "/3a1b2c4d.msg";
    ASSERT_EQ(mailstore::StoreMessage(users[u].c_str(), 1, source.c_str(), target.c_str()), 0);
    expected[u] = WireOf(TextOf(users[u]));
  }

  std::atomic<int> mismatches{0};
  std::atomic<bool> go{false};
  auto session = [&](int u) {
    MessageTable table = {Entry(0x3a1b2c4d, 0, true)};
    table[0].size = std::stoi(expected[u].substr(4));
    while (!go.load()) std::this_thread::yield();
    for (int round = 0; round < 20; ++round) {
      const auto exchange = Talk([&](Stream& stream) {
        return fld_retr(stream, users[u].c_str(), 1, -1, maildirs[u].c_str(), table);
      });
      if (exchange.result != STATE_TRANSACTION || exchange.wire != expected[u]) {
        ++mismatches;
      }
    }
  };
  std::thread bob(session, 0), alice(session, 1);
  go = true;
  bob.join();
  alice.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_TRUE(suite_testing::ListDir(dirs.tmp()).empty());
}

}  // namespace
}  // namespace vornel
