// Line-end translation of stored files: decoding what encoding gave gives
// the text back, and the decoder's result does not depend on where the
// file's bytes are cut into pieces (a CR at the end of a piece).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/text_file.h"

namespace {

// Decodes in pieces of at most piece bytes.
std::string DecodeInPieces(const char* in, std::size_t n, std::size_t piece) {
  platform::TextDecoder decoder;
  std::string text;
  std::vector<char> out(piece + 1);
  for (std::size_t at = 0; at < n; at += piece) {
    const std::size_t len = n - at < piece ? n - at : piece;
    const std::size_t got = decoder.Decode(in + at, len, out.data());
    if (got > len + 1) std::abort();
    text.append(out.data(), got);
  }
  char last[1];
  text.append(last, decoder.Finish(last));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  const char* in = reinterpret_cast<const char*>(data + 1);
  const std::size_t n = size - 1;

  const std::string whole = DecodeInPieces(in, n, n == 0 ? 1 : n);
  if (whole.size() > n || DecodeInPieces(in, n, piece) != whole) std::abort();

  std::vector<char> stored(2 * n + 1);
  const std::size_t stored_size = platform::EncodeText(in, n, stored.data());
  if (stored_size < n || stored_size > 2 * n) std::abort();
  const std::string back = DecodeInPieces(stored.data(), stored_size, piece);
  if (back.size() != n || std::memcmp(back.data(), in, n) != 0) std::abort();
  return 0;
}
