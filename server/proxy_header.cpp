// The PROXY protocol header, versions 1 and 2: parsed strictly from bytes,
// and received from a balancer's connection without taking a byte behind
// it.
#include "proxy_header.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>

#include "platform/socket.h"

namespace vornel {

namespace {

constexpr char kV1Prefix[] = "PROXY ";
constexpr std::size_t kV1PrefixSize = sizeof kV1Prefix - 1;
constexpr std::uint8_t kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

bool StartsAs(const std::uint8_t* bytes, std::size_t count, const void* word, std::size_t size) noexcept {
  return std::memcmp(bytes, word, count < size ? count : size) == 0;
}

// A field of a version 1 line: the bytes up to the next blank (or the end
// of the text), copied into out with its NUL. False when empty or too long.
bool NextField(const char*& at, const char* end, char* out, std::size_t size) noexcept {
  const char* blank = at;
  while (blank < end && *blank != ' ') ++blank;
  const std::size_t length = static_cast<std::size_t>(blank - at);
  if (length == 0 || length >= size) return false;
  std::memcpy(out, at, length);
  out[length] = '\0';
  at = blank < end ? blank + 1 : blank;
  return true;
}

// A decimal number of at most most, without a leading zero: a port of a
// version 1 line (0 to 65535), a prefix length.
bool ParseDecimal(const char* text, unsigned long most, unsigned long* value) noexcept {
  if (text[0] == '\0' || (text[0] == '0' && text[1] != '\0')) return false;
  *value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    *value = *value * 10 + static_cast<unsigned long>(*c - '0');
    if (*value > most) return false;
  }
  return true;
}

// "TCP4 src dst sport dport" or "TCP6 ...", or "UNKNOWN" and anything: the
// text of a version 1 line between "PROXY " and its CRLF.
bool ParseV1Fields(const char* at, const char* end, ProxyHeader* header) noexcept {
  char protocol[8], source[INET6_ADDRSTRLEN], destination[INET6_ADDRSTRLEN], source_port[8], destination_port[8];
  if (!NextField(at, end, protocol, sizeof protocol)) return false;
  if (std::strcmp(protocol, "UNKNOWN") == 0) return true;
  const int family = std::strcmp(protocol, "TCP4") == 0 ? AF_INET : std::strcmp(protocol, "TCP6") == 0 ? AF_INET6 : 0;
  unsigned long port = 0, unused_port = 0;
  if (family == 0 || !NextField(at, end, source, sizeof source) ||
      !NextField(at, end, destination, sizeof destination) || !NextField(at, end, source_port, sizeof source_port) ||
      !NextField(at, end, destination_port, sizeof destination_port) || at != end || end[-1] == ' ' ||
      !ParseDecimal(source_port, 65535, &port) || !ParseDecimal(destination_port, 65535, &unused_port)) {
    return false;
  }
  std::uint8_t unused_address[16];
  if (inet_pton(family, destination, unused_address) != 1) return false;
  header->source = sockaddr_storage{};
  if (family == AF_INET) {
    auto* four = reinterpret_cast<sockaddr_in*>(&header->source);
    if (inet_pton(AF_INET, source, &four->sin_addr) != 1) return false;
    four->sin_family = AF_INET;
    four->sin_port = htons(static_cast<std::uint16_t>(port));
  } else {
    auto* six = reinterpret_cast<sockaddr_in6*>(&header->source);
    if (inet_pton(AF_INET6, source, &six->sin6_addr) != 1) return false;
    six->sin6_family = AF_INET6;
    six->sin6_port = htons(static_cast<std::uint16_t>(port));
  }
  header->has_source = true;
  return true;
}

ProxyParse ParseV1(const std::uint8_t* bytes, std::size_t count, ProxyHeader* header) noexcept {
  const std::size_t seen = count < kProxyV1Max ? count : kProxyV1Max;
  const void* found = std::memchr(bytes, '\n', seen);
  if (found == nullptr) return count < kProxyV1Max ? ProxyParse::kNeedMore : ProxyParse::kInvalid;
  const std::size_t length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - bytes) + 1;
  if (length < kV1PrefixSize + 2 || bytes[length - 2] != '\r') return ProxyParse::kInvalid;
  const char* text = reinterpret_cast<const char*>(bytes);
  const char* end = text + length - 2;
  for (const char* c = text; c < end; ++c) {
    if (*c < 0x20 || *c > 0x7E) return ProxyParse::kInvalid;
  }
  *header = ProxyHeader{};
  if (!ParseV1Fields(text + kV1PrefixSize, end, header)) return ProxyParse::kInvalid;
  header->length = length;
  return ProxyParse::kComplete;
}

