// Named locks on Linux: a robust, recursive, process-shared pthread mutex and
// a 1024-byte record, each in a file that every process using the lock maps,
// below the lock home ETC:
//
//   $ETC/.locks/<boot id>[.<namespace>]/m.<lock name>   the mutex
//   $ETC/.locks/<boot id>[.<namespace>]/r.<lock name>   the record
//
// ETC belongs to the installation's account, so no other account can create
// or replace anything below it, as it could under a shared name in /dev/shm
// where the first comer owns the name. Each directory and object is checked
// when it is opened: of the expected owner, writable by no one else, not a
// symbolic link; anything else is refused. The expected owner is the caller's
// effective user, or for root the owner of ETC, so that a program run as root
// shares the installation's locks and leaves nothing the account cannot open.
// One directory per boot: the files outlive the machine, and a mutex still
// held by a process of an earlier boot would never be handed on. Making a
// boot's first directory removes those of earlier boots.
// Objects are built under a private name and linked into place only when
// complete, so no process ever sees a half-initialised mutex.
// A process keeps its mappings in a table, one slot per lock, made at most
// once at its start (SetLockSlots); nothing else here allocates. A slot
// that is neither open nor held is reused when the table is full; a few
// slots are kept for the locks every process needs (ReserveLockSlot).
#include "platform/named_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <span>

#include "platform/errors.h"
#include "platform/hash.h"
#include "platform/thread_sanitizer.h"

