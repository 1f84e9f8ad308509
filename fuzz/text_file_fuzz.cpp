// Line-end translation of stored files: any bytes written as text and read
// back are the same bytes, however the reads cut the file into pieces, and
// neither direction writes past the room its contract promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/text_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 7;  // the reads' size
  const char* text = reinterpret_cast<const char*>(data + 1);
  const std::size_t n = size - 1;

  std::vector<char> file(2 * n);
  const std::size_t stored = platform::EncodeText(text, n, file.data());
  if (stored > 2 * n) std::abort();

  std::vector<char> back(stored + 1);
  std::vector<char> out(piece + 1);
  platform::TextDecoder decoder;
  std::size_t got = 0;
  for (std::size_t at = 0; at < stored; at += piece) {
    const std::size_t take = stored - at < piece ? stored - at : piece;
    const std::size_t m = decoder.Decode(file.data() + at, take, out.data());
    if (m > take + 1 || got + m > back.size()) std::abort();
    std::memcpy(back.data() + got, out.data(), m);
    got += m;
  }
  got += decoder.Finish(back.data() + got);
  if (got != n || std::memcmp(back.data(), text, n) != 0) std::abort();
  return 0;
}
