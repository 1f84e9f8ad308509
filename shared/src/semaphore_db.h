// The named locks of an installation whose hosts share one PostgreSQL user
// database: Q_INI and the maildrop locks are held in the database, with the
// waits, results and messages of the host's locks; Q_LOG and the log files
// stay per host.
#pragma once

#include "platform/database_lock.h"
#include "semaphore_attempt.h"

namespace brellis {

// True when name is to be held in the database (BRELLIS_PROFILE_URL chosen,
// and name is not Q_LOG).
[[nodiscard]] bool HeldInDatabase(const char* name) noexcept;

// A request for such a name. A holder that ends loses its connection and
// the database releases its locks, so there is no owner that died; and a
// live holder (another host's session, a long kelvoran run) is not forced
// out. A forced release therefore reports, as for a live holder on one
// host, that it did not succeed.
class DatabaseAttempt : public AttemptBase {
 public:
  // Given lease, a lock taken sets it (platform::LockLease).
  DatabaseAttempt(const platform::LockIdentity& identity, const char* name, const lock_report::Names& names,
                  platform::LockLease* lease)
      : AttemptBase(identity, name, names), lease_(lease) {}
  static constexpr bool kForcesUnseenHolder = true;
  static constexpr bool kRereadsBeforeForcing = false;
  Taking Take(int timeout_ms);
  bool ReadHolder(bool with_this_call, lock_record::Holder* holder);
  int WaitAgain(int timeout_ms) { return Take(timeout_ms).result; }

 private:
  platform::LockLease* lease_;
};

// ReleaseSemaphore for such a name, of that identity; the caller has
// recorded its trace id.
[[nodiscard]] int ReleaseDatabaseSemaphore(const platform::LockIdentity& identity, const char* name) noexcept;
// What ReleaseDatabaseSemaphore reports and returns once the database's
// release of name returned result (a release that went with another
// statement).
int ReportDatabaseRelease(const char* name, int result) noexcept;

}  // namespace brellis
