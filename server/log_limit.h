// Error-file lines that a flood of connections could repeat without end (a
// failing accept, refusals at a limit, time-outs) are written at most once a
// second per text; the next one written says how many were held back. Lines
// count as the same text when they differ only in their leading connection
// number.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace vornel {

class LineRateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kTexts = 64;  // texts followed at once
  static constexpr std::chrono::milliseconds kInterval{1000};

  // True when text may be written at now; *held is then the number of
  // lines of the same text held back since it was last written.
  [[nodiscard]] bool Admit(const char* text, Clock::time_point now, long* held) noexcept;

 private:
  struct Entry {
    std::uint64_t hash = 0;
    Clock::time_point written{};
    long held = 0;
    bool used = false;
  };
  std::mutex mutex_;
  Entry entries_[kTexts];
};

// Formats a line and writes it to the error file under the process's rate
// limit.
void LogLimited(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

}  // namespace vornel
