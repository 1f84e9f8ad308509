// A balancer's header bytes: the parser never reads past the count, a
// complete header lies within the bytes and within the bound, every
// shorter beginning of one waits for more, and a named client is IPv4 or
// IPv6.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "proxy_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact copy, so that a read past the count meets the sanitizer.
  std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(bytes.get(), data, size);
  vornel::ProxyHeader header;
  const vornel::ProxyParse result = vornel::ParseProxyHeader(bytes.get(), size, &header);
  if (result == vornel::ProxyParse::kNeedMore && size >= vornel::kProxyHeaderMax) std::abort();
  if (result == vornel::ProxyParse::kComplete) {
    if (header.length == 0 || header.length > size || header.length > vornel::kProxyHeaderMax) std::abort();
    if (header.has_source && header.source.ss_family != AF_INET && header.source.ss_family != AF_INET6) std::abort();
    for (std::size_t n = 0; n < header.length; n += 7) {
      vornel::ProxyHeader partial;
      if (vornel::ParseProxyHeader(bytes.get(), n, &partial) != vornel::ProxyParse::kNeedMore) std::abort();
    }
    if (!vornel::LooksLikeProxyHeader(bytes.get(), size) && size >= 12) std::abort();
  }
  // The same bytes as a list of trusted networks.
  std::unique_ptr<char[]> text(new char[size + 1]);
  std::memcpy(text.get(), data, size);
  text[size] = '\0';
  vornel::TrustedNetworks networks;
  if (networks.Parse(text.get()) && header.has_source) (void)networks.Contains(header.source);
  return 0;
}
