// The call-sequence trace: bounds, early exits and the dump line.
#include <gtest/gtest.h>

#include <string>

#include "brellis.h"

namespace {

// The entries are copied out first and formatted afterwards. Returning a std::string copies the
// text before the local buffer goes away.
std::string Dump() {
  std::int16_t entries[brellis::kFuncStackSize];
  const int count = brellis::SnapshotTrace(entries);
  char line[brellis::kCallSequenceSize];
  brellis::FormatCallSequence(line, entries, count);
  return line;
}

// Depth 1 stores 101 in slot 0 and depth 20 stores 120 in slot 19. Depth 21 finds the array full,
// so the index it reports is still 20.
void Nested(int depth, int* full_at) {
  brellis::Trace trace(static_cast<std::int16_t>(100 + depth));
  if (depth == 21) {
    *full_at = brellis::FuncIndex;
    return;
  }
  Nested(depth + 1, full_at);
}

int ReturnsFromInsideCallSite(bool early) {
  brellis::Trace trace(500);
  {
    brellis::Trace site(501);
    // The return value is read before the two destructors run, so a start at 3 gives 5, and the
    // index is back at 3 for the caller.
    if (early) return brellis::FuncIndex;
  }
  return -1;
}

TEST(Trace, TwentyOneNestedCallsRecordTwentyAndUnwind) {
  brellis::FuncIndex = 0;
  int full_at = -1;
  Nested(1, &full_at);
  EXPECT_EQ(full_at, 20);
  EXPECT_EQ(brellis::FuncIndex, 0);
  EXPECT_EQ(brellis::FuncStack[19], 120);  // the twenty-first left no entry
}

TEST(Trace, EarlyReturnRemovesBothEntries) {
  brellis::FuncIndex = 3;
  EXPECT_EQ(ReturnsFromInsideCallSite(true), 5);
  EXPECT_EQ(brellis::FuncIndex, 3);
}

TEST(Trace, DumpLines) {
  brellis::FuncIndex = 0;
  EXPECT_EQ(Dump(), "* Call sequence: ");
  brellis::Trace a(9011);
  brellis::Trace b(9120);
  brellis::Trace c(-5);
  EXPECT_EQ(Dump(), "* Call sequence: 9011 9120 -5 ");
}

TEST(Trace, FreshTraceStartsOverAndOutOfRangeIndexRecordsNothing) {
  brellis::FuncIndex = 7;
  {
    // A fresh entry discards the seven older ones, so leaving it gives index 0 and not 7.
    brellis::Trace entry(4001, brellis::Trace::Fresh{});
    EXPECT_EQ(Dump(), "* Call sequence: 4001 ");
  }
  EXPECT_EQ(brellis::FuncIndex, 0);
  brellis::FuncIndex = -1;
  { brellis::Trace t(1); }
  // The destructor must not count down for an entry that was never recorded.
  EXPECT_EQ(brellis::FuncIndex, -1);
}

}  // namespace
