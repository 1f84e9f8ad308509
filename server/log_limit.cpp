#include "log_limit.h"

#include <cstdarg>
#include <cstdio>

#include "brellis.h"
#include "platform/hash.h"

namespace vornel {

namespace {

// FNV-1a of the text after its leading connection number ("00012 ").
std::uint64_t TextHash(const char* text) noexcept {
  const char* at = text;
  while (*at >= '0' && *at <= '9') ++at;
  if (at != text && *at == ' ') ++at;
  return platform::Fnv1a64(at);
}

}  // namespace

bool LineRateLimit::Admit(const char* text, Clock::time_point now, long* held) noexcept {
  const std::uint64_t hash = TextHash(text);
  const std::lock_guard<std::mutex> hold(mutex_);
  Entry* oldest = &entries_[0];
  for (Entry& entry : entries_) {
    if (entry.used && entry.hash == hash) {
      if (now - entry.written < kInterval) {
        ++entry.held;
        return false;
      }
      *held = entry.held;
      entry.held = 0;
      entry.written = now;
      return true;
    }
    if (!entry.used || (oldest->used && entry.written < oldest->written)) oldest = &entry;
  }
  // A new text takes a free entry or the one written longest ago; what that
  // one held back is not reported.
  *oldest = Entry{hash, now, 0, true};
  *held = 0;
  return true;
}

void LogLimited(const char* format, ...) noexcept {
  static LineRateLimit limit;
  char text[brellis::kLogLineMax + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  long held = 0;
  if (!limit.Admit(text, LineRateLimit::Clock::now(), &held)) return;
  if (held > 0) {
    brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle, "%s (%ld more like it held back)", text, held);
  } else {
    brellis::log(brellis::kLogToErrFile, text, brellis::kLogSingle);
  }
}

}  // namespace vornel
