// kelvoran's program entry: the options that need no environment, the
// owner, the directories, then the run.
//   kelvoran [--help | --version]
// Exit status: 0 done; 75 users skipped (busy); 64 bad usage; 77 not the
// owner of ETC; -5, -6, -7 (251, 250, 249) ETC, TMP or MAILDIR unusable.
#include <cstdio>
#include <cstring>
#include <iterator>

#include "brellis.h"
#include "brellis_owner.h"
#include "brellis_settings.h"
#include "kelvoran.h"

namespace {

constexpr char kUsage[] = "usage: kelvoran [--help | --version]\n"
                          "  rescans every user's mail folder with ETC, TMP and MAILDIR from the environment\n";

// ETC holds Kelvoran.err and user.ini, MAILDIR one folder per user; each
// with the status of a missing value.
constexpr brellis::DirectoryNeed kDirectories[] = {
    {"ETC", sizeof "Kelvoran.err" - 1, brellis::kETCPathSize},
    {"TMP", 0, brellis::kTMPPathSize},
    {"MAILDIR", brellis::kMailFolderEntry, brellis::kMAILDIRPathSize},
};
constexpr int kDirectoryStatus[] = {-5, -6, -7};

int CheckDirectories() {
  return brellis::StartDirectoriesStatus("kelvoran", "Kelvoran.err", kDirectories, kDirectoryStatus,
                                         std::size(kDirectories));
}

}  // namespace

int main(int argc, char** argv) {
  if (brellis::AnsweredHelpOrVersion(argc, argv, "kelvoran", kUsage)) return 0;
  if (argc > 1) {
    std::fputs(kUsage, stderr);
    return 64;  // EX_USAGE
  }
  if (!brellis::ActAsEtcOwner("kelvoran")) return 77;  // EX_NOPERM
  if (const int status = CheckDirectories(); status != 0) return status;
  try {
    return kelvoran::Run();
  } catch (...) {
    // Only a failed reservation of memory gets here; the guards have released
    // the user database and the locks on the way out.
    return 1;
  }
}
