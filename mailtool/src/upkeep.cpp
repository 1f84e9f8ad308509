// Maildrop upkeep: the files of pending deletions, repeated list entries,
// and the leftovers of processes that were killed.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_set>

#include "brellis.h"
#include "mailstore.h"
#include "platform/errors.h"
#include "platform/hash.h"

namespace mailstore {

namespace {

// Temporary files in the older form without their maker's process id, or
// made by another host sharing the folder: judged by their age.
constexpr std::time_t kLegacyStaleSeconds = 24 * 60 * 60;
constexpr std::size_t kRandomChars = 6;

bool EndsWith(const char* name, const char* suffix) noexcept {
  const std::size_t n = std::strlen(name);
  const std::size_t k = std::strlen(suffix);
  return n >= k && std::strcmp(name + n - k, suffix) == 0;
}

bool StartsWith(const char* name, const char* prefix) noexcept {
  return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// 8 hex digits of this host's name (FNV-1a), told apart from other hosts
// that share a mail directory.
std::uint32_t HostTag() noexcept {
  static const std::uint32_t tag = [] {
    char name[256] = {};
    (void)::gethostname(name, sizeof name - 1);  // no name: the tag of the empty name, shared by every host without one
    return platform::Fnv1a32(name);
  }();
  return tag;
}

// The process id after tag in name, and the text after its ".": 0 when the
// name has none. *here is false when "@<host>" names another host.
pid_t MakerOf(const char* name, const char* tag, const char** rest, bool* here) noexcept {
  if (!StartsWith(name, tag)) return 0;
  const char* digits = name + std::strlen(tag);
  char* end = nullptr;
  const long pid = std::strtol(digits, &end, 10);
  if (end == digits || pid <= 0 || pid > INT32_MAX) return 0;
  *here = true;
  if (*end == '@') {
    const char* host = end + 1;
    const unsigned long tag_value = std::strtoul(host, &end, 16);
    if (end != host + 8) return 0;
    *here = tag_value == HostTag();
  }
  if (*end != '.') return 0;
  *rest = end + 1;
  return static_cast<pid_t>(pid);
}

// pid names a process that is gone (one of another account counts as alive).
bool ProcessGone(pid_t pid) noexcept { return ::kill(pid, 0) != 0 && errno == ESRCH; }

enum class Kind { kNone, kStale, kLegacy };

// What name is among the suite's temporary files in place.
Kind Classify(const char* name, Place place) noexcept {
  const char* rest = nullptr;
  bool here = true;
  const struct {
    const char* tag;
    const char* suffix;  // nullptr: any text after the process id
  } kinds[] = {{kDeliveryTag, ".tmp"}, {kStoreTag, ".new"}, {kConvertTag, nullptr}, {kLmtpTag, ".tmp"}};
  for (const auto& kind : kinds) {
    const pid_t pid = MakerOf(name, kind.tag, &rest, &here);
    if (pid == 0) continue;
    if (kind.suffix != nullptr && std::strlen(rest) != kRandomChars + std::strlen(kind.suffix)) continue;
    if (kind.suffix != nullptr && !EndsWith(rest, kind.suffix)) continue;
    // Another host's process cannot be asked: its file counts by age.
    if (!here) return Kind::kLegacy;
    return ProcessGone(pid) ? Kind::kStale : Kind::kNone;
  }
  // The older form without a process id: ".deliver.XXXXXX.tmp",
  // ".XXXXXX.new" and, in TMP, "<message file>.XXXXXX" and ".lmtp.XXXXXX.tmp".
  const std::size_t n = std::strlen(name);
  if (place == Place::kTmp) {
    if (StartsWith(name, kLmtpTag) && EndsWith(name, ".tmp") && n == std::strlen(kLmtpTag) + kRandomChars + 4) {
      return Kind::kLegacy;
    }
    return n > kRandomChars + 5 && std::strncmp(name + n - kRandomChars - 5, ".msg.", 5) == 0 ? Kind::kLegacy
                                                                                                : Kind::kNone;
  }
  if (StartsWith(name, kDeliveryTag) && EndsWith(name, ".tmp") && n == std::strlen(kDeliveryTag) + kRandomChars + 4) {
    return Kind::kLegacy;
  }
  return name[0] == '.' && EndsWith(name, ".new") && n == 1 + kRandomChars + 4 ? Kind::kLegacy : Kind::kNone;
}

}  // namespace

std::size_t RemoveListedFiles(const char* folder, std::uint8_t* records, std::size_t length,
                              const char* log_prefix) noexcept {
  std::size_t kept = 0;
  for (std::size_t at = 0; at + kEntrySize <= length; at += kEntrySize) {
    const MaildropEntry entry = UnpackEntry(records + at);
    char path[platform::kTempPathMax];
    std::snprintf(path, sizeof path, "%s/%x.msg", folder, static_cast<unsigned>(entry.number));
    if (::unlink(path) == 0 || errno == ENOENT) continue;
    const int rc = platform::ErrorFromErrno(errno);
    brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle, "%s:cannot delete %s rc=%d; kept for later",
                          log_prefix, path, rc);
    std::memmove(records + kept, records + at, kEntrySize);
    kept += kEntrySize;
  }
  return kept;
}

std::size_t KeepFirstOfEachNumber(std::uint8_t* records, std::size_t length, const std::uint8_t* excluded,
                                  std::size_t excluded_length) {
  std::unordered_set<std::uint32_t> seen;
  for (std::size_t at = 0; at + kEntrySize <= excluded_length; at += kEntrySize) {
    seen.insert(UnpackEntry(excluded + at).number);
  }
  std::size_t kept = 0;
  for (std::size_t at = 0; at + kEntrySize <= length; at += kEntrySize) {
    if (!seen.insert(UnpackEntry(records + at).number).second) continue;
    if (kept != at) std::memmove(records + kept, records + at, kEntrySize);
    kept += kEntrySize;
  }
  return kept;
}

void TemporaryPrefix(const char* tag, char (&prefix)[40]) noexcept {
  std::snprintf(prefix, sizeof prefix, "%s%ld@%08x.", tag, static_cast<long>(::getpid()),
                static_cast<unsigned>(HostTag()));
}

Leftovers FindLeftovers(const std::string& folder, Place place) {
  Leftovers found;
  std::vector<ino_t> shared;  // inodes of stale delivery files with a second name
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return found;
  const std::time_t now = std::time(nullptr);
  while (const dirent* e = ::readdir(dir)) {
    const Kind kind = Classify(e->d_name, place);
    if (kind == Kind::kNone) continue;
    struct stat st {};
    if (::lstat((folder + "/" + e->d_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (kind == Kind::kLegacy && now - st.st_mtime < kLegacyStaleSeconds) continue;
    found.temporaries.emplace_back(e->d_name);
    // A delivery's file keeps its temporary name until the message is listed.
    if (StartsWith(e->d_name, kDeliveryTag) && st.st_nlink > 1) shared.push_back(st.st_ino);
  }
  if (!shared.empty()) {
    ::rewinddir(dir);
    while (const dirent* e = ::readdir(dir)) {
      std::uint32_t number = 0;
      if (e->d_name[0] == '.' || !EndsWith(e->d_name, ".msg") || !FileNumberOfName(e->d_name, &number)) continue;
      struct stat st {};
      if (::lstat((folder + "/" + e->d_name).c_str(), &st) != 0) continue;
      for (const ino_t inode : shared) {
        if (inode == st.st_ino) found.orphans.push_back({number, e->d_name});
      }
    }
  }
  ::closedir(dir);
  return found;
}

void RemoveLeftovers(const std::string& folder, const Leftovers& leftovers,
                     const std::function<bool(std::uint32_t)>& listed) {
  // The message file first: should this be cut short, the temporary file
  // still marks it for the next run.
  for (const Leftovers::Orphan& orphan : leftovers.orphans) {
    if (!listed(orphan.number)) (void)::unlink((folder + "/" + orphan.name).c_str());
  }
  for (const std::string& name : leftovers.temporaries) (void)::unlink((folder + "/" + name).c_str());
}

void RemoveStaleTmpFiles(const std::string& tmp) {
  RemoveLeftovers(tmp, FindLeftovers(tmp, Place::kTmp), [](std::uint32_t) { return true; });
}

}  // namespace mailstore
