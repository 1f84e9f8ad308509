// The record of the sessions in progress (brellis_sessions.h).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "brellis.h"
#include "brellis_sessions.h"

namespace brellis::sessions {

namespace {

constexpr char kTag[4] = {'S', 'E', 'S', 'S'};

void HostName(char (&out)[64]) noexcept {
  if (gethostname(out, sizeof out - 1) != 0 || out[0] == '\0') std::snprintf(out, sizeof out, "localhost");
  out[sizeof out - 1] = '\0';
}

// "<etc>/.sessions" and, with a name, "/<name>"; false when it does not fit.
bool RegistryPath(const char* etc, const char* name, char (&out)[4096]) noexcept {
  const int n = name != nullptr ? std::snprintf(out, sizeof out, "%s/%s/%s", etc, kDirectoryName, name)
                                : std::snprintf(out, sizeof out, "%s/%s", etc, kDirectoryName);
  return n > 0 && static_cast<std::size_t>(n) < sizeof out;
}

// The process id in a file name "<host>.<pid>", 0 when it is not one.
long PidOfName(const char* name, std::string* host) {
  const char* dot = std::strrchr(name, '.');
  if (dot == nullptr || dot == name || dot[1] == '\0') return 0;
  char* end = nullptr;
  const long pid = std::strtol(dot + 1, &end, 10);
  if (*end != '\0' || pid <= 0) return 0;
  if (host != nullptr) host->assign(name, static_cast<std::size_t>(dot - name));
  return pid;
}

// A process of this host that is gone (one of another account counts as
// alive).
bool Gone(long pid) noexcept { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// The files of this host whose process is gone, removed; calls keep(name)
// for every other file.
template <typename Keep>
int SweepDirectory(const char* etc, Keep keep) {
  char path[4096];
  if (!RegistryPath(etc, nullptr, path)) return ENAMETOOLONG;
  DIR* dir = opendir(path);
  if (dir == nullptr) return errno == ENOENT ? 0 : errno;
  char here[64];
  HostName(here);
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string host;
    const long pid = PidOfName(entry->d_name, &host);
    if (pid == 0) continue;
    if (host == here && Gone(pid)) {
      char file[4096];
      if (RegistryPath(etc, entry->d_name, file)) (void)unlink(file);  // gone already: nothing to do
      continue;
    }
    keep(entry->d_name, host, pid);
  }
  closedir(dir);
  return 0;
}

std::string Field(const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); }

// The state of one process's registry: its file and its slots.
struct State {
  std::mutex mutex;
  int fd = -1;
  char path[4096] = {};
  std::vector<int> free;  // slots below used that are free again
  int used = 0;           // slots handed out at some time
  int in_use = 0;
};

State& ProcessState() noexcept {
  static State* state = new State;  // sessions may end during static destruction
  return *state;
}

// Opens (making it) the process's file; false when it cannot.
bool OpenFile(State& state) noexcept {
  if (state.fd >= 0) return true;
  if (ETCPath[0] == '\0') return false;
  char directory[4096];
  if (!RegistryPath(ETCPath, nullptr, directory)) return false;
  if (mkdir(directory, 0700) != 0 && errno != EEXIST) return false;
  char host[64];
  HostName(host);
  char name[96];
  std::snprintf(name, sizeof name, "%s.%ld", host, static_cast<long>(getpid()));
  if (!RegistryPath(ETCPath, name, state.path)) return false;
  state.fd = open(state.path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  return state.fd >= 0;
}

}  // namespace

Registry& Registry::OfProcess() noexcept {
  static Registry registry;
  return registry;
}

int Registry::Add(const char* user, const char* address, const char* via) noexcept {
  Slot slot{};
  std::memcpy(slot.tag, kTag, sizeof kTag);
  std::memcpy(slot.end_tag, kTag, sizeof kTag);
  slot.since = static_cast<std::int64_t>(std::time(nullptr));
  std::snprintf(slot.user, sizeof slot.user, "%s", user);
  std::snprintf(slot.address, sizeof slot.address, "%s", address);
  std::snprintf(slot.via, sizeof slot.via, "%s", via);
  State& state = ProcessState();
  const std::lock_guard<std::mutex> guard(state.mutex);
  if (!OpenFile(state)) return -1;
  int index;
  if (!state.free.empty()) {
    index = state.free.back();
    state.free.pop_back();
  } else {
    index = state.used++;
  }
  if (pwrite(state.fd, &slot, sizeof slot, static_cast<off_t>(index) * kSlotSize) != static_cast<ssize_t>(sizeof slot)) {
    // A full file system: the session goes unrecorded, the slot stays free.
    try {
      state.free.push_back(index);
    } catch (...) {
      // Without memory the slot is lost to this process; its file stays usable.
    }
    return -1;
  }
  ++state.in_use;
  return index;
}

void Registry::Remove(int index) noexcept {
  if (index < 0) return;
  State& state = ProcessState();
  const std::lock_guard<std::mutex> guard(state.mutex);
  if (state.fd < 0) return;
  --state.in_use;
  if (one_session_ && state.in_use == 0) {
    (void)unlink(state.path);  // a failure leaves a file of a gone process, which readers skip
    close(state.fd);
    state.fd = -1;
    return;
  }
  const Slot empty{};
  if (pwrite(state.fd, &empty, sizeof empty, static_cast<off_t>(index) * kSlotSize) != static_cast<ssize_t>(sizeof empty)) {
    return;  // the slot stays recorded until the process is gone; it is not handed out again
  }
  try {
    state.free.push_back(index);
  } catch (...) {
    // Without memory the slot is lost to this process.
  }
}

void RemoveStaleFiles() noexcept {
  try {
    (void)SweepDirectory(ETCPath, [](const char*, const std::string&, long) {});
  } catch (...) {
    // Out of memory at start: the files stay for a later sweep.
  }
}

int List(const char* etc, std::vector<Session>& out) {
  out.clear();
  const int rc = SweepDirectory(etc, [&](const char* name, const std::string& host, long pid) {
    char path[4096];
    if (!RegistryPath(etc, name, path)) return;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;  // ended meanwhile
    Slot slot;
    for (off_t at = 0; pread(fd, &slot, sizeof slot, at) == static_cast<ssize_t>(sizeof slot); at += kSlotSize) {
      if (std::memcmp(slot.tag, kTag, sizeof kTag) != 0 || std::memcmp(slot.end_tag, kTag, sizeof kTag) != 0) continue;
      out.push_back(Session{host, pid, Field(slot.user, sizeof slot.user), Field(slot.address, sizeof slot.address),
                            Field(slot.via, sizeof slot.via), slot.since});
    }
    close(fd);
  });
  std::stable_sort(out.begin(), out.end(), [](const Session& a, const Session& b) { return a.since < b.since; });
  return rc;
}

}  // namespace brellis::sessions
