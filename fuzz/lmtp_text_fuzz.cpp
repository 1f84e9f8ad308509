// The LMTP text rules on any bytes: the text after DATA decodes the same
// whole and in two pieces, stays within the room the decoder asks for, ends
// only after CR LF "." CR LF (or "." CR LF at its start), and holds no LF
// without its CR; a path's address never holds a control character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lmtp_text.h"

namespace {

using maildeliver::lmtp::DataDecoder;

struct Decoded {
  std::string text;
  std::size_t taken = 0;
  bool done = false;
};

// Decodes in, cut after split bytes, checking the room of each call.
Decoded Decode(std::string_view in, std::size_t split) {
  DataDecoder decoder;
  Decoded d;
  for (std::string_view piece : {in.substr(0, split), in.substr(split)}) {
    if (decoder.done()) break;
    const std::size_t room = 2 * piece.size() + 1;
    std::string out(room + 16, '\xAA');
    std::size_t made = 0;
    const std::size_t taken = decoder.Decode(piece.data(), piece.size(), out.data(), &made);
    if (taken > piece.size() || made > room) std::abort();
    for (std::size_t i = room; i < out.size(); ++i) {
      if (out[i] != '\xAA') std::abort();
    }
    d.text.append(out, 0, made);
    d.taken += taken;
  }
  d.done = decoder.done();
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Decoded whole = Decode(in, in.size());
  const Decoded cut = Decode(in, data[0] % (in.size() + 1));
  if (whole.text != cut.text || whole.taken != cut.taken || whole.done != cut.done) std::abort();
  if (whole.done) {
    const std::string_view ended = in.substr(0, whole.taken);
    if (ended != ".\r\n" && (ended.size() < 5 || ended.substr(ended.size() - 5) != "\r\n.\r\n")) std::abort();
  } else if (whole.taken != in.size()) {
    std::abort();
  }
  for (std::size_t i = 0; i < whole.text.size(); ++i) {
    if (whole.text[i] == '\n' && (i == 0 || whole.text[i - 1] != '\r')) std::abort();
  }

  std::string_view address, parameters;
  for (const char* keyword : {"TO:", "FROM:"}) {
    if (!maildeliver::lmtp::ParsePath(in, keyword, &address, &parameters)) continue;
    for (const char c : address) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
    }
  }
  return 0;
}
