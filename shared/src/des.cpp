// DES after FIPS PUB 46. The standard's tables below are turned at compile
// time into the lookup tables the cipher runs on, so they exist once per
// process, read-only, with nothing to build at run time.

#include "des.h"

#include <bit>
#include <cstring>
#include <utility>

namespace brellis::des {
namespace {

// ---------------------------------------------------------------------------
// The standard's tables; bit numbers count from 1, most significant first.

constexpr std::uint8_t kInitialPermutation[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr std::uint8_t kExpansion[48] = {
    32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
    12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
    22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};

constexpr std::uint8_t kPermutation[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23,
                                           26, 5, 18, 31, 10, 2,  8,  24, 14, 32, 27,
                                           3,  9, 19, 13, 30, 6,  22, 11, 4,  25};

// Row r, column c of S-box k is kSBoxes[k][16 * r + c].
constexpr std::uint8_t kSBoxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
     0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
     15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
     13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
     3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
     13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
     6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

constexpr std::uint8_t kPermutedChoice1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
    35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
    46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr std::uint8_t kPermutedChoice2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
    26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
    51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr std::uint8_t kShifts[kRounds] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr bool SBoxRowsArePermutations() {
  for (const auto& box : kSBoxes) {
    for (int row = 0; row < 4; ++row) {
      unsigned seen = 0;
      for (int col = 0; col < 16; ++col) seen |= 1u << box[16 * row + col];
      if (seen != 0xffffu) return false;
    }
  }
  return true;
}
static_assert(SBoxRowsArePermutations());

// ---------------------------------------------------------------------------
// Derived lookup tables.

// Output bit i of a permutation is input bit table[i - 1]; both values are
// right-aligned numbers of the given widths, bit 1 the most significant.
constexpr std::uint64_t Permute(std::uint64_t in, int in_width, const std::uint8_t* table,
                                int out_width) {
  std::uint64_t out = 0;
  for (int i = 0; i < out_width; ++i) {
    out |= ((in >> (in_width - table[i])) & 1u) << (out_width - 1 - i);
  }
  return out;
}

// Where expansion output (or subkey bit) j, from 1 to 48, sits in the
// expanded layout: byte (j - 1) / 6, first bit of each six the highest.
constexpr int ExpandedPosition(int j) { return 8 * ((j - 1) / 6) + 5 - (j - 1) % 6; }

constexpr std::uint64_t ToExpandedLayout(std::uint64_t bits48) {
  std::uint64_t out = 0;
  for (int j = 1; j <= 48; ++j) out |= ((bits48 >> (48 - j)) & 1u) << ExpandedPosition(j);
  return out;
}

constexpr std::uint64_t Expand(std::uint32_t half) {
  return ToExpandedLayout(Permute(half, 32, kExpansion, 48));
}

struct Tables {
  // Round function: S-box k, P and expansion, by the six input bits.
  std::uint64_t rounds[8][64];
  // Permuted choice 1, by key byte (its seven key bits): C << 32 | D.
  std::uint64_t choice1[8][128];
  // Permuted choice 2, by seven bits of C (chunks 0 to 3, most significant
  // first) or D (chunks 4 to 7): the subkey bits in the expanded layout.
  std::uint64_t choice2[8][128];
};

constexpr Tables BuildTables() {
  Tables t{};
  for (int k = 0; k < 8; ++k) {
    for (int v = 0; v < 64; ++v) {
      const int row = ((v >> 4) & 2) | (v & 1);
      const int col = (v >> 1) & 0xf;
      const std::uint64_t sbox_out = std::uint64_t{kSBoxes[k][16 * row + col]} << (28 - 4 * k);
      t.rounds[k][v] = Expand(static_cast<std::uint32_t>(Permute(sbox_out, 32, kPermutation, 32)));
    }
  }
  for (int i = 0; i < 8; ++i) {
    for (std::uint64_t v = 0; v < 128; ++v) {
      const std::uint64_t cd = Permute((v << 1) << (56 - 8 * i), 64, kPermutedChoice1, 56);
      t.choice1[i][v] = (cd >> 28) << 32 | (cd & 0x0fffffffu);
    }
  }
  for (int q = 0; q < 8; ++q) {
    for (std::uint64_t v = 0; v < 128; ++v) {
      const std::uint64_t part = v << (21 - 7 * (q % 4));
      const std::uint64_t cd = q < 4 ? part << 28 : part;
      t.choice2[q][v] = ToExpandedLayout(Permute(cd, 56, kPermutedChoice2, 48));
    }
  }
  return t;
}

constexpr Tables kTables = BuildTables();

// ---------------------------------------------------------------------------
// The initial and final permutation. Seen as an 8 x 8 bit matrix whose row i
// is byte i of the block, the initial permutation reads columns: the left
// half is columns 1, 3, 5, 7 and the right half columns 0, 2, 4, 6, each
// from the last row up. So the block is worked on in transposed form, where
// byte j is column j and bit i of it is row i (DES bit 8i + j + 1); the bit
// array of setkey and encrypt converts to and from it with shifts alone.
// The static_asserts below hold these shortcuts to the standard's tables.

constexpr std::uint64_t kLowBits = 0x0101010101010101ull;
constexpr std::uint64_t kEvenBytes = 0x00ff00ff00ff00ffull;

constexpr std::uint64_t Rotl(std::uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

// Byte to eight bytes of 0 or 1, its most significant bit first.
constexpr std::uint64_t SpreadByte(std::uint64_t b) {
  std::uint64_t word = 0;
  for (int j = 0; j < 8; ++j) word |= ((b >> (7 - j)) & 1u) << (8 * j);
  return word;
}

constexpr std::uint64_t TransposedFromBlock(std::uint64_t block) {
  std::uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t |= SpreadByte((block >> (56 - 8 * i)) & 0xff) << i;
  return t;
}

constexpr std::uint64_t BlockFromTransposed(std::uint64_t t) {
  // The multiplication gathers the low bits of the eight bytes into the top
  // byte, first byte highest; no partial products overlap.
  std::uint64_t block = 0;
  for (int i = 0; i < 8; ++i) block = (block << 8) | ((((t >> i) & kLowBits) * 0x8040201008040201ull) >> 56);
  return block;
}

// A half whose bytes m = 0 to 3 (most significant first) stand in the even
// bytes 2m, to the expanded layout: S-box k takes the last bit of nibble
// k - 1, nibble k and the first bit of nibble k + 1, around the half.
constexpr std::uint64_t ExpandFromEvenBytes(std::uint64_t o) {
  const std::uint64_t nibbles = ((o >> 4) & 0x000f000f000f000full) | ((o << 8) & 0x0f000f000f000f00ull);
  return (nibbles << 1) | (Rotl(nibbles, 13) & 0x2020202020202020ull) |
         (Rotl(nibbles, 53) & kLowBits);
}

struct Halves {
  std::uint64_t left, right;
};

constexpr Halves InitialPermutation(std::uint64_t t) {
  return {ExpandFromEvenBytes((t >> 8) & kEvenBytes), ExpandFromEvenBytes(t & kEvenBytes)};
}

// The halves (expanded) in the order they come out, to the transposed form
// of the output block.
constexpr std::uint64_t FinalPermutation(std::uint64_t first, std::uint64_t second) {
  const std::uint64_t y1 = (first >> 1) & 0x0f0f0f0f0f0f0f0full;
  const std::uint64_t y2 = (second >> 1) & 0x0f0f0f0f0f0f0f0full;
  const std::uint64_t v1 = (y1 << 4) | (y1 >> 8);
  const std::uint64_t v2 = (y2 << 4) | (y2 >> 8);
  return ((v1 & kEvenBytes) << 8) | (v2 & kEvenBytes);
}

constexpr bool InitialPermutationMatchesTheStandard() {
  for (int bit = 0; bit < 64; ++bit) {
    const std::uint64_t block = std::uint64_t{1} << bit;
    const std::uint64_t permuted = Permute(block, 64, kInitialPermutation, 64);
    const Halves h = InitialPermutation(TransposedFromBlock(block));
    if (h.left != Expand(static_cast<std::uint32_t>(permuted >> 32)) ||
        h.right != Expand(static_cast<std::uint32_t>(permuted))) {
      return false;
    }
  }
  return true;
}
static_assert(InitialPermutationMatchesTheStandard());

constexpr bool FinalPermutationMatchesTheStandard() {
  std::uint8_t final_permutation[64] = {};
  for (int i = 0; i < 64; ++i) final_permutation[kInitialPermutation[i] - 1] = static_cast<std::uint8_t>(i + 1);
  for (int bit = 0; bit < 64; ++bit) {
    const std::uint64_t preoutput = std::uint64_t{1} << bit;
    const std::uint64_t out = BlockFromTransposed(FinalPermutation(
        Expand(static_cast<std::uint32_t>(preoutput >> 32)), Expand(static_cast<std::uint32_t>(preoutput))));
    if (out != Permute(preoutput, 64, final_permutation, 64)) return false;
  }
  return true;
}
static_assert(FinalPermutationMatchesTheStandard());

// Every expanded value (halves, subkeys, table entries) has bits only in
// the six low bits of each byte, so a byte of one is a table index below 64.
constexpr std::uint64_t kFieldMask = 0x3f3f3f3f3f3f3f3full;

constexpr bool TablesStayInTheFields() {
  for (const auto& box : kTables.rounds) {
    for (const std::uint64_t entry : box) {
      if ((entry & ~kFieldMask) != 0) return false;
    }
  }
  for (const auto& chunk : kTables.choice2) {
    for (const std::uint64_t entry : chunk) {
      if ((entry & ~kFieldMask) != 0) return false;
    }
  }
  return true;
}
static_assert(TablesStayInTheFields());

// The swaps of a 12-bit salt: salt bit i exchanges expansion outputs i + 1
// and i + 25, which sit 32 bits apart; the mask marks the lower of each pair.
constexpr std::uint64_t SaltSwapMask(std::uint32_t salt) {
  std::uint64_t mask = 0;
  for (int i = 0; i < 12; ++i) {
    if ((salt >> i) & 1u) mask |= std::uint64_t{1} << ExpandedPosition(i + 1);
  }
  return mask;
}

constexpr std::uint64_t SwapSaltBits(std::uint64_t x, std::uint64_t mask) {
  const std::uint64_t t = (x ^ (x >> 32)) & mask;
  return x ^ t ^ (t << 32);
}

inline void Opaque(std::uint64_t& x) { asm("" : "+r"(x)); }

inline std::uint64_t RoundFunction(const std::uint64_t (*rounds)[64], std::uint64_t x) {
  // Combined as a tree: the eight lookups are independent, and a round's
  // time is the depth of its chain.
  std::uint64_t a = rounds[0][x & 0x3f] ^ rounds[1][(x >> 8) & 0x3f];
  std::uint64_t b = rounds[2][(x >> 16) & 0x3f] ^ rounds[3][(x >> 24) & 0x3f];
  std::uint64_t c = rounds[4][(x >> 32) & 0x3f] ^ rounds[5][(x >> 40) & 0x3f];
  std::uint64_t d = rounds[6][(x >> 48) & 0x3f] ^ rounds[7][(x >> 56) & 0x3f];
  // Keeps the compiler from turning the tree back into one long chain.
  Opaque(a);
  Opaque(b);
  Opaque(c);
  Opaque(d);
  return (a ^ b) ^ (c ^ d);
}

// Sixteen rounds on expanded halves; the halves come out as (r, l).
inline void Rounds(const std::uint64_t (*rounds)[64], const std::uint64_t* k, bool decipher,
                   std::uint64_t& l, std::uint64_t& r) {
  if (!decipher) {
#pragma GCC unroll 8
    for (int n = 0; n < kRounds; n += 2) {
      l ^= RoundFunction(rounds, r ^ k[n]);
      r ^= RoundFunction(rounds, l ^ k[n + 1]);
    }
  } else {
#pragma GCC unroll 8
    for (int n = kRounds - 1; n > 0; n -= 2) {
      l ^= RoundFunction(rounds, r ^ k[n]);
      r ^= RoundFunction(rounds, l ^ k[n - 1]);
    }
  }
}

inline std::uint64_t LoadLittleEndian(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

inline void StoreLittleEndian(char* p, std::uint64_t w) {
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  std::memcpy(p, &w, sizeof w);
}

// Byte to eight bytes of 0 or 1 by one multiplication: bit 7 - j of the
// byte lands on bit 8j + 7 of the product, with no overlapping terms.
inline std::uint64_t SpreadByteFast(std::uint64_t b) {
  return ((b * 0x8040201008040201ull) >> 7) & kLowBits;
}

constexpr bool SpreadByteFastIsExact() {
  for (std::uint64_t b = 0; b < 256; ++b) {
    if ((((b * 0x8040201008040201ull) >> 7) & kLowBits) != SpreadByte(b)) return false;
  }
  return true;
}
static_assert(SpreadByteFastIsExact());

}  // namespace

void SetKey(Context& context, const std::uint8_t (&key7)[8]) noexcept {
  std::uint64_t cd = 0;
  for (int i = 0; i < 8; ++i) cd |= kTables.choice1[i][key7[i] & 0x7f];
  std::uint32_t c = static_cast<std::uint32_t>(cd >> 32);
  std::uint32_t d = static_cast<std::uint32_t>(cd);
  const auto& pc2 = kTables.choice2;
#pragma GCC unroll 16
  for (int n = 0; n < kRounds; ++n) {
    const int s = kShifts[n];
    c = ((c << s) | (c >> (28 - s))) & 0x0fffffffu;
    d = ((d << s) | (d >> (28 - s))) & 0x0fffffffu;
    context.subkeys[n] = pc2[0][c >> 21] | pc2[1][(c >> 14) & 0x7f] | pc2[2][(c >> 7) & 0x7f] |
                         pc2[3][c & 0x7f] | pc2[4][d >> 21] | pc2[5][(d >> 14) & 0x7f] |
                         pc2[6][(d >> 7) & 0x7f] | pc2[7][d & 0x7f];
  }
}

void SetSalt(Context& context, std::uint32_t salt) noexcept {
  salt &= 0xfffu;
  if (context.table_salt == salt) return;
  const std::uint64_t mask = SaltSwapMask(salt);
  const std::uint64_t* from = &kTables.rounds[0][0];
  std::uint64_t* to = &context.salted[0][0];
  for (int i = 0; i < 8 * 64; ++i) to[i] = SwapSaltBits(from[i], mask);
  context.table_salt = salt;
}

std::uint64_t EncryptBlock(const Context& context, std::uint64_t block, bool decipher) noexcept {
  Halves h = InitialPermutation(TransposedFromBlock(block));
  Rounds(kTables.rounds, context.subkeys, decipher, h.left, h.right);
  return BlockFromTransposed(FinalPermutation(h.right, h.left));
}

void EncryptBits(const Context& context, char* bits, bool decipher) noexcept {
  std::uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t |= (LoadLittleEndian(bits + 8 * i) & kLowBits) << i;
  Halves h = InitialPermutation(t);
  Rounds(kTables.rounds, context.subkeys, decipher, h.left, h.right);
  t = FinalPermutation(h.right, h.left);
  for (int i = 0; i < 8; ++i) StoreLittleEndian(bits + 8 * i, (t >> i) & kLowBits);
}

std::uint64_t EncryptZeroRepeated(const Context& context, int count) noexcept {
  // Between encryptions the final and the initial permutation cancel, so the
  // halves only trade places; the expanded form is kept throughout.
  std::uint64_t l = 0;
  std::uint64_t r = 0;
  for (int i = 0; i < count; ++i) {
    if (i > 0) std::swap(l, r);
    Rounds(context.salted, context.subkeys, false, l, r);
  }
  const std::uint64_t mask = SaltSwapMask(context.table_salt);
  return BlockFromTransposed(FinalPermutation(SwapSaltBits(r, mask), SwapSaltBits(l, mask)));
}

std::uint64_t PackBits(const char* bits) noexcept {
  // As in BlockFromTransposed: one multiplication packs eight elements.
  std::uint64_t block = 0;
  for (int i = 0; i < 8; ++i) {
    block = (block << 8) | (((LoadLittleEndian(bits + 8 * i) & kLowBits) * 0x8040201008040201ull) >> 56);
  }
  return block;
}

void UnpackBits(std::uint64_t block, char* bits) noexcept {
  for (int i = 0; i < 8; ++i) StoreLittleEndian(bits + 8 * i, SpreadByteFast((block >> (56 - 8 * i)) & 0xff));
}

}  // namespace brellis::des
