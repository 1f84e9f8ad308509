// Traditional password hashing: 25 encryptions of the zero block under the
// password, with a 12-bit salt that exchanges pairs of expansion outputs.
// Hash: two salt characters and eleven characters of the alphabet.

#include <cstdint>
#include <cstring>

#include "brellis.h"
#include "des.h"

namespace brellis {
namespace {

constexpr char kAlphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int kIterations = 25;
constexpr std::size_t kHashLength = 13;

// A salt character's value. Inside the alphabet this is its position; any
// other byte is mapped by the same arithmetic (hyphen 63, underscore 42,
// at sign and NUL 18), as stored hashes require.
constexpr std::uint32_t SaltValue(unsigned char c) {
  const int v = c >= 97 ? c - 59 : c >= 65 ? c - 53 : c - 46;
  return static_cast<std::uint32_t>(v) & 0x3fu;
}

static_assert(SaltValue('.') == 0 && SaltValue('z') == 63 && SaltValue('A') == 12);

}  // namespace

char* crypt(const char* key, const char* salt) noexcept {
  thread_local constinit char hash[kHashLength + 1] = {};
  if (key == nullptr) key = "";
  if (salt == nullptr) salt = "";

  // Up to eight characters, seven bits each; the high bit is dropped.
  std::uint8_t key7[8] = {};
  for (int i = 0; i < 8 && key[i] != '\0'; ++i) key7[i] = static_cast<std::uint8_t>(key[i] & 0x7f);

  const auto first = static_cast<unsigned char>(salt[0]);
  const auto second = first != '\0' ? static_cast<unsigned char>(salt[1]) : static_cast<unsigned char>(0);

  des::Context& context = des::ThreadContext();
  des::SetKey(context, key7);
  explicit_bzero(key7, sizeof key7);
  des::SetSalt(context, SaltValue(first) | SaltValue(second) << 6);
  const std::uint64_t block = des::EncryptZeroRepeated(context, kIterations);

  char* out = hash;
  out[0] = static_cast<char>(first);
  out[1] = static_cast<char>(second != '\0' ? second : first);
  for (int i = 0; i < 10; ++i) out[2 + i] = kAlphabet[(block >> (58 - 6 * i)) & 0x3f];
  out[12] = kAlphabet[(block << 2) & 0x3f];
  out[kHashLength] = '\0';
  return out;
}

}  // namespace brellis
