// The package's frame in-process: number conversion, elapsed time, variable
// formats, and the entry rules (argument count, identity, trace).
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brellis.h"
#include "rexx_call.h"
#include "sorbeck.h"
#include "suite_testing.h"

namespace {

using sorbeck_testing::Call;

// Converts through ParseNumber into a destination of the type's own width
// and signedness, so narrowing is part of what is checked.
std::optional<std::int64_t> Convert(const char* text, int type) {
  // ParseNumber refuses a destination whose size differs from the type's width, so the destination
  // has to be chosen from the type's own row.
  const sorbeck::ConversionType* conversion = sorbeck::FindConversionType(type);
  // For a type without a row, such as 0 or 21, ParseNumber must refuse as well, not just the
  // lookup.
  if (conversion == nullptr) {
    std::uint32_t unused = 0;
    EXPECT_FALSE(sorbeck::ParseNumber(text, type, unused));
    return std::nullopt;
  }
  // ConversionType holds no sign flag, so signedness is read off the largest value: 32767 and
  // 2147483647 are the signed maxima for two and four bytes.
  const bool is_signed = conversion->largest == 32767 || conversion->largest == 2147483647;
  // The generic lambda instantiates ParseNumber once for each destination type and checks that a
  // failed conversion leaves the starting value alone.
  const auto run = [&](auto destination) -> std::optional<std::int64_t> {
    const auto before = destination;
    if (!sorbeck::ParseNumber(text, type, destination)) {
      EXPECT_EQ(destination, before) << "destination changed on failure";
      return std::nullopt;
    }
    // Widening to 64 bits keeps 4294967295 of type 20 and -2147483648 of type 19 distinct, so one
    // expected type serves all cases.
    return static_cast<std::int64_t>(destination);
  };
  // No case expects 77, so a destination that was never written cannot pass for a converted one.
  switch (conversion->width) {
    case 1:
      return run(std::uint8_t{77});
    case 2:
      return is_signed ? run(std::int16_t{77}) : run(std::uint16_t{77});
    default:
      return is_signed ? run(std::int32_t{77}) : run(std::uint32_t{77});
  }
}

struct ParseCase {
  const char* text;
  int type;
  std::optional<std::int64_t> expected;
};

TEST(ParseNumber, ConversionTypes) {
  // An empty optional stands for a refused text.
  const std::optional<std::int64_t> fails;
  // The digit limit counts leading zeros: for type 20, ten digits as in 0000000012 give 12, while
  // eleven digits fail although the value is the same. A plus may stand before a minus, so +-5 is
  // -5, but -+5 fails. A sign followed by a blank gives 0, while a sign alone fails.
  const ParseCase cases[] = {
      // Type 20: handles.
      {" 12 ", 20, 12},
      {"4294967295", 20, 4294967295},
      {"4294967296", 20, fails},
      {"-1", 20, fails},
      {"0000000012", 20, 12},
      {"00000000012", 20, fails},
      // Type 19: counts and time-outs.
      {"-2147483648", 19, -2147483648LL},
      {"-2147483649", 19, fails},
      {"2147483647", 19, 2147483647},
      {"2147483648", 19, fails},
      {"+-5", 19, -5},
      {"-+5", 19, fails},
      {"--5", 19, fails},
      // Types 17 and 18.
      {"-32768", 17, -32768},
      {"-32769", 17, fails},
      {"65535", 18, 65535},
      {"65536", 18, fails},
      {"-1", 18, fails},
      // Type 6: hexadecimal characters.
      {"1a", 6, 26},
      {"1A", 6, 26},
      {"ff", 6, 255},
      {"100", 6, fails},
      {"G", 6, fails},
      {"1 a", 6, fails},
      // Type 1: flag bytes in base 2.
      {"00001001", 1, 9},
      {"11111111", 1, 255},
      {"100000000", 1, fails},
      {"12", 1, fails},
      {"a", 1, fails},
      // Other bases and widths.
      {"377", 11, 255},
      {"400", 11, fails},
      {"8", 13, fails},
      {"11111111111111111111111111111111", 5, 4294967295},
      {"7FFF", 7, 32767},
      {"8000", 7, fails},
      {"FFFFFFFF", 10, 4294967295},
      {"255", 16, 255},
      {"256", 16, fails},
      // Signs and white space.
      {"+ ", 1, 0},
      {"+ ", 6, 0},
      {"+ ", 20, 0},
      {"- ", 19, 0},
      {"\t 7\r\n", 16, 7},
      {"+ 5", 20, fails},
      {"   ", 20, fails},
      {"+", 20, fails},
      {"", 20, fails},
      {"5x", 20, fails},
      // Types outside 1 to 20.
      {"5", 0, fails},
      {"5", 21, fails},
  };
  for (const ParseCase& c : cases) {
    EXPECT_EQ(Convert(c.text, c.type), c.expected) << "\"" << c.text << "\" type " << c.type;
  }
  // A destination of another width than the type's is refused.
  std::uint32_t wide = 5;
  // The text itself is valid for type 1, so only the four-byte destination can cause the refusal.
  EXPECT_FALSE(sorbeck::ParseNumber("1", 1, wide));
  EXPECT_EQ(wide, 5u);
}

// Sets the five fields ElapsedMilliseconds reads. Weekdays run from 0 for Sunday to 6 for
// Saturday.
platform::DateTime Stamp(int weekday, int hours, int minutes, int seconds, int hundredths) {
  platform::DateTime dt;
  dt.weekday = static_cast<std::uint8_t>(weekday);
  dt.hours = static_cast<std::uint8_t>(hours);
  dt.minutes = static_cast<std::uint8_t>(minutes);
  dt.seconds = static_cast<std::uint8_t>(seconds);
  dt.hundredths = static_cast<std::uint8_t>(hundredths);
  return dt;
}

TEST(ElapsedMilliseconds, BorrowsAndDays) {
  struct Case {
    platform::DateTime earlier, later;
    int expected;
  };
  // The earlier stamp comes first here, although the function takes the later one first. In the
  // first case hundredths go 10 - 90 = -80, borrow to 20, and the borrow runs on through seconds,
  // minutes and hours to 0 and takes the one day away, leaving 20 hundredths or 200 ms. From
  // Saturday to Sunday the days are -6 - 1 = -7, which the added week brings to 0. Any day left
  // over gives -10.
  const Case cases[] = {
      {Stamp(1, 23, 59, 59, 90), Stamp(2, 0, 0, 0, 10), 200},  // across midnight
      {Stamp(6, 23, 59, 59, 99), Stamp(0, 0, 0, 0, 0), 10},    // Saturday to Sunday
      {Stamp(3, 12, 0, 59, 95), Stamp(3, 12, 1, 0, 5), 100},   // hundredths borrow
      {Stamp(3, 12, 59, 30, 0), Stamp(3, 13, 0, 10, 0), 40000},  // seconds and minutes
      {Stamp(3, 8, 15, 0, 0), Stamp(3, 10, 14, 0, 0), 7140000},
      {Stamp(3, 10, 0, 0, 0), Stamp(3, 10, 0, 0, 0), 0},
      {Stamp(3, 10, 0, 0, 0), Stamp(4, 10, 0, 0, 0), -10},  // a whole day
      {Stamp(3, 10, 0, 0, 0), Stamp(4, 10, 0, 0, 1), -10},
      {Stamp(0, 10, 0, 0, 0), Stamp(6, 9, 0, 0, 0), -10},   // days apart, week wraps
  };
  for (const Case& c : cases) {
    // The casts to int make the message show numbers, as eight-bit fields would print as
    // characters.
    EXPECT_EQ(sorbeck::ElapsedMilliseconds(c.later, c.earlier), c.expected)
        << int(c.earlier.weekday) << " " << int(c.earlier.hours) << ":"
        << int(c.earlier.minutes) << " to " << int(c.later.weekday) << " "
        << int(c.later.hours) << ":" << int(c.later.minutes);
  }
}

TEST(FormatValue, VariableFormats) {
  struct Case {
    int format;
    std::uint32_t number;
    const char* text;
    const char* expected;
  };
  // Format 1 keeps the low byte, so 0x107 prints 7, and format 2 the low 16 bits, so 0x1FFFF
  // prints 65535. Format 3 reads the same 32 bits as signed. Formats 0 and 8 ignore the number and
  // copy the text, a null text giving an empty value.
  const Case cases[] = {
      {1, 0x107, nullptr, "7"},
      {2, 0x1FFFF, nullptr, "65535"},
      {3, 2147483648u, nullptr, "-2147483648"},
      {4, 42, nullptr, "42"},
      {5, 0x0A, nullptr, "0A"},
      {6, 0xBEEF, nullptr, "BEEF"},
      {7, 0xA, nullptr, "0000000A"},
      {0, 5, "as is", "as is"},
      {8, 5, nullptr, ""},
  };
  for (const Case& c : cases) {
    char out[sorbeck::kValueSize];
    sorbeck::FormatValue(out, c.format, c.number, c.text);
    EXPECT_STREQ(out, c.expected) << "format " << c.format;
  }
  // A text longer than a value holds is cut at 255 characters.
  const std::string long_text(300, 'x');
  char out[sorbeck::kValueSize];
  sorbeck::FormatValue(out, 0, 0, long_text.c_str());
  // The 256 bytes hold 255 characters and the terminator, which must be written even when the text
  // is cut.
  EXPECT_EQ(std::strlen(out), 255u);
}

TEST(EntryRules, WrongCallsReturn40AndLeaveIdentityAndTraceAlone) {
  suite_testing::TestDirs dirs;
  // A known name is planted so that a refused call which handed over its identity would show.
  ASSERT_TRUE(brellis::SetVariable(brellis::program_name, "earlier"));
  struct Case {
    RexxFunctionHandler* function;
    std::vector<const char*> args;
  };
  // Every entry point appears once, with one argument too many or too few.
  const Case wrong_counts[] = {
      {SORBECKLOADFUNCS, {"x"}},
      {SORBECKDROPFUNCS, {"x"}},
      {SORBECKOPENPORT, {"/dev/null"}},
      {SORBECKCLOSEPORT, {"1", "2"}},
      {SORBECKFLUSHINPUT, {}},
      {SORBECKGETRXCOUNT, {"1", "A"}},
      {SORBECKREAD, {"1", "5", "100"}},
      {SORBECKREADCHAR, {"1", "0", "C", "D"}},
      {SORBECKWRITE, {"1", "data"}},
      {SORBECKSETENHPARM, {"1"}},
      {SORBECKDETECTCARRIER, {}},
      {SORBECKGETDCBPARM, {"1", "A", "B", "C", "D", "E", "F", "G", "H"}},
      {SORBECKSETDCBPARM, {"1", "", "", "", "", "", "", "", ""}},
  };
  for (const Case& c : wrong_counts) {
    // A nonzero start proves that even a refused call sets the index back to 0.
    brellis::FuncIndex.store(5);
    Call call(c.args);
    EXPECT_EQ(call.Run(c.function), sorbeck::kIncorrectCall) << c.args.size() << " arguments";
    EXPECT_TRUE(call.Untouched());
    EXPECT_EQ(brellis::FuncIndex.load(), 0);
  }
  // The name survives all these calls, so the count is checked before the identity is handed over.
  EXPECT_STREQ(brellis::program_name, "earlier");

  // With the right count, the identity is handed over before the arguments are checked.
  const Case bad_arguments[] = {
      {SORBECKCLOSEPORT, {"12x"}},
      {SORBECKCLOSEPORT, {nullptr}},
      {SORBECKCLOSEPORT, {""}},
      {SORBECKOPENPORT, {"", "H"}},
      {SORBECKOPENPORT, {nullptr, "H"}},
      {SORBECKWRITE, {"1", nullptr, "N"}},
      {SORBECKREADCHAR, {"1", "2", "C"}},
      {SORBECKREADCHAR, {"1", "-2", "C"}},
      {SORBECKREAD, {"1", "256", "100", "V"}},
      {SORBECKREAD, {"1", "5", "1.5", "V"}},
      {SORBECKGETRXCOUNT, {"1", "A", ""}},
      {SORBECKGETDCBPARM, {"1", "A", "B", "C", "D", "E", "F", "G", "H", nullptr}},
  };
  // The counts are right here and the values are not: echo must lie between -1 and 1, a read count
  // may not exceed 255, and Write accepts empty data but not omitted data.
  for (const Case& c : bad_arguments) {
    Call call(c.args);
    EXPECT_EQ(call.Run(c.function), sorbeck::kIncorrectCall);
    EXPECT_TRUE(call.Untouched());
    EXPECT_EQ(brellis::FuncIndex.load(), 0);
  }
  // The identity replaced "earlier" although every call that could have set it was refused.
  EXPECT_STREQ(brellis::program_name, "Sorbeck.DLL - Modem Control Functions for Morvika ");
  EXPECT_STREQ(brellis::program_date, "Feb  2 1997");
  EXPECT_STREQ(brellis::program_log_file, "sorbeck.log");
  EXPECT_STREQ(brellis::program_err_file, "sorbeck.err");
  EXPECT_EQ(std::string(brellis::ETCPath), dirs.etc());
}

TEST(EntryRules, ResultTooLargeForTheSuppliedBufferIsAllocated) {
  char small[4] = "abc";
  RXSTRING result{};
  result.strptr = small;
  // On entry strlength is the room in the buffer; after the call it is the length of the result.
  result.strlength = sizeof small;
  // The smallest int needs 11 characters and cannot fit in 4 bytes. It is written as a subtraction
  // because 2147483648 is no int literal.
  sorbeck::SetResult(&result, -2147483647 - 1);
  EXPECT_EQ(std::string(result.strptr, result.strlength), "-2147483648");
  EXPECT_STREQ(small, "abc");
  // Only storage that replaced the stack buffer may be given to RexxFreeMemory.
  if (result.strptr != small) RexxFreeMemory(result.strptr);
}

TEST(EntryRules, HandleThatIsNotOpenGivesTheCloseCodeAndItsLine) {
  suite_testing::TestDirs dirs;
  // The handle is above the signed maximum but fits 32 unsigned bits, so it parses as type 20 and
  // reaches the driver's Close.
  Call call({"4000000000"});
  testing::internal::CaptureStdout();
  // A device failure is still a valid call: the code 6 travels in the result string, not in the
  // return value.
  EXPECT_EQ(call.Run(SORBECKCLOSEPORT), sorbeck::kValidCall);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nDosClose() failed with RC=6.");
  EXPECT_EQ(call.result(), "6");
  EXPECT_EQ(brellis::FuncIndex.load(), 0);
}

}  // namespace