ProxyParse ParseV2(const std::uint8_t* bytes, std::size_t count, ProxyHeader* header) noexcept {
  if (count < kProxyV2Fixed) return ProxyParse::kNeedMore;
  const int version = bytes[12] >> 4;
  const int command = bytes[12] & 0x0F;  // 0 LOCAL, 1 PROXY
  const int family = bytes[13] >> 4;     // 0 unspecified, 1 IPv4, 2 IPv6, 3 Unix
  const int transport = bytes[13] & 0x0F;  // 0 unspecified, 1 stream, 2 datagram
  const std::size_t length = kProxyV2Fixed + (static_cast<std::size_t>(bytes[14]) << 8 | bytes[15]);
  if (version != 2 || command > 1 || family > 3 || transport > 2 || length > kProxyHeaderMax) {
    return ProxyParse::kInvalid;
  }
  static constexpr std::size_t kAddressesSize[4] = {0, 12, 36, 216};
  if (length - kProxyV2Fixed < kAddressesSize[family]) return ProxyParse::kInvalid;
  if (command == 1 && transport == 2) return ProxyParse::kInvalid;  // a datagram cannot carry a session
  if (count < length) return ProxyParse::kNeedMore;
  *header = ProxyHeader{};
  header->length = length;
  if (command == 0 || transport == 0) return ProxyParse::kComplete;
  const std::uint8_t* addresses = bytes + kProxyV2Fixed;
  if (family == 1) {
    auto* four = reinterpret_cast<sockaddr_in*>(&header->source);
    four->sin_family = AF_INET;
    std::memcpy(&four->sin_addr, addresses, 4);
    std::memcpy(&four->sin_port, addresses + 8, 2);  // network order, as sent
    header->has_source = true;
  } else if (family == 2) {
    auto* six = reinterpret_cast<sockaddr_in6*>(&header->source);
    six->sin6_family = AF_INET6;
    std::memcpy(&six->sin6_addr, addresses, 16);
    std::memcpy(&six->sin6_port, addresses + 32, 2);
    header->has_source = true;
  }
  return ProxyParse::kComplete;
}

// An address as 16 bytes of IPv6, IPv4 in its IPv4-mapped form.
bool AddressBytes(const sockaddr_storage& address, std::uint8_t (&out)[16]) noexcept {
  if (address.ss_family == AF_INET) {
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xFF;
    std::memcpy(out + 12, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, 4);
    return true;
  }
  if (address.ss_family == AF_INET6) {
    std::memcpy(out, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, 16);
    return true;
  }
  return false;
}

