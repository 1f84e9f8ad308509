// The server's TLS configuration: one context for the process, made at start
// from the configured certificate chain and key.
#pragma once

#include <cstddef>

#include "stream.h"

namespace vornel {

// A server context for TLS 1.2 and 1.3 with the library's default ciphers,
// no compression and no renegotiation, holding the PEM chain (leaf first)
// and its private key. nullptr when either cannot be read or they do not
// belong together; message then says which and why.
[[nodiscard]] SSL_CTX* MakeServerTlsContext(const char* chain_path, const char* key_path, char* message,
                                            std::size_t size) noexcept;

}  // namespace vornel
