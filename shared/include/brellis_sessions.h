// The record of the POP3 sessions in progress, for `mailuser who`.
//
// Each server process keeps one file, ETC/.sessions/<host>.<pid>, made at
// its first login: an array of 128-byte slots, one per logged-in session,
// written with one pwrite at login and cleared with one at logout (no
// lock, no flush: the record is as volatile as the sessions). A slot in use
// begins and ends with "SESS"; a free one is zeros. A process serving one
// connection (INET mode) removes its file when its session ends; the file
// of a process that is gone is skipped by readers and removed by the next
// server start on the host and by `mailuser who`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brellis::sessions {

inline constexpr const char* kDirectoryName = ".sessions";
inline constexpr std::size_t kSlotSize = 128;

struct Slot {
  char tag[4];        // "SESS" in use, zeros when free
  std::uint32_t unused;
  std::int64_t since;  // seconds since 1970 (UTC) of the login
  char user[32];
  char address[48];    // IPv4 or IPv6 text
  char via[8];         // "plain", "stls", "pop3s"
  char reserved[20];
  char end_tag[4];     // "SESS" again: a slot read while written does not match
};
static_assert(sizeof(Slot) == kSlotSize);

// The sessions of one server process. Thread-safe; each call costs one
// pwrite (the first also makes the file).
class Registry {
 public:
  // The registry of this process.
  static Registry& OfProcess() noexcept;
  // The process serves one connection: its file goes when the session does.
  void ServesOneSession() noexcept { one_session_ = true; }

  // The slot of a new session, or -1 when it cannot be recorded (the
  // session goes on unrecorded).
  [[nodiscard]] int Add(const char* user, const char* address, const char* via) noexcept;
  void Remove(int slot) noexcept;

 private:
  Registry() = default;
  bool one_session_ = false;
};

// At a standalone server's start: removes the files of this host whose
// process is gone.
void RemoveStaleFiles() noexcept;

struct Session {
  std::string host;
  long pid = 0;
  std::string user, address, via;
  std::int64_t since = 0;
};

// The sessions recorded in etc's registry, oldest first; files of this
// host whose process is gone are removed. 0, or errno when the directory
// cannot be read (a missing one means no session).
[[nodiscard]] int List(const char* etc, std::vector<Session>& out);

}  // namespace brellis::sessions
