#include "line_rules.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "brellis_userdb.h"

namespace vornel {

// True ends the line, at a newline or once left_ runs out; the rest of an over-long line then
// reads as the next one. Dropped carriage returns count against left_ too.
bool RawLineAssembler::Feed(char byte) noexcept {
  --left_;
  if (byte == '\n') {
    Finish();
    return true;
  }
  if (byte != '\r') buffer_[length_++] = byte;
  if (left_ <= 0) {
    Finish();
    return true;
  }
  return false;
}

void PrepareCommandLine(const char* raw, char* destination, std::size_t capacity) noexcept {
  if (capacity == 0) return;
  std::size_t n = 0;
  for (; raw[n] != '\0' && n + 1 < capacity; ++n) {
    const auto c = static_cast<unsigned char>(raw[n]);
    if (c < 0x20 || c > 0x7E) break;
    destination[n] = brellis::userdb::LowerCase(static_cast<char>(c));
  }
  destination[n] = '\0';
}

void MaskForLog(const char* line, char* out, std::size_t capacity) noexcept {
  // Whatever precedes the word and however it is spelt: a line whose first
  // word begins with "pass" may carry a password.
  std::size_t word = 0;
  while (line[word] == ' ' || line[word] == '\t') ++word;
  bool pass = true;
  for (std::size_t i = 0; i < 4 && pass; ++i) {
    pass = brellis::userdb::LowerCase(line[word + i]) == "pass"[i];
  }
  if (pass) {
    std::snprintf(out, capacity, "%.*s %s", static_cast<int>(word + 4), line, kPasswordMask);
  } else {
    std::snprintf(out, capacity, "%s", line);
  }
}

bool MatchesWord(const char* line, const char* word) noexcept {
  return std::strncmp(line, word, std::strlen(word)) == 0;
}

const char* SkipBlanks(const char* text) noexcept {
  while (*text == ' ') ++text;
  return text;
}

int ReadNumberArgument(const char* text, bool* present, const char** rest) noexcept {
  text = SkipBlanks(text);
  *present = *text != '\0';
  bool negative = false;
  if (*text == '-' || *text == '+') negative = *text++ == '-';
  long long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    // Past 2147483648 further digits are skipped but not added, so value cannot overflow and rest
    // still lands behind the number.
    if (value <= static_cast<long long>(INT_MAX) + 1) value = value * 10 + (*text - '0');
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  if (rest != nullptr) *rest = text;
  return static_cast<int>(value);
}

TopArguments ReadTopArguments(const char* text) noexcept {
  TopArguments top;
  const char* rest = text;
  top.number = ReadNumberArgument(text, &top.has_number, &rest);
  if (!top.has_number) return top;
  while (*rest != '\0' && *rest != ' ') ++rest;
  top.lines = ReadNumberArgument(rest, &top.has_lines);
  return top;
}

}  // namespace vornel
