// The wire lines of RETR and TOP made from a message text, and the buffer
// that sends them in large writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text_file.h"
#include "retrieval_lines.h"
#include "retrieval_send.h"

namespace vornel {
namespace {

using Bytes = MessageLines::Bytes;

// Each piece is written into a buffer of exactly the room asked for, so
// that a write past it shows under the address sanitizer.
std::string Lines(const std::string& text, int line_count, std::size_t piece = 0, Bytes bytes = Bytes::kText) {
  MessageLines message(line_count, bytes);
  std::string out;
  if (piece == 0) piece = text.size() + 1;
  for (std::size_t i = 0; i < text.size(); i += piece) {
    const std::size_t n = std::min(piece, text.size() - i);
    std::vector<char> room(MessageLines::Room(n));
    const std::size_t written = message.Feed(text.data() + i, n, room.data());
    EXPECT_LE(written, room.size());
    out.append(room.data(), written);
  }
  std::vector<char> room(MessageLines::kFinishRoom);
  out.append(room.data(), message.Finish(room.data()));
  return out;
}

// The file bytes of a text, as the text-mode writer stores them.
std::string Stored(const std::string& text) {
  std::string stored(2 * text.size(), '\0');
  stored.resize(platform::EncodeText(text.data(), text.size(), stored.data()));
  return stored;
}

// The text a text-mode reader makes of stored bytes.
std::string Decoded(const std::string& stored) {
  platform::TextDecoder decoder;
  std::string text(stored.size() + 1, '\0');
  std::size_t n = decoder.Decode(stored.data(), stored.size(), text.data());
  n += decoder.Finish(text.data() + n);
  text.resize(n);
  return text;
}

struct Case {
  const char* name;
  std::string text;  // as a text stream delivers it: LF line ends
  // -1 asks for the whole message; 0 or more asks for the header, the empty line and that many
  // body lines. Other negative counts behave like 0, as the case with -5 shows.
  int line_count;
  std::string wire;
};

const std::string k998(998, 'a');
const std::string k5000 = std::string(4999, 'b') + "c";
const std::string kHeader = "From: a\nSubject: s\n\n";
const std::string kHeaderWire = "From: a\r\nSubject: s\r\n\r\n";
const std::string kBody5 = "1\n2\n3\n4\n5\n";

const std::vector<Case>& Cases() {
  // Texts holding a NUL give their length, because a string built from a bare literal would stop
  // at the first NUL: "a\0b\n\0\n" is 6 bytes and, with a CR added to each of its two lines, 8 on
  // the wire.
  static const std::vector<Case> cases = {
      {"empty", "", -1, ""},
      {"one_line", "abc\n", -1, "abc\r\n"},
      {"no_final_lf", "abc\ndef", -1, "abc\r\ndef\r\n"},
      {"last_line_one_char", "ab\nc", -1, "ab\r\nc\r\n"},
      {"empty_lines", "\n\nx\n", -1, "\r\n\r\nx\r\n"},
      {"dot_hidden", ".hidden\n", -1, "..hidden\r\n"},
      {"single_dot", "a\n.\nb\n", -1, "a\r\n..\r\nb\r\n"},
      {"dot_only_no_lf", ".", -1, "..\r\n"},
      {"dot_inside", "a.b\n", -1, "a.b\r\n"},
      // Long lines go out whole, and a dot far into a line is no line start.
      {"line_998", k998 + "\nx\n", -1, k998 + "\r\nx\r\n"},
      {"line_5000", k5000 + "\n", -1, k5000 + "\r\n"},
      {"line_5000_no_lf", k5000, -1, k5000 + "\r\n"},
      {"dot_after_254", std::string(254, 'b') + ".x\n", -1, std::string(254, 'b') + ".x\r\n"},
      {"long_dot_line", "." + k998 + "\n", -1, ".." + k998 + "\r\n"},
      {"cr_kept", "a\rb\n", -1, "a\rb\r\n"},
      {"cr_before_lf_kept", "a\r\n", -1, "a\r\r\n"},
      {"nul_kept", std::string("a\0b\n\0\n", 6), -1, std::string("a\0b\r\n\0\r\n", 8)},
      {"eight_bit", "gr\xC3\xBC\xC3\x9F \xFF\x80\n", -1, "gr\xC3\xBC\xC3\x9F \xFF\x80\r\n"},
      // TOP.
      {"top_0", kHeader + kBody5, 0, kHeaderWire},
      {"top_2_of_5", kHeader + kBody5, 2, kHeaderWire + "1\r\n2\r\n"},
      {"top_10_of_2", kHeader + "1\n2\n", 10, kHeaderWire + "1\r\n2\r\n"},
      {"top_negative", kHeader + kBody5, -5, kHeaderWire},
      {"top_no_empty_line", "a\nb\nc\n", 0, "a\r\nb\r\nc\r\n"},
      {"top_minus_1_is_whole", kHeader + kBody5, -1, kHeaderWire + "1\r\n2\r\n3\r\n4\r\n5\r\n"},
      {"top_body_dot", kHeader + ".x\ny\n", 1, kHeaderWire + "..x\r\n"},
      // TOP counts lines of the message, however long.
      {"top_long_lines", kHeader + k5000 + "\n" + k998 + "\nz\n", 2,
       kHeaderWire + k5000 + "\r\n" + k998 + "\r\n"},
      {"top_long_header_line", k998 + "\n\nbody\nmore\n", 1, k998 + "\r\n\r\nbody\r\n"},
      {"top_header_one_char", "a\n\nb\n", 0, "a\r\n\r\n"},
      {"top_body_no_final_lf", kHeader + "1\n2", 5, kHeaderWire + "1\r\n2\r\n"},
      {"top_nul_line_is_no_empty_line", std::string("h\n\0\n\nb\nc\n", 9), 1,
       std::string("h\r\n\0\r\n\r\nb\r\n", 11)},
  };
  return cases;
}

TEST(MessageLinesTest, TableOfTexts) {
  for (const Case& c : Cases()) {
    EXPECT_EQ(Lines(c.text, c.line_count), c.wire) << c.name;
  }
}

// Every case again, fed in pieces of 1, 2, 3, 7 and 253 bytes: piece
// boundaries (a dot or an LF at the start of a piece) must not change a
// byte.
TEST(MessageLinesTest, PieceBoundariesChangeNothing) {
  for (const Case& c : Cases()) {
    // In dot_after_254 the dot sits at offset 254, so pieces of 1 and 2 bytes begin with it, yet
    // it must not be doubled.
    for (std::size_t piece : {1u, 2u, 3u, 7u, 253u}) {
      EXPECT_EQ(Lines(c.text, c.line_count, piece), c.wire) << c.name << " piece " << piece;
    }
  }
}

// The same texts as the file holds them, their CR LF pairs folded in the
// same pass: a CR at the end of a piece must wait for the next one.
TEST(MessageLinesTest, StoredFilesGiveTheSameWire) {
  for (const Case& c : Cases()) {
    const std::string stored = Stored(c.text);
    for (std::size_t piece : {0u, 1u, 2u, 3u, 7u, 253u}) {
      EXPECT_EQ(Lines(stored, c.line_count, piece, Bytes::kStored), c.wire) << c.name << " piece " << piece;
    }
  }
}

// Files not written by the text-mode writer (lone LFs, lone CRs, a CR at
// the very end): the wire is that of the text a text-mode reader makes.
TEST(MessageLinesTest, StoredBytesFoldLikeTheTextReader) {
  const std::vector<std::string> files = {
      "a\nb\r\nc\n", "\r", "\r\r", "a\r", ".\r", "\r\n\r\n.\r\n", "a\r\r\n\r.\rb\n",
      "x\r\n.\r\n\r\r\n.", "h\r\n\r\n\r\r\n\r\n.b\r", std::string("\0\r\0\r\n", 5)};
  for (const std::string& file : files) {
    for (int line_count : {-1, 0, 1}) {
      const std::string expected = Lines(Decoded(file), line_count);
      for (std::size_t piece : {0u, 1u, 2u, 3u}) {
        EXPECT_EQ(Lines(file, line_count, piece, Bytes::kStored), expected)
            << testing::PrintToString(file) << " top " << line_count << " piece " << piece;
      }
    }
  }
}

TEST(MessageLinesTest, TopReportsDoneAndIgnoresTheRest) {
  MessageLines message(1);
  char out[64];
  std::size_t n = message.Feed("h\n\n", 3, out);
  EXPECT_FALSE(message.done());
  n += message.Feed("b1\nb2\n", 6, out + n);
  EXPECT_TRUE(message.done());
  n += message.Feed("b3\n", 3, out + n);
  n += message.Finish(out + n);
  EXPECT_EQ(std::string(out, n), "h\r\n\r\nb1\r\n");
}

// ---------------------------------------------------------------------------

struct Wire {
  std::string bytes;
  std::vector<int> writes;
  int fail_at = -1;  // index of the write that fails
};
Wire* g_wire = nullptr;

int FakeSend(Stream& stream, const char* bytes, int count) noexcept {
  EXPECT_EQ(stream.socket(), 7);
  if (static_cast<int>(g_wire->writes.size()) == g_wire->fail_at) return 10054;
  g_wire->bytes.append(bytes, static_cast<std::size_t>(count));
  g_wire->writes.push_back(count);
  return 0;
}

class AnswerBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { g_wire = &wire_; }
  void TearDown() override { g_wire = nullptr; }
  Wire wire_;
  Stream stream_{7};  // never touched: FakeSend takes the bytes
};

TEST_F(AnswerBufferTest, SmallAnswerLeavesInOneWrite) {
  AnswerBuffer answer(stream_, FakeSend);
  answer.Line("+OK 2 messages (30 octets)", true);
  answer.Line("1 10", true);
  answer.Line("2 20", true);
  answer.Line(".", true);
  EXPECT_EQ(answer.SendIfFull(), 0);
  EXPECT_TRUE(wire_.writes.empty());
  EXPECT_EQ(answer.Send(), 0);
  EXPECT_EQ(wire_.bytes, "+OK 2 messages (30 octets)\r\n1 10\r\n2 20\r\n.\r\n");
  EXPECT_EQ(wire_.writes.size(), 1u);
}

TEST_F(AnswerBufferTest, LargeMessageLeavesInLargeWritesWithExactBytes) {
  std::string text;
  for (int i = 0; text.size() < 1024 * 1024; ++i) text += "line " + std::to_string(i) + "\n";
  AnswerBuffer answer(stream_, FakeSend);
  answer.Line("+OK big", true);
  MessageLines message(-1);
  std::string expected = "+OK big\r\n";
  for (std::size_t i = 0; i < text.size(); i += 4096) {
    const std::size_t n = std::min<std::size_t>(4096, text.size() - i);
    answer.Commit(message.Feed(text.data() + i, n, answer.Room(MessageLines::Room(n))));
    ASSERT_EQ(answer.SendIfFull(), 0);
  }
  answer.Commit(message.Finish(answer.Room(MessageLines::kFinishRoom)));
  ASSERT_EQ(answer.Send(), 0);
  for (std::size_t p = 0, q; p < text.size(); p = q + 1) {
    q = text.find('\n', p);
    expected += text.substr(p, q - p) + "\r\n";
  }
  EXPECT_EQ(wire_.bytes, expected);
  ASSERT_GE(wire_.writes.size(), 2u);
  // Whole records but for the last write: none carries only a few bytes.
  for (std::size_t i = 0; i + 1 < wire_.writes.size(); ++i) {
    EXPECT_GE(wire_.writes[i], static_cast<int>(kAnswerFlushSize));
    EXPECT_EQ(wire_.writes[i] % static_cast<int>(kAnswerRecordSize), 0) << i;
  }
  EXPECT_LT(wire_.writes.size(), text.size() / kAnswerFlushSize + 3);
}

TEST_F(AnswerBufferTest, FailedWriteIsReturnedAndNothingMoreIsSent) {
  wire_.fail_at = 0;
  AnswerBuffer answer(stream_, FakeSend);
  answer.Line("+OK", true);
  EXPECT_EQ(answer.Send(), 10054);
  wire_.fail_at = -1;
  answer.Line(".", true);
  EXPECT_EQ(answer.Send(), 10054);
  EXPECT_TRUE(wire_.bytes.empty());
}

}  // namespace
}  // namespace vornel
