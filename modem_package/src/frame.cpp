// What the package's functions share: number conversion, REXX variable access
// and the error lines.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sorbeck.h"

namespace sorbeck {

// Turns argument text into range-checked numbers and moves values between the package and the
// interpreter's variables. ParseValue looks its limits up in a numbered table and accepts a text
// only as a whole. Variables are handled in batches over one array of requests: FetchVariables
// fills in the names and collects the old values, FormatValue writes the new text into each
// request, StoreVariables sets them, and ReleaseValues gives back what the fetch obtained. That
// order matters, since StoreVariables relies on the names left in the blocks by the fetch.
void ErrorLine(const char* format, ...) noexcept {
  // The line break comes first, so the message starts on a fresh line whatever was printed before
  // it.
  std::fputc('\n', stdout);
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// Number conversion.

namespace {

// Base, most digits, largest value and width in bytes. Callers pass the position, counted from 1,
// as the type: 1 is a binary byte, 6 a hexadecimal byte, 18 a decimal up to 65535. Moving a row
// changes what those numbers mean.
constexpr ConversionType kConversionTypes[] = {
    {2, 8, 255, 1},          {2, 16, 32767, 2},       {2, 16, 65535, 2},
    {2, 32, 2147483647, 4},  {2, 32, 4294967295, 4},  {16, 2, 255, 1},
    {16, 4, 32767, 2},       {16, 4, 65535, 2},       {16, 8, 2147483647, 4},
    {16, 8, 4294967295, 4},  {8, 3, 255, 1},          {8, 6, 32767, 2},
    {8, 6, 65535, 2},        {8, 9, 2147483647, 4},   {8, 9, 4294967295, 4},
    {10, 3, 255, 1},         {10, 5, 32767, 2},       {10, 5, 65535, 2},
    {10, 10, 2147483647, 4}, {10, 10, 4294967295, 4},
};
// FindConversionType checks against the same 20 before it indexes the table.
static_assert(std::size(kConversionTypes) == 20);

bool IsWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The digit's value in base, or -1: its position in "0123456789ABCDEFabcdef"
// below the base, the lower-case letters counting as 10 to 15 in base 16.
int DigitValue(char c, int base) {
  static constexpr char kDigits[] = "0123456789ABCDEFabcdef";
  // strchr also finds the terminating NUL, at position 22, which base 16 would turn into the digit
  // 16; hence the test before the call.
  const char* at = c != '\0' ? std::strchr(kDigits, c) : nullptr;
  if (at == nullptr) return -1;
  const int position = static_cast<int>(at - kDigits);
  if (position < base) return position;
  // Skips the six upper-case letters: 'c' is at position 18 and gives 12.
  if (base == 16 && position >= 16) return position - 6;
  return -1;
}

}  // namespace

const ConversionType* FindConversionType(int type) noexcept {
  if (type < 1 || type > 20) return nullptr;
  return &kConversionTypes[type - 1];
}

std::optional<std::int64_t> ParseValue(const char* text, int type) noexcept {
  const ConversionType* conversion = FindConversionType(type);
  if (conversion == nullptr || text == nullptr) return std::nullopt;
  const char* p = text;
  while (IsWhiteSpace(*p)) ++p;
  if (*p == '+') ++p;
  bool negative = false;
  if (*p == '-') {
    // Only the signed decimal types, 17 and 19, take a minus.
    if (type != 17 && type != 19) return std::nullopt;
    negative = true;
    ++p;
  }
  // Nothing but white space, or a sign with nothing after it, is no number.
  if (*p == '\0') return std::nullopt;
  // A negative number may go one further: type 17 accepts -32768 but refuses 32768.
  const std::int64_t limit =
      static_cast<std::int64_t>(conversion->largest) + (negative ? 1 : 0);
  std::int64_t value = 0;
  // Leading zeros use up digits too. For type 16, with three digits, "0012" stops after "001" and
  // the remaining 2 spoils it.
  for (int digits = 0; digits < conversion->max_digits; ++digits, ++p) {
    const int digit = DigitValue(*p, conversion->base);
    if (digit < 0) break;
    value = value * conversion->base + digit;
    // Checked after each digit, which keeps the value small enough that the next multiplication
    // cannot overflow 64 bits.
    if (value > limit) return std::nullopt;
  }
  // Anything left over, a further digit included, spoils the number.
  while (IsWhiteSpace(*p)) ++p;
  if (*p != '\0') return std::nullopt;
  return negative ? -value : value;
}

// ---------------------------------------------------------------------------
// REXX variables.

namespace {

// The pool's composite return: the memory failure flag alone means lack of
// memory, anything else (a variable without a value included) a bad request.
int FetchCode(ULONG composite) {
  if (composite == 0) return 0;
  return composite == RXSHV_MEMFL ? kResultNoMemory : kResultVariableFailed;
}

// Chains the blocks so that one pool call serves them all. The links point into the array, which
// must not move before that call.
void Link(std::span<VariableRequest> requests) {
  for (std::size_t i = 0; i < requests.size(); ++i) {
    requests[i].block.shvnext = i + 1 < requests.size() ? &requests[i + 1].block : nullptr;
  }
}

}  // namespace

void FormatValue(char (&out)[kValueSize], int format, std::uint32_t number,
                 const char* text) noexcept {
  out[0] = '\0';
  // The casts keep only the low bits: 300 comes out as 44 in format 1 and as 2C in format 5. Any
  // format outside 1 to 7 takes the text instead, cut to fit the buffer.
  switch (format) {
    case 1:
      std::snprintf(out, kValueSize, "%d", static_cast<std::uint8_t>(number));
      break;
    case 2:
      std::snprintf(out, kValueSize, "%d", static_cast<std::uint16_t>(number));
      break;
    case 3:
    case 4:
      std::snprintf(out, kValueSize, "%d", static_cast<std::int32_t>(number));
      break;
    case 5:
      std::snprintf(out, kValueSize, "%2.2X", static_cast<std::uint8_t>(number));
      break;
    case 6:
      std::snprintf(out, kValueSize, "%4.4X", static_cast<std::uint16_t>(number));
      break;
    case 7:
      std::snprintf(out, kValueSize, "%8.8X", number);
      break;
    default:
      std::snprintf(out, kValueSize, "%s", text != nullptr ? text : "");
      break;
  }
}

int FetchVariables(std::span<VariableRequest> requests,
                   std::span<const char* const> names) noexcept {
  if (requests.empty() || names.size() != requests.size()) return kResultVariableFailed;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SHVBLOCK& block = requests[i].block;
    const std::size_t length = std::strlen(names[i]);
    // The pool only reads the name.
    block.shvname.strptr = const_cast<char*>(names[i]);
    block.shvname.strlength = length;
    block.shvnamelen = length;
    // A null pointer asks the interpreter to allocate the value itself; ReleaseValues must free it
    // later.
    block.shvvalue.strptr = nullptr;
    block.shvvalue.strlength = 0;
    block.shvvaluelen = 0;
    block.shvcode = RXSHV_SYFET;
    block.shvret = 0;
    requests[i].fetched = nullptr;
  }
  Link(requests);
  const ULONG composite = RexxVariablePool(&requests[0].block);
  // Kept apart from the block because StoreVariables points shvvalue at the request's own buffer,
  // and the allocated address would be lost. It is copied even when the fetch failed, as some
  // variables may have received a value.
  for (VariableRequest& request : requests) request.fetched = request.block.shvvalue.strptr;
  return FetchCode(composite);
}

// Replaces only the value, the request code and the links; each block's name must still be there
// from FetchVariables.
int StoreVariables(std::span<VariableRequest> requests) noexcept {
  if (requests.empty()) return kResultVariableFailed;
  for (VariableRequest& request : requests) {
    SHVBLOCK& block = request.block;
    const std::size_t length = std::strlen(request.value);
    block.shvvalue.strptr = request.value;
    block.shvvalue.strlength = length;
    block.shvvaluelen = length;
    block.shvcode = RXSHV_SYSET;
    block.shvret = 0;
  }
  Link(requests);
  // A set also reports "new variable" for a compound variable that had only
  // its stem's default value when it was fetched; it was set all the same.
  const ULONG composite = RexxVariablePool(&requests[0].block);
  return (composite & ~static_cast<ULONG>(RXSHV_NEWV)) == 0 ? 0 : kResultVariableFailed;
}

void ReleaseValues(std::span<VariableRequest> requests) noexcept {
  for (VariableRequest& request : requests) {
    if (request.fetched != nullptr) RexxFreeMemory(request.fetched);
    // Cleared so that a second call frees nothing twice.
    request.fetched = nullptr;
    request.block.shvvalue.strptr = nullptr;
    request.block.shvvalue.strlength = 0;
    request.block.shvvaluelen = 0;
  }
}

int SetVariable(const char* name, int format, std::uint32_t number, const char* text) noexcept {
  FetchedVariable variable(name);
  // A failed fetch ends here, before anything is set.
  if (variable.code() != 0) return variable.code();
  FormatValue(variable.value(), format, number, text);
  return variable.Store();
}

}  // namespace sorbeck
