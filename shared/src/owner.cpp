// The owner check of brellis_owner.h.
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brellis_owner.h"
#include "platform/named_lock.h"
#include "brellis_settings.h"

namespace brellis {

namespace {

struct EtcOwner {
  const char* etc = nullptr;
  uid_t uid = 0;
  gid_t gid = 0;  // ETC's group, used when the owner has no passwd entry
};

// False when ETC is unset or cannot be examined.
bool FindEtcOwner(EtcOwner* owner) noexcept {
  owner->etc = std::getenv("ETC");
  struct stat st {};
  if (owner->etc == nullptr || owner->etc[0] == '\0' || stat(owner->etc, &st) != 0 || !S_ISDIR(st.st_mode)) {
    return false;
  }
  owner->uid = st.st_uid;
  owner->gid = st.st_gid;
  return true;
}

void Report(const char* program, const char* text) noexcept { ReportStartProblem(program, text); }

// The advice: "it as NAME or as root" for a program, "the script as NAME" for a package.
void RefuseNotOwner(const char* program, const EtcOwner& owner, bool root_may) noexcept {
  char name[64];
  AccountName(owner.uid, name);
  char text[512];
  std::snprintf(text, sizeof text, "refused: ETC (%s) belongs to %s; run %s as %s%s", owner.etc, name,
                root_may ? "it" : "the script", name, root_may && owner.uid != 0 ? " or as root" : "");
  Report(program, text);
}

// Keeps CAP_NET_BIND_SERVICE, effective and permitted, across the change of
// user (PR_SET_KEEPCAPS keeps the permitted set, capset narrows it).
bool KeepOnlyBindPrivilege() noexcept {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  data[0].effective = data[0].permitted = 1u << CAP_NET_BIND_SERVICE;
  return syscall(SYS_capset, &header, data) == 0 && prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) == 0;
}

bool BecomeOwner(const char* program, const EtcOwner& owner, OwnerRights rights) noexcept {
  gid_t gid = owner.gid;
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[1024];
  if (getpwuid_r(owner.uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) gid = found->pw_gid;
  // Groups first: once the user changes, root's right to change them is gone.
  const bool keep = rights == OwnerRights::kKeepBindPrivilege;
  if ((keep && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) || setgroups(0, nullptr) != 0 || setgid(gid) != 0 ||
      setuid(owner.uid) != 0 || (keep && !KeepOnlyBindPrivilege())) {
    char text[512];
    std::snprintf(text, sizeof text, "cannot act as the owner of ETC (%s), uid %u: %s", owner.etc,
                  static_cast<unsigned>(owner.uid), std::strerror(errno));
    Report(program, text);
    return false;
  }
  return true;
}

// The one namespace rule of every lock (platform::LockNamespace): a
// program with an unusable one would take locks no other program of the
// installation shares, or none at all.
bool UsableLockNamespace(const char* program) noexcept {
  if (platform::LockNamespace() != nullptr) return true;
  char shown[40];
  std::size_t n = 0;
  for (const char* c = std::getenv("BRELLIS_LOCK_NAMESPACE"); *c != '\0' && n + 1 < sizeof shown; ++c)
    shown[n++] = *c > 0x20 && *c < 0x7F ? *c : '?';
  shown[n] = '\0';
  char text[160];
  std::snprintf(text, sizeof text,
                "refused: BRELLIS_LOCK_NAMESPACE \"%s\" cannot be used: at most %zu letters, digits, '_' or '-'", shown,
                platform::kLockNamespaceMax);
  Report(program, text);
  return false;
}

}  // namespace

bool ActAsEtcOwner(const char* program, OwnerRights rights) noexcept {
  if (!UsableLockNamespace(program)) return false;
  EtcOwner owner;
  if (!FindEtcOwner(&owner)) return true;
  const uid_t self = geteuid();
  if (self == owner.uid) return true;
  if (self == 0) return BecomeOwner(program, owner, rights);
  RefuseNotOwner(program, owner, true);
  return false;
}

bool CallerOwnsEtc(const char* package) noexcept {
  if (!UsableLockNamespace(package)) return false;
  EtcOwner owner;
  if (!FindEtcOwner(&owner) || geteuid() == owner.uid) return true;
  RefuseNotOwner(package, owner, false);
  return false;
}

}  // namespace brellis
