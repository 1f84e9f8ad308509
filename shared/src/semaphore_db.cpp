// Named locks held in the shared database. The holder record has the layout
// of the host's 1024-byte record up to its last trace entry: mutex handle (4;
// here the lock's identifier on every host), date-time record of the taking
// (12), trace entry count (2, signed), the holder's trace entries (2 each),
// all little-endian.
//
// A holder that ends loses its connection, and the database releases its
// locks: the next request simply gets the lock. There is no owner-died case
// to recover, so a forced release is never needed for a dead holder, and a
// live holder (another host's session, a long kelvoran run) is not forced
// out: its backend is not terminated. The forced path therefore reports, as
// for a live holder on one host, that the release did not succeed.
#include "lock_report.h"
#include "semaphore_db.h"

#include <cstdio>
#include <cstring>

#include "brellis.h"
#include "platform/database_lock.h"
#include "platform/datetime.h"
#include "platform/errors.h"

namespace brellis {

namespace {

using namespace lock_report;

constexpr std::size_t kStampOffset = 4;
constexpr std::size_t kCountOffset = 16;
constexpr std::size_t kEntriesOffset = 18;
constexpr std::size_t kRecordMax = kEntriesOffset + 2 * kFuncStackSize;

struct Names {
  char semaphore[40];
  char memory[40];
};

Names NamesOf(const char* name) {
  Names names;
  std::snprintf(names.semaphore, sizeof names.semaphore, "\\SEM32\\%.21s", name);
  std::snprintf(names.memory, sizeof names.memory, "\\SHAREMEM\\%.21s", name);
  return names;
}

std::size_t PackRecord(std::uint32_t handle, std::uint8_t (&bytes)[kRecordMax]) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(handle >> (8 * i));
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
  return kEntriesOffset + 2 * static_cast<std::size_t>(count);
}

struct HolderRecord {
  std::uint32_t handle;
  std::uint8_t bytes[kRecordMax];
};

std::size_t PackHolder(void* context, const std::uint8_t** record) {
  auto* holder = static_cast<HolderRecord*>(context);
  *record = holder->bytes;
  return PackRecord(holder->handle, holder->bytes);
}

void ReportRecordTrouble(const Names& names, int rc, bool with_this_call) {
  Report("Could not access shared memory.");
  LogFormatted(kLogToErrFile, kLogSingle, "Shared memory=%s rc=%d", names.memory, rc);
  if (with_this_call) {
    Report("***** this call **********************");
    ReportCurrentCall();
  }
}

// Logs the stored holder record (its time stamp and trace) and this call's,
// the record's part of both dumps; heading names the first half.
void ReportHolderAndThisCall(const Names& names, const char* name, const char* heading, bool with_this_call) {
  std::uint8_t bytes[kRecordMax] = {};
  std::size_t length = 0;
  const int rc = platform::ReadDatabaseLockRecord(name, bytes, sizeof bytes, &length);
  if (rc != platform::kNoError) {
    ReportRecordTrouble(names, rc, with_this_call);
    return;
  }
  int count = static_cast<std::int16_t>(bytes[kCountOffset] | (bytes[kCountOffset + 1] << 8));
  if (count < 0) count = 0;
  if (count > kFuncStackSize) count = kFuncStackSize;
  std::int16_t entries[kFuncStackSize] = {};
  for (int i = 0; i < count; ++i)
    entries[i] = static_cast<std::int16_t>(bytes[kEntriesOffset + 2 * i] | (bytes[kEntriesOffset + 2 * i + 1] << 8));
  Report(heading);
  ReportStamp(platform::UnpackDateTime(bytes + kStampOffset));
  ReportSequence(entries, count);
  Report("***** Release: this call *************");
  ReportCurrentCall();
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
    Report("Did not get access to semaphore before timeout occured.");
    LogFormatted(kLogToErrFile, kLogSingle, "Semaphore=%s   Timeout=%d   rc=%d", names.semaphore, timeout_ms, result);
  } else {
    Report("Could not open semaphore.");
    LogFormatted(kLogToErrFile, kLogSingle, "Semaphore=%s rc=%d", names.semaphore, result);
  }
  ReportHolderAndThisCall(names, name, "***** Request: semaphore content *****", false);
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
  const int result = platform::ReleaseDatabaseLock(name);
  if (result != platform::kNoError) {
    const Names names = NamesOf(name);
    Report("Could not release semaphore.");
    LogFormatted(kLogToErrFile, kLogSingle, "Semaphore=%s   rc=%d", names.semaphore, result);
    ReportHolderAndThisCall(names, name, "***** Release: semaphore content *****", true);
  }
  return result;
}

}  // namespace brellis
