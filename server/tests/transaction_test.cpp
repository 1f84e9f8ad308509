// STAT, LIST, UIDL, DELE and RSET on a table of three messages (a.msg,
// b.msg, c.msg of 100, 200 and 300 octets) and on an empty table (whose
// listings are empty listings, as clients expect of a polled mailbox): each
// scenario is a sequence of operations on one table, with the exact lines
// every operation sends.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "retrieval_support.h"
#include "session.h"

namespace vornel {
namespace {

using retrieval_test::Entry;
using retrieval_test::Talk;
using retrieval_test::WireLines;
using Lines = std::vector<std::string>;

struct Step {
  const char* command;
  std::function<int(Stream&, MessageTable&)> operation;
  Lines expected;
};

Step Stat(Lines expected) {
  return {"STAT", [](Stream& s, MessageTable& t) { return fld_stat(s, t); }, std::move(expected)};
}
Step List(int n, Lines expected) {
  return {"LIST", [n](Stream& s, MessageTable& t) { return fld_list(s, n, t); }, std::move(expected)};
}
Step Uidl(int n, Lines expected) {
  return {"UIDL", [n](Stream& s, MessageTable& t) { return fld_uidl(s, n, t); }, std::move(expected)};
}
Step Dele(int n, Lines expected) {
  return {"DELE", [n](Stream& s, MessageTable& t) { return fld_dele(s, n, t); }, std::move(expected)};
}
Step Rset(Lines expected) {
  return {"RSET", [](Stream& s, MessageTable& t) { return fld_rset(s, "bob", t); }, std::move(expected)};
}

// The first argument becomes the file name in hexadecimal, 0xa giving a.msg, and the second is the
// size. Each call builds a new table, so marks set in one scenario cannot reach another.
MessageTable ThreeMessages() {
  return {Entry(0xa, 100, false), Entry(0xb, 200, true), Entry(0xc, 300, false)};
}

const Lines kFullList = {"+OK 3 messages (600 octets)", "1 100", "2 200", "3 300", "."};
const Lines kFullUidl = {"+OK unique-id listing follows", "1 a.msg", "2 b.msg", "3 c.msg", "."};
// CheckMessageNumber tests for an empty table before it tests the range, so number 0 gets this
// answer on three messages but kEmpty on none.
const char* const kRange = "-ERR invalid message; number out of range";
const char* const kEmpty = "-ERR no messages in mailbox";

// The steps share the one table and change it, so their order is part of the test: a mark set by
// Dele lasts until an Rset.
struct Scenario {
  const char* name;
  MessageTable table;
  std::vector<Step> steps;
};

// In dele_then_list, marking message 2 leaves 100 + 300 = 400 octets in 2 messages, and message 3
// is still number 3. In rset, the last Dele succeeds only because the mark was cleared; otherwise
// it would answer "already deleted". In all_marked the totals drop to 0, yet message 1 is reported
// as marked, not the mailbox as empty, because marked entries stay in the table.
std::vector<Scenario> Scenarios() {
  return {
      {"listings",
       ThreeMessages(),
       {Stat({"+OK 3 600"}), List(-1, kFullList), Uidl(-1, kFullUidl), List(2, {"+OK 2 200"}),
        Uidl(3, {"+OK 3 c.msg"})}},
      {"out_of_range",
       ThreeMessages(),
       {Dele(4, {kRange}), Dele(0, {kRange}), Dele(-1, {kRange}), List(4, {kRange}), List(0, {kRange}),
        List(-7, {kRange}), Uidl(0, {kRange}), Uidl(4, {kRange}), Stat({"+OK 3 600"})}},
      {"dele_then_list",
       ThreeMessages(),
       {Dele(2, {"+OK message 2 marked for deletion"}),
        List(-1, {"+OK 2 messages (400 octets)", "1 100", "3 300", "."}),
        List(2, {"-ERR message 2 has been marked for deletion"}),
        Uidl(2, {"-ERR message 2 has been marked for deletion"}),
        Uidl(-1, {"+OK unique-id listing follows", "1 a.msg", "3 c.msg", "."}),
        List(3, {"+OK 3 300"}),  // marked messages keep their numbers
        Stat({"+OK 2 400"}), Dele(2, {"-ERR message 2 already deleted"})}},
      {"rset",
       ThreeMessages(),
       {Dele(2, {"+OK message 2 marked for deletion"}), Rset({"+OK 3 messages ready for bob"}),
        List(-1, kFullList), Stat({"+OK 3 600"}), Dele(2, {"+OK message 2 marked for deletion"})}},
      {"all_marked",
       ThreeMessages(),
       {Dele(1, {"+OK message 1 marked for deletion"}), Dele(2, {"+OK message 2 marked for deletion"}),
        Dele(3, {"+OK message 3 marked for deletion"}), List(-1, {"+OK 0 messages (0 octets)", "."}),
        Uidl(-1, {"+OK unique-id listing follows", "."}), Stat({"+OK 0 0"}),
        Dele(1, {"-ERR message 1 already deleted"}),
        List(1, {"-ERR message 1 has been marked for deletion"}), Rset({"+OK 3 messages ready for bob"}),
        Stat({"+OK 3 600"})}},
      {"empty_table",
       {},
       {Stat({"+OK 0 0"}), List(-1, {"+OK 0 messages (0 octets)", "."}), List(1, {kEmpty}),
        List(0, {kEmpty}), Uidl(-1, {"+OK unique-id listing follows", "."}), Uidl(1, {kEmpty}),
        Dele(1, {kEmpty}), Rset({"+OK 0 messages ready for bob"})}},
  };
}

TEST(TransactionTest, ScenariosOnThreeMessagesAndOnAnEmptyTable) {
  for (Scenario& scenario : Scenarios()) {
    int index = 0;
    for (const Step& step : scenario.steps) {
      const auto exchange = Talk([&](Stream& stream) { return step.operation(stream, scenario.table); });
      EXPECT_EQ(exchange.result, STATE_TRANSACTION) << scenario.name << " step " << index;
      EXPECT_EQ(exchange.wire.substr(exchange.wire.size() < 2 ? 0 : exchange.wire.size() - 2), "\r\n");
      EXPECT_EQ(WireLines(exchange.wire), step.expected)
          << scenario.name << " step " << index << " (" << step.command << ")";
      ++index;
    }
  }
}

TEST(TransactionTest, SizesAddUpBeyondThirtyTwoBits) {
  MessageTable table = {Entry(1, 2000000000, false), Entry(2, 2000000000, false)};
  EXPECT_EQ(WireLines(Talk([&](Stream& s) { return fld_stat(s, table); }).wire),
            Lines({"+OK 2 4000000000"}));
}

// A listing longer than one write of the answer buffer: 640 entries, every
// line intact and in order.
TEST(TransactionTest, LongListingIsComplete) {
  MessageTable table;
  for (std::uint32_t i = 1; i <= 640; ++i) table.push_back(Entry(0x3a1b0000 + i, 1000 + i, false));
  const auto exchange = Talk([&](Stream& s) { return fld_uidl(s, -1, table); });
  const Lines lines = WireLines(exchange.wire);
  ASSERT_EQ(lines.size(), 642u);
  char expected[64];
  std::snprintf(expected, sizeof expected, "640 %x.msg", 0x3a1b0000 + 640);
  EXPECT_EQ(lines[640], expected);
  EXPECT_EQ(lines[641], ".");
}

// A peer that is gone: the operation returns the socket error code.
TEST(TransactionTest, FailedReplyReturnsTheSocketError) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  close(fds[1]);
  MessageTable table = ThreeMessages();
  Stream stream(fds[0]);
  EXPECT_GT(fld_list(stream, -1, table), kSocketErrorBase);
  EXPECT_GT(fld_stat(stream, table), kSocketErrorBase);
  close(fds[0]);
}

}  // namespace
}  // namespace vornel
