// The maintenance tool's reading of a message file name: any name of any
// bytes is read without running past its end, and the names that the mail
// store forms ("%x.msg", and eight digits in either case) give their number
// back.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mailstore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A NUL-terminated copy: the name ends at its first NUL, as a C string does.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string name(bytes.c_str());
  std::uint32_t number = 0;
  if (mailstore::FileNumberOfName(name.c_str(), &number)) {
    // Eight leading digits name the number whatever follows; fewer must be
    // followed by ".msg" alone.
    std::size_t digits = 0;
    while (std::isxdigit(static_cast<unsigned char>(name[digits]))) ++digits;
    if (digits == 0) std::abort();
    if (digits >= 8 && number != std::strtoul(name.substr(0, 8).c_str(), nullptr, 16)) std::abort();
    if (digits < 8 && name.compare(digits, std::string::npos, ".msg") != 0) std::abort();
  }

  std::uint32_t chosen = 0;
  std::memcpy(&chosen, data, size < sizeof chosen ? size : sizeof chosen);
  for (const char* format : {"%x.msg", "%08x.msg", "%08X.msg"}) {
    char formed[16];
    std::snprintf(formed, sizeof formed, format, static_cast<unsigned>(chosen));
    number = ~chosen;
    if (!mailstore::FileNumberOfName(formed, &number) || number != chosen) std::abort();
  }
  return 0;
}
