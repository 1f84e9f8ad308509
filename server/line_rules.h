// The pure rules of the protocol's text: assembling a raw line from bytes,
// preparing a command line, masking a password for the log, and reading
// command words and their arguments. No socket or file inside.
#pragma once

#include <cstddef>

namespace vornel {

// Collects the bytes of one raw line into a buffer of capacity + 1 bytes:
// every byte counts against the capacity, LF ends the line, CR is dropped
// wherever it stands, anything else is stored.
class RawLineAssembler {
 public:
  RawLineAssembler(char* buffer, int capacity) noexcept : buffer_(buffer), left_(capacity) {
    buffer_[0] = '\0';
  }
  // True when the line is complete (LF seen or capacity used up); the buffer
  // is then NUL-terminated.
  bool Feed(char byte) noexcept;
  bool full() const noexcept { return left_ <= 0; }
  void Finish() noexcept { buffer_[length_] = '\0'; }
  int length() const noexcept { return length_; }

 private:
  char* buffer_;
  int left_;
  int length_ = 0;
};

// Cuts raw at its first unprintable character (printable: 0x20 to 0x7E) and
// lowers A to Z; copies at most capacity - 1 characters and a NUL.
void PrepareCommandLine(const char* raw, char* destination, std::size_t capacity) noexcept;

// The text of a received line as the protocol log shows it: a line whose
// first word begins with "pass" in any case, after any blanks or tabs, shows
// what precedes the word, the word and a mask instead of the rest.
void MaskForLog(const char* line, char* out, std::size_t capacity) noexcept;
inline constexpr const char* kPasswordMask = "********";

// True when line begins with word (compared as is; lines are lower case).
[[nodiscard]] bool MatchesWord(const char* line, const char* word) noexcept;

// Leading blanks skipped.
[[nodiscard]] const char* SkipBlanks(const char* text) noexcept;

// A numeric argument: blanks skipped; *present false when nothing remains.
// Otherwise a decimal number: optional sign, digits up to the first
// non-digit, no digits give 0, clamped to the 32-bit range. *rest points
// behind what was read.
[[nodiscard]] int ReadNumberArgument(const char* text, bool* present, const char** rest = nullptr) noexcept;

// TOP's arguments: message number, then (after the rest of that word and
// the blanks) the line count.
struct TopArguments {
  bool has_number = false;
  bool has_lines = false;
  int number = 0;
  int lines = 0;
};
[[nodiscard]] TopArguments ReadTopArguments(const char* text) noexcept;

}  // namespace vornel
