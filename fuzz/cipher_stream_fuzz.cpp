// The cipher stream: any bytes decipher without overrun, and a text without
// NUL bytes comes back unchanged from enciphering and deciphering. The
// first byte picks the length of the user name the key comes from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mailstore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t name_length = std::min<std::size_t>(data[0] % 12, size - 1);
  const std::string user(reinterpret_cast<const char*>(data + 1), name_length);
  const char* text = reinterpret_cast<const char*>(data + 1 + name_length);
  const std::size_t text_size = size - 1 - name_length;

  // Arbitrary cipher bytes, fed in two pieces.
  std::vector<char> plain(text_size + 16);
  mailstore::Decipherer any(user.c_str());
  const std::size_t half = text_size / 2;
  std::size_t out = any.Feed(text, half, plain.data());
  out += any.Feed(text + half, text_size - half, plain.data() + out);
  if (out > text_size) std::abort();

  // Round trip of a text without NUL bytes.
  if (std::memchr(text, '\0', text_size) != nullptr) return 0;
  std::vector<char> cipher(text_size + 16);
  mailstore::Encipherer enc(user.c_str());
  std::size_t n = enc.Feed(text, text_size, cipher.data());
  n += enc.Finish(cipher.data() + n);
  if (n % mailstore::kBlockSize != 0) std::abort();
  std::vector<char> back(n + 16);
  mailstore::Decipherer dec(user.c_str());
  const std::size_t m = dec.Feed(cipher.data(), n, back.data());
  if (!dec.done() || m != text_size || std::memcmp(back.data(), text, text_size) != 0) std::abort();
  return 0;
}
