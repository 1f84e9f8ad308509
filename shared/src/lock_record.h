// The holder record of a named lock, the same bytes whether the host keeps
// it (the start of its 1024-byte shared record) or the shared database does:
// mutex handle (4; in the database the lock's identifier on every host),
// date-time record of the taking (12), trace entry count (2, signed), the
// holder's trace entries (2 each), all little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "brellis.h"
#include "platform/datetime.h"

namespace brellis::lock_record {

inline constexpr std::size_t kStampOffset = 4;
inline constexpr std::size_t kCountOffset = 16;
inline constexpr std::size_t kEntriesOffset = 18;
// A record with a full trace; shorter ones are stored as long as they are.
inline constexpr std::size_t kMaxSize = kEntriesOffset + 2 * kFuncStackSize;

// The record of this thread taking the lock now; returns its length.
inline std::size_t Pack(std::uint32_t handle, std::uint8_t (&bytes)[kMaxSize]) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(handle >> (8 * i));
  platform::PackDateTime(platform::CurrentDateTime(), bytes + kStampOffset);
  std::int16_t entries[kFuncStackSize];
  const int count = SnapshotTrace(entries);
  bytes[kCountOffset] = static_cast<std::uint8_t>(count);
  bytes[kCountOffset + 1] = 0;
  for (int i = 0; i < count; ++i) {
    const auto v = static_cast<std::uint16_t>(entries[i]);
    bytes[kEntriesOffset + 2 * i] = static_cast<std::uint8_t>(v & 0xFF);
    bytes[kEntriesOffset + 2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return kEntriesOffset + 2 * static_cast<std::size_t>(count);
}

struct Holder {
  platform::DateTime stamp;
  std::int16_t entries[kFuncStackSize] = {};
  int count = 0;
};

// A stored record (zeros after a shorter one); a count out of range, from a
// damaged record, is kept within the trace's size.
inline Holder Unpack(std::span<const std::uint8_t, kMaxSize> bytes) {
  Holder holder;
  holder.stamp = platform::UnpackDateTime(bytes.data() + kStampOffset);
  int count = static_cast<std::int16_t>(bytes[kCountOffset] | (bytes[kCountOffset + 1] << 8));
  if (count < 0) count = 0;
  if (count > kFuncStackSize) count = kFuncStackSize;
  holder.count = count;
  for (int i = 0; i < count; ++i)
    holder.entries[i] =
        static_cast<std::int16_t>(bytes[kEntriesOffset + 2 * i] | (bytes[kEntriesOffset + 2 * i + 1] << 8));
  return holder;
}

}  // namespace brellis::lock_record
