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
#include "semaphore_db.h"

namespace brellis {

namespace {

constexpr std::size_t kHandleOffset = 0;
constexpr std::size_t kStampOffset = 4;
constexpr std::size_t kCountOffset = 16;
constexpr std::size_t kEntriesOffset = 18;
static_assert(kEntriesOffset + 2 * kFuncStackSize <= platform::kSharedRecordSize);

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
  platform::MutexHandle handle = 0;
  platform::DateTime stamp;
  std::int16_t entries[kFuncStackSize] = {};
  int count = 0;
};

void WriteRecord(std::uint8_t* record, platform::MutexHandle handle) {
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
  std::memcpy(record, bytes, kEntriesOffset + 2 * static_cast<std::size_t>(count));
}

RecordView ReadRecord(const std::uint8_t* record) {
  std::uint8_t bytes[kEntriesOffset + 2 * kFuncStackSize];
  std::memcpy(bytes, record, sizeof bytes);  // one snapshot of a record others may be writing
  RecordView view;
  for (int i = 0; i < 4; ++i) view.handle |= static_cast<platform::MutexHandle>(bytes[kHandleOffset + i]) << (8 * i);
  view.stamp = platform::UnpackDateTime(bytes + kStampOffset);
  int count = static_cast<std::int16_t>(bytes[kCountOffset] | (bytes[kCountOffset + 1] << 8));
  if (count < 0) count = 0;
  if (count > kFuncStackSize) count = kFuncStackSize;
  view.count = count;
  for (int i = 0; i < count; ++i)
    view.entries[i] = static_cast<std::int16_t>(bytes[kEntriesOffset + 2 * i] | (bytes[kEntriesOffset + 2 * i + 1] << 8));
  return view;
}

void Report(const char* text) { log(kLogToErrFile, text, kLogSingle); }

void ReportStamp(const platform::DateTime& t) {
  LogFormatted(kLogToErrFile, kLogSingle, "* Time stamp:    %02d.%02d.%d %02d:%02d:%02d", t.day, t.month, t.year,
               t.hours, t.minutes, t.seconds);
}

void ReportSequence(const std::int16_t* entries, int count) {
  char line[kCallSequenceSize];
  FormatCallSequence(line, entries, count);
  Report(line);
}

void ReportCurrentCall() {
  ReportStamp(platform::CurrentDateTime());
  std::int16_t entries[kFuncStackSize];
  const int count = SnapshotTrace(entries);
  ReportSequence(entries, count);
}

void ReportSharedMemoryTrouble(const LockNames& names, int rc, bool with_this_call) {
  Report("Could not access shared memory.");
  LogFormatted(kLogToErrFile, kLogSingle, "Shared memory=%s rc=%d", names.memory, rc);
  if (with_this_call) {
    Report("***** this call **********************");
    ReportCurrentCall();
  }
}

void ReportWaitFailed(const LockNames& names, int timeout_ms, int rc) {
  Report("Did not get access to semaphore before timeout occured.");
  LogFormatted(kLogToErrFile, kLogSingle, "Semaphore=%s   Timeout=%d   rc=%d", names.semaphore, timeout_ms, rc);
}

enum class State { kHeld, kTimedOut, kFailed };

}  // namespace

