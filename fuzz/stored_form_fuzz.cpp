// The stored forms read from outside: the first-line tests of a message file
// (marked header, unmarked enciphered form), the 8-byte list records of the
// user database and the message file names of a mail folder. Nothing reads
// past its length; records and names give back what they hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mailstore.h"

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Exactly the bytes given, so that a read past them is seen.
  const char* line = reinterpret_cast<const char*>(data);
  (void)mailstore::IsMarkedHeader(line, size);
  (void)mailstore::LooksEnciphered(line, size);

  // Every 8 bytes are one list record, unpacked and packed again unchanged.
  for (std::size_t at = 0; at + mailstore::kEntrySize <= size; at += mailstore::kEntrySize) {
    unsigned char again[mailstore::kEntrySize];
    mailstore::PackEntry(mailstore::UnpackEntry(data + at), again);
    if (std::memcmp(again, data + at, sizeof again) != 0) std::abort();
  }

  // The bytes up to a NUL as a file name.
  const std::string name(line, strnlen(line, size));
  std::uint32_t number = 0;
  if (!mailstore::FileNumberOfName(name.c_str(), &number)) return 0;
  std::size_t digits = 0;
  while (digits < name.size() && Hex(name[digits]) >= 0) ++digits;
  if (digits < 8 && name.compare(digits, std::string::npos, ".msg") != 0) std::abort();
  std::uint32_t expected = 0;
  for (std::size_t i = 0; i < digits && i < 8; ++i) expected = (expected << 4) | static_cast<std::uint32_t>(Hex(name[i]));
  if (digits == 0 || number != expected) std::abort();
  return 0;
}
