#include "pg_cluster.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "suite_testing.h"

namespace suite_testing {

namespace {

// Debian keeps the server programs out of PATH, one folder per version.
std::string FindServerPrograms() {
  std::string best;
  long best_version = -1;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string bin = entry.path().string() + "/bin";
    // Compared as numbers, so 16 beats 9, which string order would reverse. When the folder is
    // missing, ec takes the error, the loop runs zero times and the fixed paths below are tried.
    const long version = std::strtol(entry.path().filename().c_str(), nullptr, 10);
    if (version > best_version && FileExists(bin + "/initdb")) {
      best = bin;
      best_version = version;
    }
  }
  if (!best.empty()) return best;
  for (const char* dir : {"/usr/local/bin", "/usr/bin"})
    if (FileExists(std::string(dir) + "/initdb")) return dir;
  return "";
}

std::string FindRunuser() {
  for (const char* path : {"/usr/sbin/runuser", "/sbin/runuser", "/usr/bin/runuser"})
    if (FileExists(path)) return path;
  return "";
}

// Set during static initialisation, so a child forked by a test inherits the parent's number,
// which differs from its own getpid().
const long g_owner_pid = static_cast<long>(getpid());

}  // namespace

PgCluster& PgCluster::Shared() {
  static PgCluster cluster;
  return cluster;
}

PgCluster::PgCluster() {
  bin_dir_ = FindServerPrograms();
  if (bin_dir_.empty()) {
    failure_ = "no initdb found (install postgresql)";
    return;
  }
  char templ[] = "/tmp/pg.XXXXXX";
  if (mkdtemp(templ) == nullptr) {
    failure_ = "mkdtemp failed";
    return;
  }
  root_ = templ;
  const std::string data = root_ + "/data";
  std::vector<std::string> prefix;
  if (geteuid() == 0) {
    const passwd* account = getpwnam("postgres");
    if (account == nullptr) account = getpwnam("nobody");
    const std::string runuser = FindRunuser();
    if (account == nullptr || runuser.empty()) {
      failure_ = "running as root, but no unprivileged account or runuser";
      return;
    }
    account_ = account->pw_name;
    if (chown(root_.c_str(), account->pw_uid, account->pw_gid) != 0) {
      failure_ = "chown failed";
      return;
    }
    prefix = {runuser, "-u", account_, "--"};
  }
  chmod(root_.c_str(), 0755);
  std::error_code ec;
  const auto as_server = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), prefix.begin(), prefix.end());
    return RunProcess(argv, "", {"LC_ALL=C"}, 120000);
  };
  const auto initdb = [&] {
    ProcessResult init = as_server({bin_dir_ + "/initdb", "-D", data, "-U", "brellis", "--auth=trust", "-N",
                                    "-E", "UTF8", "--locale=C"});
    if (init.status != 0) failure_ = "initdb: " + init.err;
    return init.status == 0;
  };
#ifdef SUITE_PG_TEMPLATE
  // initdb's result depends only on the server programs and the options:
  // the first process of a build tree keeps a copy, later ones copy it
  // (a tenth of initdb's time). A template this account cannot copy, or
  // none, falls back to initdb.
  std::string key = bin_dir_;
  for (char& c : key)
    if (c == '/') c = '_';
  const std::string kept = std::string(SUITE_PG_TEMPLATE) + key;
  const int lock = open((kept + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  bool made = false, tried = false;
  if (lock >= 0 && flock(lock, LOCK_EX) == 0) {
    if (FileExists(kept + "/PG_VERSION")) {
      made = RunProcess({"/bin/cp", "-a", kept, data}).status == 0;
      if (!made) std::filesystem::remove_all(data, ec);
    } else {
      tried = true;
      made = initdb();
      std::filesystem::remove_all(kept + ".new", ec);
      if (made && RunProcess({"/bin/cp", "-a", data, kept + ".new"}).status == 0)
        std::filesystem::rename(kept + ".new", kept, ec);
    }
  }
  if (lock >= 0) close(lock);
  if (!made && (tried || !initdb())) return;
#else
  if (!initdb()) return;
#endif
  const std::string options = "-k " + root_ + " -c listen_addresses= -p 5432 -c fsync=off -c max_connections=400";
  ProcessResult start =
      as_server({bin_dir_ + "/pg_ctl", "-D", data, "-o", options, "-w", "-l", root_ + "/server.log", "start"});
  if (start.status != 0) {
    failure_ = "pg_ctl start: " + start.err + ReadFile(root_ + "/server.log");
    return;
  }
  data_dir_ = data;
  socket_dir_ = root_;
}

PgCluster::~PgCluster() {
  if (static_cast<long>(getpid()) != g_owner_pid || root_.empty()) return;  // a forked child's copy
  if (!data_dir_.empty()) {
    std::vector<std::string> argv = {bin_dir_ + "/pg_ctl", "-D", data_dir_, "-m", "immediate", "-w", "stop"};
    if (!account_.empty()) argv.insert(argv.begin(), {FindRunuser(), "-u", account_, "--"});
    (void)RunProcess(argv, "", {}, 60000);
  }
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string PgCluster::UrlOf(const std::string& database) const {
  // A host that begins with a slash is a socket directory to libpq.
  return "postgresql://brellis@/" + database + "?host=" + socket_dir_ + "&port=5432";
}

std::string PgCluster::NewDatabase() {
  if (!ok()) return "";
  const std::string name = "t" + std::to_string(++databases_);
  const std::string result = Query(UrlOf("postgres"), "CREATE DATABASE " + name);
  if (result.rfind("ERROR", 0) == 0) return "";
  return UrlOf(name);
}

std::string PgCluster::Query(const std::string& url, const std::string& sql) {
  PGconn* conn = PQconnectdb(url.c_str());
  std::string out;
  if (PQstatus(conn) != CONNECTION_OK) {
    out = std::string("ERROR: ") + PQerrorMessage(conn);
  } else {
    PGresult* result = PQexec(conn, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_TUPLES_OK) {
      // Copied into out before PQclear frees the result.
      if (PQntuples(result) > 0) out = PQgetvalue(result, 0, 0);
    } else if (status != PGRES_COMMAND_OK) {
      out = std::string("ERROR: ") + PQresultErrorMessage(result);
    }
    PQclear(result);
  }
  // Needed after a failed connection too, since libpq still allocates the object.
  PQfinish(conn);
  return out;
}

}  // namespace suite_testing
