// The dial-in login counters of one user and the rule that updates them.
#pragma once

#include <cstdint>

namespace brellis::tozik {

// ModemLastMonthLoginCount, ModemLastMonthLoginTime, ModemTotalLoginCount,
// ModemTotalLoginTime: 32-bit signed integers that wrap around.
struct LoginCounters {
  std::int32_t month_count = 0;
  std::int32_t month_time = 0;
  std::int32_t total_count = 0;
  std::int32_t total_time = 0;
};

// The counters after one more login of login_time. A first login (no
// ModemFirstLoginDate) starts everything anew, stored totals included. A
// login starts a new month when its day of the month is smaller than that of
// the latest recorded login; months and years are not compared.
[[nodiscard]] LoginCounters CountLogin(const LoginCounters& stored, bool first_login, std::uint8_t last_day,
                                       std::uint8_t now_day, std::int32_t login_time) noexcept;

}  // namespace brellis::tozik
