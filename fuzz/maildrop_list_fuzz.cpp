// The 8-byte list records read from the user database (Mailbox,
// MailboxInbound), values of any length, stray bytes at the end included:
// every whole record is taken, as stored; stray bytes are not.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The value is copied to a buffer of exactly its length.
  std::vector<std::uint8_t> value(data, data + size);
  vornel::MessageTable table;
  const long long sum = vornel::AppendMaildropEntries(table, value.data(), value.size());
  const std::size_t taken = size / vornel::kMaildropEntrySize;
  if (table.size() != taken) std::abort();

  long long total = 0;
  for (std::size_t i = 0; i < taken; ++i) {
    const vornel::MessageEntry& entry = table[i];
    const mailstore::MaildropEntry stored = mailstore::UnpackEntry(value.data() + i * vornel::kMaildropEntrySize);
    unsigned char packed[mailstore::kEntrySize];
    mailstore::PackEntry(stored, packed);
    if (std::memcmp(packed, value.data() + i * vornel::kMaildropEntrySize, sizeof packed) != 0) std::abort();

    char name[vornel::kFileNameSize];
    std::snprintf(name, sizeof name, "%x.msg", static_cast<unsigned>(stored.number));
    if (entry.file_number != stored.number || std::strcmp(entry.file_name().c_str(), name) != 0) std::abort();
    if (entry.enciphered != (stored.size >= 0) || entry.size < 0 || entry.marked) std::abort();
    if (stored.size > INT32_MIN && entry.size != (stored.size < 0 ? -stored.size : stored.size)) std::abort();
    total += entry.size;
  }
  if (total != sum) std::abort();
  return 0;
}
