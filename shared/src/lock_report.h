// The lines a lock request writes to the error file when it fails: the
// same for the host's locks and for those held in a shared database.
#pragma once

#include <cstdint>

#include "brellis.h"
#include "platform/datetime.h"

namespace brellis::lock_report {

inline void Report(const char* text) { log(kLogToErrFile, text, kLogSingle); }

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

}  // namespace brellis::lock_report
