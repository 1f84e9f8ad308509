// The named cross-process lock with its holder record. The record, 1024
// bytes little-endian: mutex handle (4), date-time record of the taking (12),
// trace entry count (2, signed), the holder's trace entries (2 each).
#include <cstdio>
#include <cstring>

#include "brellis.h"
#include "log_internal.h"
#include "platform/datetime.h"
#include "platform/errors.h"
#include "platform/named_lock.h"
#include "lock_hold.h"
#include "lock_report.h"
#include "semaphore_db.h"

namespace brellis {

namespace {

using namespace lock_report;

constexpr std::size_t kHandleOffset = 0;
constexpr std::size_t kStampOffset = 4;
constexpr std::size_t kCountOffset = 16;
constexpr std::size_t kEntriesOffset = 18;
static_assert(kEntriesOffset + 2 * kFuncStackSize <= platform::kSharedRecordSize);
static_assert(platform::kSharedRecordSize == 1024);

struct LockNames {
  char semaphore[40];
  char memory[40];
};

LockNames NamesOf(const char* name) {
  LockNames names;
  std::snprintf(names.semaphore, sizeof names.semaphore, "\\SEM32\\%.21s", name);
  std::snprintf(names.memory, sizeof names.memory, "\\SHAREMEM\\%.21s", name);
  return names;
}

struct RecordView {
  platform::DateTime stamp;
  std::int16_t entries[kFuncStackSize] = {};
  int count = 0;
};

// The record's first bytes as the new holder leaves them.
int WriteRecord(const char* name, platform::MutexHandle handle) {
  std::uint8_t bytes[kEntriesOffset + 2 * kFuncStackSize];
  for (int i = 0; i < 4; ++i) bytes[kHandleOffset + i] = static_cast<std::uint8_t>(handle >> (8 * i));
  platform::PackDateTime(platform::CurrentDateTime(), bytes + kStampOffset);
  std::int16_t entries[kFuncStackSize];
  const int count = SnapshotTrace(entries);
  bytes[kCountOffset] = static_cast<std::uint8_t>(count);
  bytes[kCountOffset + 1] = 0;
  for (int i = 0; i < count; ++i) {
    const auto v = static_cast<std::uint16_t>(entries[i]);
    bytes[kEntriesOffset + 2 * i] = static_cast<std::uint8_t>(v & 0xFF);
    bytes[kEntriesOffset + 2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return platform::WriteSharedRecord(name, bytes, kEntriesOffset + 2 * static_cast<std::size_t>(count));
}

// One snapshot of a record others may be writing.
int ReadRecord(const char* name, RecordView* view) {
  std::uint8_t bytes[platform::kSharedRecordSize];
  const int rc = platform::ReadSharedRecord(name, bytes);
  if (rc != 0) return rc;
  view->stamp = platform::UnpackDateTime(bytes + kStampOffset);
  int count = static_cast<std::int16_t>(bytes[kCountOffset] | (bytes[kCountOffset + 1] << 8));
  if (count < 0) count = 0;
  if (count > kFuncStackSize) count = kFuncStackSize;
  view->count = count;
  for (int i = 0; i < count; ++i)
    view->entries[i] = static_cast<std::int16_t>(bytes[kEntriesOffset + 2 * i] | (bytes[kEntriesOffset + 2 * i + 1] << 8));
  return 0;
}


// A lock object this account may not use: the error file says which.
void ReportDenied(const char* name, platform::LockObject object, int rc) {
  if (rc != platform::kErrorAccessDenied) return;
  char where[platform::kLockPathMax];
  platform::DescribeLockRefusal(name, object, where);
  LogFormatted(kLogToErrFile, kLogSingle, "permission denied: %s", where);
}

void ReportSemaphoreTrouble(const char* what, const char* name, const LockNames& names, int rc) {
  Report(what);
  LogFormatted(kLogToErrFile, kLogSingle, "Semaphore=%s rc=%d", names.semaphore, rc);
  ReportDenied(name, platform::LockObject::kMutex, rc);
}

void ReportSharedMemoryTrouble(const char* what, const char* name, const LockNames& names, int rc,
                               bool with_this_call) {
  Report(what);
  LogFormatted(kLogToErrFile, kLogSingle, "Shared memory=%s rc=%d", names.memory, rc);
  ReportDenied(name, platform::LockObject::kRecord, rc);
  if (with_this_call) {
    Report("***** this call **********************");
    ReportCurrentCall();
  }
}

constexpr const char* kNoAccess = "Could not access shared memory.";

void ReportWaitFailed(const LockNames& names, int timeout_ms, int rc) {
  Report("Did not get access to semaphore before timeout occured.");
  LogFormatted(kLogToErrFile, kLogSingle, "Semaphore=%s   Timeout=%d   rc=%d", names.semaphore, timeout_ms, rc);
}

// The lock's mutex as opened by one call, closed on every way out.
struct OpenedMutex {
  platform::MutexHandle handle = 0;
  bool open = false;
  OpenedMutex() = default;
  OpenedMutex(const OpenedMutex&) = delete;
  OpenedMutex& operator=(const OpenedMutex&) = delete;
  ~OpenedMutex() {
    if (open) (void)platform::CloseNamedMutex(handle);
  }
};

enum class State { kHeld, kTimedOut, kFailed };

// The lock objects live in ETC, beside the files they guard.
[[maybe_unused]] const bool g_lock_home_set = (platform::SetLockHome(ETCPath), true);

}  // namespace

int RequestSemaphore(const char* name, int timeout_ms, int force, int /*unused*/) noexcept {
  Trace trace(9009);
  if (name == nullptr) return platform::kErrorInvalidName;
  if (HeldInDatabase(name)) return RequestDatabaseSemaphore(name, timeout_ms, force);
  const LockNames names = NamesOf(name);
  const UnlockedLogScope unlocked(std::strcmp(name, kLogLock) == 0);

  OpenedMutex mutex;
  State state = State::kFailed;
  int result = platform::OpenNamedMutex(name, &mutex.handle);
  if (result == platform::kErrorSemNotFound) {
    result = platform::CreateNamedMutexOwned(name, &mutex.handle);
    if (result == platform::kErrorAlreadyExists) {
      result = platform::OpenNamedMutex(name, &mutex.handle);  // another one created or took it first
    } else if (result == 0) {
      state = State::kHeld;
    } else {
      ReportSemaphoreTrouble("Could not create semaphore.", name, names, result);
    }
  } else if (result != 0) {
    ReportSemaphoreTrouble("Could not open semaphore.", name, names, result);
  }
  mutex.open = result == 0;
  // An owner that ended hands the mutex to this thread together with an
  // error; that is remembered so that the lock is never kept by a caller that
  // is told it failed.
  bool holds_after_owner_died = false;
  if (result == 0 && state != State::kHeld) {
    result = platform::WaitNamedMutex(mutex.handle, timeout_ms);
    if (result == 0) {
      state = State::kHeld;
    } else {
      ReportWaitFailed(names, timeout_ms, result);
      state = State::kTimedOut;
      holds_after_owner_died = result == platform::kErrorSemOwnerDied;
    }
  }

  if (state == State::kHeld) {
    lock_hold::Granted(name);
    int memory_rc = WriteRecord(name, mutex.handle);
    if (memory_rc == platform::kErrorFileNotFound) {
      memory_rc = platform::AllocSharedRecord(name);
      if (memory_rc == 0) {
        (void)WriteRecord(name, mutex.handle);  // it exists now; diagnostic only
      } else {
        ReportSharedMemoryTrouble("Could not allocate shared memory.", name, names, memory_rc, false);
      }
    } else if (memory_rc != 0) {
      ReportSharedMemoryTrouble(kNoAccess, name, names, memory_rc, false);
    }
    return 0;
  }

  RecordView view;
  if (const int memory_rc = ReadRecord(name, &view); memory_rc != 0) {
    ReportSharedMemoryTrouble(kNoAccess, name, names, memory_rc, false);
  } else {
    Report("***** Request: semaphore content *****");
    ReportStamp(view.stamp);
    ReportSequence(view.entries, view.count);
    Report("***** Release: this call *************");
    ReportCurrentCall();

    if (state == State::kTimedOut && force == 0 && !holds_after_owner_died) {
      Report("Semaphore release will not be forced.");
    } else if (state == State::kTimedOut && force != 0) {
      RecordView again;
      if (const int again_rc = ReadRecord(name, &again); again_rc != 0) {
        ReportSharedMemoryTrouble(kNoAccess, name, names, again_rc, true);
      } else {
        int release_rc;
        {
          Trace site(9119);
          release_rc = ReleaseSemaphore(name);
        }
        if (release_rc != 0) {
          Report("Forced Semaphore release but did not succeed.");
        } else {
          // The record names the same mutex in every process: this call's own
          // handle of it serves for the renewed wait.
          Report("Forced successfully Semaphore release.");
          holds_after_owner_died = false;
          result = platform::WaitNamedMutex(mutex.handle, timeout_ms);
          if (result == platform::kErrorSemOwnerDied) result = 0;  // held all the same
          if (result != 0) ReportWaitFailed(names, timeout_ms, result);
        }
      }
    }
  }
  // Still holding the mutex of an owner that died: the lock is sound again
  // (it was made consistent), so the caller is told it holds it.
  if (holds_after_owner_died) result = 0;
  if (result == 0) lock_hold::Granted(name);
  return result;
}

int ReleaseSemaphore(const char* name) noexcept {
  Trace trace(9010);
  if (name == nullptr) return platform::kErrorInvalidName;
  if (HeldInDatabase(name)) return ReleaseDatabaseSemaphore(name);
  const LockNames names = NamesOf(name);
  const UnlockedLogScope unlocked(std::strcmp(name, kLogLock) == 0);

  RecordView view;
  if (const int memory_rc = ReadRecord(name, &view); memory_rc != 0) {
    ReportSharedMemoryTrouble(kNoAccess, name, names, memory_rc, true);
    return memory_rc;
  }
  OpenedMutex mutex;
  int result = platform::OpenNamedMutex(name, &mutex.handle);
  mutex.open = result == 0;
  if (result == 0) result = platform::ReleaseNamedMutex(mutex.handle);
  if (result == 0) lock_hold::Released(name);
  if (result != 0) {
    Report("Could not release semaphore.");
    LogFormatted(kLogToErrFile, kLogSingle, "Semaphore=%s   rc=%d", names.semaphore, result);
    Report("***** Release: semaphore content *****");
    ReportStamp(view.stamp);
    ReportSequence(view.entries, view.count);
    Report("***** Release: this call *************");
    ReportCurrentCall();
  }
  return result;
}

NamedLock::NamedLock(const char* name, int timeout_ms, int force, std::int16_t request_site,
                     std::int16_t release_site) noexcept
    : release_site_(release_site) {
  if (request_site != 0) {
    Trace site(request_site);
    result_ = RequestSemaphore(name, timeout_ms, force, 4);
  } else {
    result_ = RequestSemaphore(name, timeout_ms, force, 4);
  }
  // A granted name is a valid one, 21 characters at most.
  if (result_ == 0) std::snprintf(name_, sizeof name_, "%s", name);
}

NamedLock::~NamedLock() { (void)Release(); }

int NamedLock::Release() noexcept {
  if (result_ != 0) return 0;
  result_ = -1;  // released: never twice
  if (release_site_ != 0) {
    Trace site(release_site_);
    return ReleaseSemaphore(name_);
  }
  return ReleaseSemaphore(name_);
}

}  // namespace brellis
