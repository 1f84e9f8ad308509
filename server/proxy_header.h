// The PROXY protocol header (versions 1 and 2) that a load balancer sends
// before the client's first byte, naming the client's address; and the
// trusted balancers' networks that may send it. The parser is a pure
// function over bytes; ReadProxyHeader is the thin socket part.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace vornel {

// Version 1 is one text line of at most 107 bytes with its CRLF; version 2
// is 16 bytes and the length they give. A version 2 header whose addresses
// and extensions pass kProxyHeaderMax bytes in all is refused: the
// balancer's optional extensions fit many times over.
inline constexpr std::size_t kProxyV1Max = 107;
inline constexpr std::size_t kProxyV2Fixed = 16;
inline constexpr std::size_t kProxyHeaderMax = 536;
// The whole header must arrive within this time: a balancer sends it with
// the connection, so only a broken or hostile one is slower.
inline constexpr int kProxyHeaderTimeoutMs = 3000;

enum class ProxyParse {
  kNeedMore,  // every byte given is a header's beginning; more must come
  kInvalid,   // not a header, or a malformed or oversized one
  kComplete,  // a whole header of ProxyHeader::length bytes
};

struct ProxyHeader {
  std::size_t length = 0;  // bytes of the header, when complete
  // False for a header that names no client (version 1 UNKNOWN, version 2
  // LOCAL or an address family other than TCP over IPv4 or IPv6, such as the
  // balancer's own health checks): the connection's own peer then stands.
  bool has_source = false;
  sockaddr_storage source{};  // AF_INET or AF_INET6, address and port
};

// Reads the header at the start of bytes[0, count). Never reads past count.
[[nodiscard]] ProxyParse ParseProxyHeader(const std::uint8_t* bytes, std::size_t count, ProxyHeader* header) noexcept;

// Whether bytes begin with a header's first word, "PROXY " or the 12-byte
// signature of version 2: a peer that speaks the protocol where it is not
// trusted to. Fewer bytes than the word never count.
[[nodiscard]] bool LooksLikeProxyHeader(const std::uint8_t* bytes, std::size_t count) noexcept;

// The networks whose connections come through a balancer: addresses with
// an optional prefix length, IPv4 or IPv6, separated by commas (blanks
// around an entry allowed), e.g. "10.0.0.0/8, 192.0.2.7, ::1, fd00::/8".
// Kept as IPv6 (IPv4 as IPv4-mapped), so a dual-stack listener's mapped
// peers match the IPv4 entries.
class TrustedNetworks {
 public:
  static constexpr std::size_t kMax = 32;

  // False, and nothing kept, for text that is not such a list (or longer
  // than kMax entries). An empty text is an empty list.
  [[nodiscard]] bool Parse(const char* text) noexcept;
  [[nodiscard]] bool Contains(const sockaddr_storage& peer) const noexcept;
  bool empty() const noexcept { return count_ == 0; }

 private:
  struct Network {
    std::uint8_t address[16];
    int prefix;  // bits, 0 to 128
  };
  Network networks_[kMax] = {};
  std::size_t count_ = 0;
};

// For a connection whose client speaks first (implicit TLS): waits up to
// timeout_ms for its first bytes and looks at them without taking them. 1
// when they begin a PROXY header, 0 when they do not, -1 when none came
// (closed, an error, or nothing within the time).
[[nodiscard]] int PeekProxyHeader(int socket, int timeout_ms) noexcept;

// Results of ReadProxyHeader besides 0 and a socket error code.
inline constexpr int kProxyMalformed = -1;  // bytes that are no valid header, or the end within one
inline constexpr int kProxyTooSlow = -2;    // not whole within the time
inline constexpr int kProxyNoBytes = -3;    // closed before its first byte (a balancer's connect check)

// Receives the header from a connection of a trusted balancer, taking no
// byte behind it (the client's TLS handshake may follow at once), within
// timeout_ms in all: 0 with *header filled, a result above, or a socket
// error code.
[[nodiscard]] int ReadProxyHeader(int socket, int timeout_ms, ProxyHeader* header) noexcept;

}  // namespace vornel
