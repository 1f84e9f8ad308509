// One account owns an installation: the owner of the ETC directory. Every
// program and package runs as that account, so that user.ini, the log files,
// the mail store and the lock objects in /dev/shm all belong to it and every
// other part can open them.
#pragma once

namespace brellis {

// For the programs, first thing in main. The caller owns ETC: true. The
// caller is root and ETC belongs to another account: the process becomes
// that account (no supplementary groups, the account's primary group, or
// ETC's group when the account has no passwd entry) and returns true.
// Anyone else is refused: the message names the owner, goes to standard
// error (unless that is a socket, as under a super-server) and to syslog,
// and the result is false. ETC unset or not a directory that can be
// examined: true, the program's own checks report it. A
// BRELLIS_LOCK_NAMESPACE that no lock can use (platform/named_lock.h) is
// refused the same way, whoever the caller is.
// kKeepBindPrivilege: root keeps the one right to bind ports below 1024
// (the server's 110 and 995) when it becomes the owner.
enum class OwnerRights { kNone, kKeepBindPrivilege };
[[nodiscard]] bool ActAsEtcOwner(const char* program, OwnerRights rights = OwnerRights::kNone) noexcept;

// For the REXX packages, which run inside the interpreter's process and
// must not change its identity: true only when the caller owns ETC (root
// included: root that does not own ETC is refused, as its lock objects
// would shut the owner out). ETC unset or not examinable: true. An unusable
// BRELLIS_LOCK_NAMESPACE is refused as by ActAsEtcOwner.
[[nodiscard]] bool CallerOwnsEtc(const char* package) noexcept;

}  // namespace brellis
