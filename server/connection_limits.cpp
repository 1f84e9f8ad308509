#include "connection_limits.h"

#include <dirent.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "log_limit.h"
#include "platform/hash.h"
#include "platform/socket.h"

namespace vornel {

long RaiseDescriptorLimit() noexcept {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

long OpenDescriptors() noexcept {
  DIR* list = opendir("/proc/self/fd");
  if (list == nullptr) return 0;
  long open = -1;  // the list's own descriptor
  while (const dirent* entry = readdir(list)) {
    if (entry->d_name[0] != '.') ++open;
  }
  closedir(list);
  return open < 0 ? 0 : open;
}

long SessionsWithinDescriptors(long limit, long open) noexcept {
  if (limit < 0) return 1L << 30;  // no limit
  const long spare = limit - open - kDescriptorReserve;
  return spare > 0 ? spare / kDescriptorsPerSession : 0;
}

ConnectionLimits::~ConnectionLimits() { delete[] slots_; }

void ConnectionLimits::Key(const sockaddr_storage& peer, unsigned char (&key)[16]) const noexcept {
  std::memset(key, 0, sizeof key);
  if (peer.ss_family == AF_INET6) {
    const auto& six = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    std::memcpy(key, &six, sizeof key);
    if (IN6_IS_ADDR_V4MAPPED(&six)) return;
    for (int bit = ipv6_prefix_; bit < 128; ++bit) key[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
  } else if (peer.ss_family == AF_INET) {
    key[10] = key[11] = 0xFF;
    std::memcpy(key + 12, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, 4);
  }
}

bool ConnectionLimits::Configure(int max_sessions, int max_per_address, int ipv6_prefix) noexcept {
  const std::lock_guard<std::mutex> hold(mutex_);
  // At least twice as many slots as sessions can hold addresses: short
  // probe runs.
  std::size_t count = 16;
  while (count < 2 * static_cast<std::size_t>(max_sessions > 0 ? max_sessions : 1)) count *= 2;
  Slot* slots = new (std::nothrow) Slot[count]();
  if (slots == nullptr) return false;
  delete[] slots_;
  slots_ = slots;
  mask_ = count - 1;
  // A seed of the process, so that a client cannot choose addresses that
  // crowd into one run of slots.
  if (getrandom(&seed_, sizeof seed_, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed_)) {
    seed_ = static_cast<std::uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull;
  }
  max_sessions_ = max_sessions;
  max_per_address_ = max_per_address;
  ipv6_prefix_ = ipv6_prefix < 0 ? 0 : ipv6_prefix > 128 ? 128 : ipv6_prefix;
  sessions_ = 0;
  return true;
}

std::size_t ConnectionLimits::Home(const unsigned char (&address)[16]) const noexcept {
  const std::uint64_t hash =
      platform::Fnv1a64({reinterpret_cast<const char*>(address), sizeof address}, seed_ ^ platform::kFnv64Basis);
  return static_cast<std::size_t>(hash ^ (hash >> 32)) & mask_;
}

std::size_t ConnectionLimits::Find(const unsigned char (&address)[16]) const noexcept {
  std::size_t at = Home(address);
  while (slots_[at].count > 0 && std::memcmp(slots_[at].address, address, sizeof address) != 0) at = (at + 1) & mask_;
  return at;
}

// Empties a slot and moves later slots of the same run back, so that every
// address stays reachable from its home slot without markers.
void ConnectionLimits::Free(std::size_t at) noexcept {
  slots_[at].count = 0;
  std::size_t next = at;
  while (true) {
    next = (next + 1) & mask_;
    if (slots_[next].count == 0) return;
    const std::size_t home = Home(slots_[next].address);
    // The entry at next may move to at when its home is not cyclically in (at, next].
    const bool stays = at <= next ? (home > at && home <= next) : (home > at || home <= next);
    if (stays) continue;
    slots_[at] = slots_[next];
    slots_[next].count = 0;
    at = next;
  }
}

Admission ConnectionLimits::Admit(const sockaddr_storage& peer) noexcept {
  unsigned char key[16];
  Key(peer, key);
  const std::lock_guard<std::mutex> hold(mutex_);
  if (sessions_ >= max_sessions_) return Admission::kTooMany;
  const std::size_t at = Find(key);
  if (slots_[at].count >= max_per_address_) return Admission::kTooManyFromAddress;
  if (slots_[at].count == 0) std::memcpy(slots_[at].address, key, sizeof key);
  ++slots_[at].count;
  ++sessions_;
  return Admission::kAdmitted;
}

void ConnectionLimits::Release(const sockaddr_storage& peer) noexcept {
  unsigned char key[16];
  Key(peer, key);
  const std::lock_guard<std::mutex> hold(mutex_);
  const std::size_t at = Find(key);
  if (slots_[at].count == 0) return;
  if (--slots_[at].count == 0) Free(at);
  --sessions_;
}

int ConnectionLimits::sessions() const noexcept {
  const std::lock_guard<std::mutex> hold(mutex_);
  return sessions_;
}

ConnectionLimits& ServerConnectionLimits() noexcept {
  static ConnectionLimits limits;
  return limits;
}

SessionAdmission::SessionAdmission(ConnectionLimits& limits, platform::Socket& connection, bool implicit_tls,
                                   const sockaddr_storage* client) noexcept
    : limits_(limits), connection_(connection), implicit_tls_(implicit_tls) {
  // A connection whose peer is gone already is left to the session, which
  // reports it.
  if (client != nullptr) {
    peer_ = *client;
  } else if (platform::PeerAddress(connection.get(), &peer_) != 0) {
    peer_ = sockaddr_storage{};
    peer_.ss_family = AF_UNSPEC;
  }
  char address[INET6_ADDRSTRLEN] = "";
  switch (limits_.Admit(peer_)) {
    case Admission::kAdmitted:
      admitted_ = true;
      return;
    case Admission::kTooMany:
      LogLimited("connection refused: %d sessions in progress, the limit", limits_.max_sessions());
      Refuse("-ERR too many connections; try again later");
      return;
    case Admission::kTooManyFromAddress:
      platform::FormatAddress(peer_, address, sizeof address);
      LogLimited("connection refused: address=%s has %d sessions, the limit", address, limits_.max_per_address());
      Refuse("-ERR too many connections from your address; try again later");
      return;
  }
}

SessionAdmission::~SessionAdmission() { Release(); }

void SessionAdmission::Release() noexcept {
  if (admitted_) limits_.Release(peer_);
  admitted_ = false;
}

void SessionAdmission::Refuse(const char* reply) noexcept {
  Release();
  if (!implicit_tls_) {
    // A fresh connection's send buffer is empty: the line leaves at once.
    char line[128];
    const int length = std::snprintf(line, sizeof line, "%s\r\n", reply);
    if (length > 0) (void)send(connection_.get(), line, static_cast<std::size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)shutdown(connection_.get(), SHUT_WR);
  }
  (void)connection_.Close();  // refused: nothing to report
}

}  // namespace vornel
