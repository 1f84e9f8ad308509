// Process-wide settings of vornel, written by main before the first session
// starts and only read afterwards by every session thread.
#pragma once

#include <cstddef>

namespace vornel {

inline constexpr std::size_t kVersionTextSize = 8;
inline constexpr int kDefaultReceiveTimeoutMs = 60000;
inline constexpr int kMaildropLockTimeoutMs = 3000;

struct Settings {
  int debug = 0;                         // 1 with -d: protocol lines go to the log file
  int inet = 0;                          // 1 when serving one inherited connection
  const char* host_name = "";            // heap copy of HOSTNAME
  char version[kVersionTextSize] = {};   // "1.20"
  int receive_timeout_ms = kDefaultReceiveTimeoutMs;
};

// The one instance of the process.
Settings& ServerSettings() noexcept;

}  // namespace vornel
