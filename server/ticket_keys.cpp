#include "ticket_keys.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace vornel {

namespace {

// The file: "VTK1", the time the current key was made (seconds since the
// epoch, 8 bytes little-endian), the current key, the previous one (all
// zero when there is none).
struct TicketKey {
  unsigned char name[16];
  unsigned char cipher[32];  // AES-256-CBC
  unsigned char mac[32];     // HMAC-SHA256
};
constexpr char kMagic[4] = {'V', 'T', 'K', '1'};
constexpr std::size_t kFileSize = sizeof kMagic + 8 + 2 * sizeof(TicketKey);

struct Keys {
  std::mutex mutex;
  bool ready = false;
  char path[4096] = {};
  std::int64_t made = 0;
  TicketKey current{};
  TicketKey previous{};
  bool has_previous = false;
  timespec file_time{};  // modification time of what was read
};

Keys& Shared() noexcept {
  static Keys* keys = new Keys;  // used by session threads until the process ends
  return *keys;
}

std::int64_t Now() noexcept { return static_cast<std::int64_t>(std::time(nullptr)); }

bool IsZero(const TicketKey& key) noexcept {
  unsigned char any = 0;
  for (const unsigned char byte : key.name) any |= byte;
  return any == 0;
}

// The file's keys into keys; false when it is missing, of another size or
// form, or readable by anyone but its owner.
bool ReadFile(int fd, Keys& keys) noexcept {
  struct stat st {};
  unsigned char bytes[kFileSize];
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != geteuid() ||
      pread(fd, bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes) ||
      std::memcmp(bytes, kMagic, sizeof kMagic) != 0) {
    return false;
  }
  std::uint64_t made = 0;
  for (int i = 7; i >= 0; --i) made = made << 8 | bytes[sizeof kMagic + static_cast<std::size_t>(i)];
  std::memcpy(&keys.current, bytes + sizeof kMagic + 8, sizeof keys.current);
  std::memcpy(&keys.previous, bytes + sizeof kMagic + 8 + sizeof keys.current, sizeof keys.previous);
  if (IsZero(keys.current)) return false;
  keys.made = static_cast<std::int64_t>(made);
  keys.has_previous = !IsZero(keys.previous);
  keys.file_time = st.st_mtim;
  return true;
}

// A new current key, the old one kept as previous, written beside the file
// and renamed over it.
bool Rotate(Keys& keys, bool keep_previous, char* message, std::size_t size) noexcept {
  TicketKey fresh{};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&fresh), sizeof fresh) != 1) {
    std::snprintf(message, size, "session ticket key cannot be made: no random bytes");
    return false;
  }
  unsigned char bytes[kFileSize] = {};
  std::memcpy(bytes, kMagic, sizeof kMagic);
  const std::uint64_t made = static_cast<std::uint64_t>(Now());
  for (int i = 0; i < 8; ++i) bytes[sizeof kMagic + static_cast<std::size_t>(i)] = static_cast<unsigned char>(made >> (8 * i));
  std::memcpy(bytes + sizeof kMagic + 8, &fresh, sizeof fresh);
  if (keep_previous) std::memcpy(bytes + sizeof kMagic + 8 + sizeof fresh, &keys.current, sizeof keys.current);
  char temporary[sizeof keys.path + 32];
  std::snprintf(temporary, sizeof temporary, "%s.%ld.tmp", keys.path, static_cast<long>(getpid()));
  const int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool written = fd >= 0 && write(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes) && fsync(fd) == 0;
  const int error = errno;
  if (fd >= 0) close(fd);
  written = written && rename(temporary, keys.path) == 0;
  OPENSSL_cleanse(bytes, sizeof bytes);
  if (!written) {
    std::snprintf(message, size, "session ticket keys %s cannot be written: %s", keys.path,
                  std::strerror(errno != 0 ? errno : error));
    (void)unlink(temporary);  // may not exist
    OPENSSL_cleanse(&fresh, sizeof fresh);
    return false;
  }
  keys.previous = keep_previous ? keys.current : TicketKey{};
  keys.has_previous = keep_previous;
  keys.current = fresh;
  keys.made = static_cast<std::int64_t>(made);
  OPENSSL_cleanse(&fresh, sizeof fresh);
  struct stat st {};
  if (stat(keys.path, &st) == 0) keys.file_time = st.st_mtim;
  return true;
}

