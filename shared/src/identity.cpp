// The per-process variables of brellis: paths, identity and the trace.
#include <cstdio>

#include "brellis.h"

namespace brellis {

// Static storage starts these zeroed; the log writer opens no file while ETCPath or the chosen
// file name is empty.
char ETCPath[kETCPathSize];
char TMPPath[kTMPPathSize];
char MAILDIRPath[kMAILDIRPathSize];
char program_name[kProgramNameSize];
char program_date[kProgramDateSize];
char program_log_file[kProgramLogFileSize];
char program_err_file[kProgramErrFileSize];

std::atomic<std::int16_t> FuncStack[kFuncStackSize];
std::atomic<std::int16_t> FuncIndex{0};

void FormatCallSequence(char (&out)[kCallSequenceSize], const std::int16_t* entries,
                        int count) noexcept {
  static constexpr char kHead[] = "* Call sequence: ";
  // Starts at 17, on the heading's terminator, so the first number overwrites it.
  std::size_t used = sizeof kHead - 1;
  std::snprintf(out, sizeof out, "%s", kHead);
  if (count > kFuncStackSize) count = kFuncStackSize;
  for (int i = 0; i < count && used < sizeof out; ++i) {
    const int n = std::snprintf(out + used, sizeof out - used, "%d ", entries[i]);
    if (n < 0) break;
    // n is the untruncated length, so a cut entry takes used to the buffer size or beyond, ending
    // the loop before the remaining size could wrap.
    used += static_cast<std::size_t>(n);
  }
}

int SnapshotTrace(std::int16_t (&entries)[kFuncStackSize]) noexcept {
  int count = FuncIndex.load(std::memory_order_relaxed);
  if (count < 0) count = 0;
  // A deeper index yields just the first kFuncStackSize entries; elements past the returned count
  // stay unwritten.
  if (count > kFuncStackSize) count = kFuncStackSize;
  for (int i = 0; i < count; ++i) entries[i] = FuncStack[i].load(std::memory_order_relaxed);
  return count;
}

}  // namespace brellis
