// The profile store kept in PostgreSQL: the same applications, keys and byte
// values as the SQLite file, with the same results for every operation of
// platform/profile_store.h, which routes to these when the database is
// chosen. Internal to the host layer: the callers have checked the
// arguments as profile_store.h describes (handles, names and lengths given,
// *length present, a buffer of size bytes).
#pragma once

#include <string>

#include "platform/profile_store.h"

namespace platform::pg {

struct PgProfile;

// An access on a pooled connection to url; nullptr when the server cannot
// be reached. A connection that failed is not pooled again, so the access
// after a lost connection connects anew.
[[nodiscard]] PgProfile* OpenProfile(const char* url) noexcept;
// Rolls back a transaction still open and gives the connection back.
void CloseProfile(PgProfile* profile) noexcept;

// ProfileReadValue, or given stamp ProfileReadShared, in one round trip.
[[nodiscard]] int ReadValue(PgProfile* profile, const char* app, const char* key, ProfileValueSink sink,
                            void* context, std::optional<ProfileStamp>* stamp = nullptr) noexcept;
// ProfilePrefetch: now, or with the next read of an access that only reads.
[[nodiscard]] int Prefetch(PgProfile* profile, const char* app, const char* const* keys, int count) noexcept;
// ProfileTryLockAhead.
[[nodiscard]] int TryLockAhead(PgProfile* profile, const char* lock_name, const std::uint8_t* record,
                               std::size_t length, const char* app, const char* const* keys, int count) noexcept;
// Writes length bytes; data nullptr deletes the key; key nullptr deletes
// the application. 0 on success.
[[nodiscard]] int WriteData(PgProfile* profile, const char* app, const char* key, const void* data,
                            int length) noexcept;
// ProfileLockApplications and ProfileReadsOnly.
[[nodiscard]] int LockApplications(PgProfile* profile, int timeout_ms) noexcept;
[[nodiscard]] int ReadsOnly(PgProfile* profile) noexcept;
// A transaction of an access that is not durable commits without waiting
// for the database server's flush (synchronous_commit off for it alone): a
// crash of the database host may take the last such commits, never part of
// one. Writes outside a transaction, and every commit of a durable access,
// wait for it.
[[nodiscard]] int SetDurable(PgProfile* profile, bool durable) noexcept;
[[nodiscard]] int BeginTransaction(PgProfile* profile) noexcept;
// ProfileCommitTransaction; given release, ProfileCommitReleasing.
[[nodiscard]] int CommitTransaction(PgProfile* profile, const char* release = nullptr, bool* released = nullptr,
                                    int* release_rc = nullptr) noexcept;

// Calls visit for every value, ordered by application and key. 0 when all
// were read.
using VisitValue = void (*)(void* context, const std::string& app, const std::string& key,
                            const std::string& value);
[[nodiscard]] int ForEachValue(PgProfile* profile, VisitValue visit, void* context) noexcept;

}  // namespace platform::pg
