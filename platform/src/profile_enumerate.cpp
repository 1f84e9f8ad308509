// Reading a whole store: the SQLite file through a read-only connection of
// its own (so a missing file is not created), a database through an access
// of its driver.
#include "platform/profile_enumerate.h"

#include "pg_connection.h"
#include "platform/errors.h"
#include "platform/profile_store.h"
#include "profile_store_driver.h"

namespace platform {

int ProfileForEach(const char* where, ProfileVisit visit, void* context) noexcept {
  if (where == nullptr || visit == nullptr) return kErrorInvalidParameter;
  if (!pg::IsPostgresUrl(where)) return ForEachInSqliteFile(where, visit, context);
  int error = kNoError;
  Profile* profile = ProfileOpen(where, &error);
  if (profile == nullptr) return error;
  const int result = profile->ForEach(visit, context);
  ProfileClose(profile);
  return result;
}

}  // namespace platform
