// The record of the sessions in progress (brellis_sessions.h).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <utility>

#include "brellis.h"
#include "brellis_sessions.h"
#include "brellis_userdb.h"
#include "platform/thread_sanitizer.h"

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

// The first slots of the file are written through a shared mapping: a
// login and a logout then make no system call once the file has room (a
// pwrite of a slot on ext4 cost some 5 us, most of it the file's times).
// Slots beyond them, or all of them where the mapping fails, take a pwrite.
constexpr int kMappedSlots = 8192;

// The state of one process's registry: its file and its slots.
struct State {
  std::mutex mutex;
  int fd = -1;
  char* map = nullptr;  // kMappedSlots slots of the file, or nullptr
  int room = 0;         // slots the file has blocks for
  char path[4096] = {};
  std::vector<int> free;  // slots below used that are free again
  int used = 0;           // slots handed out at some time
  int in_use = 0;
  std::atomic<std::uint64_t> generation{0};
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
  if (state.fd < 0) return false;
  state.room = 0;
  void* map = mmap(nullptr, kMappedSlots * kSlotSize, PROT_READ | PROT_WRITE, MAP_SHARED, state.fd, 0);
  state.map = map == MAP_FAILED ? nullptr : static_cast<char*>(map);
  return true;
}

void CloseFile(State& state) noexcept {
  if (state.map != nullptr) munmap(state.map, kMappedSlots * kSlotSize);
  state.map = nullptr;
  close(state.fd);
  state.fd = -1;
}

// Orders a slot's stores for readers in other processes, which read the
// file. ThreadSanitizer does not model fences (gcc refuses them there): its
// builds keep the compiler's order, which x86 keeps for stores anyway.
void StoreFence() noexcept {
#ifdef PLATFORM_TSAN
  std::atomic_signal_fence(std::memory_order_seq_cst);
#else
  std::atomic_thread_fence(std::memory_order_release);
#endif
}

// Writes slot at index; false when the file cannot take it. A mapped slot
// gets its blocks first (a write through the mapping beyond them would end
// the process on a full file system), and its tags go last when it is
// filled and first when it is cleared, so that a reader sees both tags only
// on a whole slot.
bool WriteSlot(State& state, int index, const Slot& slot) noexcept {
  if (state.map == nullptr || index >= kMappedSlots) {
    return pwrite(state.fd, &slot, sizeof slot, static_cast<off_t>(index) * kSlotSize) ==
           static_cast<ssize_t>(sizeof slot);
  }
  if (index >= state.room) {
    if (posix_fallocate(state.fd, 0, static_cast<off_t>(index + 1) * kSlotSize) != 0) return false;
    state.room = index + 1;
  }
  auto* at = reinterpret_cast<Slot*>(state.map + static_cast<std::size_t>(index) * kSlotSize);
  const bool filled = std::memcmp(slot.tag, kTag, sizeof kTag) == 0;
  if (!filled) {
    std::memset(at->tag, 0, sizeof at->tag);
    std::memset(at->end_tag, 0, sizeof at->end_tag);
    StoreFence();
  }
  Slot body = slot;
  std::memset(body.tag, 0, sizeof body.tag);
  std::memset(body.end_tag, 0, sizeof body.end_tag);
  std::memcpy(at, &body, sizeof body);
  if (filled) {
    StoreFence();
    std::memcpy(at->end_tag, slot.end_tag, sizeof at->end_tag);
    std::memcpy(at->tag, slot.tag, sizeof at->tag);
  }
  return true;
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
  if (!WriteSlot(state, index, slot)) {
    // A full file system: the session goes unrecorded, the slot stays free.
    try {
      state.free.push_back(index);
    } catch (...) {
      // Without memory the slot is lost to this process; its file stays usable.
    }
    return -1;
  }
  ++state.in_use;
  state.generation.fetch_add(1, std::memory_order_release);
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
    CloseFile(state);
    return;
  }
  const Slot empty{};
  if (!WriteSlot(state, index, empty)) {
    return;  // the slot stays recorded until the process is gone; it is not handed out again
  }
  state.generation.fetch_add(1, std::memory_order_release);
  try {
    state.free.push_back(index);
  } catch (...) {
    // Without memory the slot is lost to this process.
  }
}

