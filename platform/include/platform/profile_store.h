// The profile store behind user.ini: applications holding keys holding byte
// values, kept in an SQLite file. Callers serialise access through Q_INI.
// No operation throws; a handle belongs to one thread at a time.
#pragma once

namespace platform {

struct Profile;

// Opens the store at path; nullptr when it cannot be opened. A missing file
// is created empty, readable and writable by its owner only; a missing
// directory, or a file that is not a profile store, fails.
[[nodiscard]] Profile* ProfileOpen(const char* path) noexcept;
// Closes the store; a transaction still open is rolled back.
void ProfileClose(Profile* profile) noexcept;

// Copies at most size bytes of the value into buffer and returns how many
// were copied; 0 when the key or application is missing. When fewer than
// size bytes were copied a NUL follows them.
[[nodiscard]] int ProfileQuery(Profile* profile, const char* app, const char* key, void* buffer,
                               int size) noexcept;
// Writes a string value (its bytes without the NUL); value nullptr deletes
// the key. 0 on success.
[[nodiscard]] int ProfileWriteString(Profile* profile, const char* app, const char* key,
                                     const char* value) noexcept;
// Writes length bytes as the value; data nullptr deletes the key; key nullptr
// deletes the whole application. 0 on success.
[[nodiscard]] int ProfileWriteData(Profile* profile, const char* app, const char* key,
                                   const void* data, int length) noexcept;

// Every write is durable on its own once it returns 0. Writes between these
// two calls take effect together or not at all (and share one flush to
// disk); closing the profile before the commit discards them. 0 on success;
// a failed commit leaves none of the writes behind.
[[nodiscard]] int ProfileBeginTransaction(Profile* profile) noexcept;
[[nodiscard]] int ProfileCommitTransaction(Profile* profile) noexcept;

}  // namespace platform