// Brings keys up to date with the file, replacing the key when it is due;
// under an exclusive lock of the file, so that processes replacing it at
// the same time agree on one key. Called with keys.mutex held.
bool Refresh(Keys& keys, char* message, std::size_t size) noexcept {
  const int fd = open(keys.path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::snprintf(message, size, "session ticket keys %s cannot be opened: %s", keys.path, std::strerror(errno));
    return false;
  }
  (void)flock(fd, LOCK_EX);  // without the lock, two rotations race: a few full handshakes
  bool ok = true;
  const bool read = ReadFile(fd, keys);
  if (!read || Now() - keys.made >= kTicketKeyLifetime.count() || keys.made > Now() + 60) {
    // An unreadable file keeps no previous key: it cannot be trusted.
    ok = Rotate(keys, read, message, size);
  }
  close(fd);  // releases the lock
  keys.ready = keys.ready || ok;
  return ok;
}

// When another process replaced the file, its keys.
void FollowFile(Keys& keys) noexcept {
  struct stat st {};
  if (stat(keys.path, &st) != 0) return;
  if (st.st_mtim.tv_sec == keys.file_time.tv_sec && st.st_mtim.tv_nsec == keys.file_time.tv_nsec) return;
  char ignored[160];
  (void)Refresh(keys, ignored, sizeof ignored);  // the keys held so far stay in use
}

bool SetMac(EVP_MAC_CTX* mac, const TicketKey& key) noexcept {
  char digest[] = "SHA256";
  OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(key.mac), sizeof key.mac),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  return EVP_MAC_CTX_set_params(mac, parameters) == 1;
}

// The library's ticket callback: 1 sealed, 2 opened (the client gets a new
// ticket), 0 unknown key, -1 failure.
int TicketCallback(SSL*, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac,
                   int seal) {
  Keys& keys = Shared();
  const std::lock_guard<std::mutex> hold(keys.mutex);
  if (seal == 1) {
    if (Now() - keys.made >= kTicketKeyLifetime.count()) {
      char ignored[160];
      (void)Refresh(keys, ignored, sizeof ignored);  // the key held so far stays in use when it fails
    }
    if (RAND_bytes(iv, EVP_MAX_IV_LENGTH) != 1) return -1;
    std::memcpy(name, keys.current.name, sizeof keys.current.name);
    return EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, keys.current.cipher, iv) == 1 &&
                   SetMac(mac, keys.current)
               ? 1
               : -1;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    const TicketKey* key = nullptr;
    if (std::memcmp(name, keys.current.name, sizeof keys.current.name) == 0) key = &keys.current;
    if (keys.has_previous && std::memcmp(name, keys.previous.name, sizeof keys.previous.name) == 0) {
      key = &keys.previous;
    }
    if (key != nullptr) {
      if (EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key->cipher, iv) != 1 || !SetMac(mac, *key)) {
        return -1;
      }
      // Always a fresh ticket: a TLS 1.3 client uses each one once, and one
      // that got none on a resumed connection makes a full handshake next.
      return 2;
    }
    if (attempt == 0) FollowFile(keys);  // a key another process made since
  }
  return 0;
}

}  // namespace

bool SetUpTicketKeys(const char* etc_path, char* message, std::size_t size) noexcept {
  Keys& keys = Shared();
  const std::lock_guard<std::mutex> hold(keys.mutex);
  const int n = std::snprintf(keys.path, sizeof keys.path, "%s/vornel-tickets.key", etc_path);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof keys.path) {
    std::snprintf(message, size, "session ticket keys: the path in %s is too long", etc_path);
    return false;
  }
  return Refresh(keys, message, size);
}

void UseTicketKeys(SSL_CTX* context) noexcept {
  Keys& keys = Shared();
  {
    const std::lock_guard<std::mutex> hold(keys.mutex);
    if (!keys.ready) return;
  }
  (void)SSL_CTX_set_tlsext_ticket_key_evp_cb(context, TicketCallback);  // always 1
}

}  // namespace vornel
