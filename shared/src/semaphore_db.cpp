// Named locks held in the shared database, with the host's holder record
// (lock_record.h) stored in a table.
#include "lock_record.h"
#include "lock_report.h"
#include "semaphore_db.h"

#include <cstring>

#include "brellis.h"
#include "platform/database_lock.h"
#include "platform/errors.h"

namespace brellis {

namespace {

using namespace lock_report;

struct HolderRecord {
  std::uint32_t handle;
  std::uint8_t bytes[lock_record::kMaxSize];
};

std::size_t PackHolder(void* context, const std::uint8_t** record) {
  auto* holder = static_cast<HolderRecord*>(context);
  *record = holder->bytes;
  return lock_record::Pack(holder->handle, holder->bytes);
}

void ReportRecordTrouble(const Names& names, int rc, bool with_this_call) {
  Report("Could not access shared memory.");
  LogFormatted(kLogToErrFile, kLogSingle, "Shared memory=%s rc=%d", names.memory, rc);
  if (with_this_call) {
    Report("***** this call **********************");
    ReportCurrentCall();
  }
}

// The stored holder record; false after reporting why it could not be read.
bool ReadStoredHolder(const Names& names, const platform::LockIdentity& identity, bool with_this_call,
                      lock_record::Holder* holder) {
  std::uint8_t bytes[lock_record::kMaxSize] = {};
  std::size_t length = 0;
  const int rc = platform::ReadDatabaseLockRecord(identity, bytes, sizeof bytes, &length);
  if (rc != platform::kNoError) {
    ReportRecordTrouble(names, rc, with_this_call);
    return false;
  }
  *holder = lock_record::Unpack(bytes);
  return true;
}

}  // namespace

bool HeldInDatabase(const char* name) noexcept {
  return name != nullptr && std::strcmp(name, kLogLock) != 0 && platform::DatabaseLocksChosen();
}

Taking DatabaseAttempt::Take(int timeout_ms) {
  // The record goes with the request: one round trip for both.
  HolderRecord holder{platform::DatabaseLockHandle(identity()), {}};
  int rc = platform::kNoError;
  Taking taking;
  taking.result = platform::AcquireDatabaseLock(identity(), timeout_ms, PackHolder, &holder, &rc, lease_);
  if (taking.result == platform::kNoError) {
    // A lock taken without its record is held all the same.
    if (rc != platform::kNoError) ReportRecordTrouble(names(), rc, false);
    return taking;
  }
  taking.timed_out = taking.result == platform::kErrorTimeout;
  if (taking.timed_out) {
    ReportWaitFailed(names(), timeout_ms, taking.result);
  } else {
    Report("Could not open semaphore.");
    LogFormatted(kLogToErrFile, kLogSingle, "Semaphore=%s rc=%d", names().semaphore, taking.result);
  }
  return taking;
}

bool DatabaseAttempt::ReadHolder(bool with_this_call, lock_record::Holder* holder) {
  return ReadStoredHolder(names(), identity(), with_this_call, holder);
}

namespace {

int ReportRelease(const platform::LockIdentity& identity, const char* name, int result) {
  if (result != platform::kNoError) {
    const Names names = NamesOf(name);
    ReportReleaseFailed(names, result);
    lock_record::Holder holder;
    if (ReadStoredHolder(names, identity, true, &holder)) {
      ReportHolderAndThisCall("***** Release: semaphore content *****", holder);
    }
  }
  return result;
}

}  // namespace

int ReleaseDatabaseSemaphore(const platform::LockIdentity& identity, const char* name) noexcept {
  return ReportRelease(identity, name, platform::ReleaseDatabaseLock(identity));
}

int ReportDatabaseRelease(const char* name, int result) noexcept {
  return ReportRelease(platform::LockIdentityOf(name), name, result);
}

}  // namespace brellis
