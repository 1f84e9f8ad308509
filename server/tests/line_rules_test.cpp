// The pure rules: raw line assembly, command line preparation, the log mask,
// argument reading, the command line of the program and the version text.
#include <gtest/gtest.h>

#include <string>

#include "brellis.h"
#include "line_rules.h"
#include "protocol.h"
#include "server.h"

namespace vornel {
namespace {

// Feeds bytes until a line is complete; returns the line and how many bytes
// were taken.
std::pair<std::string, std::size_t> Assemble(const std::string& bytes, int capacity = 512) {
  // The extra character is room for the terminator behind a full line. The 0xAA filling makes a
  // missing terminator visible, because the text read back would then run on into those bytes.
  std::string buffer(static_cast<std::size_t>(capacity) + 1, '\xAA');
  RawLineAssembler line(buffer.data(), capacity);
  std::size_t used = 0;
  for (char c : bytes) {
    // Counted before the byte is fed, so the byte that completes the line is included: "STAT\r\n"
    // gives 6. Input that runs out also ends the loop, and the result does not tell the two cases
    // apart.
    ++used;
    if (line.Feed(c)) break;
  }
  return {std::string(buffer.c_str()), used};
}

TEST(RawLine, LineRules) {
  struct Case {
    std::string bytes;
    std::string line;
    std::size_t used;
  } cases[] = {
      {"STAT\r\n", "STAT", 6},
      {"STAT\n", "STAT", 5},             // LF alone ends a line
      {"ST\rAT\r\n", "STAT", 7},         // CR dropped anywhere
      {"\r\r\n", "", 3},
      {"\nUSER", "", 1},                 // the next line starts behind the LF
      {"a\tb\n", "a\tb", 4},             // kept raw; cut later
  };
  for (const auto& c : cases) {
    const auto [line, used] = Assemble(c.bytes);
    EXPECT_EQ(line, c.line) << c.bytes;
    EXPECT_EQ(used, c.used) << c.bytes;
  }
}

TEST(RawLine, CapacityCountsEveryByteAndSplitsLongLines) {
  const std::string long_line(600, 'x');
  // The 512th character completes the line without any LF; the other 88 characters and the LF are
  // not taken.
  const auto [first, used] = Assemble(long_line + "\n");
  EXPECT_EQ(first, std::string(512, 'x'));
  EXPECT_EQ(used, 512u);
  // A new assembler gets what the first one left: 88 characters and the LF, so 89 bytes are taken
  // and the split adds no empty line.
  const auto [second, used2] = Assemble(long_line.substr(512) + "\n");
  EXPECT_EQ(second, std::string(88, 'x'));
  EXPECT_EQ(used2, 89u);
  // CRs count against the capacity although they are not stored.
  const auto [with_cr, used3] = Assemble(std::string(4, '\r') + "abcdef\n", 6);
  // Four CRs and "ab" use up the capacity of 6, so the line ends there and "cdef" is left for the
  // next one.
  EXPECT_EQ(with_cr, "ab");
  EXPECT_EQ(used3, 6u);
}

TEST(CommandLine, CutAtFirstUnprintableAndLowered) {
  struct Case {
    std::string raw;
    std::string prepared;
  } cases[] = {
      {"USER Bob", "user bob"},
      {"USER\tbob", "user"},
      {"user b\xE4rbel", "user b"},
      {"\x7F" "stat", ""},
      {"\x01stat", ""},
      {"PASS MiXeD~ !", "pass mixed~ !"},
      {"list 1\x80", "list 1"},
  };
  for (const auto& c : cases) {
    char out[kLineMax + 1];
    // Lowering covers the arguments too, so a password loses its case here: "PASS MiXeD~ !"
    // becomes "pass mixed~ !". The tilde, 0x7E, is kept, while 0x7F cuts the line just as control
    // bytes and bytes from 0x80 do.
    PrepareCommandLine(c.raw.c_str(), out, sizeof out);
    EXPECT_EQ(std::string(out), c.prepared) << c.raw;
  }
}

// The log shows a PASS line however the client spaced or spelt it: the
// line as the server prepares it for the log, and the raw text too.
TEST(CommandLine, PasswordMaskedForTheLog) {
  const std::string mask = kPasswordMask;
  struct Case {
    const char* received;
    std::string logged;  // of the prepared line
  } cases[] = {
      {"PASS secret", "pass " + mask},
      {" PASS secret", " pass " + mask},
      {"pass   secret", "pass " + mask},
      {"\tpass\tsecret", ""},  // cut at the tab: nothing left to show
      {"pass\tsecret", "pass " + mask},
      {"pass ", "pass " + mask},
      {"passsecret", "pass " + mask},
      {"user bob", "user bob"},
      {" user bob", " user bob"},
      {"pas sword", "pas sword"},
  };
  for (const Case& c : cases) {
    char prepared[kLineMax + 1];
    // Preparation can cut the password away before masking: "pass\tsecret" shrinks to "pass", and
    // the mask is still appended, so the log looks the same with or without an argument.
    PrepareCommandLine(c.received, prepared, sizeof prepared);
    char out[kReplyMax];
    MaskForLog(prepared, out, sizeof out);
    EXPECT_EQ(std::string(out), c.logged) << c.received;
    // The raw text still holds the tabs and the password that preparation may have cut, so this
    // pass checks that masking does not depend on preparation having run first.
    MaskForLog(c.received, out, sizeof out);
    EXPECT_EQ(std::string(out).find("secret"), std::string::npos) << c.received;
  }
  char out[kReplyMax];
  MaskForLog(" \t PaSs  secret", out, sizeof out);
  // Leading blanks and the client's spelling survive, but the two blanks before the password
  // become the single one in front of the mask.
  EXPECT_EQ(std::string(out), " \t PaSs " + mask);
}

TEST(Arguments, NumbersAndPresence) {
  struct Case {
    const char* text;
    bool present;
    int value;
  } cases[] = {
      {"", false, 0},          {"   ", false, 0},      {" 1", true, 1},       {"  12x", true, 12},
      {"en", true, 0},         {" -1", true, -1},      {" +7", true, 7},      {" 99999999999", true, 2147483647},
      {" -99999999999", true, -2147483647 - 1},
  };
  for (const auto& c : cases) {
    bool present = false;
    // Presence means that something other than blanks follows, not that it is a number: "en" is
    // present with value 0. Digits are read up to the first other character, and values beyond the
    // range of int stop at its limits instead of wrapping.
    const int value = ReadNumberArgument(c.text, &present);
    EXPECT_EQ(present, c.present) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(Arguments, TopTakesNumberThenLineCount) {
  struct Case {
    const char* text;
    bool has_number, has_lines;
    int number, lines;
  } cases[] = {
      {"", false, false, 0, 0},       {" 1", true, false, 1, 0},    {" 1   ", true, false, 1, 0},
      {" 1 7", true, true, 1, 7},     {" 1x 7", true, true, 1, 7},  {" 1 -1", true, true, 1, -1},
      {"  2   0", true, true, 2, 0},
  };
  for (const auto& c : cases) {
    // The rest of the first word is skipped after its digits, so " 1x 7" still gives number 1 and
    // 7 lines. Trailing blanks, as in " 1   ", do not count as a line count, and a negative count
    // is passed on as it is.
    const TopArguments top = ReadTopArguments(c.text);
    EXPECT_EQ(top.has_number, c.has_number) << c.text;
    EXPECT_EQ(top.has_lines, c.has_lines) << c.text;
    // A value is compared only where its flag is set; what the field holds otherwise is no part of
    // the rule.
    if (c.has_number) {
      EXPECT_EQ(top.number, c.number) << c.text;
    }
    if (c.has_lines) {
      EXPECT_EQ(top.lines, c.lines) << c.text;
    }
  }
}

TEST(Arguments, WordsMatchByPrefix) {
  // The second argument is the prefix looked for. Without a trailing blank it also accepts longer
  // words; with one, as in "user ", the blank itself is required, so both "userx bob" and a bare
  // "user" fail.
  EXPECT_TRUE(MatchesWord("quitting", "quit"));
  EXPECT_TRUE(MatchesWord("statistics", "stat"));
  EXPECT_TRUE(MatchesWord("user ", "user "));
  EXPECT_FALSE(MatchesWord("userx bob", "user "));
  EXPECT_FALSE(MatchesWord("user", "user "));
  EXPECT_FALSE(MatchesWord("qui", "quit"));
}

TEST(ProgramCommandLine, DecisionTable) {
  using M = CommandLine::Mode;
  struct Case {
    std::vector<const char*> words;
    M mode;
    int debug;
    long socket;
  } cases[] = {
      {{}, M::kStandalone, 0, 0},
      {{"-d"}, M::kStandalone, 1, 0},
      {{"debug"}, M::kStandalone, 1, 0},
      {{"-h"}, M::kSyntax, 0, 0},
      {{"help"}, M::kSyntax, 0, 0},
      {{"?"}, M::kSyntax, 0, 0},
      {{"-dh"}, M::kSyntax, 0, 0},      // h before d
      {{"--help"}, M::kSyntax, 0, 0},
      {{"--version"}, M::kVersion, 0, 0},
      {{"--check-config"}, M::kCheckConfig, 0, 0},
      // Words that name no socket are a mistake, not a request for the text.
      {{"-D"}, M::kUsage, 0, 0},  // case-sensitive: no d, socket 0
      {{"-H"}, M::kUsage, 0, 0},
      {{"-x"}, M::kUsage, 0, 0},
      {{"x"}, M::kUsage, 0, 0},
      {{"0"}, M::kUsage, 0, 0},
      {{"5"}, M::kInet, 0, 5},
      {{" +12abc"}, M::kInet, 0, 12},
      {{"-d", "5"}, M::kInet, 1, 5},
      {{"odd", "-3"}, M::kUsage, 1, 0},
      {{"-d", "0"}, M::kUsage, 1, 0},
      {{"5", "7"}, M::kUsage, 0, 0},
      {{"a", "b", "c"}, M::kStandalone, 0, 0},
      {{"-h", "-d", "?"}, M::kStandalone, 0, 0},  // three words are not examined
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv{"vornel"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    const CommandLine line = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    std::string shown;
    for (const char* w : c.words) shown += std::string("[") + w + "]";
    EXPECT_EQ(line.mode, c.mode) << shown;
    if (line.mode != M::kSyntax && line.mode != M::kUsage) {
      EXPECT_EQ(line.debug, c.debug) << shown;
    }
    if (line.mode == M::kInet) {
      EXPECT_EQ(line.socket, c.socket) << shown;
    }
  }
}

TEST(ProgramCommandLine, VersionText) {
  char out[8];
  FormatVersionText(1.2, out);
  // The text has four characters: 1.2 is filled up with a zero and 1.234 loses its last digit. A
  // whole number brings no decimal point, so 2.0 reads "2000".
  EXPECT_STREQ(out, "1.20");
  FormatVersionText(2.0, out);
  EXPECT_STREQ(out, "2000");
  FormatVersionText(1.234, out);
  EXPECT_STREQ(out, "1.23");
}

TEST(UserNames, OnlyNamesThatFitLockAndPath) {
  // A short directory keeps the path rule out of the way: 2 + 1 + 22 is 25 characters, well below
  // 39, so the 22-character name fails on the lock name limit alone.
  ASSERT_TRUE(brellis::SetVariable(brellis::MAILDIRPath, "/m"));
  EXPECT_TRUE(IsUsableUserName("bob"));
  EXPECT_TRUE(IsUsableUserName("a23456789012345678901"));     // 21: the lock name limit
  EXPECT_FALSE(IsUsableUserName("a234567890123456789012"));   // 22
  EXPECT_FALSE(IsUsableUserName(std::string(40, 'a').c_str()));
  EXPECT_FALSE(IsUsableUserName(""));
  // The name becomes a component of the mail directory path, so a slash or a dot name would lead
  // to some other directory.
  EXPECT_FALSE(IsUsableUserName("../etc"));
  EXPECT_FALSE(IsUsableUserName(".."));
  EXPECT_FALSE(IsUsableUserName("."));
  EXPECT_FALSE(IsUsableUserName("a/b"));
  // The mail directory path must fit 39 characters: 19 + 1 + 19.
  ASSERT_TRUE(brellis::SetVariable(brellis::MAILDIRPath, "/tmp/st.abcdef/mail"));
  EXPECT_TRUE(IsUsableUserName("a234567890123456789"));
  // Twenty characters pass the lock name limit of 21 but make the path 19 + 1 + 20 = 40, one too
  // many.
  EXPECT_FALSE(IsUsableUserName("a2345678901234567890"));
}

}  // namespace
}  // namespace vornel
