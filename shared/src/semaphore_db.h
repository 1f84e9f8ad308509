// The named locks of an installation whose hosts share one PostgreSQL user
// database: Q_INI and the maildrop locks are held in the database, with the
// waits, results and messages of the host's locks; Q_LOG and the log files
// stay per host.
#pragma once

namespace brellis {

// True when name is to be held in the database (BRELLIS_PROFILE_URL chosen,
// and name is not Q_LOG).
[[nodiscard]] bool HeldInDatabase(const char* name) noexcept;

// RequestSemaphore and ReleaseSemaphore for such a name; the caller has
// recorded their trace ids.
[[nodiscard]] int RequestDatabaseSemaphore(const char* name, int timeout_ms, int force) noexcept;
[[nodiscard]] int ReleaseDatabaseSemaphore(const char* name) noexcept;
// What ReleaseDatabaseSemaphore reports and returns once the database's
// release of name returned result (a release that went with another
// statement).
int ReportDatabaseRelease(const char* name, int result) noexcept;

}  // namespace brellis
