// A script's argument text through every conversion type: no overrun, and a
// failed conversion leaves the destination as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sorbeck.h"

// Tries type codes 0 to 21 on one input, gives ParseNumber a destination of the width the type's
// entry states, and aborts if a call that returned false altered the pattern preset there.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The copy supplies the terminating NUL that the raw input bytes lack.
  const std::string text(reinterpret_cast<const char*>(data), size);  // stops at an embedded NUL
  for (int type = 0; type <= 21; ++type) {
    const sorbeck::ConversionType* conversion = sorbeck::FindConversionType(type);
    (void)sorbeck::ParseValue(text.c_str(), type);
    // Without an entry there is no width to choose a destination by, so such codes exercise
    // ParseValue alone.
    if (conversion == nullptr) continue;
    // Nonzero, so a failed conversion that clears its destination is caught too.
    std::uint64_t wide = 0x5A5A5A5A5A5A5A5AULL;
    bool ok = false;
    switch (conversion->width) {
      case 1: {
        std::uint8_t v = 0x5A;
        ok = sorbeck::ParseNumber(text.c_str(), type, v);
        if (!ok && v != 0x5A) std::abort();
        break;
      }
      case 2: {
        std::uint16_t v = 0x5A5A;
        ok = sorbeck::ParseNumber(text.c_str(), type, v);
        if (!ok && v != 0x5A5A) std::abort();
        break;
      }
      case 4: {
        std::uint32_t v = 0x5A5A5A5A;
        ok = sorbeck::ParseNumber(text.c_str(), type, v);
        if (!ok && v != 0x5A5A5A5A) std::abort();
        break;
      }
      default:
        // Takes every width other than 1, 2 and 4.
        ok = sorbeck::ParseNumber(text.c_str(), type, wide);
        if (!ok && wide != 0x5A5A5A5A5A5A5A5AULL) std::abort();
    }
  }
  return 0;
}
