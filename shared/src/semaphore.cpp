// The named cross-process lock with its holder record: the record
// (lock_record.h) at the start of a 1024-byte shared object.
#include <syslog.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <span>

#include "brellis.h"
#include "log_internal.h"
#include "platform/errors.h"
#include "platform/named_lock.h"
#include "lock_hold.h"
#include "lock_record.h"
#include "lock_report.h"
#include "semaphore_attempt.h"
#include "semaphore_db.h"

namespace brellis {

namespace {

using namespace lock_report;

static_assert(lock_record::kMaxSize <= platform::kSharedRecordSize);
static_assert(platform::kSharedRecordSize == 1024);

// The record's first bytes as the new holder leaves them.
int WriteRecord(const platform::LockIdentity& identity, platform::MutexHandle handle) {
  std::uint8_t bytes[lock_record::kMaxSize];
  return platform::WriteSharedRecord(identity, bytes, lock_record::Pack(handle, bytes));
}

// One snapshot of a record others may be writing.
int ReadRecord(const platform::LockIdentity& identity, lock_record::Holder* view) {
  std::uint8_t bytes[platform::kSharedRecordSize];
  const int rc = platform::ReadSharedRecord(identity, bytes);
  if (rc != 0) return rc;
  *view = lock_record::Unpack(std::span(bytes).first<lock_record::kMaxSize>());
  return 0;
}

// A lock object this account may not use: the error file says which.
void ReportDenied(const platform::LockIdentity& identity, platform::LockObject object, int rc) {
  if (rc != platform::kErrorAccessDenied) return;
  char where[platform::kLockPathMax];
  platform::DescribeLockRefusal(identity, object, where);
  LogFormatted(kLogToErrFile, kLogSingle, "permission denied: %s", where);
}

// No block left for a new lock object: the error file (on the same full
// file system) may not take the line, so it goes to syslog as well, at
// most once a second.
void ReportNoSpace(const char* name, int rc) {
  if (rc != platform::kErrorDiskFull) return;
  LogFormatted(kLogToErrFile, kLogSingle, "no space left on the file system of ETC (%s) for the lock %s", ETCPath,
               name);
  static std::atomic<std::int64_t> last_second{0};
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  std::int64_t last = last_second.load(std::memory_order_relaxed);
  if (now != last && last_second.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    syslog(LOG_MAIL | LOG_ERR, "no space left on the file system of ETC (%s) for the lock %s", ETCPath, name);
  }
}

void ReportSemaphoreTrouble(const char* what, const AttemptBase& lock, int rc) {
  Report(what);
  LogFormatted(kLogToErrFile, kLogSingle, "Semaphore=%s rc=%d", lock.names().semaphore, rc);
  ReportDenied(lock.identity(), platform::LockObject::kMutex, rc);
  ReportNoSpace(lock.name(), rc);
}

void ReportSharedMemoryTrouble(const char* what, const AttemptBase& lock, int rc, bool with_this_call) {
  Report(what);
  LogFormatted(kLogToErrFile, kLogSingle, "Shared memory=%s rc=%d", lock.names().memory, rc);
  ReportDenied(lock.identity(), platform::LockObject::kRecord, rc);
  ReportNoSpace(lock.name(), rc);
  if (with_this_call) {
    Report("***** this call **********************");
    ReportCurrentCall();
  }
}

constexpr const char* kNoAccess = "Could not access shared memory.";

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

// A request for one of the host's locks: its mutex, open for the request's
// length, and its record.
class HostAttempt : public AttemptBase {
 public:
  using AttemptBase::AttemptBase;
  static constexpr bool kForcesUnseenHolder = false;
  static constexpr bool kRereadsBeforeForcing = true;

  Taking Take(int timeout_ms) {
    Taking taking;
    bool created = false;
    taking.result = Open(&created);
    if (taking.result == 0 && !created) {
      taking.result = platform::WaitNamedMutex(mutex_.handle, timeout_ms, lock_hold::TakenObserver(name()));
      if (taking.result != 0) {
        ReportWaitFailed(names(), timeout_ms, taking.result);
        taking.timed_out = true;
        taking.owner_died = taking.result == platform::kErrorSemOwnerDied;
      }
    }
    if (taking.result == 0) {
      lock_hold::Granted(name());
      WriteHolder();
    }
    return taking;
  }

