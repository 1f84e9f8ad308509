// profilecopy: moves an installation's user database between the SQLite
// user.ini and a PostgreSQL database, every value byte for byte.
//
//   profilecopy [--replace] FROM TO
//   profilecopy --help | --version
//
// FROM and TO are each the path of a user.ini or a "postgresql://" URL. The
// values are written to TO in one transaction: all or none. A TO that holds
// values is refused unless --replace, which removes them in the same
// transaction. Stop the servers and tools of the installation first: the
// copy takes no lock. Exit status: 0 copied; 1 refused or bad usage; 2 a
// store could not be used.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "brellis_settings.h"
#include "platform/profile_enumerate.h"
#include "platform/profile_store.h"

namespace {


struct Value {
  std::string app, key, value;
};

void Collect(void* context, const std::string& app, const std::string& key, const std::string& value) {
  static_cast<std::vector<Value>*>(context)->push_back({app, key, value});
}

void CollectApplication(void* context, const std::string& app, const std::string&, const std::string&) {
  static_cast<std::set<std::string>*>(context)->insert(app);
}

constexpr char kUsage[] =
    "usage: profilecopy [--replace] FROM TO  (each a user.ini path or a postgresql:// URL)\n"
    "       profilecopy --help | --version\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 1;
}

// Writes every value into the open target in one transaction, after
// removing the applications in old_apps. 0 on success.
int WriteAll(platform::Profile* target, const std::set<std::string>& old_apps, const std::vector<Value>& values) {
  int rc = platform::ProfileBeginTransaction(target);
  for (const std::string& app : old_apps) {
    if (rc == 0) rc = platform::ProfileWriteData(target, app.c_str(), nullptr, nullptr, 0);
  }
  for (const Value& v : values) {
    if (rc == 0)
      rc = platform::ProfileWriteData(target, v.app.c_str(), v.key.c_str(), v.value.data(), static_cast<int>(v.value.size()));
  }
  if (rc == 0) rc = platform::ProfileCommitTransaction(target);
  return rc;
}

int Copy(const char* from, const char* to, bool replace) {
  std::vector<Value> values;
  if (const int rc = platform::ProfileForEach(from, Collect, &values); rc != 0) {
    std::fprintf(stderr, "profilecopy: cannot read %s (rc=%d)\n", from, rc);
    return 2;
  }
  for (const Value& v : values) {
    // Names are NUL-terminated strings in the store's interface.
    if (v.app.find('\0') != std::string::npos || v.key.find('\0') != std::string::npos) {
      std::fprintf(stderr, "profilecopy: %s holds a name with a NUL byte\n", from);
      return 2;
    }
  }
  platform::Profile* target = platform::ProfileCreate(to) == 0 ? platform::ProfileOpen(to) : nullptr;
  if (target == nullptr) {
    std::fprintf(stderr, "profilecopy: cannot open %s\n", to);
    return 2;
  }
  std::set<std::string> old_apps;
  int status = 0;
  if (const int rc = platform::ProfileForEach(to, CollectApplication, &old_apps); rc != 0) {
    std::fprintf(stderr, "profilecopy: cannot read %s (rc=%d)\n", to, rc);
    status = 2;
  } else if (!old_apps.empty() && !replace) {
    std::fprintf(stderr, "profilecopy: %s already holds values (use --replace)\n", to);
    status = 1;
  } else if (const int write_rc = WriteAll(target, old_apps, values); write_rc != 0) {
    std::fprintf(stderr, "profilecopy: writing %s failed (rc=%d); nothing was changed\n", to, write_rc);
    status = 2;
  } else {
    std::printf("%zu values copied\n", values.size());
  }
  platform::ProfileClose(target);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Both stores are named on the command line; the setting that chooses the
  // installation's database must not redirect a user.ini path.
  unsetenv("BRELLIS_PROFILE_URL");
  if (brellis::AnsweredHelpOrVersion(argc, argv, "profilecopy", kUsage)) return 0;
  int first = 1;
  bool replace = false;
  if (argc > 1 && std::strcmp(argv[1], "--replace") == 0) {
    replace = true;
    first = 2;
  }
  if (argc - first != 2) return Usage();
  try {
    return Copy(argv[first], argv[first + 1], replace);
  } catch (...) {
    std::fputs("profilecopy: out of memory\n", stderr);
    return 2;
  }
}
