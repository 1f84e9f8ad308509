// The profile store in PostgreSQL. Names and values reach SQL only as bound
// parameters of prepared statements, all as raw bytes. A write outside a
// transaction is one committed statement, flushed as the server's
// synchronous_commit says (on by default); a transaction of an access that
// is not durable skips the wait for the flush (see SetDurable), like the
// file's write-ahead log with normal sync. BEGIN waits for the first
// statement of the transaction and goes to the server with it.
#include "profile_store_pg.h"

#include <cstring>
#include <new>

#include "pg_connection.h"
#include "platform/errors.h"
#include "platform/profile_store.h"

namespace platform::pg {

struct PgProfile {
  PGconn* conn = nullptr;
  std::string url;
  bool in_transaction = false;
  bool begin_pending = false;  // in_transaction, BEGIN not yet sent
  bool durable = false;
};

namespace {

Pool& ProfilePool() {
  static Pool* pool = new Pool(true);  // outlives every thread that may give back
  return *pool;
}

int Length(const char* text) { return static_cast<int>(std::strlen(text)); }

int RunCommand(PgProfile* profile, const char* command) {
  const Result result(PQexec(profile->conn, command));
  if (!result.Is(PGRES_COMMAND_OK)) return ErrorOf(profile->conn, result.get());
  return kNoError;
}

// Runs a prepared statement, preceded by the BEGIN of a transaction not yet
// sent: one round trip for both. A failed BEGIN is the statement's failure.
PGresult* Run(PgProfile* profile, const char* statement, int count, const char* const* values, const int* lengths) {
  if (!profile->begin_pending) return RunPrepared(profile->conn, statement, count, values, lengths);
  profile->begin_pending = false;
  const Prepared begin = {"BEGIN", -1, nullptr, nullptr};
  const Prepared unflushed = {"SET LOCAL synchronous_commit = off", -1, nullptr, nullptr};
  const Prepared all[3] = {begin, profile->durable ? begin : unflushed, {statement, count, values, lengths}};
  const Prepared* first = profile->durable ? all + 1 : all;
  const int sent = profile->durable ? 2 : 3;
  PGresult* results[3] = {};
  (void)RunPipelined(profile->conn, first, sent, results);
  // The first failure, or else the statement's result.
  int chosen = sent - 1;
  for (int i = 0; i < sent - 1; ++i) {
    if (results[i] == nullptr || PQresultStatus(results[i]) != PGRES_COMMAND_OK) {
      chosen = i;
      break;
    }
  }
  for (int i = 0; i < sent; ++i)
    if (i != chosen) PQclear(results[i]);
  return results[chosen];
}

}  // namespace

PgProfile* OpenProfile(const char* url) noexcept {
  auto* profile = new (std::nothrow) PgProfile;
  if (profile == nullptr) return nullptr;
  try {
    profile->url = url;
  } catch (...) {
    delete profile;
    return nullptr;
  }
  profile->conn = ProfilePool().Take(url);
  if (profile->conn == nullptr) {
    delete profile;
    return nullptr;
  }
  return profile;
}

void CloseProfile(PgProfile* profile) noexcept {
  if (profile == nullptr) return;
  if (profile->in_transaction && !profile->begin_pending) (void)RunCommand(profile, "ROLLBACK");
  ProfilePool().Give(profile->conn, profile->url.c_str());
  delete profile;
}

int QueryValue(PgProfile* profile, const char* app, const char* key, void* buffer, int size,
               int* length) noexcept {
  auto* out = static_cast<unsigned char*>(buffer);
  const char* values[2] = {app, key};
  const int lengths[2] = {Length(app), Length(key)};
  const Result result(Run(profile, "profile_get", 2, values, lengths));
  if (!result.Is(PGRES_TUPLES_OK)) return -ErrorOf(profile->conn, result.get());
  if (PQntuples(result.get()) == 0) return kProfileMissing;
  const int bytes = PQgetlength(result.get(), 0, 0);
  const int copied = bytes < size ? bytes : size;
  if (copied > 0) std::memcpy(out, PQgetvalue(result.get(), 0, 0), static_cast<std::size_t>(copied));
  if (copied < size) out[copied] = 0;
  *length = bytes;
  return 0;
}

int WriteData(PgProfile* profile, const char* app, const char* key, const void* data, int length) noexcept {
  // A failed statement aborts the whole transaction; a later write must not
  // seem to succeed on its own.
  if (profile->in_transaction && !profile->begin_pending && PQtransactionStatus(profile->conn) != PQTRANS_INTRANS)
    return kErrorGenFailure;
  const char* statement = "profile_put";
  int count = 3;
  if (key == nullptr) {
    statement = "profile_delete_application";
    count = 1;
  } else if (data == nullptr) {
    statement = "profile_delete_key";
    count = 2;
  }
  // A zero-length value is an empty byte string, never NULL.
  const char* values[3] = {app, key, data != nullptr ? static_cast<const char*>(data) : ""};
  const int lengths[3] = {Length(app), key != nullptr ? Length(key) : 0, data != nullptr ? length : 0};
  const Result result(Run(profile, statement, count, values, lengths));
  if (!result.Is(PGRES_COMMAND_OK)) return ErrorOf(profile->conn, result.get());
  return kNoError;
}

int SetDurable(PgProfile* profile, bool durable) noexcept {
  if (profile->in_transaction) return kErrorInvalidFunction;
  profile->durable = durable;
  return kNoError;
}

int BeginTransaction(PgProfile* profile) noexcept {
  if (profile->in_transaction) return kErrorInvalidFunction;
  profile->in_transaction = true;
  profile->begin_pending = true;
  return kNoError;
}

int CommitTransaction(PgProfile* profile) noexcept {
  if (!profile->in_transaction) return kErrorInvalidFunction;
  profile->in_transaction = false;
  if (profile->begin_pending) {  // nothing was sent: nothing to commit
    profile->begin_pending = false;
    return kNoError;
  }
  const Result result(PQexec(profile->conn, "COMMIT"));
  if (!result.Is(PGRES_COMMAND_OK)) return ErrorOf(profile->conn, result.get());
  // COMMIT of an aborted transaction succeeds as a statement but rolls back.
  if (std::strcmp(PQcmdStatus(result.get()), "COMMIT") != 0) return kErrorGenFailure;
  return kNoError;
}

int ForEachValue(PgProfile* profile, VisitValue visit, void* context) noexcept {
  const Result result(Run(profile, "profile_all", 0, nullptr, nullptr));
  if (!result.Is(PGRES_TUPLES_OK)) return ErrorOf(profile->conn, result.get());
  try {
    const auto field = [&](int row, int column) {
      return std::string(PQgetvalue(result.get(), row, column),
                         static_cast<std::size_t>(PQgetlength(result.get(), row, column)));
    };
    for (int row = 0; row < PQntuples(result.get()); ++row) visit(context, field(row, 0), field(row, 1), field(row, 2));
  } catch (...) {
    return kErrorNotEnoughMemory;
  }
  return kNoError;
}

}  // namespace platform::pg
