// The lines a lock request writes to the error file when it fails: the
// same for the host's locks and for those held in a shared database.
#pragma once

#include <cstdint>
#include <cstdio>

#include "brellis.h"
#include "lock_record.h"
#include "platform/datetime.h"

namespace brellis::lock_report {

inline void Report(const char* text) { log(kLogToErrFile, text, kLogSingle); }

// The names a lock's report lines give its two objects.
struct Names {
  char semaphore[40];
  char memory[40];
};

inline Names NamesOf(const char* name) {
  Names names;
  std::snprintf(names.semaphore, sizeof names.semaphore, "\\SEM32\\%.21s", name);
  std::snprintf(names.memory, sizeof names.memory, "\\SHAREMEM\\%.21s", name);
  return names;
}

inline void ReportStamp(const platform::DateTime& t) {
  LogFormatted(kLogToErrFile, kLogSingle, "* Time stamp:    %02d.%02d.%d %02d:%02d:%02d", t.day, t.month, t.year,
               t.hours, t.minutes, t.seconds);
}

inline void ReportSequence(const std::int16_t* entries, int count) {
  char line[kCallSequenceSize];
  FormatCallSequence(line, entries, count);
  Report(line);
}

// This call's time and trace.
inline void ReportCurrentCall() {
  ReportStamp(platform::CurrentDateTime());
  std::int16_t entries[kFuncStackSize];
  ReportSequence(entries, SnapshotTrace(entries));
}

// A stored holder record and this call, as a failed request or release
// dumps them; heading names the first half.
inline void ReportHolderAndThisCall(const char* heading, const lock_record::Holder& holder) {
  Report(heading);
  ReportStamp(holder.stamp);
  ReportSequence(holder.entries, holder.count);
  Report("***** Release: this call *************");
  ReportCurrentCall();
}

inline void ReportWaitFailed(const Names& names, int timeout_ms, int rc) {
  Report("Did not get access to semaphore before timeout occured.");
  LogFormatted(kLogToErrFile, kLogSingle, "Semaphore=%s   Timeout=%d   rc=%d", names.semaphore, timeout_ms, rc);
}

inline void ReportReleaseFailed(const Names& names, int rc) {
  Report("Could not release semaphore.");
  LogFormatted(kLogToErrFile, kLogSingle, "Semaphore=%s   rc=%d", names.semaphore, rc);
}

}  // namespace brellis::lock_report
