// Directory paths and host identity from the environment. A missing value
// ends the process: the suite cannot work without it.
#include <netinet/in.h>
#include <resolv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brellis.h"

namespace brellis {

namespace {

// On standard error with its line end, where a supervisor or the terminal
// sees it; standard output is a program's report.
[[noreturn]] void Fatal(const char* message, int status) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  log(kLogToErrFile, message, kLogSingle);
  std::exit(status);
}

const char* Lookup(std::int16_t trace_id, const char* name, int status) {
  Trace trace(trace_id);
  const char* value = std::getenv(name);
  if (value == nullptr) {
    char message[64];
    std::snprintf(message, sizeof message, "%s not defined.", name);
    Fatal(message, status);
  }
  return value;
}

}  // namespace

const char* GetETCPath() noexcept { return Lookup(9013, "ETC", -5); }
const char* GetTMPPath() noexcept { return Lookup(9014, "TMP", -6); }
const char* GetMAILDIRPath() noexcept { return Lookup(9015, "MAILDIR", -7); }
const char* GetHostname() noexcept { return Lookup(9016, "HOSTNAME", -8); }

const char* FindDomain() noexcept {
  thread_local char domain[256];
  // res_init re-reads the resolver configuration; its default domain is the
  // one the resolver appends to unqualified names (LOCALDOMAIN, "domain" or
  // the first "search" entry).
  domain[0] = '\0';
  if (res_init() == 0) {
    std::snprintf(domain, sizeof domain, "%s", _res.defdname);
  }
  return domain;
}

const char* GetDomain() noexcept {
  Trace trace(9017);
  const char* domain = FindDomain();
  if (domain[0] == '\0') Fatal("Could not resolve domain name.", -9);
  return domain;
}

}  // namespace brellis
