// The record of the POP3 sessions in progress, for `mailuser who`.
//
// Each server process keeps one file, ETC/.sessions/<host>.<pid>, made at
// its first login: an array of 128-byte slots, one per logged-in session,
// written at login and cleared at logout through a shared mapping of the
// file (no lock, no flush: the record is as volatile as the sessions). A slot in use
// begins and ends with "SESS"; a free one is zeros. A process serving one
// connection (INET mode) removes its file when its session ends; the file
// of a process that is gone is skipped by readers and removed by the next
// server start on the host and by `mailuser who`.
//
// A standalone server also publishes its slots in the user database, so
// that `mailuser who` on every host that shares it sees them (Publisher).
// A server per connection does not: its sessions are seen on its own host
// only.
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

// The sessions of one server process. Thread-safe; a call makes no system
// call once the file has room for the slot (the first makes the file).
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

  // Changes with every Add and Remove that reached the file.
  std::uint64_t generation() const noexcept;
  // The slots in use, read back from the file (torn ones skipped). False
  // when the file cannot be read or out of memory.
  [[nodiscard]] bool Snapshot(std::vector<Slot>& out) const noexcept;

 private:
  Registry() = default;
  bool one_session_ = false;
};

// ---------------------------------------------------------------------------
// The published lists. Application ".Sessions" of the user database (a
// name that the account name rule refuses, so no user can own it): key
// "Servers" the ";"-separated names "<host>.<pid>" of the publishing
// servers, and under each name its list: a 24-byte header (tag "SLST",
// uint32 heartbeat interval in ms, int64 time of the publication in ms
// since 1970, uint32 count, uint32 zero; this host's byte order) and count
// 128-byte slots as in the file.

inline constexpr const char* kPublishedApp = ".Sessions";
inline constexpr const char* kPublishersKey = "Servers";
inline constexpr std::size_t kPublishedHeaderSize = 24;
// A server publishes its list when it changed, at most every
// kChangeDelayMs, and at least every heartbeat (kHeartbeatMs unless the
// server sets another); a list whose publication is older than
// kStaleBeats heartbeats of its own is of a server that is gone.
inline constexpr int kHeartbeatMs = 10000;
inline constexpr int kChangeDelayMs = 2000;
inline constexpr int kStaleBeats = 3;

// Publishes this process's registry. Called by one thread only (the
// standalone server's main thread, once a second): no session waits for it.
class Publisher {
 public:
  explicit Publisher(int heartbeat_ms = kHeartbeatMs) noexcept;
  // Publishes when due. 0, or the store's code of a failed publication
  // (tried again at the next tick after kChangeDelayMs).
  int Tick() noexcept;
  // Removes this process's list (at the server's end).
  int Withdraw() noexcept;

 private:
  int Publish(std::int64_t now_ms) noexcept;
  int heartbeat_ms_;
  int change_delay_ms_;
  bool published_ = false;
  std::uint64_t generation_ = 0;
  std::int64_t last_ms_ = 0;  // of the last try, on CLOCK_MONOTONIC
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

// The sessions of every host: those of etc's registry, and the published
// lists of the servers that have no file there, oldest first. A published
// list that is stale, or of a process of this host that is gone, is
// removed from the user database. 0, or errno as List. *published: 0, or
// the store's negative result when the published lists could not be read
// (out then holds the registry's sessions only).
[[nodiscard]] int ListEverywhere(const char* etc, std::vector<Session>& out, int* published);

}  // namespace brellis::sessions