  bool ReadHolder(bool with_this_call, lock_record::Holder* holder) {
    const int rc = ReadRecord(identity(), holder);
    if (rc != 0) ReportSharedMemoryTrouble(kNoAccess, *this, rc, with_this_call);
    return rc == 0;
  }

  // The record names the same mutex in every process: this request's own
  // handle of it serves for the renewed wait.
  int WaitAgain(int timeout_ms) {
    int result = platform::WaitNamedMutex(mutex_.handle, timeout_ms, lock_hold::TakenObserver(name()));
    if (result == platform::kErrorSemOwnerDied) result = 0;  // held all the same
    if (result != 0) ReportWaitFailed(names(), timeout_ms, result);
    return result;
  }

 private:
  // Opens the mutex, or creates it held (*created).
  int Open(bool* created) {
    int result = platform::OpenNamedMutex(identity(), &mutex_.handle);
    if (result == platform::kErrorSemNotFound) {
      result = platform::CreateNamedMutexOwned(identity(), &mutex_.handle);
      if (result == platform::kErrorAlreadyExists) {
        result = platform::OpenNamedMutex(identity(), &mutex_.handle);  // another one created or took it first
      } else if (result == 0) {
        *created = true;
      } else {
        ReportSemaphoreTrouble("Could not create semaphore.", *this, result);
      }
    } else if (result != 0) {
      ReportSemaphoreTrouble("Could not open semaphore.", *this, result);
    }
    mutex_.open = result == 0;
    return result;
  }

  // The record as the new holder leaves it, made when it does not exist.
  void WriteHolder() {
    int memory_rc = WriteRecord(identity(), mutex_.handle);
    if (memory_rc == platform::kErrorFileNotFound) {
      memory_rc = platform::AllocSharedRecord(identity());
      if (memory_rc == 0) {
        (void)WriteRecord(identity(), mutex_.handle);  // it exists now; diagnostic only
      } else {
        ReportSharedMemoryTrouble("Could not allocate shared memory.", *this, memory_rc, false);
      }
    } else if (memory_rc != 0) {
      ReportSharedMemoryTrouble(kNoAccess, *this, memory_rc, false);
    }
  }

