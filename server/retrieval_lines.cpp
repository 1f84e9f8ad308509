#include "retrieval_lines.h"

#include <algorithm>
#include <cstring>

namespace vornel {

MessageLines::MessageLines(std::int32_t line_count) noexcept
    : whole_(line_count == -1), body_left_(line_count) {}

void MessageLines::EndChunk(bool empty_line, std::string& out) {
  out.append("\r\n", 2);
  chunk_length_ = 0;
  if (whole_) return;
  if (in_header_) {
    if (!empty_line) return;
    in_header_ = false;
    if (body_left_ <= 0) done_ = true;
    return;
  }
  if (--body_left_ <= 0) done_ = true;
}

// An LF of the text.
void MessageLines::EndLine(std::string& out) {
  if (chunk_length_ == 0 && after_cut_) {
    after_cut_ = false;  // closes a line cut after a multiple of 254 characters
    return;
  }
  after_cut_ = false;
  EndChunk(chunk_length_ == 0, out);
}

bool MessageLines::Feed(const char* data, std::size_t count, std::string& out) {
  std::size_t i = 0;
  while (i < count && !done_) {
    if (data[i] == '\n') {
      EndLine(out);
      ++i;
      continue;
    }
    // A run of other characters, at most up to the end of the chunk.
    const std::size_t span = std::min(count - i, kChunkMax - chunk_length_);
    const void* lf = std::memchr(data + i, '\n', span);
    const std::size_t j = lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - data) : i + span;
    if (chunk_length_ == 0 && data[i] == '.') out.push_back('.');
    out.append(data + i, j - i);
    after_cut_ = false;
    chunk_length_ += j - i;
    if (chunk_length_ == kChunkMax) {
      EndChunk(false, out);
      after_cut_ = true;
    }
    i = j;
  }
  return !done_;
}

void MessageLines::Finish(std::string& out) {
  if (!done_ && chunk_length_ > 0) EndChunk(false, out);
}

}  // namespace vornel
