// Sending a multi-line answer in large writes. The lines are collected in a
// buffer and leave in writes of about 64 KiB (and once at the end), so that
// the bytes on the wire are exactly those of the lines one after another
// while a large message costs few system calls. Lines marked as logged go to
// the protocol log in debug mode once they have been sent, as a reply sent
// on its own would.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "session.h"

namespace vornel {

inline constexpr std::size_t kAnswerFlushSize = 64 * 1024;
// The text of a full TLS record.
inline constexpr std::size_t kAnswerRecordSize = 16 * 1024;

class AnswerBuffer {
 public:
  // Sends count bytes completely: 0 or a socket error code.
  using SendFunction = int (*)(Stream& stream, const char* bytes, int count) noexcept;

  // Without memory for the buffer or a line, the answer fails like a send
  // with ENOMEM's socket error code: the session ends, nothing half sent
  // can pass for a whole answer.
  explicit AnswerBuffer(Stream& stream, SendFunction send = SendAll) noexcept;
  AnswerBuffer(const AnswerBuffer&) = delete;
  AnswerBuffer& operator=(const AnswerBuffer&) = delete;

  // Appends text and CR LF.
  void Line(const char* text, bool logged) noexcept;
  // A producer of wire bytes writes up to count bytes at Room(count) and
  // then Commit()s the number it wrote. nullptr once the answer failed.
  [[nodiscard]] char* Room(std::size_t count) noexcept;
  void Commit(std::size_t count) noexcept { size_ += count; }

  // Sends what is waiting once it reaches kAnswerFlushSize, in whole
  // records: the rest waits for the next bytes, so that no record under TLS
  // carries only a few of them. 0 or the socket error code.
  [[nodiscard]] int SendIfFull() noexcept;
  // Sends everything that is waiting; 0 or the socket error code. After a
  // failure nothing more is sent and every call returns the same code.
  [[nodiscard]] int Send() noexcept;
  // A producer of wire bytes ran out of memory: every later call fails.
  void OutOfMemory() noexcept;

 private:
  // Sends the first count bytes waiting and keeps the rest.
  int SendFront(std::size_t count) noexcept;

  Stream& stream_;
  SendFunction send_;
  int error_ = 0;
  // The bytes waiting; not zeroed when made, every byte is written first.
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  // Start and length of each line to log, within bytes_.
  std::vector<std::pair<std::size_t, std::size_t>> logged_;
};

}  // namespace vornel
