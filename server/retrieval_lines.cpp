/*
 * Turns pieces of message text into wire lines, keeping the line position and TOP's progress
 * between calls, so that a piece may end anywhere, even inside a line.
 */
#include "retrieval_lines.h"

#include <cstring>

namespace vornel {

MessageLines::MessageLines(std::int32_t line_count) noexcept
    : whole_(line_count == -1), body_left_(line_count) {}

// The LF of a line: CR LF on the wire, and TOP's count.
void MessageLines::EndLine(std::string& out) {
  out.append("\r\n", 2);
  // Taken before the reset: still true here means that nothing stood before the LF.
  const bool empty_line = at_line_start_;
  at_line_start_ = true;
  if (whole_) return;
  if (in_header_) {
    if (!empty_line) return;
    in_header_ = false;
    // TOP 1 0 ends here, right after the empty line.
    if (body_left_ <= 0) done_ = true;
    return;
  }
  if (--body_left_ <= 0) done_ = true;
}

bool MessageLines::Feed(const char* data, std::size_t count, std::string& out) {
  const char* at = data;
  const char* const end = data + count;
  while (at < end && !done_) {
    // A piece that continues a line gets no extra dot: "a" then ".b" gives "a.b".
    if (at_line_start_ && *at == '.') out.push_back('.');
    const void* lf = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
    const char* stop = lf != nullptr ? static_cast<const char*>(lf) : end;
    if (stop > at) {
      out.append(at, static_cast<std::size_t>(stop - at));
      at_line_start_ = false;
    }
    if (lf == nullptr) break;
    EndLine(out);
    at = stop + 1;
  }
  return !done_;
}

void MessageLines::Finish(std::string& out) {
  if (!done_ && !at_line_start_) EndLine(out);
}

}  // namespace vornel
