// DES block cipher with an explicit context: the key schedule, and the
// round tables with the crypt salt folded in. crypt and the bit-array
// interface (setkey, encrypt) sit on top of it.
//
// Blocks are 64-bit numbers whose most significant bit is DES bit 1 (the
// most significant bit of the first byte of the block). Inside, each half
// of the block is kept expanded: byte j of a 64-bit word holds, in its six
// low bits, the six input bits of S-box j + 1 (first bit highest), so a
// round is one XOR with the subkey and eight table lookups.
#pragma once

#include <cstdint>

namespace brellis::des {

inline constexpr int kRounds = 16;
// Salt values are 12 bits; this marks round tables not yet built.
inline constexpr std::uint32_t kNoSalt = 0xffffffffu;

struct Context {
  // Subkeys 1 to 16 in the expanded layout.
  std::uint64_t subkeys[kRounds] = {};
  // The round tables (S-box, P and expansion) with the salt's swaps of
  // expansion outputs applied; valid for `table_salt`.
  std::uint32_t table_salt = kNoSalt;
  std::uint64_t salted[8][64] = {};
};

// Loads a key given as eight 7-bit numbers (key bytes without their parity
// bit, first byte first).
void SetKey(Context& context, const std::uint8_t (&key7)[8]) noexcept;

// Makes the round tables match a 12-bit salt; rebuilt only when it changes.
void SetSalt(Context& context, std::uint32_t salt) noexcept;

// Standard DES (no salt) of one block, enciphering or deciphering. The
// direction only picks the order in which the subkeys are used, so the
// schedule is never reordered and no direction needs remembering.
[[nodiscard]] std::uint64_t EncryptBlock(const Context& context, std::uint64_t block,
                                         bool decipher) noexcept;

// The same on a bit array (64 elements of 0 or 1, element 0 the most
// significant bit), in place.
void EncryptBits(const Context& context, char* bits, bool decipher) noexcept;

// Enciphers the zero block `count` times in a row under the loaded key and the
// salt of the last SetSalt (which must have been called), as password
// hashing does.
[[nodiscard]] std::uint64_t EncryptZeroRepeated(const Context& context, int count) noexcept;

// Bit array to and from the 64-bit block form.
[[nodiscard]] std::uint64_t PackBits(const char* bits) noexcept;
void UnpackBits(std::uint64_t block, char* bits) noexcept;

// The calling thread's context, shared by crypt and the bit-array interface.
[[nodiscard]] Context& ThreadContext() noexcept;

}  // namespace brellis::des
