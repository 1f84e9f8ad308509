// Talking over an open port: writing a string, waiting for one typed
// character, and collecting a count of bytes or a line with a time-out.
#include <unistd.h>

#include <cstring>
#include <limits>

#include "platform/errors.h"
#include "platform/serial_device.h"
#include "sorbeck.h"

namespace sorbeck {

namespace {

constexpr int kMaxCount = 255;
constexpr unsigned char kCarriageReturn = 13;
constexpr unsigned char kLineFeed = 10;
constexpr useconds_t kEventPollMicroseconds = 10000;

bool IsTypedCharacter(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

int ElapsedMilliseconds(const platform::DateTime& later,
                        const platform::DateTime& earlier) noexcept {
  auto hundredths = static_cast<std::int16_t>(later.hundredths - earlier.hundredths);
  auto seconds = static_cast<std::int16_t>(later.seconds - earlier.seconds);
  auto minutes = static_cast<std::int16_t>(later.minutes - earlier.minutes);
  auto hours = static_cast<std::int16_t>(later.hours - earlier.hours);
  auto days = static_cast<std::int16_t>(later.weekday - earlier.weekday);
  if (hundredths < 0) {
    hundredths += 100;
    --seconds;
  }
  if (seconds < 0) {
    seconds += 60;
    --minutes;
  }
  if (minutes < 0) {
    minutes += 60;
    --hours;
  }
  if (hours < 0) {
    hours += 24;
    --days;
  }
  if (days < 0) days += 7;
  if (days != 0) return -10;
  return 10 * (hours * 360000 + minutes * 6000 + seconds * 100 + hundredths);
}

APIRET Write(ULONG, PRXSTRING argv, PRXSTRING result) {
  std::uint32_t handle = 0;
  // The data may be empty but must be there; it is taken by its length.
  if (!ParseHandle(argv[0], handle) || argv[1].strptr == nullptr || !Given(argv[2]) ||
      argv[1].strlength > std::numeric_limits<std::uint32_t>::max()) {
    return kIncorrectCall;
  }
  const auto length = static_cast<std::uint32_t>(argv[1].strlength);
  std::uint32_t written = 0;
  int code = 0;
  if (length != 0) {
    code = platform::CurrentSerialDriver().Write(handle, argv[1].strptr, length, written);
    if (code != 0) ErrorLine("DosWrite() failed with RC=%d.", code);
  }
  const int set = SetVariable(argv[2].strptr, 3, length - written);
  SetResult(result, code != 0 ? code : set);
  return kValidCall;
}

APIRET ReadChar(ULONG, PRXSTRING argv, PRXSTRING result) {
  std::uint32_t handle = 0;
  std::int32_t echo = 0;
  if (!ParseHandle(argv[0], handle) || !Given(argv[1]) || !ParseNumber(argv[1].strptr, 19, echo) ||
      echo < -1 || echo > 1 || !Given(argv[2])) {
    return kIncorrectCall;
  }
  FetchedVariable variable(argv[2].strptr);
  if (variable.code() != 0) {
    SetResult(result, variable.code());
    return kValidCall;
  }
  platform::SerialDriver& driver = platform::CurrentSerialDriver();
  // Reads byte by byte until a letter, a digit or a carriage return comes, or
  // nothing does; everything else is dropped. A failed read counts as nothing.
  unsigned char byte = 0;
  std::uint32_t read = 0;
  for (;;) {
    read = 0;
    (void)driver.Read(handle, &byte, 1, read);
    if (read == 0 || IsTypedCharacter(byte) || byte == kCarriageReturn) break;
  }
  std::uint32_t echoed = 0;
  if (read != 0 && byte != kCarriageReturn && echo != 0) {
    const unsigned char shown = echo == 1 ? byte : static_cast<unsigned char>('*');
    (void)driver.Write(handle, &shown, 1, echoed);
  }
  variable.value()[0] = read != 0 ? static_cast<char>(byte) : '\0';
  variable.value()[1] = '\0';
  const int code = variable.Store() != 0 ? kResultVariableFailed : static_cast<int>(echoed + read) - 2;
  SetResult(result, code);
  return kValidCall;
}

namespace {

// The state of one SorbeckRead call.
struct ReadState {
  std::uint32_t handle;
  std::int32_t count;    // positive: bytes wanted; 0 or below: one line
  std::int32_t timeout;  // milliseconds from the start, negative: none
  platform::DateTime start;
  char* collected;  // kValueSize bytes
  int total = 0;
  bool done = false;
  bool timed_out = false;

  bool TimeoutPassed() const {
    return timeout >= 0 && timeout < ElapsedMilliseconds(platform::CurrentDateTime(), start);
  }
};

// One batch of reads until a read comes back short; 0 or the read's code.
int ReadUntilShort(ReadState& s, std::uint32_t& read_size, bool& short_read) {
  platform::SerialDriver& driver = platform::CurrentSerialDriver();
  short_read = false;
  while (!s.done && !s.timed_out && !short_read) {
    char buffer[kValueSize] = {};
    std::uint32_t actual = 0;
    const int code = driver.Read(s.handle, buffer, read_size, actual);
    if (code != 0 && code != platform::kErrorMoreData) {
      ErrorLine("DosRead() failed with RC=%d.", code);
      return code;
    }
    if (actual < read_size) short_read = true;
    if (actual == 0) continue;
    // The chunk ends at the first zero byte; what follows it is lost.
    const std::size_t chunk = strnlen(buffer, actual);
    if (chunk == 0) {
      if (!short_read && s.TimeoutPassed()) s.timed_out = true;
      continue;
    }
    std::memcpy(s.collected + s.total, buffer, chunk);
    s.total += static_cast<int>(chunk);
    s.collected[s.total] = '\0';
    if (s.count > 0) {
      read_size = static_cast<std::uint32_t>(s.count - s.total);
      if (read_size == 0) s.done = true;
    } else if (static_cast<unsigned char>(buffer[0]) == kLineFeed || s.total >= kMaxCount) {
      s.done = true;
    }
  }
  return 0;
}

// Waits, polling the port's event word every 10 ms, until a character has
// arrived or the time-out has passed; 0 or the device control code.
int AwaitCharacter(ReadState& s) {
  for (;;) {
    std::uint16_t event = 0;
    const int code = DeviceControl(s.handle, platform::kCategorySerial,
                                   platform::kQueryEventWord, nullptr, 0, &event, sizeof event);
    if (code != 0) return code;
    if (event & platform::kEventCharacterReceived) return 0;
    if (s.TimeoutPassed()) {
      s.timed_out = true;
      return 0;
    }
    usleep(kEventPollMicroseconds);
  }
}

}  // namespace

APIRET Read(ULONG, PRXSTRING argv, PRXSTRING result) {
  std::uint32_t handle = 0;
  std::int32_t count = 0;
  std::int32_t timeout = 0;
  if (!ParseHandle(argv[0], handle) || !Given(argv[1]) || !ParseNumber(argv[1].strptr, 19, count) ||
      !Given(argv[2]) || !ParseNumber(argv[2].strptr, 19, timeout) || !Given(argv[3]) ||
      count > kMaxCount) {
    return kIncorrectCall;
  }
  FetchedVariable variable(argv[3].strptr);
  if (variable.code() != 0) {
    SetResult(result, variable.code());
    return kValidCall;
  }
  ReadState s{handle, count, timeout, platform::CurrentDateTime(), variable.value()};
  s.collected[0] = '\0';
  std::uint32_t read_size = count > 0 ? static_cast<std::uint32_t>(count) : 1;
  while (!s.done && !s.timed_out) {
    bool short_read = false;
    int code = ReadUntilShort(s, read_size, short_read);
    if (code == 0 && short_read) code = AwaitCharacter(s);
    if (code != 0) {
      // The variable keeps its old value.
      SetResult(result, code);
      return kValidCall;
    }
  }
  SetResult(result, variable.Store() != 0 ? kResultVariableFailed : (s.done ? 0 : kResultTimedOut));
  return kValidCall;
}

}  // namespace sorbeck
