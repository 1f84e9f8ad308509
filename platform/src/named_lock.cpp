// Named locks on Linux: a robust, recursive, process-shared pthread mutex and
// a 1024-byte record, each in its own POSIX shared memory object. Objects are
// built under a private name and linked into place only when complete, so no
// process ever sees a half-initialised mutex. Mappings stay for the life of
// the process, one per name.
#include "platform/named_lock.h"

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
#include <map>
#include <mutex>
#include <string>

#include "platform/errors.h"

namespace platform {

namespace {

struct SharedMutex {
  pthread_mutex_t mutex;
};

struct Mappings {
  std::mutex guard;
  std::map<std::string, MutexHandle> handle_by_name;
  std::map<MutexHandle, SharedMutex*> mutex_by_handle;
  std::map<std::string, std::uint8_t*> record_by_name;
};

Mappings& TheMappings() {
  static Mappings* mappings = new Mappings;  // lives as long as the mappings
  return *mappings;
}

bool ValidNamespace(const char* ns) {
  const std::size_t n = std::strlen(ns);
  if (n > kLockNamespaceMax) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = ns[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  }
  return true;
}

// "/brellis[.<namespace>].<kind>.<lock name>"; false for names that cannot be used.
bool ObjectName(const char* name, char kind, std::string* out) {
  if (CheckLockName(name) != 0) return false;
  const char* ns = std::getenv("BRELLIS_LOCK_NAMESPACE");
  if (ns == nullptr) ns = "";
  if (!ValidNamespace(ns)) return false;
  out->assign("/brellis");
  if (*ns != '\0') out->append(".").append(ns);
  out->append(".").append(1, kind).append(".").append(name);
  return true;
}

// Creates a shared memory object of size bytes under final_name, filled by
// init before anyone can open it. EEXIST when the name was taken first.
int CreateLinked(const std::string& final_name, std::size_t size, void** mapping, ino_t* inode,
                 bool (*init)(void*), void (*undo)(void*)) {
  char temp[64];
  std::snprintf(temp, sizeof temp, "/brellis.new.%d.%lx", static_cast<int>(getpid()),
                static_cast<unsigned long>(pthread_self()));
  const int fd = shm_open(temp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int err = 0;
  void* map = MAP_FAILED;
  struct stat st{};
  if (ftruncate(fd, static_cast<off_t>(size)) != 0 || fstat(fd, &st) != 0) {
    err = errno;
  } else {
    map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) err = errno;
  }
  close(fd);
  bool initialised = false;
  if (err == 0) {
    initialised = init(map);
    if (!initialised) err = EINVAL;
  }
  if (err == 0) {
    const std::string from = std::string("/dev/shm") + temp;
    const std::string to = "/dev/shm" + final_name;
    if (link(from.c_str(), to.c_str()) != 0) err = errno;
  }
  shm_unlink(temp);
  if (err != 0) {
    if (initialised) undo(map);
    if (map != MAP_FAILED) munmap(map, size);
    return err;
  }
  *mapping = map;
  *inode = st.st_ino;
  return 0;
}

int OpenExisting(const std::string& object, std::size_t size, void** mapping, ino_t* inode) {
  const int fd = shm_open(object.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return errno;
  struct stat st{};
  int err = 0;
  if (fstat(fd, &st) != 0) {
    err = errno;
  } else if (static_cast<std::size_t>(st.st_size) < size) {
    err = EINVAL;
  } else {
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

void UndoMutex(void* memory) { pthread_mutex_destroy(&static_cast<SharedMutex*>(memory)->mutex); }

bool InitRecord(void*) { return true; }  // ftruncate has zeroed it
void UndoRecord(void*) {}

// Mappings are kept by object name, which carries the namespace in force.
MutexHandle Remember(const std::string& object, void* mapping, ino_t inode) {
  auto& m = TheMappings();
  const auto handle = static_cast<MutexHandle>(inode);
  m.handle_by_name[object] = handle;
  m.mutex_by_handle[handle] = static_cast<SharedMutex*>(mapping);
  return handle;
}

SharedMutex* FindMutex(MutexHandle handle) {
  auto& m = TheMappings();
  std::lock_guard<std::mutex> lock(m.guard);
  const auto it = m.mutex_by_handle.find(handle);
  return it == m.mutex_by_handle.end() ? nullptr : it->second;
}

}  // namespace

int CheckLockName(const char* name) noexcept {
  if (name == nullptr) return kErrorInvalidName;
  std::size_t n = 0;
  for (; name[n] != '\0'; ++n) {
    const auto c = static_cast<unsigned char>(name[n]);
    if (n >= kLockNameMax || c <= 0x20 || c >= 0x7F || c == '/') return kErrorInvalidName;
  }
  return n == 0 ? kErrorInvalidName : kNoError;
}

int OpenNamedMutex(const char* name, MutexHandle* handle) noexcept {
  std::string object;
  if (!ObjectName(name, 'm', &object)) return kErrorInvalidName;
  auto& m = TheMappings();
  std::lock_guard<std::mutex> lock(m.guard);
  if (const auto it = m.handle_by_name.find(object); it != m.handle_by_name.end()) {
    *handle = it->second;
    return kNoError;
  }
  void* mapping = nullptr;
  ino_t inode = 0;
  const int err = OpenExisting(object, sizeof(SharedMutex), &mapping, &inode);
  if (err == ENOENT) return kErrorSemNotFound;
  if (err != 0) return ErrorFromErrno(err);
  *handle = Remember(object, mapping, inode);
  return kNoError;
}

int CreateNamedMutexOwned(const char* name, MutexHandle* handle) noexcept {
  std::string object;
  if (!ObjectName(name, 'm', &object)) return kErrorInvalidName;
  SharedMutex* shared = nullptr;
  {
    // Under the guard, so that no other thread of this process maps the new
    // mutex a second time: each mutex has one address in a process.
    auto& m = TheMappings();
    std::lock_guard<std::mutex> lock(m.guard);
    void* mapping = nullptr;
    ino_t inode = 0;
    const int err = CreateLinked(object, sizeof(SharedMutex), &mapping, &inode, InitMutex, UndoMutex);
    if (err != 0) return ErrorFromErrno(err);
    *handle = Remember(object, mapping, inode);
    shared = static_cast<SharedMutex*>(mapping);
  }
  // Taken right after it appeared; whoever came between the two has it, and
  // the caller then waits like anyone who found it existing.
  return pthread_mutex_trylock(&shared->mutex) == 0 ? kNoError : kErrorAlreadyExists;
}

int WaitNamedMutex(MutexHandle handle, long timeout_ms) noexcept {
  SharedMutex* shared = FindMutex(handle);
  if (shared == nullptr) return kErrorInvalidHandle;
  int rc;
  if (timeout_ms < 0) {
    rc = pthread_mutex_lock(&shared->mutex);
  } else if (timeout_ms == 0) {
    rc = pthread_mutex_trylock(&shared->mutex);
    if (rc == EBUSY) rc = ETIMEDOUT;
  } else {
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += (timeout_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    rc = pthread_mutex_timedlock(&shared->mutex, &deadline);
  }
  if (rc == EOWNERDEAD) {
    // The caller owns it now; mark it usable again so it can be released.
    pthread_mutex_consistent(&shared->mutex);
    return kErrorSemOwnerDied;
  }
  return rc == 0 ? kNoError : ErrorFromErrno(rc);
}

int ReleaseNamedMutex(MutexHandle handle) noexcept {
  SharedMutex* shared = FindMutex(handle);
  if (shared == nullptr) return kErrorInvalidHandle;
  const int rc = pthread_mutex_unlock(&shared->mutex);
  if (rc == EPERM) return kErrorNotOwner;
  return rc == 0 ? kNoError : ErrorFromErrno(rc);
}

namespace {

int GetSharedRecordLocked(Mappings& m, const std::string& object, std::uint8_t** record) {
  if (const auto it = m.record_by_name.find(object); it != m.record_by_name.end()) {
    *record = it->second;
    return kNoError;
  }
  void* mapping = nullptr;
  ino_t inode = 0;
  const int err = OpenExisting(object, kSharedRecordSize, &mapping, &inode);
  if (err != 0) return ErrorFromErrno(err);
  *record = static_cast<std::uint8_t*>(mapping);
  m.record_by_name[object] = *record;
  return kNoError;
}

}  // namespace

int GetSharedRecord(const char* name, std::uint8_t** record) noexcept {
  std::string object;
  if (!ObjectName(name, 'r', &object)) return kErrorInvalidName;
  auto& m = TheMappings();
  std::lock_guard<std::mutex> lock(m.guard);
  return GetSharedRecordLocked(m, object, record);
}

int AllocSharedRecord(const char* name, std::uint8_t** record) noexcept {
  std::string object;
  if (!ObjectName(name, 'r', &object)) return kErrorInvalidName;
  auto& m = TheMappings();
  std::lock_guard<std::mutex> lock(m.guard);
  if (GetSharedRecordLocked(m, object, record) == kNoError) return kNoError;
  void* mapping = nullptr;
  ino_t inode = 0;
  const int err = CreateLinked(object, kSharedRecordSize, &mapping, &inode, InitRecord, UndoRecord);
  if (err == EEXIST) return GetSharedRecordLocked(m, object, record);
  if (err != 0) return ErrorFromErrno(err);
  *record = static_cast<std::uint8_t*>(mapping);
  m.record_by_name[object] = *record;
  return kNoError;
}

void UnlinkNamedLock(const char* name) noexcept {
  std::string object;
  if (ObjectName(name, 'm', &object)) shm_unlink(object.c_str());
  if (ObjectName(name, 'r', &object)) shm_unlink(object.c_str());
}

}  // namespace platform
