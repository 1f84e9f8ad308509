// Test helper process. "hold NAME": takes a named lock under a trace of its
// own and holds it until standard input closes; "die NAME": ends while
// holding it; both print "held" once they hold it. "domain": prints the
// resolver's default domain as GetDomain finds it, and whether two calls
// share one buffer.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "brellis.h"

int main(int argc, char** argv) {
  brellis::FuncIndex = 0;
  if (!brellis::SetVariable(brellis::ETCPath, brellis::GetETCPath())) return 2;
  (void)brellis::SetVariable(brellis::program_err_file, "probe.err");
  if (argc == 2 && std::strcmp(argv[1], "domain") == 0) {
    const char* first = brellis::GetDomain();
    const char* second = brellis::GetDomain();
    std::printf("%s %s\n", second, first == second ? "same-buffer" : "other-buffer");
    return 0;
  }
  if (argc != 3) return 2;
  brellis::Trace trace(777);
  const int rc = brellis::RequestSemaphore(argv[2], 1000, 0, 4);
  if (rc != 0) {
    std::printf("failed %d\n", rc);
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  if (std::strcmp(argv[1], "die") == 0) _exit(0);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return brellis::ReleaseSemaphore(argv[2]) == 0 ? 0 : 1;
}
