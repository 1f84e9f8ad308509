// How many connections the standalone server serves at once: a maximum of
// sessions, a maximum per client address, and no more sessions than the
// descriptor limit leaves room for. A connection above a limit gets one
// "-ERR" line and is closed, before the greeting.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/socket_owner.h"

namespace vornel {

// What one session may hold open at once: its socket and a message file.
inline constexpr long kDescriptorsPerSession = 2;
// Descriptors kept free for everything that is not one session's: the
// listeners, the user database's files, the error file, the lock
// directories while a lock is made, and a connection that is refused.
inline constexpr long kDescriptorReserve = 24;

// Raises the soft descriptor limit to the hard one; returns the soft limit
// now in force (-1 when it cannot be read).
long RaiseDescriptorLimit() noexcept;
// Descriptors open in this process now.
long OpenDescriptors() noexcept;
// Sessions that fit in limit descriptors when open are in use already.
[[nodiscard]] long SessionsWithinDescriptors(long limit, long open) noexcept;

inline constexpr int kDefaultIpv6Prefix = 64;

enum class Admission { kAdmitted, kTooMany, kTooManyFromAddress };

// Counts the sessions in progress, in all and per client address. The
// per-address counts live in a table made once by Configure, so admitting
// and releasing never allocate.
class ConnectionLimits {
 public:
  ConnectionLimits() = default;
  ~ConnectionLimits();
  ConnectionLimits(const ConnectionLimits&) = delete;
  ConnectionLimits& operator=(const ConnectionLimits&) = delete;

  // False when the table cannot be made. Called before any admission.
  // IPv6 clients count per network of ipv6_prefix bits: a host commonly
  // has a whole /64 to choose addresses from.
  [[nodiscard]] bool Configure(int max_sessions, int max_per_address, int ipv6_prefix = kDefaultIpv6Prefix) noexcept;
  [[nodiscard]] Admission Admit(const sockaddr_storage& peer) noexcept;
  // Ends one admitted session of peer.
  void Release(const sockaddr_storage& peer) noexcept;

  int sessions() const noexcept;
  int max_sessions() const noexcept { return max_sessions_; }
  int max_per_address() const noexcept { return max_per_address_; }

 private:
  struct Slot {
    unsigned char address[16];  // IPv6, or IPv4 as an IPv4-mapped address
    int count;                  // 0: free
  };
  // The address as 16 bytes: an IPv4 address in its IPv4-mapped form, so
  // that a client counts once whichever form its connection arrived in; an
  // IPv6 one cut to its network prefix.
  void Key(const sockaddr_storage& peer, unsigned char (&key)[16]) const noexcept;
  std::size_t Home(const unsigned char (&address)[16]) const noexcept;
  // The slot holding address, or the free slot where it would go.
  std::size_t Find(const unsigned char (&address)[16]) const noexcept;
  void Free(std::size_t at) noexcept;

  mutable std::mutex mutex_;
  Slot* slots_ = nullptr;
  std::size_t mask_ = 0;  // slot count - 1, a power of two
  std::uint64_t seed_ = 0;
  int max_sessions_ = 0;
  int max_per_address_ = 0;
  int ipv6_prefix_ = kDefaultIpv6Prefix;
  int sessions_ = 0;
};

// The process's limits, configured at start in standalone mode.
ConnectionLimits& ServerConnectionLimits() noexcept;

// One accepted connection's place among the limits. When it is refused, the
// client has had its "-ERR" line (none on an implicit-TLS connection, which
// expects a handshake) and the socket is closed; else the place is given
// back when the object goes. The connection is borrowed: it must outlive
// the admission, or be moved on once admitted. The client is the socket's
// peer, or client when given (the one a balancer's header names).
class [[nodiscard]] SessionAdmission {
 public:
  SessionAdmission(ConnectionLimits& limits, platform::Socket& connection, bool implicit_tls,
                   const sockaddr_storage* client = nullptr) noexcept;
  ~SessionAdmission();
  SessionAdmission(const SessionAdmission&) = delete;
  SessionAdmission& operator=(const SessionAdmission&) = delete;

  bool admitted() const noexcept { return admitted_; }
  // Refuses an admitted connection that cannot be served after all.
  void Refuse(const char* reply) noexcept;
  // Gives the place back before the object goes: the session does so just
  // before its socket closes, so that a client that reconnects as soon as
  // it sees the close finds its address's place free.
  void Release() noexcept;

 private:
  ConnectionLimits& limits_;
  platform::Socket& connection_;
  bool implicit_tls_;
  bool admitted_ = false;
  sockaddr_storage peer_{};
};

}  // namespace vornel
