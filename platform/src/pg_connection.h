// Connections to the PostgreSQL server that holds the user database and the
// shared named locks of an installation of several hosts. Internal to the
// host layer: the profile store's driver and the database locks use it.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform::pg {

// The setting that chooses the database: BRELLIS_PROFILE_URL, a
// "postgresql://" or "postgres://" URL. nullptr when unset, empty or of
// another form (the SQLite user.ini then serves).
[[nodiscard]] const char* ChosenUrl() noexcept;
[[nodiscard]] bool IsPostgresUrl(const char* text) noexcept;

// The advisory-lock key of a qualified lock name ("<namespace>/<name>"),
// given whole or in pieces: FNV-1a over its bytes.
[[nodiscard]] std::uint64_t LockKey(std::initializer_list<std::string_view> pieces) noexcept;
// A key as the big-endian binary int8 parameter of the lock functions.
struct KeyParameter {
  char bytes[8];
  KeyParameter() noexcept : KeyParameter(0) {}
  explicit KeyParameter(std::uint64_t key) noexcept {
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(key >> (56 - 8 * i));
  }
};

// Transaction control prepared on every connection (Connect): BEGIN, SET
// LOCAL synchronous_commit = off, COMMIT; run as prepared statements of no
// parameters.
inline constexpr const char* kBegin = "tx_begin";
inline constexpr const char* kNoFlushWait = "tx_no_flush_wait";
inline constexpr const char* kCommit = "tx_commit";

// A new connection with the tables made (creators serialised by a
// transaction-level advisory lock) and the notices silenced; nullptr when
// the server cannot be reached or refuses.
[[nodiscard]] PGconn* Connect(const char* url) noexcept;

// Connections kept open between accesses, one pool per kind of use. A
// connection that broke is dropped instead of kept; a process made by fork
// never uses, nor closes, the connections of its parent.
class Pool {
 public:
  // An idle connection to url, or a new one; nullptr when none can be made.
  [[nodiscard]] PGconn* Take(const char* url) noexcept;
  // Keeps conn (made for url) for the next Take when it is sound and idle;
  // else closes it.
  void Give(PGconn* conn, const char* url) noexcept;

 private:
  std::mutex guard_;
  std::vector<PGconn*> idle_;
  std::vector<std::string> urls_;  // the URL each idle connection was made for
  long owner_pid_ = 0;
};

// Maps a failed result (nullptr, or not of the expected status) to a code
// of platform/errors.h: a lost connection reads as kErrorNotReady, a lock
// wait that ran out as kErrorTimeout.
[[nodiscard]] int ErrorOf(PGconn* conn, const PGresult* result) noexcept;

// A result that is cleared when it goes out of scope.
class [[nodiscard]] Result {
 public:
  [[nodiscard]] explicit Result(PGresult* result) noexcept : result_(result) {}
  ~Result() { PQclear(result_); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  PGresult* get() const noexcept { return result_; }
  bool Is(ExecStatusType status) const noexcept { return result_ != nullptr && PQresultStatus(result_) == status; }

 private:
  PGresult* result_;
};

// Runs a prepared statement whose parameters are all raw bytes (bytea, or
// text in its binary form), asking for binary results.
[[nodiscard]] PGresult* RunPrepared(PGconn* conn, const char* statement, int count, const char* const* values,
                                    const int* lengths) noexcept;

// A prepared statement with its parameters, all raw bytes; or, with count
// -1, a command without parameters, name its text.
struct Prepared {
  const char* name;
  int count;
  const char* const* values;
  const int* lengths;
};

// Sends count statements at once and waits for all their results: one
// round trip. They run in one implicit transaction; once one fails, the
// server skips the rest (their results then have PGRES_PIPELINE_ABORTED).
// results[i] (nullptr when none came) are the caller's to clear. false when
// the exchange broke off; the connection is then not to be used again.
[[nodiscard]] bool RunPipelined(PGconn* conn, const Prepared* statements, int count, PGresult** results) noexcept;

}  // namespace platform::pg
