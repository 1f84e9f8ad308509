// Line I/O of a session's stream: receiving command lines with the session
// time-out, sending texts completely, and the protocol log of replies.
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "brellis.h"
#include "line_rules.h"
#include "session.h"
#include "settings.h"
#include "stream.h"

namespace vornel {

// Lines are cut from what the stream has received, so a client's bytes cost
// one receive per packet rather than per byte, and commands sent together
// are answered in order. The time-out runs from the start of the call.
int ReceiveRawLine(Stream& stream, char* buffer, int capacity) noexcept {
  const auto deadline = Stream::Clock::now() + std::chrono::milliseconds(ServerSettings().receive_timeout_ms);
  RawLineAssembler line(buffer, capacity);
  if (capacity <= 0) return 0;
  // The stream's wait limit applies in Fill.
  while (true) {
    std::size_t taken = 0;
    bool complete = false;
    while (taken < stream.size() && !complete) complete = line.Feed(stream.data()[taken++]);
    stream.Consume(taken);
    if (complete) return 0;
    const int rc = stream.Fill(deadline);
    if (rc != 0) {
      line.Finish();
      return rc;
    }
  }
}

int ReceiveLine(Stream& stream, char* destination, int /*mode*/) noexcept {
  char raw[kLineMax + 1];
  const int rc = ReceiveRawLine(stream, raw, static_cast<int>(kLineMax));
  if (rc == 0) PrepareCommandLine(raw, destination, kLineMax + 1);
  // The line may carry a password.
  explicit_bzero(raw, sizeof raw);
  return rc;
}

int SendAll(Stream& stream, const char* bytes, int count) noexcept {
  if (count <= 0) return 0;
  const int rc = stream.Write(bytes, static_cast<std::size_t>(count));
  if (rc == 0) stream.CountSent(static_cast<std::size_t>(count));
  return rc;
}

int SendFormatted(Stream& stream, const char* format, ...) noexcept {
  char buffer[kSendBufferSize];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n <= 0) return 0;
  const int length = n < static_cast<int>(sizeof buffer) ? n : static_cast<int>(sizeof buffer) - 1;
  return SendAll(stream, buffer, length);
}

int SendReply(Stream& stream, const char* text) noexcept {
  const int rc = SendFormatted(stream, "%s%s", text, "\r\n");
  if (rc != 0) return rc;
  if (ServerSettings().debug) {
    brellis::LogFormatted(brellis::kLogToLogFile, brellis::kLogSingle, "%05d S > %s", stream.socket(), text);
  }
  return 0;
}

int Reply(Stream& stream, const char* text, int result) noexcept {
  const int rc = SendReply(stream, text);
  return rc != 0 ? rc : result;
}

}  // namespace vornel
