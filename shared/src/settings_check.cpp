// The directory settings checked at start (brellis_settings.h).
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brellis.h"
#include "brellis_settings.h"

namespace brellis {

namespace {


// The longest value that leaves room for the need's entries and fits its
// variable.
std::size_t LongestValue(const DirectoryNeed& need) noexcept {
  std::size_t longest = need.capacity > 0 ? need.capacity - 1 : 0;
  if (need.longest_entry > 0) {
    const std::size_t room = need.longest_entry + 1 < kFilePathMax ? kFilePathMax - need.longest_entry - 1 : 0;
    if (room < longest) longest = room;
  }
  return longest;
}

bool StandardErrorIsSocket() noexcept {
  int type = 0;
  socklen_t length = sizeof type;
  return getsockopt(STDERR_FILENO, SOL_SOCKET, SO_TYPE, &type, &length) == 0;
}

}  // namespace

bool CheckDirectorySetting(const DirectoryNeed& need, SettingProblem* problem) noexcept {
  problem->setting = need.name;
  const char* value = std::getenv(need.name);
  auto fail = [&](const char* format, auto... args) {
    char detail[200];
    if constexpr (sizeof...(args) == 0) {
      std::snprintf(detail, sizeof detail, "%s", format);
    } else {
      std::snprintf(detail, sizeof detail, format, args...);
    }
    if (value == nullptr) {
      std::snprintf(problem->text, sizeof problem->text, "%s %s", need.name, detail);
    } else {
      std::snprintf(problem->text, sizeof problem->text, "%s=%.100s: %s", need.name, value, detail);
    }
    return false;
  };
  if (value == nullptr) return fail("not defined");
  if (value[0] == '\0') return fail("is empty");
  const std::size_t length = std::strlen(value);
  const std::size_t longest = LongestValue(need);
  if (length > longest) {
    if (need.longest_entry > 0) {
      return fail("%zu characters, at most %zu leave room for the files in it (paths of %zu characters at most)",
                  length, longest, kFilePathMax);
    }
    return fail("%zu characters, at most %zu fit", length, longest);
  }
  if (value[0] != '/') return fail("not an absolute path");
  struct stat st {};
  if (stat(value, &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return fail("does not exist");
    return fail("cannot be examined: %s", std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail("not a directory");
  const uid_t self = geteuid();
  if (st.st_uid != self) {
    char owner[64];
    char runner[64];
    AccountName(st.st_uid, owner);
    AccountName(self, runner);
    return fail("belongs to %s, not to %s, the account this program runs as", owner, runner);
  }
  const unsigned mode = static_cast<unsigned>(st.st_mode & 07777);
  if ((st.st_mode & S_IRWXU) != S_IRWXU) return fail("mode %04o: its owner must be able to read, write and enter it", mode);
  if ((st.st_mode & S_IWOTH) != 0) return fail("mode %04o: writable by every account", mode);
  if (access(value, R_OK | W_OK | X_OK) != 0) return fail("cannot be used: %s", std::strerror(errno));
  return true;
}

const DirectoryNeed* FirstDirectoryProblem(const DirectoryNeed* needs, std::size_t count,
                                           SettingProblem* problem) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    if (!CheckDirectorySetting(needs[i], problem)) return &needs[i];
  }
  return nullptr;
}

void ReportStartProblem(const char* program, const char* text) noexcept {
  if (!StandardErrorIsSocket()) {
    std::fprintf(stderr, "%s: %s\n", program, text);
    std::fflush(stderr);
  }
  syslog(LOG_MAIL | LOG_ERR, "%s: %s", program, text);
}

int StartDirectoriesStatus(const char* program, const char* err_file, const DirectoryNeed* needs,
                           const int* statuses, std::size_t count) noexcept {
  SettingProblem problem;
  const DirectoryNeed* failed = FirstDirectoryProblem(needs, count, &problem);
  if (failed == nullptr) return 0;
  ReportStartProblem(program, problem.text);
  // A usable ETC takes the line in the error file too.
  if (failed != needs && SetVariable(ETCPath, std::getenv("ETC")) && SetVariable(program_err_file, err_file)) {
    log(kLogToErrFile, problem.text, kLogSingle);
  }
  return statuses[failed - needs];
}

bool AnsweredHelpOrVersion(int argc, const char* const* argv, const char* program, const char* usage) noexcept {
  if (argc != 2) return false;
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(usage, stdout);
    return true;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s %s\n", program, kSuiteVersion);
    return true;
  }
  return false;
}

void AccountName(unsigned uid, char (&out)[64]) noexcept {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[1024];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    std::snprintf(out, sizeof out, "%s", found->pw_name);
  } else {
    std::snprintf(out, sizeof out, "uid %u", uid);
  }
}

}  // namespace brellis
