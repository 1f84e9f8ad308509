// Received bytes through the server's line rules: assembling a raw line,
// preparing the command line, masking it for the log, reading arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "line_rules.h"

// Each stage takes its input from the one before it, and a broken rule aborts so that libFuzzer
// reports the input; bytes after the first completed line are ignored.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr int kCapacity = 512;
  char raw[kCapacity + 1];
  vornel::RawLineAssembler assembler(raw, kCapacity);
  std::size_t used = 0;
  while (used < size && !assembler.Feed(static_cast<char>(data[used]))) ++used;
  assembler.Finish();
  if (assembler.length() > kCapacity || std::strchr(raw, '\r') != nullptr) std::abort();

  char line[kCapacity + 1];
  vornel::PrepareCommandLine(raw, line, sizeof line);
  for (const char* p = line; *p != '\0'; ++p) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test: 0xE9 reads as
    // -23.
    if (*p < 0x20 || *p > 0x7E || (*p >= 'A' && *p <= 'Z')) std::abort();
  }
  char logged[kCapacity + 1];
  vornel::MaskForLog(line, logged, sizeof logged);
  if (std::strlen(logged) >= sizeof logged) std::abort();

  bool present = false;
  const char* rest = nullptr;
  (void)vornel::ReadNumberArgument(vornel::SkipBlanks(line), &present, &rest);
  // rest may point at line's terminating NUL but no further, and it is checked only when an
  // argument was found.
  if (present && (rest < line || rest > line + std::strlen(line))) std::abort();
  (void)vornel::ReadTopArguments(line);
  return 0;
}
