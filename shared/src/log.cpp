// The log writer: time-stamped lines appended to the program's log or error
// file in ETCPath, every append under Q_LOG.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "brellis.h"
#include "log_internal.h"
#include "platform/datetime.h"

namespace brellis {

namespace {

// Group state of the process: the open file, and whether a mode 1 call holds
// Q_LOG for a group of lines.
std::atomic<int> g_fd{-1};
std::atomic<bool> g_group_holds_lock{false};
thread_local int tl_unlocked_reports = 0;

constexpr std::size_t kPrefixLength = 20;

// The text up to its first CR (leading CRs skipped) and one LF, cut so that
// the whole line stays within kLogLineMax. Empty when nothing is left.
std::size_t PrepareText(const char* text, char* out, std::size_t capacity) {
  while (*text == '\r') ++text;
  std::size_t n = 0;
  while (text[n] != '\0' && text[n] != '\r') ++n;
  if (n == 0) return 0;
  if (n > capacity - 1) n = capacity - 1;
  std::memcpy(out, text, n);
  out[n++] = '\n';
  return n;
}

int OpenTarget(int flags) {
  const char* name = nullptr;
  if (flags & kLogToErrFile) {
    name = program_err_file;
  } else if (flags & kLogToLogFile) {
    name = program_log_file;
  }
  if (name == nullptr || name[0] == '\0' || ETCPath[0] == '\0') return -1;
  char path[kLogPathMax + 2];
  const int n = std::snprintf(path, sizeof path, "%s/%s", ETCPath, name);
  if (n < 0 || static_cast<std::size_t>(n) > kLogPathMax) return -1;
  return open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
}

void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void CloseOpenFile() {
  const int fd = g_fd.exchange(-1);
  if (fd >= 0) close(fd);
}

}  // namespace

UnlockedLogScope::UnlockedLogScope(bool active) noexcept : active_(active) {
  if (active_) ++tl_unlocked_reports;
}
UnlockedLogScope::~UnlockedLogScope() {
  if (active_) --tl_unlocked_reports;
}

int log(int flags, const char* text, int mode) noexcept {
  Trace trace(9001);
  if (text == nullptr) text = "";

  char line[kLogLineMax + 1];
  const platform::DateTime now = platform::CurrentDateTime();
  std::snprintf(line, sizeof line, "%02d.%02d.%d %02d:%02d:%02d ", now.day, now.month, now.year, now.hours,
                now.minutes, now.seconds);
  const std::size_t body = PrepareText(text, line + kPrefixLength, kLogLineMax - kPrefixLength);
  const std::size_t length = kPrefixLength + body;

  if (flags & kLogEcho) {
    std::fwrite(line, 1, length, stdout);
    std::fflush(stdout);
  }

  if (tl_unlocked_reports > 0) {
    // A report about Q_LOG itself: one append, without the lock.
    if (body > 0) {
      const int fd = OpenTarget(flags);
      if (fd >= 0) {
        WriteAll(fd, line, length);
        close(fd);
      }
    }
    return 0;
  }

  bool took_lock = false;
  int result = mode;
  if (mode == kLogGroupFirst || mode == kLogSingle) {
    int rc;
    {
      Trace site(9101);
      rc = RequestSemaphore(kLogLock, kLogLockTimeout, 1, 0);
    }
    if (rc == 0) {
      took_lock = true;
      if (mode == kLogGroupFirst) g_group_holds_lock = true;
      CloseOpenFile();
      g_fd = OpenTarget(flags);
    } else {
      result = rc;
    }
  }

  const bool may_write = mode == kLogGroupMiddle || mode == kLogGroupLast || took_lock;
  const int fd = g_fd.load();
  if (body > 0 && may_write && fd >= 0) WriteAll(fd, line, length);

  if (mode == kLogGroupLast || mode == kLogSingle) {
    CloseOpenFile();
    const bool release = (mode == kLogSingle && took_lock) ||
                         (mode == kLogGroupLast && g_group_holds_lock.exchange(false));
    if (release) {
      Trace site(9102);
      result = ReleaseSemaphore(kLogLock);
    } else if (mode == kLogGroupLast) {
      result = 0;
    }
  }
  return result;
}

int LogFormatted(int flags, int mode, const char* format, ...) noexcept {
  char text[kLogLineMax + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return log(flags, text, mode);
}

}  // namespace brellis