namespace platform {

namespace {

constexpr const char* kLocksDirName = ".locks";
constexpr std::size_t kBootIdSize = 36;  // the kernel's text form of a UUID
constexpr std::size_t kDefaultSlots = 1024;

struct SharedMutex {
  pthread_mutex_t mutex;
};

// One lock's mappings in this process. pins counts the opens not yet closed
// and the holds of its threads; a slot with none may be reused.
struct Slot {
  std::uint32_t hash;
  char key[kLockPathMax];  // the lock's directory and name; "" when free
  SharedMutex* mutex;
  std::uint8_t* record;
  MutexHandle handle;
  int pins;
};

// The table of slots, guarded by g_guard: the first kReservedLockSlots are
// kept for the names reserved (ReserveLockSlot), the rest serve any lock.
std::mutex g_guard;
Slot g_default_slots[kDefaultSlots];
std::span<Slot> g_slots{g_default_slots};
char g_reserved[kReservedLockSlots][kLockNameMax + 1];
std::atomic<const char*> g_home{nullptr};

struct BootId {
  char text[kBootIdSize + 1];
};

BootId ReadBootId() {
  BootId id{"boot"};
  const int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return id;
  char text[kBootIdSize];
  const ssize_t n = read(fd, text, sizeof text);
  close(fd);
  if (n != static_cast<ssize_t>(kBootIdSize)) return id;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return id;
  }
  std::memcpy(id.text, text, kBootIdSize);
  id.text[kBootIdSize] = '\0';
  return id;
}

const char* CurrentBootId() {
  static const BootId id = ReadBootId();
  return id.text;
}

// Where a lock's objects live, from the environment and the lock name.
struct LockPlace {
  char etc[kLockPathMax];
  const char* name;
  char dir_name[kBootIdSize + 1 + kLockNamespaceMax + 1];  // "<boot id>[.<namespace>]"
  char key[kLockPathMax];                                 // "$ETC/.locks/<dir_name>/<name>"
  std::uint32_t hash;
};

int MakePlace(const LockIdentity& identity, LockPlace* place) {
  const char* name = identity.name;
  if (name == nullptr) return kErrorInvalidName;
  const char* ns = identity.lock_namespace;
  const char* home = std::getenv("ETC");
  if (home == nullptr || *home == '\0') home = g_home.load(std::memory_order_relaxed);
  if (home == nullptr || *home == '\0') return kErrorPathNotFound;
  std::snprintf(place->etc, sizeof place->etc, "%s", home);
  place->name = name;
  std::snprintf(place->dir_name, sizeof place->dir_name, "%s%s%s", CurrentBootId(), *ns != '\0' ? "." : "", ns);
  const int n = std::snprintf(place->key, sizeof place->key, "%s/%s/%s/%s", place->etc, kLocksDirName, place->dir_name, name);
  // Room for the "m." of the object's own name as well.
  if (n < 0 || static_cast<std::size_t>(n) + 2 >= sizeof place->key) return kErrorFilenameExceedsRange;
  place->hash = Fnv1a32(place->key);
  return kNoError;
}

// The first length characters of the key: ETC, its locks directory, or the
// lock directory, for a report.
void KeyPrefix(const LockPlace& place, std::size_t length, char (&where)[kLockPathMax]) {
  std::snprintf(where, sizeof where, "%.*s", static_cast<int>(length), place.key);
}

// "<directory>/<kind>.<name>"
void ObjectPath(const LockPlace& place, char kind, char (&path)[kLockPathMax]) {
  const int directory = static_cast<int>(std::strlen(place.key) - std::strlen(place.name));
  std::snprintf(path, sizeof path, "%.*s%c.%s", directory, place.key, kind, place.name);
}

// errno of a failed open; a symbolic link where a directory or object should
// be is refused like a foreign one.
int OpenError() { return errno == ELOOP || errno == ENOTDIR ? EACCES : errno; }

// Of the expected owner and type, and writable by no one else: EACCES otherwise.
int CheckOwned(int fd, uid_t owner, mode_t type) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return errno;
  if ((st.st_mode & S_IFMT) != type || st.st_uid != owner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return EACCES;
  return 0;
}

// Opens the directory name below parent and checks it; with make, makes it
// (0700) first. *made tells whether this call made it.
int OpenOwnDirectory(int parent, const char* name, uid_t owner, bool make, bool* made, int* fd) {
  *made = false;
  if (make && mkdirat(parent, name, 0700) == 0) {
    *made = true;
    if (geteuid() != owner && fchownat(parent, name, owner, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0)
      return errno;
  } else if (make && errno != EEXIST) {
    return OpenError();
  }
  *fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (*fd < 0) return OpenError();
  const int err = CheckOwned(*fd, owner, S_IFDIR);
  if (err != 0) {
    close(*fd);
    *fd = -1;
  }
  return err;
}

// Removes the directories of earlier boots below the locks directory: no
// process of an earlier boot can still use them.
void RemoveEarlierBoots(int locks_fd, uid_t owner) {
  const char* boot = CurrentBootId();
  const int list_fd = openat(locks_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  DIR* list = fdopendir(list_fd);
  if (list == nullptr) {
    close(list_fd);
    return;
  }
  while (const dirent* entry = readdir(list)) {
    if (entry->d_name[0] == '.' || std::strncmp(entry->d_name, boot, std::strlen(boot)) == 0) continue;
    const int old_fd = openat(locks_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (old_fd < 0) continue;
    if (CheckOwned(old_fd, owner, S_IFDIR) != 0) {
      close(old_fd);
      continue;
    }
    DIR* old = fdopendir(old_fd);
    if (old == nullptr) {
      close(old_fd);
      continue;
    }
    while (const dirent* file = readdir(old)) (void)unlinkat(old_fd, file->d_name, 0);  // "." and ".." stay
    closedir(old);
    (void)unlinkat(locks_fd, entry->d_name, AT_REMOVEDIR);
  }
  closedir(list);
}

// The lock directory of place, opened and checked at every level below ETC,
// and made with make. After a refusal, where names the level refused.
int OpenLockDirectory(const LockPlace& place, bool make, uid_t* owner, int* dir_fd, char (&where)[kLockPathMax]) {
  const std::size_t etc_length = std::strlen(place.etc);
  KeyPrefix(place, etc_length, where);
  const int etc_fd = open(place.etc, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (etc_fd < 0) return errno;
  struct stat st{};
  if (fstat(etc_fd, &st) != 0) {
    const int err = errno;
    close(etc_fd);
    return err;
  }
  *owner = geteuid() == 0 ? st.st_uid : geteuid();
  KeyPrefix(place, etc_length + 1 + std::strlen(kLocksDirName), where);
  int locks_fd = -1;
  bool made = false;
  int err = OpenOwnDirectory(etc_fd, kLocksDirName, *owner, make, &made, &locks_fd);
  close(etc_fd);
  if (err != 0) return err;
  KeyPrefix(place, std::strlen(place.key) - std::strlen(place.name) - 1, where);
  err = OpenOwnDirectory(locks_fd, place.dir_name, *owner, make, &made, dir_fd);
  if (err == 0 && made) RemoveEarlierBoots(locks_fd, *owner);
  close(locks_fd);
  return err;
}

// Checks the object open on fd, maps size bytes of it and closes fd.
int MapChecked(int fd, uid_t owner, std::size_t size, void** mapping, ino_t* inode) {
  int err = CheckOwned(fd, owner, S_IFREG);
  struct stat st{};
  if (err == 0 && fstat(fd, &st) != 0) err = errno;
  if (err == 0 && static_cast<std::size_t>(st.st_size) < size) err = EINVAL;
  if (err == 0) {
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      err = errno;
    } else {
      *mapping = map;
      *inode = st.st_ino;
    }
  }
  close(fd);
  return err;
}

// Maps the existing object kind ('m' or 'r') of place. An errno value.
int MapExisting(const LockPlace& place, char kind, std::size_t size, void** mapping, ino_t* inode,
                char (&where)[kLockPathMax]) {
  uid_t owner = 0;
  int dir_fd = -1;
  const int err = OpenLockDirectory(place, false, &owner, &dir_fd, where);
  if (err != 0) return err;
  ObjectPath(place, kind, where);
  const char* file = std::strrchr(where, '/') + 1;
  const int fd = openat(dir_fd, file, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  const int open_err = fd < 0 ? OpenError() : 0;
  close(dir_fd);
  return open_err != 0 ? open_err : MapChecked(fd, owner, size, mapping, inode);
}

// Creates the object kind of place, size bytes zeroed and prepared by init,
// under a private name and links it into place. EEXIST when the name was
// taken first; ENOSPC when the file system has no block left for it. Called under g_guard, so one private name per process serves.
int CreateLinked(const LockPlace& place, char kind, std::size_t size, bool (*init)(void*), void** mapping,
                 ino_t* inode, char (&where)[kLockPathMax]) {
  uid_t owner = 0;
  int dir_fd = -1;
  int err = OpenLockDirectory(place, true, &owner, &dir_fd, where);
  if (err != 0) return err;
  ObjectPath(place, kind, where);
  char temp[32];
  std::snprintf(temp, sizeof temp, ".new.%d", static_cast<int>(getpid()));
  (void)unlinkat(dir_fd, temp, 0);  // left by an ended process of the same id
  const int fd = openat(dir_fd, temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = errno;
    close(dir_fd);
    return err;
  }
  if (geteuid() != owner && fchown(fd, owner, static_cast<gid_t>(-1)) != 0) err = errno;
  // Real blocks before the mapping: a write through a mapping of a sparse
  // file on a full file system would end the process with SIGBUS.
  if (err == 0) err = posix_fallocate(fd, 0, static_cast<off_t>(size));
  void* map = nullptr;
  if (err == 0) {
    err = MapChecked(fd, owner, size, &map, inode);
  } else {
    close(fd);
  }
  if (err == 0 && init != nullptr && !init(map)) err = EINVAL;
  if (err == 0 && linkat(dir_fd, temp, dir_fd, std::strrchr(where, '/') + 1, 0) != 0) err = errno;
  (void)unlinkat(dir_fd, temp, 0);
  close(dir_fd);
  if (err != 0) {
    if (map != nullptr) munmap(map, size);
    return err;
  }
  *mapping = map;
  return 0;
}

// The same, for callers that do not report where a refusal came from.
int MapExisting(const LockPlace& place, char kind, std::size_t size, void** mapping, ino_t* inode) {
  char where[kLockPathMax];
  return MapExisting(place, kind, size, mapping, inode, where);
}

int CreateLinked(const LockPlace& place, char kind, std::size_t size, bool (*init)(void*), void** mapping,
                 ino_t* inode) {
  char where[kLockPathMax];
  return CreateLinked(place, kind, size, init, mapping, inode, where);
}

bool InitMutex(void* memory) {
  auto* shared = static_cast<SharedMutex*>(memory);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  const bool ok = pthread_mutex_init(&shared->mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

// The slot functions below run under g_guard.

Slot* FindSlot(const LockPlace& place) {
  for (Slot& s : g_slots) {
    if (s.key[0] != '\0' && s.hash == place.hash && std::strcmp(s.key, place.key) == 0) return &s;
  }
  return nullptr;
}

void ClearSlot(Slot& s) {
  if (s.mutex != nullptr) munmap(s.mutex, sizeof(SharedMutex));
  if (s.record != nullptr) munmap(s.record, kSharedRecordSize);
  s = Slot{};
}

// The slot of place, claimed when it has none: its reserved one, else a
// free one, else one neither open nor held. A released lock keeps its
// mappings until no slot is free, so that taking it again maps nothing.
// nullptr when every slot is in use.
Slot* SlotFor(const LockPlace& place) {
  if (Slot* s = FindSlot(place)) return s;
  Slot* spare = nullptr;
  for (std::size_t i = 0; i < kReservedLockSlots && spare == nullptr; ++i) {
    if (std::strcmp(g_reserved[i], place.name) == 0 && g_slots[i].pins == 0) spare = &g_slots[i];
  }
  Slot* unused = nullptr;
  for (Slot& s : g_slots.subspan(kReservedLockSlots)) {
    if (spare != nullptr) break;
    if (s.key[0] == '\0') {
      spare = &s;
    } else if (unused == nullptr && s.pins == 0) {
      unused = &s;
    }
  }
  if (spare == nullptr) spare = unused;
  if (spare == nullptr) return nullptr;
  ClearSlot(*spare);
  std::memcpy(spare->key, place.key, sizeof spare->key);
  spare->hash = place.hash;
  return spare;
}

// A handle names a mutex only while it is open or held in this process.
Slot* SlotByHandle(MutexHandle handle) {
  for (Slot& s : g_slots) {
    if (s.mutex != nullptr && s.pins > 0 && s.handle == handle) return &s;
  }
  return nullptr;
}

void TakeMutex(Slot& slot, void* mapping, ino_t inode) {
  slot.mutex = static_cast<SharedMutex*>(mapping);
  slot.handle = static_cast<MutexHandle>(inode);
  // A slot left over from a removed file whose inode number came back.
  for (Slot& s : g_slots) {
    if (&s != &slot && s.pins == 0 && s.mutex != nullptr && s.handle == slot.handle) ClearSlot(s);
  }
}

SharedMutex* PinnedMutex(MutexHandle handle) {
  std::lock_guard<std::mutex> lock(g_guard);
  Slot* slot = SlotByHandle(handle);
  return slot == nullptr ? nullptr : slot->mutex;
}

void AddPins(MutexHandle handle, int n) {
  std::lock_guard<std::mutex> lock(g_guard);
  if (Slot* slot = SlotByHandle(handle)) slot->pins += n;
}

// The record of place, mapped in its slot (and made zeroed with make).
int RecordLocked(const LockPlace& place, bool make, std::uint8_t** record) {
  Slot* slot = SlotFor(place);
  if (slot == nullptr) return kErrorTooManyOpenFiles;
  if (slot->record == nullptr) {
    void* mapping = nullptr;
    ino_t inode = 0;
    int err = MapExisting(place, 'r', kSharedRecordSize, &mapping, &inode);
    if (err == ENOENT && make) {
      err = CreateLinked(place, 'r', kSharedRecordSize, nullptr, &mapping, &inode);
      if (err == EEXIST) err = MapExisting(place, 'r', kSharedRecordSize, &mapping, &inode);
    }
    if (err != 0) return ErrorFromErrno(err);
    slot->record = static_cast<std::uint8_t*>(mapping);
  }
  *record = slot->record;
  return kNoError;
}

}  // namespace

void SetLockHome(const char* directory) noexcept { g_home.store(directory, std::memory_order_relaxed); }

int SetLockSlots(std::size_t count) noexcept {
  if (count <= kReservedLockSlots) return kErrorInvalidParameter;
  std::lock_guard<std::mutex> lock(g_guard);
  // The slots in use move along (nothing outside g_guard points at one);
  // a table cannot shrink below one of them.
  for (std::size_t i = count; i < g_slots.size(); ++i) {
    if (g_slots[i].key[0] != '\0') return kErrorInvalidFunction;
  }
  const std::size_t kept = count < g_slots.size() ? count : g_slots.size();
  Slot* table = g_default_slots;
  if (count > kDefaultSlots) {
    // Made at the start, and kept for the process's life.
    table = new (std::nothrow) Slot[count]();
    if (table == nullptr) return kErrorNotEnoughMemory;
  }
  if (table != g_slots.data()) {
    for (std::size_t i = 0; i < kept; ++i) table[i] = g_slots[i];
    for (std::size_t i = kept; i < count && table == g_default_slots; ++i) table[i] = Slot{};
    if (g_slots.data() != g_default_slots) delete[] g_slots.data();
  }
  g_slots = std::span<Slot>(table, count);
  return kNoError;
}

std::size_t LockSlots() noexcept {
  std::lock_guard<std::mutex> lock(g_guard);
  return g_slots.size();
}

int ReserveLockSlot(const char* name) noexcept {
  if (CheckLockName(name) != kNoError) return kErrorInvalidName;
  std::lock_guard<std::mutex> lock(g_guard);
  for (auto& reserved : g_reserved) {
    if (std::strcmp(reserved, name) == 0) return kNoError;
    if (reserved[0] == '\0') {
      std::snprintf(reserved, sizeof reserved, "%s", name);
      return kNoError;
    }
  }
  return kErrorTooManyOpenFiles;
}

const char* LockNamespace() noexcept {
  const char* ns = std::getenv("BRELLIS_LOCK_NAMESPACE");
  if (ns == nullptr) return "";
  std::size_t n = 0;
  for (; ns[n] != '\0'; ++n) {
    const char c = ns[n];
    if (n >= kLockNamespaceMax ||
        !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return nullptr;
  }
  return ns;
}

int CheckLockName(const char* name) noexcept {
  if (name == nullptr) return kErrorInvalidName;
  std::size_t n = 0;
  for (; name[n] != '\0'; ++n) {
    const auto c = static_cast<unsigned char>(name[n]);
    if (n >= kLockNameMax || c <= 0x20 || c >= 0x7F || c == '/') return kErrorInvalidName;
  }
  return n == 0 ? kErrorInvalidName : kNoError;
}

int ResolveLockIdentity(const char* name, LockIdentity* identity) noexcept {
  if (CheckLockName(name) != kNoError) return kErrorInvalidName;
  const char* ns = LockNamespace();
  if (ns == nullptr) return kErrorInvalidName;
  const int n = std::snprintf(identity->qualified, sizeof identity->qualified, "%s/%s", ns, name);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof identity->qualified) return kErrorInvalidName;
  identity->name = name;
  identity->lock_namespace = ns;
  identity->qualified_length = static_cast<std::size_t>(n);
  return kNoError;
}

LockIdentity LockIdentityOf(const char* name) noexcept {
  LockIdentity identity;
  (void)ResolveLockIdentity(name, &identity);
  return identity;
}

int OpenNamedMutex(const char* name, MutexHandle* handle) noexcept { return OpenNamedMutex(LockIdentityOf(name), handle); }

int OpenNamedMutex(const LockIdentity& identity, MutexHandle* handle) noexcept {
  LockPlace place;
  if (const int rc = MakePlace(identity, &place); rc != kNoError) return rc;
  std::lock_guard<std::mutex> lock(g_guard);
  Slot* slot = SlotFor(place);
  if (slot == nullptr) return kErrorTooManyOpenFiles;
  if (slot->mutex == nullptr) {
    void* mapping = nullptr;
    ino_t inode = 0;
    const int err = MapExisting(place, 'm', sizeof(SharedMutex), &mapping, &inode);
    if (err == ENOENT) return kErrorSemNotFound;
    if (err != 0) return ErrorFromErrno(err);
    TakeMutex(*slot, mapping, inode);
  }
  ++slot->pins;
  *handle = slot->handle;
  return kNoError;
}

int CreateNamedMutexOwned(const char* name, MutexHandle* handle) noexcept {
  return CreateNamedMutexOwned(LockIdentityOf(name), handle);
}

int CreateNamedMutexOwned(const LockIdentity& identity, MutexHandle* handle) noexcept {
  LockPlace place;
  if (const int rc = MakePlace(identity, &place); rc != kNoError) return rc;
  std::lock_guard<std::mutex> lock(g_guard);
  Slot* slot = SlotFor(place);
  if (slot == nullptr) return kErrorTooManyOpenFiles;
  if (slot->mutex != nullptr) return kErrorAlreadyExists;  // this process has it mapped
  void* mapping = nullptr;
  ino_t inode = 0;
  const int err = CreateLinked(place, 'm', sizeof(SharedMutex), InitMutex, &mapping, &inode);
  if (err != 0) return ErrorFromErrno(err);
  TakeMutex(*slot, mapping, inode);
  // Taken right after it appeared; whoever came between the two has it, and
  // the caller then waits like anyone who found it existing.
  if (pthread_mutex_trylock(&slot->mutex->mutex) != 0) return kErrorAlreadyExists;
  slot->pins += 2;  // open, and held
  *handle = slot->handle;
  return kNoError;
}

// The time timeout_ms after now on clock.
timespec Deadline(clockid_t clock, long timeout_ms) {
  timespec deadline{};
  clock_gettime(clock, &deadline);
  deadline.tv_sec += timeout_ms / 1000;
  deadline.tv_nsec += (timeout_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

// A waiter tries the mutex for a while before it sleeps: holds last a few
// to some tens of microseconds, and a sleeping waiter woken at a release
// needs about as long again to run while the mutex stays free (at 64
// clients the server then served about a tenth fewer sessions). Two threads
// of a process try at most; the others sleep and leave the processors to
// the holder. Each round pauses, then tries: the mutex's own word is the C
// library's business.
constexpr long kSpinNs = 50000;
constexpr int kSpinners = 2;
std::atomic<int> g_spinners{0};

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// Takes the taken mutex if it comes free within kSpinNs; EBUSY when it did
// not, or when other threads of this process try already.
[[maybe_unused]] int TakeSpinning(pthread_mutex_t& mutex) {
  if (g_spinners.fetch_add(1, std::memory_order_acquire) >= kSpinners) {
    g_spinners.fetch_sub(1, std::memory_order_release);
    return EBUSY;
  }
  int rc = EBUSY;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (long spun_ns = 0; rc == EBUSY && spun_ns < kSpinNs;) {
    for (int i = 0; i < 32; ++i) CpuRelax();
    rc = pthread_mutex_trylock(&mutex);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    spun_ns = (now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec);
  }
  g_spinners.fetch_sub(1, std::memory_order_release);
  return rc;
}

// Waits for the taken mutex until the wait's end: timeout_ms after now on
// the monotonic clock, which a change of the system's time does not move;
// none when negative.
int WaitTaken(pthread_mutex_t& mutex, long timeout_ms) {
  if (timeout_ms < 0) return pthread_mutex_lock(&mutex);
#ifdef PLATFORM_TSAN
  // ThreadSanitizer does not follow pthread_mutex_clocklock (it would take
  // the mutex for unlocked), only pthread_mutex_timedlock on the system's
  // time. The wait's end stays on the monotonic clock: short waits on the
  // system's time until it has come, so a change of the system's time moves
  // at most one of them.
  constexpr long kSliceMs = 10;
  const timespec end = Deadline(CLOCK_MONOTONIC, timeout_ms);
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long left_ns = (end.tv_sec - now.tv_sec) * 1000000000L + (end.tv_nsec - now.tv_nsec);
    if (left_ns <= 0) return ETIMEDOUT;
    const long left_ms = (left_ns + 999999L) / 1000000L;
    const timespec slice = Deadline(CLOCK_REALTIME, left_ms < kSliceMs ? left_ms : kSliceMs);
    const int rc = pthread_mutex_timedlock(&mutex, &slice);
    if (rc != ETIMEDOUT) return rc;
  }
#else
  if (const int rc = TakeSpinning(mutex); rc != EBUSY) return rc;
  const timespec deadline = Deadline(CLOCK_MONOTONIC, timeout_ms);
  return pthread_mutex_clocklock(&mutex, CLOCK_MONOTONIC, &deadline);
#endif
}

int WaitNamedMutex(MutexHandle handle, long timeout_ms, HoldObserver taken) noexcept {
  SharedMutex* shared = PinnedMutex(handle);
  if (shared == nullptr) return kErrorInvalidHandle;
  int rc = pthread_mutex_trylock(&shared->mutex);  // free, or this thread's own (recursive)
  if (rc == EBUSY) rc = timeout_ms == 0 ? ETIMEDOUT : WaitTaken(shared->mutex, timeout_ms);
  if ((rc == 0 || rc == EOWNERDEAD) && taken != nullptr) taken();
  if (rc == 0 || rc == EOWNERDEAD) AddPins(handle, 1);
  if (rc == EOWNERDEAD) {
    // The caller owns it now; mark it usable again so it can be released.
    pthread_mutex_consistent(&shared->mutex);
    return kErrorSemOwnerDied;
  }
  return rc == 0 ? kNoError : ErrorFromErrno(rc);
}

int ReleaseNamedMutex(MutexHandle handle, HoldObserver unlocking) noexcept {
  SharedMutex* shared = PinnedMutex(handle);
  if (shared == nullptr) return kErrorInvalidHandle;
  if (unlocking != nullptr) unlocking();
  const int rc = pthread_mutex_unlock(&shared->mutex);
  if (rc == EPERM) return kErrorNotOwner;
  if (rc == 0) AddPins(handle, -1);
  return rc == 0 ? kNoError : ErrorFromErrno(rc);
}

int CloseNamedMutex(MutexHandle handle) noexcept {
  std::lock_guard<std::mutex> lock(g_guard);
  Slot* slot = SlotByHandle(handle);
  if (slot == nullptr) return kErrorInvalidHandle;
  --slot->pins;
  return kNoError;
}

int ReadSharedRecord(const char* name, std::uint8_t (&record)[kSharedRecordSize]) noexcept {
  return ReadSharedRecord(LockIdentityOf(name), record);
}

int ReadSharedRecord(const LockIdentity& identity, std::uint8_t (&record)[kSharedRecordSize]) noexcept {
  LockPlace place;
  if (const int rc = MakePlace(identity, &place); rc != kNoError) return rc;
  std::lock_guard<std::mutex> lock(g_guard);
  std::uint8_t* mapped = nullptr;
  const int rc = RecordLocked(place, false, &mapped);
  if (rc == kNoError) std::memcpy(record, mapped, kSharedRecordSize);
  return rc;
}

int AllocSharedRecord(const char* name) noexcept { return AllocSharedRecord(LockIdentityOf(name)); }

int AllocSharedRecord(const LockIdentity& identity) noexcept {
  LockPlace place;
  if (const int rc = MakePlace(identity, &place); rc != kNoError) return rc;
  std::lock_guard<std::mutex> lock(g_guard);
  std::uint8_t* mapped = nullptr;
  return RecordLocked(place, true, &mapped);
}

int WriteSharedRecord(const char* name, const std::uint8_t* bytes, std::size_t size) noexcept {
  return WriteSharedRecord(LockIdentityOf(name), bytes, size);
}

int WriteSharedRecord(const LockIdentity& identity, const std::uint8_t* bytes, std::size_t size) noexcept {
  LockPlace place;
  if (const int rc = MakePlace(identity, &place); rc != kNoError) return rc;
  std::lock_guard<std::mutex> lock(g_guard);
  std::uint8_t* mapped = nullptr;
  const int rc = RecordLocked(place, false, &mapped);
  if (rc == kNoError) std::memcpy(mapped, bytes, size < kSharedRecordSize ? size : kSharedRecordSize);
  return rc;
}

void DescribeLockRefusal(const char* name, LockObject object, char (&where)[kLockPathMax]) noexcept {
  DescribeLockRefusal(LockIdentityOf(name), object, where);
}

void DescribeLockRefusal(const LockIdentity& identity, LockObject object, char (&where)[kLockPathMax]) noexcept {
  where[0] = '\0';
  LockPlace place;
  if (MakePlace(identity, &place) != kNoError) return;
  const std::size_t size = object == LockObject::kMutex ? sizeof(SharedMutex) : kSharedRecordSize;
  void* mapping = nullptr;
  ino_t inode = 0;
  if (MapExisting(place, object == LockObject::kMutex ? 'm' : 'r', size, &mapping, &inode, where) == 0)
    munmap(mapping, size);
}

void UnlinkNamedLock(const char* name) noexcept {
  LockPlace place;
  if (MakePlace(LockIdentityOf(name), &place) != kNoError) return;
  char path[kLockPathMax];
  for (const char kind : {'m', 'r'}) {
    ObjectPath(place, kind, path);
    (void)unlink(path);
  }
  std::lock_guard<std::mutex> lock(g_guard);
  if (Slot* slot = FindSlot(place); slot != nullptr && slot->pins == 0) ClearSlot(*slot);
}

}  // namespace platform
