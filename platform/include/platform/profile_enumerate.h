// Every value of a profile store, for moving an installation between the
// SQLite user.ini and a PostgreSQL database.
#pragma once

#include <string>

namespace platform {

using ProfileVisit = void (*)(void* context, const std::string& app, const std::string& key,
                              const std::string& value);

// Calls visit for every value of the store at where (a "postgresql://" URL,
// or the path of an SQLite user.ini, which is only read and never created),
// ordered by application and key. 0 when every value was visited; else the
// code of the failure (kErrorFileNotFound for a missing file).
[[nodiscard]] int ProfileForEach(const char* where, ProfileVisit visit, void* context) noexcept;

}  // namespace platform
