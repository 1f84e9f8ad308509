// A PostgreSQL server of the test process's own: initdb and pg_ctl in a
// fresh directory below /tmp, reachable only through a Unix socket in that
// directory. Started on first use, once per process, and stopped at exit.
// Run as root (as CI does), the server runs as the unprivileged "postgres"
// account (or "nobody"), since PostgreSQL refuses to run as root.
#pragma once

#include <string>

namespace suite_testing {

class PgCluster {
 public:
  // The process's server; started by the first call. Check ok().
  static PgCluster& Shared();

  bool ok() const { return !socket_dir_.empty(); }
  // What went wrong when it could not start (the server's log included).
  const std::string& failure() const { return failure_; }
  // A new, empty database; returns its URL (postgresql://...). "" on failure.
  std::string NewDatabase();
  // Runs one SQL command on the database of url; the first column of the
  // first row, "" when there is none, "ERROR: ..." when it failed.
  static std::string Query(const std::string& url, const std::string& sql);

  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

 private:
  PgCluster();
  ~PgCluster();
  std::string UrlOf(const std::string& database) const;

  std::string root_, socket_dir_, data_dir_, bin_dir_, account_, failure_;
  int databases_ = 0;
};

}  // namespace suite_testing
