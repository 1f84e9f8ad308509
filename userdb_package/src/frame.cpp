#include "frame.h"

#include <cstdio>
#include <cstring>

namespace brellis::tozik {

namespace {

constexpr char kProgramName[] = "Tozik.DLL - User Database Funtions for Vornel and Morvika ";
constexpr char kProgramDate[] = "Feb  2 1997";
constexpr char kProgramErrFile[] = "tozik.err";
static_assert(sizeof kProgramName == 59 && sizeof kProgramName <= kProgramNameSize);
static_assert(sizeof kProgramDate == 12 && sizeof kProgramDate <= kProgramDateSize);
static_assert(sizeof kProgramErrFile == 10 && sizeof kProgramErrFile <= kProgramErrFileSize);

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

void SetIdentity(bool with_etc_path) noexcept {
  // A value that does not fit leaves the variable empty, and an empty
  // ETCPath makes every access refuse rather than use another directory.
  if (with_etc_path) (void)SetVariable(ETCPath, GetETCPath());
  (void)SetVariable(program_name, kProgramName);
  (void)SetVariable(program_date, kProgramDate);
  (void)SetVariable(program_err_file, kProgramErrFile);
}

bool BuildUserIniPath(const char* etc, char (&path)[kUserIniPathSize]) noexcept {
  path[0] = '\0';
  if (etc == nullptr || etc[0] == '\0') return false;
  const int n = std::snprintf(path, sizeof path, "%s/%s", etc, kUserIniName);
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

void SetResult(RXSTRING* result, const char* text) noexcept {
  if (result == nullptr) return;
  const std::size_t length = std::strlen(text);
  if (result->strptr == nullptr || result->strlength < length + 1) {
    // The interpreter owns and frees the result; a larger one must come from
    // its allocator.
    auto* larger = static_cast<char*>(RexxAllocateMemory(static_cast<ULONG>(length + 1)));
    if (larger == nullptr) {
      result->strlength = 0;
      return;
    }
    result->strptr = larger;
  }
  std::memcpy(result->strptr, text, length + 1);
  result->strlength = static_cast<ULONG>(length);
}

void SetEmptyResult(RXSTRING* result) noexcept {
  if (result != nullptr) result->strlength = 0;
}

}  // namespace brellis::tozik
