// The LMTP text rules by table: command words, paths, the account of an
// address, and the end and dot-unstuffing of the text, fed whole and byte
// by byte.
#include <gtest/gtest.h>

#include <string>

#include "lmtp_text.h"

namespace {

using namespace maildeliver::lmtp;

TEST(LmtpText, CommandWordsAndPaths) {
  EXPECT_EQ(SplitCommand("RCPT TO:<a@b>").word, "RCPT");
  EXPECT_EQ(SplitCommand("RCPT TO:<a@b>").argument, "TO:<a@b>");
  EXPECT_EQ(SplitCommand("QUIT").argument, "");
  EXPECT_TRUE(SameWord("lhlo", "LHLO"));
  EXPECT_FALSE(SameWord("LHL", "LHLO"));

  const struct {
    const char* argument;
    const char* keyword;
    bool ok;
    const char* address;
    const char* parameters;
  } cases[] = {
      {"FROM:<anna@example.org>", "FROM:", true, "anna@example.org", ""},
      {"from: <> BODY=8BITMIME  SIZE=12", "FROM:", true, "", "BODY=8BITMIME  SIZE=12"},
      {"TO:<bob@localhost>", "TO:", true, "bob@localhost", ""},
      {"TO:bob@localhost", "TO:", false, "", ""},
      {"TO:<bob@localhost", "TO:", false, "", ""},
      {"TO:<bob>x", "TO:", false, "", ""},
      {"FROM:<a>", "TO:", false, "", ""},
      {"", "TO:", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string_view address = "unset", parameters = "unset";
    EXPECT_EQ(ParsePath(c.argument, c.keyword, &address, &parameters), c.ok) << c.argument;
    if (!c.ok) continue;
    EXPECT_EQ(address, c.address) << c.argument;
    EXPECT_EQ(parameters, c.parameters) << c.argument;
  }
  // No address holds a control character: a NUL would cut it short.
  for (const std::string& argument : {std::string("TO:<bob\0evil@x>", 16), std::string("TO:<bob\t@x>"),
                                     std::string("FROM:<a\x7f@x>"), std::string("TO:<a\r\n@x>")}) {
    std::string_view address, parameters;
    EXPECT_FALSE(ParsePath(argument, argument[0] == 'T' ? "TO:" : "FROM:", &address, &parameters)) << argument;
  }
}

TEST(LmtpText, AccountOfAnAddress) {
  const struct {
    const char* address;
    const char* account;  // nullptr: refused
  } cases[] = {
      {"Anna@Example.ORG", "anna"},
      {"bob", "bob"},
      {"odd@name@host", "odd@name"},  // the domain follows the last "@"
      {"@relay.example:carl@host", "carl"},
      {"@relay.example", nullptr},
      {"@host", nullptr},
      {"\"quoted name\"@host", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    char out[32] = "unset";
    const bool ok = AccountOf(c.address, out, sizeof out);
    EXPECT_EQ(ok, c.account != nullptr) << c.address;
    if (ok) {
      EXPECT_STREQ(out, c.account) << c.address;
    }
  }
  char small[5];
  EXPECT_TRUE(AccountOf("abcd@x", small, sizeof small));
  EXPECT_FALSE(AccountOf("abcde@x", small, sizeof small));
}

// What the decoder makes of a received text, and how much it takes.
struct Decoded {
  std::string text;
  std::size_t taken = 0;
  bool done = false;
};

Decoded DecodeInPieces(const std::string& in, std::size_t piece) {
  DataDecoder decoder;
  Decoded d;
  for (std::size_t at = 0; at < in.size() && !decoder.done(); at += piece) {
    const std::size_t n = std::min(piece, in.size() - at);
    std::string out(2 * n + 1, '\0');
    std::size_t made = 0;
    d.taken += decoder.Decode(in.data() + at, n, out.data(), &made);
    d.text.append(out, 0, made);
  }
  d.done = decoder.done();
  return d;
}

// Only CR LF "." CR LF ends the text: a "." line next to a bare LF or CR
// is text (an empty line once its stuffed dot is gone), so nothing after it
// can pass for a command. A bare LF is a line end, stored as CR LF; a bare
// CR is a character.
TEST(LmtpText, BareLineEndsNeverEndTheText) {
  const std::string forged = "MAIL FROM:<e@x>\r\n";
  const struct {
    std::string in;
    std::string text;
  } cases[] = {
      {"a\n.\n" + forged, "a\r\n\r\n" + forged},
      {"a\r\n.\n" + forged, "a\r\n\r\n" + forged},
      {"a\n.\r\n" + forged, "a\r\n\r\n" + forged},
      {"a\r.\r" + forged, "a\r.\r" + forged},
      {"a\r\n.\r" + forged, "a\r\n\r" + forged},
      {"a\r\n.\r\r\n" + forged, "a\r\n\r\r\n" + forged},
      {"lf\nonly\n..x\r\n", "lf\r\nonly\r\n.x\r\n"},
      {"cr\r\r\n", "cr\r\r\n"},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {c.in.size(), std::size_t{1}, std::size_t{2}}) {
      const Decoded d = DecodeInPieces(c.in + ".\r\nQUIT\r\n", piece);
      EXPECT_EQ(d.text, c.text) << c.in << " in pieces of " << piece;
      EXPECT_TRUE(d.done) << c.in << " in pieces of " << piece;
      EXPECT_EQ(d.taken, c.in.size() + 3) << c.in << " in pieces of " << piece;
    }
  }
}

TEST(LmtpText, TextEndsAtALoneDotAndLosesOneStuffedDot) {
  const struct {
    std::string in;
    std::string text;
    bool done;
    std::size_t taken;  // of in; the rest is the next command
  } cases[] = {
      {"a\r\nb\r\n.\r\n", "a\r\nb\r\n", true, 9},
      {".\r\n", "", true, 3},
      {"..\r\n.\r\n", ".\r\n", true, 7},
      {"...x\r\n.\r\n", "..x\r\n", true, 9},
      {".x\r\n.\r\n", "x\r\n", true, 7},
      {"a.\r\n.b\r\n.\r\nQUIT\r\n", "a.\r\nb\r\n", true, 11},
      {".\rx\r\n.\r\n", "\rx\r\n", true, 8},        // a dot before a lone CR is stuffing too
      {"a\r\n. \r\n.\r\n", "a\r\n \r\n", true, 10},
      {"no end\r\n.", "no end\r\n", false, 9},
      {"8bit \xc3\xbc\r\n.\r\n", "8bit \xc3\xbc\r\n", true, 12},
      {std::string("nul\0x\r\n.\r\n", 10), std::string("nul\0x\r\n", 7), true, 10},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {c.in.size(), std::size_t{1}, std::size_t{2}}) {
      const Decoded d = DecodeInPieces(c.in, piece);
      EXPECT_EQ(d.text, c.text) << c.in << " in pieces of " << piece;
      EXPECT_EQ(d.done, c.done) << c.in << " in pieces of " << piece;
      EXPECT_EQ(d.taken, c.taken) << c.in << " in pieces of " << piece;
    }
  }
  // A 998-character line, dot-stuffed, crosses any piece boundary whole.
  const std::string line = "." + std::string(997, 'x');
  const Decoded d = DecodeInPieces("." + line + "\r\n.\r\n", 7);
  EXPECT_EQ(d.text, line + "\r\n");
  EXPECT_TRUE(d.done);
}

}  // namespace
