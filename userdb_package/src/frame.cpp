/*
 * Turns what the interpreter passes into forms the function bodies can use: counted strings become
 * bounded C strings or 32-bit numbers, and an ETC directory becomes a user.ini path. Each helper
 * reports refusal through a bool, leaving an empty buffer or path behind, so callers can chain the
 * checks with && and touch the database only when all of them pass.
 */
#include "frame.h"

#include <cstdio>
#include <cstring>

namespace brellis::tozik {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

Argument::~Argument() {
  // volatile so that wiping a password is not optimised away
  volatile char* p = buffer_;
  for (std::size_t i = 0; i < kArgumentSize; ++i) p[i] = '\0';
}

bool Argument::Take(const RXSTRING& argument) noexcept {
  buffer_[0] = '\0';
  if (argument.strptr == nullptr || argument.strlength >= kArgumentSize) return false;
  const std::size_t length = argument.strlength;
  if (std::memchr(argument.strptr, '\0', length) != nullptr) return false;
  std::memcpy(buffer_, argument.strptr, length);
  buffer_[length] = '\0';
  return true;
}

std::int32_t ParseNumber(const char* text, std::size_t length) noexcept {
  std::size_t i = 0;
  while (i < length && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::uint32_t value = 0;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Unsigned arithmetic makes overflow wrap instead of being undefined: "4294967297" is 2^32 + 1
    // and ends as 1.
    value = value * 10u + static_cast<std::uint32_t>(text[i] - '0');
  }
  if (negative) value = 0u - value;
  return static_cast<std::int32_t>(value);
}

bool TakeNumber(const RXSTRING& argument, std::int32_t* value) noexcept {
  if (argument.strptr == nullptr) return false;
  *value = ParseNumber(argument.strptr, argument.strlength);
  return true;
}

bool BuildUserIniPath(const char* etc, char (&path)[kUserIniPathSize]) noexcept {
  path[0] = '\0';
  if (etc == nullptr || etc[0] == '\0') return false;
  const int n = std::snprintf(path, sizeof path, "%s/%s", etc, kUserIniName);
  // snprintf returns the length it wanted to write, so a result equal to the buffer size already
  // means a cut path.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) {
    path[0] = '\0';
    return false;
  }
  return true;
}

bool UserIniPathFits() noexcept {
  char path[kUserIniPathSize];
  return UserIniPath(path);
}

}  // namespace brellis::tozik