std::uint64_t Registry::generation() const noexcept {
  return ProcessState().generation.load(std::memory_order_acquire);
}

bool Registry::Snapshot(std::vector<Slot>& out) const noexcept {
  out.clear();
  State& state = ProcessState();
  int fd;
  {
    const std::lock_guard<std::mutex> guard(state.mutex);
    fd = state.fd;
  }
  if (fd < 0) return true;  // no login yet; a standalone server keeps its file open to the end
  try {
    // 64 slots a read: a server with a thousand sessions makes 16 calls.
    Slot slots[64];
    off_t at = 0;
    for (ssize_t got; (got = pread(fd, slots, sizeof slots, at)) >= static_cast<ssize_t>(kSlotSize);
         at += got - got % static_cast<ssize_t>(kSlotSize)) {
      for (std::size_t i = 0; i < static_cast<std::size_t>(got) / kSlotSize; ++i) {
        const Slot& slot = slots[i];
        if (std::memcmp(slot.tag, kTag, sizeof kTag) == 0 && std::memcmp(slot.end_tag, kTag, sizeof kTag) == 0) {
          out.push_back(slot);
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void RemoveStaleFiles() noexcept {
  try {
    (void)SweepDirectory(ETCPath, [](const char*, const std::string&, long) {});
  } catch (...) {
    // Out of memory at start: the files stay for a later sweep.
  }
}

namespace {

// The sessions of etc's registry, unsorted, and the processes whose files
// were read.
int ListLocal(const char* etc, std::vector<Session>& out, std::set<std::pair<std::string, long>>* processes) {
  return SweepDirectory(etc, [&](const char* name, const std::string& host, long pid) {
    char path[4096];
    if (!RegistryPath(etc, name, path)) return;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;  // ended meanwhile
    if (processes != nullptr) processes->emplace(host, pid);
    Slot slot;
    for (off_t at = 0; pread(fd, &slot, sizeof slot, at) == static_cast<ssize_t>(sizeof slot); at += kSlotSize) {
      if (std::memcmp(slot.tag, kTag, sizeof kTag) != 0 || std::memcmp(slot.end_tag, kTag, sizeof kTag) != 0) continue;
      out.push_back(Session{host, pid, Field(slot.user, sizeof slot.user), Field(slot.address, sizeof slot.address),
                            Field(slot.via, sizeof slot.via), slot.since});
    }
    close(fd);
  });
}

void SortBySince(std::vector<Session>& sessions) {
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const Session& a, const Session& b) { return a.since < b.since; });
}

constexpr char kListTag[4] = {'S', 'L', 'S', 'T'};

struct PublishedHeader {
  char tag[4];
  std::uint32_t heartbeat_ms;
  std::int64_t published_ms;
  std::uint32_t count;
  std::uint32_t zero;
};
static_assert(sizeof(PublishedHeader) == kPublishedHeaderSize);

std::int64_t ClockMs(clockid_t clock) noexcept {
  timespec now{};
  (void)clock_gettime(clock, &now);  // cannot fail for these clocks
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// "<host>.<pid>" of this process, the name of its published list.
std::string PublishedName() {
  char host[64];
  HostName(host);
  return std::string(host) + "." + std::to_string(static_cast<long>(getpid()));
}

// Access call sites of the publication and of its reader.
constexpr std::int16_t kPublishRequestSite = 9124, kPublishReleaseSite = 9125;
constexpr std::int16_t kReadRequestSite = 9126, kReadReleaseSite = 9127;
// The main thread waits at most this long for the store: its signals come
// first.
constexpr int kPublishLockTimeoutMs = 5000;

}  // namespace

int List(const char* etc, std::vector<Session>& out) {
  out.clear();
  const int rc = ListLocal(etc, out, nullptr);
  SortBySince(out);
  return rc;
}

Publisher::Publisher(int heartbeat_ms) noexcept
    : heartbeat_ms_(heartbeat_ms > 0 ? heartbeat_ms : kHeartbeatMs),
      change_delay_ms_(std::min(kChangeDelayMs, heartbeat_ms_)) {}

int Publisher::Tick() noexcept {
  const std::int64_t now = ClockMs(CLOCK_MONOTONIC);
  const std::int64_t since = now - last_ms_;
  const bool changed = !published_ || Registry::OfProcess().generation() != generation_;
  const bool due = last_ms_ == 0 || since >= heartbeat_ms_ || (changed && since >= change_delay_ms_);
  if (!due) return 0;
  last_ms_ = now;
  const int rc = Publish(ClockMs(CLOCK_REALTIME));
  published_ = rc == 0;
  return rc;
}

int Publisher::Publish(std::int64_t now_ms) noexcept {
  try {
    // The generation before the snapshot: a change while it is read is
    // published again.
    const std::uint64_t generation = Registry::OfProcess().generation();
    std::vector<Slot> slots;
    if (!Registry::OfProcess().Snapshot(slots)) return -platform::kErrorNotEnoughMemory;
    const PublishedHeader header{{kListTag[0], kListTag[1], kListTag[2], kListTag[3]},
                                 static_cast<std::uint32_t>(heartbeat_ms_), now_ms,
                                 static_cast<std::uint32_t>(slots.size()), 0};
    std::vector<std::uint8_t> value(sizeof header + slots.size() * kSlotSize);
    std::memcpy(value.data(), &header, sizeof header);
    if (!slots.empty()) std::memcpy(value.data() + sizeof header, slots.data(), slots.size() * kSlotSize);
    const std::string name = PublishedName();
    std::string servers;

    userdb::Access access(kPublishRequestSite, kPublishReleaseSite, kPublishLockTimeoutMs);
    userdb::Transaction change(access);
    if (change.begin_result() != 0) return change.begin_result();
    // The list of servers is read each time, so that a server that `who`
    // took for gone (a stopped process) is listed again.
    if (const int rc = access.ReadString(kPublishedApp, kPublishersKey, servers, name.size() + 1); rc < 0) return rc;
    if (!userdb::ListHasName(servers, name)) {
      userdb::AppendNameInPlace(servers, name);
      if (const int rc = access.WriteString(kPublishedApp, kPublishersKey, servers.c_str()); rc != 0) return rc;
    }
    if (const int rc = access.Write(kPublishedApp, name.c_str(), value.data(), value.size()); rc != 0) return rc;
    if (const int rc = change.Commit(); rc != 0) return rc;
    generation_ = generation;
    return 0;
  } catch (const std::bad_alloc&) {
    return -platform::kErrorNotEnoughMemory;
  }
}

int Publisher::Withdraw() noexcept {
  try {
    const std::string name = PublishedName();
    userdb::Access access(kPublishRequestSite, kPublishReleaseSite, kPublishLockTimeoutMs);
    userdb::Transaction change(access);
    if (change.begin_result() != 0) return change.begin_result();
    std::string servers;
    if (const int rc = access.ReadString(kPublishedApp, kPublishersKey, servers); rc < 0) return rc;
    if (userdb::ListHasName(servers, name)) {
      const std::string rest = userdb::RemoveName(servers, name);
      if (const int rc = access.WriteString(kPublishedApp, kPublishersKey, rest.c_str()); rc != 0) return rc;
    }
    if (const int rc = access.Delete(kPublishedApp, name.c_str()); rc != 0) return rc;
    return change.Commit();
  } catch (const std::bad_alloc&) {
    return -platform::kErrorNotEnoughMemory;
  }
}

namespace {

// What a published list says: its sessions, or that it is to be removed.
enum class Verdict { kFresh, kGone };

Verdict ReadPublished(const std::vector<std::uint8_t>& value, const std::string& host, long pid, const char* here,
                      std::int64_t now_ms, std::vector<Session>& sessions) {
  PublishedHeader header;
  if (value.size() < sizeof header) return Verdict::kGone;
  std::memcpy(&header, value.data(), sizeof header);
  if (std::memcmp(header.tag, kListTag, sizeof kListTag) != 0 ||
      value.size() != sizeof header + std::size_t{header.count} * kSlotSize) {
    return Verdict::kGone;
  }
  if (host == here && Gone(pid)) return Verdict::kGone;
  const std::int64_t bound = std::int64_t{kStaleBeats} * header.heartbeat_ms;
  if (now_ms - header.published_ms > bound) return Verdict::kGone;
  for (std::uint32_t i = 0; i < header.count; ++i) {
    Slot slot;
    std::memcpy(&slot, value.data() + sizeof header + std::size_t{i} * kSlotSize, sizeof slot);
    if (std::memcmp(slot.tag, kTag, sizeof kTag) != 0 || std::memcmp(slot.end_tag, kTag, sizeof kTag) != 0) continue;
    sessions.push_back(Session{host, pid, Field(slot.user, sizeof slot.user), Field(slot.address, sizeof slot.address),
                               Field(slot.via, sizeof slot.via), slot.since});
  }
  return Verdict::kFresh;
}

// The published sessions of the servers not in local; stale lists are
// removed. 0 or the store's negative result.
int ListPublished(const std::set<std::pair<std::string, long>>& local, std::vector<Session>& out) {
  userdb::Access access(kReadRequestSite, kReadReleaseSite);
  userdb::Transaction change(access);
  if (change.begin_result() != 0) return -change.begin_result();
  std::string servers;
  if (const int rc = access.ReadString(kPublishedApp, kPublishersKey, servers); rc < 0) return rc;
  char here[64];
  HostName(here);
  const std::int64_t now_ms = ClockMs(CLOCK_REALTIME);
  std::vector<std::string> gone;
  std::vector<std::uint8_t> value;
  for (const std::string_view listed : userdb::ListNames(servers)) {
    const std::string name(listed);
    std::string host;
    const long pid = PidOfName(name.c_str(), &host);
    const int rc = pid == 0 ? userdb::kMissing : access.Read(kPublishedApp, name.c_str(), value);
    if (rc < 0) return rc;
    std::vector<Session> sessions;
    if (rc == userdb::kMissing || ReadPublished(value, host, pid, here, now_ms, sessions) == Verdict::kGone) {
      gone.push_back(name);
    } else if (local.count({host, pid}) == 0) {
      // A server whose file is here is read from it: the file is current.
      out.insert(out.end(), sessions.begin(), sessions.end());
    }
  }
  if (gone.empty()) return 0;
  for (const std::string& name : gone) {
    servers = userdb::RemoveName(servers, name);
    if (access.Delete(kPublishedApp, name.c_str()) != 0) return 0;
  }
  // A removal that fails is tried again by the next reader.
  if (access.WriteString(kPublishedApp, kPublishersKey, servers.c_str()) == 0) (void)change.Commit();
  return 0;
}

}  // namespace

int ListEverywhere(const char* etc, std::vector<Session>& out, int* published) {
  out.clear();
  std::set<std::pair<std::string, long>> local;
  const int rc = ListLocal(etc, out, &local);
  std::vector<Session> others;
  const int published_rc = ListPublished(local, others);
  if (published != nullptr) *published = published_rc;
  if (published_rc == 0) out.insert(out.end(), others.begin(), others.end());
  SortBySince(out);
  return rc;
}

}  // namespace brellis::sessions
