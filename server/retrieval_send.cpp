#include "retrieval_send.h"

#include <errno.h>

#include <climits>
#include <cstring>
#include <new>

#include "brellis.h"
#include "platform/socket.h"
#include "settings.h"

namespace vornel {

AnswerBuffer::AnswerBuffer(Stream& stream, SendFunction send) noexcept : stream_(stream), send_(send) {
  try {
    bytes_.reserve(8192);  // grows to the flush size for long answers
  } catch (const std::bad_alloc&) {
    OutOfMemory();
  }
}

void AnswerBuffer::Line(const char* text, bool logged) noexcept {
  if (error_ != 0) return;
  const std::size_t length = std::strlen(text);
  try {
    if (logged && ServerSettings().debug != 0) logged_.emplace_back(bytes_.size(), length);
    bytes_.append(text, length);
    bytes_.append("\r\n", 2);
  } catch (const std::bad_alloc&) {
    OutOfMemory();
  }
}

void AnswerBuffer::OutOfMemory() noexcept {
  if (error_ == 0) {
    error_ = platform::SocketErrorCode(ENOMEM);
    brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle, "%05d answer out of memory", stream_.socket());
  }
  bytes_.clear();
  logged_.clear();
}

int AnswerBuffer::SendIfFull() noexcept {
  return bytes_.size() >= kAnswerFlushSize ? Send() : error_;
}

int AnswerBuffer::Send() noexcept {
  if (error_ != 0) return error_;
  std::size_t offset = 0;
  while (offset < bytes_.size()) {
    const std::size_t part = std::min<std::size_t>(bytes_.size() - offset, INT_MAX);
    const int rc = send_(stream_, bytes_.data() + offset, static_cast<int>(part));
    if (rc != 0) {
      error_ = rc;
      bytes_.clear();
      logged_.clear();
      return rc;
    }
    offset += part;
  }
  for (const auto& [start, length] : logged_) {
    brellis::LogFormatted(brellis::kLogToLogFile, brellis::kLogSingle, "%05d S > %.*s", stream_.socket(),
                          static_cast<int>(length), bytes_.data() + start);
  }
  bytes_.clear();
  logged_.clear();
  return 0;
}

}  // namespace vornel