  OpenedMutex mutex_;
};

// The forced release a timed-out request asked for, and the renewed wait
// when it succeeded; *held is cleared then. The request's result.
template <LockAttempt Attempt>
int Force(Attempt& attempt, int timeout_ms, int result, bool* held) {
  if constexpr (Attempt::kRereadsBeforeForcing) {
    lock_record::Holder again;
    if (!attempt.ReadHolder(true, &again)) return result;
  }
  int release_rc;
  {
    Trace site(9119);
    release_rc = ReleaseSemaphore(attempt.name());
  }
  if (release_rc != 0) {
    Report("Forced Semaphore release but did not succeed.");
    return result;
  }
  Report("Forced successfully Semaphore release.");
  *held = false;
  return attempt.WaitAgain(timeout_ms);
}

// A request that did not take the lock: the dump of the holder it waited
// for, and a forced release when asked for. The request's result.
template <LockAttempt Attempt>
int AfterRefusal(Attempt& attempt, const Taking& taking, int timeout_ms, int force) {
  // An owner that ended hands the mutex to this thread together with an
  // error; that is remembered so that the lock is never kept by a caller
  // that is told it failed.
  bool held = taking.owner_died;
  int result = taking.result;
  lock_record::Holder holder;
  const bool shown = attempt.ReadHolder(false, &holder);
  if (shown) ReportHolderAndThisCall("***** Request: semaphore content *****", holder);
  if (taking.timed_out && (shown || Attempt::kForcesUnseenHolder)) {
    if (force == 0) {
      if (!held) Report("Semaphore release will not be forced.");
    } else {
      result = Force(attempt, timeout_ms, result, &held);
    }
  }
  // Still holding the mutex of an owner that died: the lock is sound again
  // (it was made consistent), so the caller is told it holds it.
  return held ? 0 : result;
}

// The flow of every request, whichever kind of lock: take, report, force.
template <LockAttempt Attempt>
int Request(Attempt& attempt, int timeout_ms, int force) {
  const Taking taking = attempt.Take(timeout_ms);
  if (taking.result == 0) return 0;
  const int result = AfterRefusal(attempt, taking, timeout_ms, force);
  if (result == 0) lock_hold::Granted(attempt.name());
  return result;
}

// The lock objects live in ETC, beside the files they guard. The store's
// lock and the log's never lack a slot of the process's table.
[[maybe_unused]] const bool g_lock_home_set = (platform::SetLockHome(ETCPath), platform::ReserveLockSlot(kIniLock),
                                               platform::ReserveLockSlot(kLogLock), true);

// RequestSemaphore; a lock granted in the database sets lease.
int RequestLock(const char* name, int timeout_ms, int force, platform::LockLease* lease) noexcept {
  Trace trace(9009);
  if (name == nullptr) return platform::kErrorInvalidName;
  const Names names = NamesOf(name);
  const platform::LockIdentity identity = platform::LockIdentityOf(name);
  if (HeldInDatabase(name)) {
    DatabaseAttempt attempt(identity, name, names, lease);
    return Request(attempt, timeout_ms, force);
  }
  const UnlockedLogScope unlocked(std::strcmp(name, kLogLock) == 0);
  HostAttempt attempt(identity, name, names);
  return Request(attempt, timeout_ms, force);
}

}  // namespace

int RequestSemaphore(const char* name, int timeout_ms, int force, int /*unused*/) noexcept {
  return RequestLock(name, timeout_ms, force, nullptr);
}

int ReleaseSemaphore(const char* name) noexcept {
  Trace trace(9010);
  if (name == nullptr) return platform::kErrorInvalidName;
  const platform::LockIdentity identity = platform::LockIdentityOf(name);
  if (HeldInDatabase(name)) return ReleaseDatabaseSemaphore(identity, name);
  const Names names = NamesOf(name);
  const UnlockedLogScope unlocked(std::strcmp(name, kLogLock) == 0);
  const AttemptBase lock(identity, name, names);

  lock_record::Holder view;
  if (const int memory_rc = ReadRecord(identity, &view); memory_rc != 0) {
    ReportSharedMemoryTrouble(kNoAccess, lock, memory_rc, true);
    return memory_rc;
  }
  OpenedMutex mutex;
  int result = platform::OpenNamedMutex(identity, &mutex.handle);
  mutex.open = result == 0;
  if (result == 0) result = platform::ReleaseNamedMutex(mutex.handle, lock_hold::UnlockingObserver(name));
  if (result == 0) lock_hold::Released(name);
  if (result != 0) {
    ReportReleaseFailed(names, result);
    ReportHolderAndThisCall("***** Release: semaphore content *****", view);
  }
  return result;
}

NamedLock::NamedLock(const char* name, int timeout_ms, int force, std::int16_t request_site,
                     std::int16_t release_site) noexcept
    : release_site_(release_site) {
  Request(name, timeout_ms, force, request_site);
}

NamedLock::NamedLock(platform::LockTakenAhead& ahead, const char* name, int timeout_ms, int force,
                     std::int16_t request_site, std::int16_t release_site) noexcept
    : release_site_(release_site) {
  if (name != nullptr && platform::ClaimLockTakenAhead(ahead, name)) {
    result_ = 0;  // its holder record went with the try
    lease_.number = ahead.lease;
    std::snprintf(name_, sizeof name_, "%s", name);
  } else {
    // What was read after another lock does not come with this one.
    ahead.read_after.clear();
    Request(name, timeout_ms, force, request_site);
    if (result_ == 0) ahead.lease = lease_.number;
  }
}

void NamedLock::Request(const char* name, int timeout_ms, int force, std::int16_t request_site) noexcept {
  if (request_site != 0) {
    Trace site(request_site);
    result_ = RequestLock(name, timeout_ms, force, &lease_);
  } else {
    result_ = RequestLock(name, timeout_ms, force, &lease_);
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

int NamedLock::ReleasedAlong(int result) noexcept {
  result_ = -1;
  const auto report = [&] {
    Trace trace(9010);
    return ReportDatabaseRelease(name_, result);
  };
  if (release_site_ != 0) {
    Trace site(release_site_);
    return report();
  }
  return report();
}

}  // namespace brellis
