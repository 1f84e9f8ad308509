// The profile store behind user.ini: applications holding keys holding byte
// values, kept in an SQLite file. Callers serialise access through Q_INI.
#pragma once

namespace platform {

struct Profile;

// Opens the store at path; nullptr when it cannot be opened.
[[nodiscard]] Profile* ProfileOpen(const char* path) noexcept;
void ProfileClose(Profile* profile) noexcept;

// Copies at most size bytes of the value into buffer and returns how many
// were copied; 0 when the key or application is missing. When fewer than
// size bytes were copied a NUL follows them.
[[nodiscard]] int ProfileQuery(Profile* profile, const char* app, const char* key, void* buffer,
                               int size) noexcept;
// Writes a string value (its bytes without the NUL). 0 on success.
[[nodiscard]] int ProfileWriteString(Profile* profile, const char* app, const char* key,
                                     const char* value) noexcept;
// Writes length bytes as the value; data nullptr deletes the key; key nullptr
// deletes the whole application. 0 on success.
[[nodiscard]] int ProfileWriteData(Profile* profile, const char* app, const char* key,
                                   const void* data, int length) noexcept;

}  // namespace platform
