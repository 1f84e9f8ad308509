// The log writer: time-stamped lines appended to the program's log or error
// file in ETCPath, every append under Q_LOG.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "brellis.h"
#include "log_internal.h"
#include "platform/datetime.h"

namespace brellis {

namespace {

// Group state of the process: the file of the lines under Q_LOG, and whether
// a mode 1 call holds Q_LOG for a group of lines.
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

// The path of the file flags name, or false when there is none.
bool TargetPath(int flags, char (&path)[kLogPathMax + 2]) {
  const char* name = nullptr;
  if (flags & kLogToErrFile) {
    name = program_err_file;
  } else if (flags & kLogToLogFile) {
    name = program_log_file;
  }
  if (name == nullptr || name[0] == '\0' || ETCPath[0] == '\0') return false;
  const int n = std::snprintf(path, sizeof path, "%s/%s", ETCPath, name);
  return n >= 0 && static_cast<std::size_t>(n) <= kLogPathMax;
}

int OpenPath(const char* path) { return open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660); }

int OpenTarget(int flags) {
  char path[kLogPathMax + 2];
  return TargetPath(flags, path) ? OpenPath(path) : -1;
}

// The log and the error file stay open between lines, only ever used under
// Q_LOG. Each use checks that the path still names the open file, so a file
// renamed away (log rotation) or removed is made again by the next line, as
// when every line opened its file: a stat instead of an open and a close.
struct KeptFile {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  char path[kLogPathMax + 2] = {};
};
KeptFile g_kept[2];  // the log file, the error file

// Whether path names the file device and inode. Only the file's identity
// is asked for: a query of its times makes the kernel give the next append
// fine-grained times, written anew each time (measured on ext4: an append
// after a stat 2.6 us instead of 1.2). stat where statx is refused.
bool NamesFile(const char* path, dev_t device, ino_t inode) {
  struct statx named {};
  if (statx(AT_FDCWD, path, 0, STATX_INO, &named) == 0) {
    return makedev(named.stx_dev_major, named.stx_dev_minor) == device && named.stx_ino == inode;
  }
  if (errno == ENOENT || errno == ENOTDIR) return false;
  struct stat old {};
  return stat(path, &old) == 0 && old.st_dev == device && old.st_ino == inode;
}

int KeptTarget(int flags) {
  char path[kLogPathMax + 2];
  if (!TargetPath(flags, path)) return -1;
  KeptFile& kept = g_kept[(flags & kLogToErrFile) ? 1 : 0];
  if (kept.fd >= 0 && std::strcmp(kept.path, path) == 0 && NamesFile(path, kept.device, kept.inode)) return kept.fd;
  if (kept.fd >= 0) close(kept.fd);
  kept.fd = OpenPath(path);
  struct stat opened {};
  if (kept.fd >= 0 && fstat(kept.fd, &opened) == 0) {
    kept.device = opened.st_dev;
    kept.inode = opened.st_ino;
    std::memcpy(kept.path, path, sizeof path);
  } else if (kept.fd >= 0) {
    kept.path[0] = '\0';  // checked anew next time
  }
  return kept.fd;
}

void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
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
      g_fd = KeptTarget(flags);
    } else {
      result = rc;
    }
  }

  const bool may_write = mode == kLogGroupMiddle || mode == kLogGroupLast || took_lock;
  const int fd = g_fd.load();
  if (body > 0 && may_write && fd >= 0) WriteAll(fd, line, length);

  if (mode == kLogGroupLast || mode == kLogSingle) {
    g_fd = -1;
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
