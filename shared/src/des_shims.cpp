// The bit-array DES interface: thin shims over the calling thread's context.

#include <cstdint>
#include <cstring>

#include "brellis.h"
#include "des.h"

namespace brellis {
namespace des {

Context& ThreadContext() noexcept {
  thread_local constinit Context context;
  return context;
}

}  // namespace des

void setkey(const char* key) noexcept {
  if (key == nullptr) return;
  // Each group of eight elements is one key byte; its last element is the
  // parity bit and plays no part.
  const std::uint64_t packed = des::PackBits(key);
  std::uint8_t key7[8];
  for (int i = 0; i < 8; ++i) key7[i] = static_cast<std::uint8_t>((packed >> (57 - 8 * i)) & 0x7f);
  des::SetKey(des::ThreadContext(), key7);
}

void encrypt(char* block, int flag) noexcept {
  if (block == nullptr) return;
  des::EncryptBits(des::ThreadContext(), block, flag != 0);
}

void get8(char* buffer) noexcept {
  if (buffer == nullptr) return;
  std::uint8_t bytes[8];
  std::memcpy(bytes, buffer, sizeof bytes);
  std::uint64_t block = 0;
  for (const std::uint8_t b : bytes) block = (block << 8) | b;
  des::UnpackBits(block, buffer);
}

void put8(char* buffer) noexcept {
  if (buffer == nullptr) return;
  const std::uint64_t block = des::PackBits(buffer);
  for (int i = 0; i < 8; ++i) buffer[i] = static_cast<char>(block >> (56 - 8 * i));
}

}  // namespace brellis
