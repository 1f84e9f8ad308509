// The server's TLS configuration: the certificate chain and key, read while
// the program may still be root, the context every new session takes, and
// its replacement on SIGHUP.
#pragma once

#include <cstddef>
#include <string>

#include "stream.h"

namespace vornel {

// A configured path as the server reads it: a relative path lies in
// $CREDENTIALS_DIRECTORY when that is set (systemd's LoadCredential=), an
// absolute one is kept. False when the result does not fit.
[[nodiscard]] bool ResolveCredentialPath(const char* configured, char* out, std::size_t size) noexcept;

// A server context for TLS 1.2 and 1.3 with the library's default ciphers,
// no compression and no renegotiation, from the PEM texts of the chain
// (leaf first) and of its private key; the paths only name them in
// messages. Session tickets are sealed with the installation's ticket keys
// (ticket_keys.h). nullptr when they cannot be used or do not belong
// together; message then says which and why.
[[nodiscard]] SSL_CTX* MakeServerTlsContext(const char* chain_path, const std::string& chain_pem,
                                            const char* key_path, const std::string& key_pem, char* message,
                                            std::size_t size) noexcept;

// Reads VORNEL_TLS_CERT and VORNEL_TLS_KEY and makes the context, once, at
// the very start. A standalone server started as root keeps a small
// process that stays root and does nothing but read these two files again
// for a reload, so that a key only root and group ssl-cert may read is read
// anew after the server gave up root. Nothing is logged here (the log's
// paths are not set yet): LoadedTls tells the outcome.
void PrepareTls(bool standalone) noexcept;

struct LoadedTls {
  bool configured = false;  // either variable set
  SSL_CTX* context = nullptr;
  const char* failure = "";  // why not, when configured and context is nullptr
};
[[nodiscard]] LoadedTls PreparedTls() noexcept;

// The context a new session uses, with a reference the caller gives back
// with SSL_CTX_free; nullptr without TLS.
[[nodiscard]] SSL_CTX* AcquireTlsContext() noexcept;
// Makes context (whose reference passes here) the one new sessions get.
void InstallTlsContext(SSL_CTX* context) noexcept;

// Reads the certificate and key again and installs them; a pair that cannot
// be used is logged and the one in use kept. True when installed.
bool ReloadTls() noexcept;

}  // namespace vornel
