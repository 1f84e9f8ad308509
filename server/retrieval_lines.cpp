#include "retrieval_lines.h"

#include <cstring>

namespace vornel {

MessageLines::MessageLines(std::int32_t line_count, Bytes bytes) noexcept
    : whole_(line_count == -1), stored_(bytes == Bytes::kStored), body_left_(line_count) {}

// The LF of a line: CR LF on the wire, and TOP's count.
char* MessageLines::EndLine(char* out) noexcept {
  out[0] = '\r';
  out[1] = '\n';
  const bool empty_line = at_line_start_;
  at_line_start_ = true;
  if (whole_) return out + 2;
  if (in_header_) {
    if (!empty_line) return out + 2;
    in_header_ = false;
    if (body_left_ <= 0) done_ = true;
    return out + 2;
  }
  if (--body_left_ <= 0) done_ = true;
  return out + 2;
}

std::size_t MessageLines::Feed(const char* data, std::size_t count, char* out) noexcept {
  const char* at = data;
  const char* const end = data + count;
  char* o = out;
  if (held_cr_ && at < end && !done_) {
    // The CR that ended the last piece: a line end with an LF, else text.
    held_cr_ = false;
    if (*at != '\n') {
      *o++ = '\r';
      at_line_start_ = false;
    }
  }
  while (at < end && !done_) {
    if (at_line_start_ && *at == '.') *o++ = '.';
    const void* lf = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
    const char* stop = lf != nullptr ? static_cast<const char*>(lf) : end;
    const char* text_end = stop;
    if (stored_ && stop > at && stop[-1] == '\r') {
      // Folded with the LF, or held until the next piece shows one.
      --text_end;
      held_cr_ = lf == nullptr;
    }
    if (text_end > at) {
      const std::size_t n = static_cast<std::size_t>(text_end - at);
      std::memcpy(o, at, n);
      o += n;
      at_line_start_ = false;
    }
    if (lf == nullptr) break;
    o = EndLine(o);
    at = stop + 1;
  }
  return static_cast<std::size_t>(o - out);
}

std::size_t MessageLines::Finish(char* out) noexcept {
  char* o = out;
  if (done_) return 0;
  if (held_cr_) {
    held_cr_ = false;
    *o++ = '\r';
    at_line_start_ = false;
  }
  if (!at_line_start_) o = EndLine(o);
  return static_cast<std::size_t>(o - out);
}

}  // namespace vornel
