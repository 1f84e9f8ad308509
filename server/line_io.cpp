// Line I/O of a session's socket: receiving command lines with the session
// time-out, sending texts completely, and the protocol log of replies.
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "brellis.h"
#include "line_rules.h"
#include "platform/socket.h"
#include "session.h"
#include "settings.h"

namespace vornel {

namespace {

using Clock = std::chrono::steady_clock;

// The peer ended the connection: reported like a reset connection, so that
// the session ends at once instead of polling a dead socket.
constexpr int kPeerClosedErrno = 104;  // ECONNRESET

}  // namespace

// The wait grows by 1% per empty poll from 1 ms, and any byte resets it;
// poll returns at once when a byte arrives, so the delay only paces the
// checks of the time-out, which runs from the start of the call.
int ReceiveRawLine(int socket, char* buffer, int capacity) noexcept {
  const auto start = Clock::now();
  const auto limit = std::chrono::milliseconds(ServerSettings().receive_timeout_ms);
  float delay = 1.0f;
  RawLineAssembler line(buffer, capacity);
  if (capacity <= 0) return 0;
  while (true) {
    const int ready = platform::WaitReadable(socket, static_cast<int>(delay));
    if (ready > 1) return ready;
    if (ready == 1) {
      delay = 1.0f;
      char byte = 0;
      int error = 0;
      switch (platform::ReceiveByte(socket, &byte, &error)) {
        case platform::ReceiveResult::kByte:
          if (line.Feed(byte)) return 0;
          break;
        case platform::ReceiveResult::kNothing:
          break;
        case platform::ReceiveResult::kPeerClosed:
          line.Finish();
          return platform::SocketErrorCode(kPeerClosedErrno);
        case platform::ReceiveResult::kError:
          line.Finish();
          return error;
      }
      continue;
    }
    delay *= 1.01f;
    if (Clock::now() - start >= limit) {
      line.Finish();
      return RECEIVE_TIMEOUT;
    }
  }
}

int ReceiveLine(int socket, char* destination, int /*mode*/) noexcept {
  char raw[kLineMax + 1];
  const int rc = ReceiveRawLine(socket, raw, static_cast<int>(kLineMax));
  if (rc == 0) PrepareCommandLine(raw, destination, kLineMax + 1);
  // The line may carry a password.
  explicit_bzero(raw, sizeof raw);
  return rc;
}

int SendAll(int socket, const char* bytes, int count) noexcept {
  std::size_t left = count > 0 ? static_cast<std::size_t>(count) : 0;
  while (left > 0) {
    int error = 0;
    const std::size_t sent = platform::SendSome(socket, bytes, left, &error);
    if (sent == 0) return error;
    bytes += sent;
    left -= sent;
  }
  return 0;
}

int SendFormatted(int socket, const char* format, ...) noexcept {
  char buffer[kSendBufferSize];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n <= 0) return 0;
  const int length = n < static_cast<int>(sizeof buffer) ? n : static_cast<int>(sizeof buffer) - 1;
  return SendAll(socket, buffer, length);
}

int SendReply(int socket, const char* text) noexcept {
  const int rc = SendFormatted(socket, "%s%s", text, "\r\n");
  if (rc != 0) return rc;
  if (ServerSettings().debug) brellis::LogFormatted(brellis::kLogToLogFile, brellis::kLogSingle, "%05d S > %s", socket, text);
  return 0;
}

}  // namespace vornel
