/*
 * Builds an OpenSSL server context from a PEM chain and key, or writes one line into the caller's
 * buffer saying why it could not. File access is tested first, so that an unreadable path is
 * reported with the system's error text; the context is then made, restricted and loaded. The
 * library's error queue ties these steps together: it is emptied before the first call and read
 * when one fails.
 */
#include "tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vornel {

namespace {

// The library's reason for the last failure, or fallback.
const char* Reason(const char* fallback) noexcept {
  // Peeking leaves the entry in the queue. The library returns null when it knows no reason, and
  // null must not reach a %s.
  const char* reason = ERR_reason_error_string(ERR_peek_last_error());
  return reason != nullptr ? reason : fallback;
}

bool Readable(const char* what, const char* path, char* message, std::size_t size) noexcept {
  if (access(path, R_OK) == 0) return true;
  std::snprintf(message, size, "TLS %s %s cannot be read: %s", what, path, std::strerror(errno));
  return false;
}

}  // namespace

SSL_CTX* MakeServerTlsContext(const char* chain_path, const char* key_path, char* message,
                              std::size_t size) noexcept {
  // Evaluation stops at the first unreadable file, so the chain's message is not overwritten by
  // the key's.
  if (!Readable("certificate chain", chain_path, message, size) || !Readable("key", key_path, message, size)) {
    return nullptr;
  }
  // An error left in this thread's queue by earlier work could otherwise be reported as the
  // reason.
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) {
    std::snprintf(message, size, "TLS context cannot be made: %s", Reason("out of memory"));
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // Writes may be partial and resumed from another position of the answer
  // buffer; an idle session gives its record buffers back.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_use_certificate_chain_file(context, chain_path) != 1) {
    std::snprintf(message, size, "TLS certificate chain %s cannot be used: %s", chain_path, Reason("not PEM"));
  } else if (SSL_CTX_use_PrivateKey_file(context, key_path, SSL_FILETYPE_PEM) != 1) {
    std::snprintf(message, size, "TLS key %s cannot be used: %s", key_path, Reason("not PEM"));
  } else if (SSL_CTX_check_private_key(context) != 1) {
    std::snprintf(message, size, "TLS key %s does not belong to the certificate in %s", key_path, chain_path);
  } else {
    return context;
  }
  // Only a failed load gets here; on success the context has already gone to the caller, who then
  // owns it.
  SSL_CTX_free(context);
  return nullptr;
}

}  // namespace vornel