int RequestSemaphore(const char* name, int timeout_ms, int force, int /*unused*/) noexcept {
  Trace trace(9009);
  if (name == nullptr) return platform::kErrorInvalidName;
  if (HeldInDatabase(name)) return RequestDatabaseSemaphore(name, timeout_ms, force);
  const LockNames names = NamesOf(name);
  const UnlockedLogScope unlocked(std::strcmp(name, kLogLock) == 0);

  platform::MutexHandle handle = 0;
  State state = State::kFailed;
  int result = platform::OpenNamedMutex(name, &handle);
  if (result == platform::kErrorSemNotFound) {
    result = platform::CreateNamedMutexOwned(name, &handle);
    if (result == platform::kErrorAlreadyExists) {
      result = platform::OpenNamedMutex(name, &handle);  // another one created or took it first
    } else if (result == 0) {
      state = State::kHeld;
    } else {
      Report("Could not create semaphore.");
      LogFormatted(kLogToErrFile, kLogSingle, "Semaphore=%s rc=%d", names.semaphore, result);
    }
  } else if (result != 0) {
    Report("Could not open semaphore.");
    LogFormatted(kLogToErrFile, kLogSingle, "Semaphore=%s rc=%d", names.semaphore, result);
  }
  // An owner that ended hands the mutex to this thread together with an
  // error; that is remembered so that the lock is never kept by a caller that
  // is told it failed.
  bool holds_after_owner_died = false;
  if (result == 0 && state != State::kHeld) {
    result = platform::WaitNamedMutex(handle, timeout_ms);
    if (result == 0) {
      state = State::kHeld;
    } else {
      ReportWaitFailed(names, timeout_ms, result);
      state = State::kTimedOut;
      holds_after_owner_died = result == platform::kErrorSemOwnerDied;
    }
  }

  std::uint8_t* record = nullptr;
  int memory_rc = platform::GetSharedRecord(name, &record);
  if (state == State::kHeld) {
    if (memory_rc == platform::kErrorFileNotFound) {
      memory_rc = platform::AllocSharedRecord(name, &record);
      if (memory_rc != 0) {
        Report("Could not allocate shared memory.");
        LogFormatted(kLogToErrFile, kLogSingle, "Shared memory=%s rc=%d", names.memory, memory_rc);
      }
    } else if (memory_rc != 0) {
      ReportSharedMemoryTrouble(names, memory_rc, false);
    }
    if (memory_rc == 0) WriteRecord(record, handle);
    return 0;
  }

  if (memory_rc != 0) {
    ReportSharedMemoryTrouble(names, memory_rc, false);
  } else {
    const RecordView view = ReadRecord(record);
    handle = view.handle != 0 ? view.handle : handle;
    Report("***** Request: semaphore content *****");
    ReportStamp(view.stamp);
    ReportSequence(view.entries, view.count);
    Report("***** Release: this call *************");
    ReportCurrentCall();

    if (state == State::kTimedOut && force == 0 && !holds_after_owner_died) {
      Report("Semaphore release will not be forced.");
    } else if (state == State::kTimedOut && force != 0) {
      std::uint8_t* again = nullptr;
      const int again_rc = platform::GetSharedRecord(name, &again);
      if (again_rc != 0) {
        ReportSharedMemoryTrouble(names, again_rc, true);
      } else {
        int release_rc;
        {
          Trace site(9119);
          release_rc = ReleaseSemaphore(name);
        }
        if (release_rc != 0) {
          Report("Forced Semaphore release but did not succeed.");
        } else {
          Report("Forced successfully Semaphore release.");
          holds_after_owner_died = false;
          platform::MutexHandle by_name = 0;
          if (platform::OpenNamedMutex(name, &by_name) == 0) handle = by_name;
          result = platform::WaitNamedMutex(handle, timeout_ms);
          if (result == platform::kErrorSemOwnerDied) result = 0;  // held all the same
          if (result != 0) ReportWaitFailed(names, timeout_ms, result);
        }
      }
    }
  }
  // Still holding the mutex of an owner that died: the lock is sound again
  // (it was made consistent), so the caller is told it holds it.
  if (holds_after_owner_died) result = 0;
  return result;
}

int ReleaseSemaphore(const char* name) noexcept {
  Trace trace(9010);
  if (name == nullptr) return platform::kErrorInvalidName;
  if (HeldInDatabase(name)) return ReleaseDatabaseSemaphore(name);
  const LockNames names = NamesOf(name);
  const UnlockedLogScope unlocked(std::strcmp(name, kLogLock) == 0);

  std::uint8_t* record = nullptr;
  const int memory_rc = platform::GetSharedRecord(name, &record);
  if (memory_rc != 0) {
    ReportSharedMemoryTrouble(names, memory_rc, true);
    return memory_rc;
  }
  const RecordView view = ReadRecord(record);
  platform::MutexHandle handle = 0;
  int result = platform::OpenNamedMutex(name, &handle);
  if (result == 0) result = platform::ReleaseNamedMutex(handle);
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
    : name_(name), release_site_(release_site) {
  if (request_site != 0) {
    Trace site(request_site);
    result_ = RequestSemaphore(name, timeout_ms, force, 4);
  } else {
    result_ = RequestSemaphore(name, timeout_ms, force, 4);
  }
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
