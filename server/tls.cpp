#include "tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "brellis.h"
#include "ticket_keys.h"

namespace vornel {

namespace {

// A PEM file of a chain or key is a few kilobytes; anything this large is
// not one.
constexpr std::size_t kPemMax = 1 << 20;

// The library's reason for the last failure, or fallback.
const char* Reason(const char* fallback) noexcept {
  // Peeking leaves the entry in the queue. The library returns null when it knows no reason, and
  // null must not reach a %s.
  const char* reason = ERR_reason_error_string(ERR_peek_last_error());
  return reason != nullptr ? reason : fallback;
}

// The whole file into text: 0 or the errno of the failure.
int ReadWhole(const char* path, std::string& text) noexcept {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = 0;
  try {
    text.clear();
    char buffer[8192];
    while (true) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || text.size() + static_cast<std::size_t>(n) > kPemMax) {
        error = n < 0 ? errno : EFBIG;
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
  }
  close(fd);
  return error;
}

// What a load needs and gives, read by the root helper or by the process.
struct PemPair {
  char chain_path[1024] = {};
  char key_path[1024] = {};
  std::string chain;
  std::string key;
  int chain_error = 0;
  int key_error = 0;
};

void ReadPair(PemPair& pair) noexcept {
  pair.chain_error = ReadWhole(pair.chain_path, pair.chain);
  pair.key_error = pair.chain_error == 0 ? ReadWhole(pair.key_path, pair.key) : 0;
}

// The message of a pair that cannot be read, or "" when both were.
bool ReadFailure(const PemPair& pair, char* message, std::size_t size) noexcept {
  if (pair.chain_error != 0) {
    std::snprintf(message, size, "TLS certificate chain %.400s cannot be read: %s", pair.chain_path,
                  std::strerror(pair.chain_error));
  } else if (pair.key_error != 0) {
    std::snprintf(message, size, "TLS key %.400s cannot be read: %s", pair.key_path, std::strerror(pair.key_error));
  } else {
    return false;
  }
  return true;
}

bool SendAllBytes(int fd, const void* bytes, std::size_t count) noexcept {
  const char* at = static_cast<const char*>(bytes);
  while (count > 0) {
    const ssize_t n = send(fd, at, count, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReceiveAllBytes(int fd, void* bytes, std::size_t count) noexcept {
  char* at = static_cast<char*>(bytes);
  while (count > 0) {
    const ssize_t n = recv(fd, at, count, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

// The root helper: for each byte received, both files' errors, lengths and
// texts; it ends when the server's end closes.
[[noreturn]] void ServeKeyReads(int channel, PemPair& pair) noexcept {
  (void)prctl(PR_SET_NAME, "vornel-keys", 0, 0, 0);
  (void)prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);  // never outlives the server
  if (getppid() == 1) _exit(0);
  char request = 0;
  while (ReceiveAllBytes(channel, &request, 1)) {
    ReadPair(pair);
    const std::uint32_t head[4] = {static_cast<std::uint32_t>(pair.chain_error),
                                   static_cast<std::uint32_t>(pair.key_error),
                                   static_cast<std::uint32_t>(pair.chain.size()),
                                   static_cast<std::uint32_t>(pair.key.size())};
    const bool sent = SendAllBytes(channel, head, sizeof head) &&
                      SendAllBytes(channel, pair.chain.data(), pair.chain.size()) &&
                      SendAllBytes(channel, pair.key.data(), pair.key.size());
    OPENSSL_cleanse(pair.key.data(), pair.key.size());
    if (!sent) break;
  }
  _exit(0);
}

struct State {
  std::mutex mutex;
  SSL_CTX* current = nullptr;
  PemPair pair;
  int helper = -1;  // the root helper's channel, or -1: the process reads itself
  LoadedTls loaded;
  char failure[512] = {};
};

State& Tls() noexcept {
  static State* state = new State;  // sessions take contexts until the process ends
  return *state;
}

// A fresh read of the pair, through the helper when there is one.
bool FetchPair(State& state, char* message, std::size_t size) noexcept {
  PemPair& pair = state.pair;
  if (state.helper < 0) {
    ReadPair(pair);
    return !ReadFailure(pair, message, size);
  }
  std::uint32_t head[4] = {};
  const char request = 1;
  bool ok = SendAllBytes(state.helper, &request, 1) && ReceiveAllBytes(state.helper, head, sizeof head) &&
            head[2] <= kPemMax && head[3] <= kPemMax;
  try {
    if (ok) {
      pair.chain.resize(head[2]);
      pair.key.resize(head[3]);
      ok = ReceiveAllBytes(state.helper, pair.chain.data(), head[2]) &&
           ReceiveAllBytes(state.helper, pair.key.data(), head[3]);
    }
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) {
    std::snprintf(message, size, "TLS certificate and key cannot be read: the reading process is gone");
    return false;
  }
  pair.chain_error = static_cast<int>(head[0]);
  pair.key_error = static_cast<int>(head[1]);
  return !ReadFailure(pair, message, size);
}

// The context from what FetchPair read; the key text is wiped after.
SSL_CTX* MakeFromPair(PemPair& pair, char* message, std::size_t size) noexcept {
  SSL_CTX* context = MakeServerTlsContext(pair.chain_path, pair.chain, pair.key_path, pair.key, message, size);
  OPENSSL_cleanse(pair.key.data(), pair.key.size());
  pair.key.clear();
  return context;
}

}  // namespace

bool ResolveCredentialPath(const char* configured, char* out, std::size_t size) noexcept {
  const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
  const int n = configured[0] != '/' && credentials != nullptr && credentials[0] != '\0'
                    ? std::snprintf(out, size, "%s/%s", credentials, configured)
                    : std::snprintf(out, size, "%s", configured);
  return n >= 0 && static_cast<std::size_t>(n) < size;
}

SSL_CTX* MakeServerTlsContext(const char* chain_path, const std::string& chain_pem, const char* key_path,
                              const std::string& key_pem, char* message, std::size_t size) noexcept {
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) {
    std::snprintf(message, size, "TLS context cannot be made: %s", Reason("out of memory"));
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // AES-128-GCM first: sound, and ten rounds a block where AES-256 takes
  // fourteen, which large retrievals feel; a client that asks for ChaCha20
  // first (no AES in hardware) still gets it.
  SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                   SSL_OP_PRIORITIZE_CHACHA);
  (void)SSL_CTX_set_ciphersuites(context, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  // Writes may be partial and resumed from another position of the answer
  // buffer; an idle session gives its record buffers back.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                SSL_MODE_RELEASE_BUFFERS);
  // One ticket per handshake: a client keeps only the newest, and each one
  // costs a seal and a record.
  (void)SSL_CTX_set_num_tickets(context, 1);  // cannot fail for a server context
  UseTicketKeys(context);
  BIO* chain = BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size()));
  BIO* key = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  X509* leaf = chain != nullptr ? PEM_read_bio_X509_AUX(chain, nullptr, nullptr, nullptr) : nullptr;
  bool chain_used = leaf != nullptr && SSL_CTX_use_certificate(context, leaf) == 1;
  X509_free(leaf);
  // The intermediate certificates, up to the end of the text.
  while (chain_used) {
    X509* next = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr);
    if (next == nullptr) {
      const unsigned long error = ERR_peek_last_error();
      chain_used = ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
      ERR_clear_error();
      break;
    }
    if (SSL_CTX_add0_chain_cert(context, next) != 1) {
      X509_free(next);
      chain_used = false;
    }
  }
  EVP_PKEY* private_key = key != nullptr ? PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(chain);
  BIO_free(key);
  if (!chain_used) {
    std::snprintf(message, size, "TLS certificate chain %s cannot be used: %s", chain_path, Reason("not PEM"));
  } else if (private_key == nullptr || SSL_CTX_use_PrivateKey(context, private_key) != 1) {
    std::snprintf(message, size, "TLS key %s cannot be used: %s", key_path, Reason("not PEM"));
  } else if (SSL_CTX_check_private_key(context) != 1) {
    std::snprintf(message, size, "TLS key %s does not belong to the certificate in %s", key_path, chain_path);
  } else {
    EVP_PKEY_free(private_key);
    return context;
  }
  EVP_PKEY_free(private_key);
  SSL_CTX_free(context);
  return nullptr;
}

void PrepareTls(bool standalone) noexcept {
  State& state = Tls();
  const char* chain = std::getenv("VORNEL_TLS_CERT");
  const char* key = std::getenv("VORNEL_TLS_KEY");
  state.loaded.configured = chain != nullptr || key != nullptr;
  state.loaded.failure = state.failure;
  if (chain == nullptr || key == nullptr) return;  // ServerMain says what is missing
  if (!ResolveCredentialPath(chain, state.pair.chain_path, sizeof state.pair.chain_path) ||
      !ResolveCredentialPath(key, state.pair.key_path, sizeof state.pair.key_path)) {
    std::snprintf(state.failure, sizeof state.failure, "VORNEL_TLS_CERT or VORNEL_TLS_KEY is too long.");
    return;
  }
  if (!FetchPair(state, state.failure, sizeof state.failure)) return;
  state.loaded.context = MakeFromPair(state.pair, state.failure, sizeof state.failure);
  if (state.loaded.context == nullptr) return;
  SSL_CTX_up_ref(state.loaded.context);
  state.current = state.loaded.context;
  if (!standalone || geteuid() != 0) return;
  // The helper that reads the pair again after the server became the owner.
  int channel[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return;  // reloads then read as the owner
  const pid_t pid = fork();
  if (pid == 0) {
    close(channel[0]);
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != channel[1]) (void)close(fd);  // most are not open
    }
    ServeKeyReads(channel[1], state.pair);
  }
  close(channel[1]);
  if (pid < 0) {
    close(channel[0]);
    return;
  }
  state.helper = channel[0];
}

LoadedTls PreparedTls() noexcept { return Tls().loaded; }

SSL_CTX* AcquireTlsContext() noexcept {
  State& state = Tls();
  const std::lock_guard<std::mutex> hold(state.mutex);
  if (state.current != nullptr) SSL_CTX_up_ref(state.current);
  return state.current;
}

void InstallTlsContext(SSL_CTX* context) noexcept {
  State& state = Tls();
  SSL_CTX* old = nullptr;
  {
    const std::lock_guard<std::mutex> hold(state.mutex);
    old = state.current;
    state.current = context;
  }
  // Sessions that use it hold their own references.
  SSL_CTX_free(old);
}

bool ReloadTls() noexcept {
  State& state = Tls();
  char message[512];
  SSL_CTX* context = nullptr;
  if (state.pair.chain_path[0] == '\0') return false;  // no TLS configured
  if (FetchPair(state, message, sizeof message)) context = MakeFromPair(state.pair, message, sizeof message);
  if (context == nullptr) {
    brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle,
                          "SIGHUP: %s; the certificate and key in use are kept", message);
    return false;
  }
  InstallTlsContext(context);
  brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle,
                        "SIGHUP: TLS certificate %s and key %s loaded for new sessions", state.pair.chain_path,
                        state.pair.key_path);
  return true;
}

}  // namespace vornel
