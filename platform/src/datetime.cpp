/*
 * Supplies the current date and time, from an installed clock source or else the system's local
 * time, and converts it to and from fixed byte positions. Two-byte fields go low byte first on any
 * host.
 */
#include "platform/datetime.h"

#include <atomic>
#include <ctime>

namespace platform {

namespace {

std::atomic<ClockSource> g_clock{nullptr};

DateTime LocalClock() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  DateTime dt;
  dt.hours = static_cast<std::uint8_t>(local.tm_hour);
  dt.minutes = static_cast<std::uint8_t>(local.tm_min);
  // A leap second arrives as 60 and is reported as 59.
  dt.seconds = static_cast<std::uint8_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
  dt.hundredths = static_cast<std::uint8_t>(ts.tv_nsec / 10000000);
  dt.day = static_cast<std::uint8_t>(local.tm_mday);
  dt.month = static_cast<std::uint8_t>(local.tm_mon + 1);
  dt.year = static_cast<std::uint16_t>(local.tm_year + 1900);
  // tm_gmtoff counts seconds east of UTC, so the negated value is minutes west: at UTC+2, 7200
  // becomes -120.
  dt.timezone = static_cast<std::int16_t>(-local.tm_gmtoff / 60);
  dt.weekday = static_cast<std::uint8_t>(local.tm_wday);
  return dt;
}

}  // namespace

DateTime CurrentDateTime() noexcept {
  // The pointer is loaded once, so a concurrent change cannot turn it null between the test and
  // the call.
  const ClockSource source = g_clock.load(std::memory_order_acquire);
  return source ? source() : LocalClock();
}

void SetClockSource(ClockSource source) noexcept { g_clock.store(source, std::memory_order_release); }

void PackDateTime(const DateTime& dt, std::uint8_t out[kDateTimeSize]) noexcept {
  const auto year = static_cast<std::uint16_t>(dt.year);
  const auto tz = static_cast<std::uint16_t>(dt.timezone);
  out[0] = dt.hours;
  out[1] = dt.minutes;
  out[2] = dt.seconds;
  out[3] = dt.hundredths;
  out[4] = dt.day;
  out[5] = dt.month;
  out[6] = static_cast<std::uint8_t>(year & 0xFF);
  out[7] = static_cast<std::uint8_t>(year >> 8);
  out[8] = static_cast<std::uint8_t>(tz & 0xFF);
  out[9] = static_cast<std::uint8_t>(tz >> 8);
  out[10] = dt.weekday;
  out[11] = dt.unused;
}

DateTime UnpackDateTime(const std::uint8_t in[kDateTimeSize]) noexcept {
  DateTime dt;
  dt.hours = in[0];
  dt.minutes = in[1];
  dt.seconds = in[2];
  dt.hundredths = in[3];
  dt.day = in[4];
  dt.month = in[5];
  dt.year = static_cast<std::uint16_t>(in[6] | (in[7] << 8));
  // The 16-bit value regains its sign here: bytes 0x88 and 0xFF give 0xFF88, which is -120.
  dt.timezone = static_cast<std::int16_t>(static_cast<std::uint16_t>(in[8] | (in[9] << 8)));
  dt.weekday = in[10];
  dt.unused = in[11];
  return dt;
}

}  // namespace platform
