// The 12-byte date-time record that the user database and the lock records
// store: hours, minutes, seconds, hundredths, day, month (one byte each),
// year (16 bits), time-zone offset in minutes (16 bits, signed, positive west
// of Greenwich), weekday (0 = Sunday), one unused byte; little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

struct DateTime {
  std::uint8_t hours = 0;
  std::uint8_t minutes = 0;
  std::uint8_t seconds = 0;
  std::uint8_t hundredths = 0;
  std::uint8_t day = 0;
  std::uint8_t month = 0;
  std::uint16_t year = 0;
  std::int16_t timezone = 0;
  std::uint8_t weekday = 0;
  std::uint8_t unused = 0;
};

inline constexpr std::size_t kDateTimeSize = 12;
static_assert(sizeof(DateTime) == kDateTimeSize);

// The local date and time now, from the clock source in force.
[[nodiscard]] DateTime CurrentDateTime() noexcept;

// Tests fix the clock with this; nullptr restores the local clock.
using ClockSource = DateTime (*)();
void SetClockSource(ClockSource source) noexcept;

// Stored form, byte for byte, independent of the host's byte order.
void PackDateTime(const DateTime& dt, std::uint8_t out[kDateTimeSize]) noexcept;
[[nodiscard]] DateTime UnpackDateTime(const std::uint8_t in[kDateTimeSize]) noexcept;

}  // namespace platform
