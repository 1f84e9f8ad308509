// setkey, encrypt, get8 and put8: standard DES on 64-element bit arrays.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "brellis.h"

namespace {

using BitArray = std::array<char, 64>;

// Element k is DES bit k + 1, the most significant bit of the block first.
BitArray Bits(std::uint64_t value) {
  BitArray bits{};
  // Bit 63 of the value goes to element 0, so Bits(1) sets element 63 alone.
  for (int k = 0; k < 64; ++k) bits[k] = static_cast<char>((value >> (63 - k)) & 1);
  return bits;
}

struct KnownAnswer {
  std::uint64_t key, plain, cipher;
};

// FIPS/NBS validation values: the classic worked example, variable
// plaintext, variable key, permutation and S-box entries.
constexpr KnownAnswer kKnownAnswers[] = {
    {0x133457799BBCDFF1, 0x0123456789ABCDEF, 0x85E813540F0AB405},
    {0x0E329232EA6D0D73, 0x8787878787878787, 0x0000000000000000},
    {0x0101010101010101, 0x8000000000000000, 0x95F8A5E5DD31D900},
    {0x0101010101010101, 0x4000000000000000, 0xDD7F121CA5015619},
    {0x8001010101010101, 0x0000000000000000, 0x95A8D72813DAA94D},
    {0x4001010101010101, 0x0000000000000000, 0x0EEC1487DD8C26D5},
    {0x1046913489980131, 0x0000000000000000, 0x88D55E54F54C97B4},
    {0x7CA110454A1A6E57, 0x01A1D6D039776742, 0x690F5B0D9A26939B},
    {0x0131D9619DC1376E, 0x5CD54CA83DEF57DA, 0x7A389D10354BD271},
};

// Salts an earlier crypt call may leave behind, none of them zero.
constexpr const char* kEarlierSalts[] = {"zz", "Ab", "_@", "a", "9/"};

// Each vector runs after each salt, because crypt works on the same key state as setkey and
// encrypt. A salt still in effect after setkey would change the cipher and miss the known answer.
TEST(DesTest, KnownAnswersWhateverSaltCryptUsedBefore) {
  int i = 0;
  for (const KnownAnswer& kat : kKnownAnswers) {
    for (const char* salt : kEarlierSalts) {
      SCOPED_TRACE(testing::Message() << "vector " << i << " after crypt salt \"" << salt << "\"");
      ASSERT_NE(brellis::crypt("secret", salt), nullptr);
      BitArray key = Bits(kat.key);
      brellis::setkey(key.data());
      BitArray block = Bits(kat.plain);
      brellis::encrypt(block.data(), 0);
      EXPECT_EQ(block, Bits(kat.cipher));
      // Works on the block just enciphered without loading the key again, so encrypt must leave
      // the key as it found it.
      brellis::encrypt(block.data(), 1);
      EXPECT_EQ(block, Bits(kat.plain));
      // Any non-zero flag deciphers.
      block = Bits(kat.cipher);
      brellis::encrypt(block.data(), -7);
      EXPECT_EQ(block, Bits(kat.plain));
    }
    ++i;
  }
}

// The key is loaded once for all four blocks, so each change of direction has to work from the
// same loaded key. Enciphering twice means the second deciphering starts from a cipher, not from
// plain text.
TEST(DesTest, EncipherThenDecipherReturnsTheBlockAcrossDirectionChanges) {
  BitArray key = Bits(0x133457799BBCDFF1);
  brellis::setkey(key.data());
  constexpr std::uint64_t kPlain[] = {0, ~std::uint64_t{0}, 0x0123456789ABCDEF, 0x8000000000000001};
  for (const std::uint64_t plain : kPlain) {
    BitArray block = Bits(plain);
    brellis::encrypt(block.data(), 0);
    brellis::encrypt(block.data(), 0);
    // Holds because this is not one of the weak keys of DES, under which enciphering twice gives
    // the block back.
    EXPECT_NE(block, Bits(plain));
    brellis::encrypt(block.data(), 1);
    brellis::encrypt(block.data(), 1);
    EXPECT_EQ(block, Bits(plain)) << std::hex << plain;
  }
}

// Pins down that crypt and setkey share one key: after crypt, a caller has to load its own key
// again before using encrypt.
TEST(DesTest, CryptBetweenEncipherAndDecipherReplacesTheKey) {
  BitArray key = Bits(0x133457799BBCDFF1);
  brellis::setkey(key.data());
  BitArray block = Bits(0x0123456789ABCDEF);
  brellis::encrypt(block.data(), 0);
  ASSERT_EQ(block, Bits(0x85E813540F0AB405));
  ASSERT_NE(brellis::crypt("other", "ab"), nullptr);
  brellis::encrypt(block.data(), 1);
  // The block was deciphered under the key crypt made from "other", so the plain text does not
  // come back.
  EXPECT_NE(block, Bits(0x0123456789ABCDEF));
  // Loading the key again restores it.
  block = Bits(0x85E813540F0AB405);
  brellis::setkey(key.data());
  brellis::encrypt(block.data(), 1);
  EXPECT_EQ(block, Bits(0x0123456789ABCDEF));
}

TEST(DesTest, ParityElementsAreIgnoredAndKeyElementsAreNot) {
  const KnownAnswer& kat = kKnownAnswers[0];
  // Bit i of flip stands for the parity element of key byte i. Steps of 0x11 give 16 patterns with
  // equal halves: 0x11 flips elements 7 and 39, 0xff flips all eight.
  for (int flip = 0; flip <= 0xff; flip += 0x11) {
    BitArray key = Bits(kat.key);
    for (int i = 0; i < 8; ++i) {
      if ((flip >> i) & 1) key[8 * i + 7] ^= 1;
    }
    brellis::setkey(key.data());
    BitArray block = Bits(kat.plain);
    brellis::encrypt(block.data(), 0);
    EXPECT_EQ(block, Bits(kat.cipher)) << "parity flips " << flip;
  }
  for (int element = 0; element < 64; ++element) {
    // Elements 7, 15 and so on to 63 are parity, which leaves 56 elements that must each change
    // the cipher.
    if (element % 8 == 7) continue;
    BitArray key = Bits(kat.key);
    // Flipping with 1 keeps the element at 0 or 1, the values a bit array holds.
    key[element] ^= 1;
    brellis::setkey(key.data());
    BitArray block = Bits(kat.plain);
    brellis::encrypt(block.data(), 0);
    EXPECT_NE(block, Bits(kat.cipher)) << "key element " << element;
  }
}

TEST(DesTest, Get8UnpacksMostSignificantBitFirstAndPut8PacksBack) {
  constexpr std::uint64_t kPatterns[] = {0, ~std::uint64_t{0}, 0x8000000000000000, 0x0000000000000001,
                                         0x0123456789ABCDEF, 0xA55A0FF0C33C9669};
  for (const std::uint64_t pattern : kPatterns) {
    std::array<char, 64> buffer;
    // The filler is neither 0 nor 1, so an element that get8 failed to write shows up in the
    // comparison.
    buffer.fill('\x5c');
    // The packed form takes the first eight elements, highest byte first: 0x0123456789ABCDEF puts
    // 0x01 in element 0 and 0xEF in element 7.
    for (int i = 0; i < 8; ++i) buffer[i] = static_cast<char>(pattern >> (56 - 8 * i));
    brellis::get8(buffer.data());
    EXPECT_EQ(buffer, Bits(pattern)) << std::hex << pattern;
    brellis::put8(buffer.data());
    // Only the first eight elements are compared; what put8 leaves in the other 56 is not tested.
    for (int i = 0; i < 8; ++i) {
      // Where char is signed, 0xA5 would read as -91 and never equal 165, hence the cast.
      EXPECT_EQ(static_cast<unsigned char>(buffer[i]), (pattern >> (56 - 8 * i)) & 0xff)
          << std::hex << pattern << " byte " << i;
    }
  }
}

TEST(DesTest, MessageStepsThroughBytesMatchTheKnownAnswer) {
  // The cipher of message files: key bytes and block bytes through get8,
  // one encrypt, put8 back to bytes.
  const unsigned char key_bytes[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
  const unsigned char plain[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  const unsigned char cipher[8] = {0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05};
  // Room for 64 elements although only 8 bytes are copied in, because get8 spreads them over the
  // same array.
  char key[64] = {};
  char block[64] = {};
  std::memcpy(key, key_bytes, 8);
  std::memcpy(block, plain, 8);
  // Must come before setkey, which expects one bit per element and not packed bytes.
  brellis::get8(key);
  brellis::setkey(key);
  brellis::get8(block);
  brellis::encrypt(block, 0);
  brellis::put8(block);
  EXPECT_EQ(std::memcmp(block, cipher, 8), 0);
}

// The null calls come first and the known answer follows, to show that they did no harm to later
// use. As a key is loaded in between, this does not tell whether setkey(nullptr) keeps an earlier
// key.
TEST(DesTest, NullArgumentsAreIgnored) {
  brellis::setkey(nullptr);
  brellis::encrypt(nullptr, 0);
  brellis::get8(nullptr);
  brellis::put8(nullptr);
  BitArray key = Bits(kKnownAnswers[0].key);
  brellis::setkey(key.data());
  BitArray block = Bits(kKnownAnswers[0].plain);
  brellis::encrypt(block.data(), 0);
  EXPECT_EQ(block, Bits(kKnownAnswers[0].cipher));
}

}  // namespace