bool PrefixMatches(const std::uint8_t* a, const std::uint8_t* b, int bits) noexcept {
  const int whole = bits / 8;
  if (std::memcmp(a, b, static_cast<std::size_t>(whole)) != 0) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

ProxyParse ParseProxyHeader(const std::uint8_t* bytes, std::size_t count, ProxyHeader* header) noexcept {
  if (count == 0) return ProxyParse::kNeedMore;
  if (StartsAs(bytes, count, kV1Prefix, kV1PrefixSize)) {
    return count < kV1PrefixSize ? ProxyParse::kNeedMore : ParseV1(bytes, count, header);
  }
  if (StartsAs(bytes, count, kV2Signature, sizeof kV2Signature)) {
    return count < sizeof kV2Signature ? ProxyParse::kNeedMore : ParseV2(bytes, count, header);
  }
  return ProxyParse::kInvalid;
}

bool LooksLikeProxyHeader(const std::uint8_t* bytes, std::size_t count) noexcept {
  return (count >= kV1PrefixSize && std::memcmp(bytes, kV1Prefix, kV1PrefixSize) == 0) ||
         (count >= sizeof kV2Signature && std::memcmp(bytes, kV2Signature, sizeof kV2Signature) == 0);
}

bool TrustedNetworks::Parse(const char* text) noexcept {
  Network parsed[kMax] = {};
  std::size_t count = 0;
  const char* at = text;
  while (*at != '\0') {
    while (*at == ' ' || *at == '\t') ++at;
    const char* end = at;
    while (*end != '\0' && *end != ',') ++end;
    const char* last = end;
    while (last > at && (last[-1] == ' ' || last[-1] == '\t')) --last;
    char entry[INET6_ADDRSTRLEN + 5];
    const auto length = static_cast<std::size_t>(last - at);
    if (length == 0 || length >= sizeof entry || count == kMax) return false;
    std::memcpy(entry, at, length);
    entry[length] = '\0';
    long prefix = -1;  // none given: the address alone
    if (char* slash = std::strchr(entry, '/')) {
      *slash = '\0';
      unsigned long bits = 0;
      if (!ParseDecimal(slash + 1, 128, &bits)) return false;
      prefix = static_cast<long>(bits);
    }
    Network& network = parsed[count];
    in_addr four{};
    if (inet_pton(AF_INET, entry, &four) == 1) {
      if (prefix > 32) return false;
      std::memset(network.address, 0, 10);
      network.address[10] = network.address[11] = 0xFF;
      std::memcpy(network.address + 12, &four, 4);
      network.prefix = 96 + static_cast<int>(prefix < 0 ? 32 : prefix);
    } else if (inet_pton(AF_INET6, entry, network.address) == 1) {
      if (prefix > 128) return false;
      network.prefix = static_cast<int>(prefix < 0 ? 128 : prefix);
    } else {
      return false;
    }
    ++count;
    at = *end == ',' ? end + 1 : end;
    if (*end == ',' && *at == '\0') return false;  // a trailing comma
  }
  std::memcpy(networks_, parsed, sizeof parsed);
  count_ = count;
  return true;
}

bool TrustedNetworks::Contains(const sockaddr_storage& peer) const noexcept {
  std::uint8_t address[16];
  if (!AddressBytes(peer, address)) return false;
  for (std::size_t i = 0; i < count_; ++i) {
    if (PrefixMatches(address, networks_[i].address, networks_[i].prefix)) return true;
  }
  return false;
}

int PeekProxyHeader(int socket, int timeout_ms) noexcept {
  if (platform::WaitReadable(socket, timeout_ms) != 1) return -1;
  std::uint8_t first[sizeof kV2Signature];
  const ssize_t seen = recv(socket, first, sizeof first, MSG_PEEK | MSG_DONTWAIT);
  if (seen <= 0) return -1;
  return LooksLikeProxyHeader(first, static_cast<std::size_t>(seen)) ? 1 : 0;
}

int ReadProxyHeader(int socket, int timeout_ms, ProxyHeader* header) noexcept {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::uint8_t buffer[kProxyHeaderMax];
  std::size_t have = 0;  // header bytes taken off the socket already
  while (true) {
    // Looks at what waits behind the bytes taken, and takes only what
    // belongs to the header.
    const ssize_t seen = recv(socket, buffer + have, sizeof buffer - have, MSG_PEEK | MSG_DONTWAIT);
    if (seen == 0) return have == 0 ? kProxyNoBytes : kProxyMalformed;
    if (seen < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return platform::LastSocketError();
    if (seen > 0) {
      const std::size_t count = have + static_cast<std::size_t>(seen);
      const ProxyParse result = ParseProxyHeader(buffer, count, header);
      if (result == ProxyParse::kInvalid) return kProxyMalformed;
      // Every byte seen is the header's when it is not complete yet.
      const std::size_t take = result == ProxyParse::kComplete ? header->length - have : count - have;
      if (recv(socket, buffer + have, take, MSG_DONTWAIT) != static_cast<ssize_t>(take)) {
        return platform::LastSocketError();
      }
      have += take;
      if (result == ProxyParse::kComplete) return 0;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return kProxyTooSlow;
    const int ready = platform::WaitReadable(socket, static_cast<int>(left));
    if (ready == 0) return kProxyTooSlow;
    if (ready != 1) return ready;
  }
}

}  // namespace vornel
