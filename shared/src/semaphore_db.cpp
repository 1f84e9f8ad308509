// Named locks held in the shared database, with the host's holder record
// (lock_record.h) stored in a table.
//
// A holder that ends loses its connection, and the database releases its
// locks: the next request simply gets the lock. There is no owner-died case
// to recover, so a forced release is never needed for a dead holder, and a
// live holder (another host's session, a long kelvoran run) is not forced
// out: its backend is not terminated. The forced path therefore reports, as
// for a live holder on one host, that the release did not succeed.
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

// The stored holder record and this call, as the dumps show them; heading
// names the first half.
void ReportStoredHolder(const Names& names, const char* name, const char* heading, bool with_this_call) {
  std::uint8_t bytes[lock_record::kMaxSize] = {};
  std::size_t length = 0;
  const int rc = platform::ReadDatabaseLockRecord(name, bytes, sizeof bytes, &length);
  if (rc != platform::kNoError) {
    ReportRecordTrouble(names, rc, with_this_call);
    return;
  }
  ReportHolderAndThisCall(heading, lock_record::Unpack(bytes));
}

}  // namespace

bool HeldInDatabase(const char* name) noexcept {
  return name != nullptr && std::strcmp(name, kLogLock) != 0 && platform::DatabaseLocksChosen();
}

int RequestDatabaseSemaphore(const char* name, int timeout_ms, int force) noexcept {
  const Names names = NamesOf(name);
  // The record goes with the request: one round trip for both.
  HolderRecord holder{platform::DatabaseLockHandle(name), {}};
  int rc = platform::kNoError;
  const int result = platform::AcquireDatabaseLock(name, timeout_ms, PackHolder, &holder, &rc);
  if (result == platform::kNoError) {
    // A lock taken without its record is held all the same.
    if (rc != platform::kNoError) ReportRecordTrouble(names, rc, false);
    return 0;
  }
  const bool timed_out = result == platform::kErrorTimeout;
  if (timed_out) {
    ReportWaitFailed(names, timeout_ms, result);
  } else {
    Report("Could not open semaphore.");
    LogFormatted(kLogToErrFile, kLogSingle, "Semaphore=%s rc=%d", names.semaphore, result);
  }
  ReportStoredHolder(names, name, "***** Request: semaphore content *****", false);
  if (timed_out && force == 0) {
    Report("Semaphore release will not be forced.");
  } else if (timed_out) {
    {
      // Fails and says so: a thread that held the lock would not have
      // waited, and a live holder keeps it.
      Trace site(9119);
      (void)ReleaseSemaphore(name);
    }
    Report("Forced Semaphore release but did not succeed.");
  }
  return result;
}

int ReleaseDatabaseSemaphore(const char* name) noexcept {
  return ReportDatabaseRelease(name, platform::ReleaseDatabaseLock(name));
}

int ReportDatabaseRelease(const char* name, int result) noexcept {
  if (result != platform::kNoError) {
    const Names names = NamesOf(name);
    ReportReleaseFailed(names, result);
    ReportStoredHolder(names, name, "***** Release: semaphore content *****", true);
  }
  return result;
}

}  // namespace brellis
