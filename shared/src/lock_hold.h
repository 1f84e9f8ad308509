// An opt-in record of how long Q_INI is held, for measuring a running
// server: when BRELLIS_LOCK_HOLD_LOG names a file at start, every hold of
// Q_INI by this process is counted in histograms of 1-microsecond buckets,
// of wall time and of the holding thread's CPU time (no allocation, a few
// atomic increments per hold), and the count and percentiles are written to
// FILE.PID about once a second and at exit.
// Unset, each call is a test of one flag.
#pragma once

namespace brellis::lock_hold {

// The calling thread was granted the lock name, and released it.
void Granted(const char* name) noexcept;
void Released(const char* name) noexcept;

}  // namespace brellis::lock_hold
