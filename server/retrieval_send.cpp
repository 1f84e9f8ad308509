#include "retrieval_send.h"

#include <errno.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "brellis.h"
#include "platform/socket.h"
#include "settings.h"

namespace vornel {

AnswerBuffer::AnswerBuffer(Stream& stream, SendFunction send) noexcept : stream_(stream), send_(send) {
  (void)Room(8192);  // grows past the flush size for long answers
}

char* AnswerBuffer::Room(std::size_t count) noexcept {
  if (error_ != 0) return nullptr;
  if (capacity_ - size_ < count) {
    const std::size_t capacity = std::max(size_ + count, 2 * capacity_);
    try {
      std::unique_ptr<char[]> bytes = std::make_unique_for_overwrite<char[]>(capacity);
      if (size_ > 0) std::memcpy(bytes.get(), bytes_.get(), size_);
      bytes_ = std::move(bytes);
      capacity_ = capacity;
    } catch (const std::bad_alloc&) {
      OutOfMemory();
      return nullptr;
    }
  }
  return bytes_.get() + size_;
}

void AnswerBuffer::Line(const char* text, bool logged) noexcept {
  const std::size_t length = std::strlen(text);
  char* room = Room(length + 2);
  if (room == nullptr) return;
  try {
    if (logged && ServerSettings().debug != 0) logged_.emplace_back(size_, length);
  } catch (const std::bad_alloc&) {
    OutOfMemory();
    return;
  }
  std::memcpy(room, text, length);
  room[length] = '\r';
  room[length + 1] = '\n';
  Commit(length + 2);
}

void AnswerBuffer::OutOfMemory() noexcept {
  if (error_ == 0) {
    error_ = platform::SocketErrorCode(ENOMEM);
    brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle, "%05d answer out of memory", stream_.socket());
  }
  size_ = 0;
  logged_.clear();
}

int AnswerBuffer::SendIfFull() noexcept {
  if (error_ != 0 || size_ < kAnswerFlushSize) return error_;
  std::size_t count = size_ / kAnswerRecordSize * kAnswerRecordSize;
  // A line to log is logged once it is sent whole.
  if (!logged_.empty() && logged_.back().first + logged_.back().second > count) count = size_;
  return SendFront(count);
}

int AnswerBuffer::Send() noexcept { return error_ != 0 ? error_ : SendFront(size_); }

int AnswerBuffer::SendFront(std::size_t count) noexcept {
  std::size_t offset = 0;
  while (offset < count) {
    const std::size_t part = std::min<std::size_t>(count - offset, INT_MAX);
    const int rc = send_(stream_, bytes_.get() + offset, static_cast<int>(part));
    if (rc != 0) {
      error_ = rc;
      size_ = 0;
      logged_.clear();
      return rc;
    }
    offset += part;
  }
  for (const auto& [start, length] : logged_) {
    brellis::LogFormatted(brellis::kLogToLogFile, brellis::kLogSingle, "%05d S > %.*s", stream_.socket(),
                          static_cast<int>(length), bytes_.get() + start);
  }
  logged_.clear();
  size_ -= count;
  if (size_ > 0) std::memmove(bytes_.get(), bytes_.get() + count, size_);
  return 0;
}

}  // namespace vornel
