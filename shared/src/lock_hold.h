// An opt-in record of how long Q_INI is held, for measuring a running
// server: when BRELLIS_LOCK_HOLD_LOG names a file at start, every hold of
// Q_INI by this process is counted in histograms of 1-microsecond buckets,
// of wall time and of the holding thread's CPU time (no allocation, a few
// atomic increments per hold), and the count and percentiles are written to
// FILE.PID about once a second and at exit.
// Unset, each call is a test of one flag. Built only with the CMake option
// LOCK_HOLD_RECORDER; without it the calls below do nothing.
#pragma once

#include "platform/named_lock.h"

namespace brellis::lock_hold {

#ifdef BRELLIS_LOCK_HOLD_RECORDER

// For the lock name, the observers that the platform calls at the moment
// the mutex is taken and just before it is unlocked; nullptr when its holds
// are not recorded. A hold is measured from the one to the other: the wake-up
// of the next waiter, which follows the unlock, is not part of it.
platform::HoldObserver TakenObserver(const char* name) noexcept;
platform::HoldObserver UnlockingObserver(const char* name) noexcept;

// The calling thread was granted the lock name (a hold whose taking was not
// observed starts here), and released it (a hold whose unlocking was not
// observed ends here).
void Granted(const char* name) noexcept;
void Released(const char* name) noexcept;

#else

inline platform::HoldObserver TakenObserver(const char*) noexcept { return nullptr; }
inline platform::HoldObserver UnlockingObserver(const char*) noexcept { return nullptr; }
inline void Granted(const char*) noexcept {}
inline void Released(const char*) noexcept {}

#endif

}  // namespace brellis::lock_hold
