// The cipher stream over the DES primitives of the shared library, and the
// byte-level tests of the stored forms.
#include <cstring>

#include "brellis.h"
#include "mailstore.h"

namespace mailstore {

void KeyText(const char* user, char (&key)[kBlockSize]) noexcept {
  std::size_t i = 0;
  for (; user != nullptr && i < kBlockSize && user[i] != '\0'; ++i) key[i] = user[i];
  for (; i < kBlockSize; ++i) key[i] = ' ';
}

KeyChain::KeyChain(const char* user) noexcept {
  std::memset(key_, 0, sizeof key_);
  char text[kBlockSize];
  KeyText(user, text);
  std::memcpy(key_, text, kBlockSize);
  brellis::get8(key_);
}

// The plain block is copied over the unpacked key as a NUL-terminated
// string, then the first eight bytes are unpacked again. Behind a NUL of the
// block the key keeps the elements the previous unpacking left there (bits of
// the previous key's first byte); both directions do the same, so they agree.
void KeyChain::Advance(const char (&plain)[kBlockSize]) noexcept {
  std::size_t i = 0;
  for (; i < kBlockSize && plain[i] != '\0'; ++i) key_[i] = plain[i];
  key_[i] = '\0';
  brellis::get8(key_);
}

// One DES operation on a block under the current key (flag 0 enciphers).
void KeyChain::Apply(const char (&in)[kBlockSize], char (&out)[kBlockSize], int flag) noexcept {
  char bits[64];
  std::memcpy(bits, in, kBlockSize);
  brellis::setkey(key_);
  brellis::get8(bits);
  brellis::encrypt(bits, flag);
  brellis::put8(bits);
  std::memcpy(out, bits, kBlockSize);
}

void KeyChain::EncipherBlock(char (&block)[kBlockSize]) noexcept {
  char cipher[kBlockSize];
  Apply(block, cipher, 0);
  Advance(block);
  std::memcpy(block, cipher, kBlockSize);
}

int KeyChain::DecipherBlock(char (&block)[kBlockSize]) noexcept {
  Apply(block, block, 1);
  int count = static_cast<int>(kBlockSize);
  if (block[7] == '\0') {
    count = 0;
    for (int j = 6; j >= 0; --j) {
      if (block[j] != '\0') {
        count = j + 1;
        break;
      }
    }
  }
  Advance(block);
  return count;
}

// ---------------------------------------------------------------------------

namespace {

// Moves input into the block being filled (fill bytes of it so far); true
// when the block is whole, fill then back at 0. A whole block straight from
// the input is one fixed-size copy.
bool FillBlock(char (&block)[kBlockSize], std::size_t& fill, const char*& in, std::size_t& n) noexcept {
  if (n == 0) return false;
  std::size_t take = kBlockSize - fill;
  if (n < take) take = n;
  if (take == kBlockSize) {
    std::memcpy(block, in, kBlockSize);
  } else {
    std::memcpy(block + fill, in, take);
  }
  fill += take;
  in += take;
  n -= take;
  if (fill < kBlockSize) return false;
  fill = 0;
  return true;
}

}  // namespace

void Encipherer::Block(char* out) noexcept {
  if (!ended_) {
    // What the decipherer will write of this block: all of it, unless byte 7
    // is NUL, which ends the text after the last non-NUL byte.
    std::size_t count = kBlockSize;
    if (block_[7] == '\0') {
      ended_ = true;
      count = 0;
      for (std::size_t j = 7; j-- > 0;) {
        if (block_[j] != '\0') {
          count = j + 1;
          break;
        }
      }
    }
    for (std::size_t j = 0; j < count; ++j) deciphered_ += block_[j] == '\n' ? 2 : 1;
  }
  chain_.EncipherBlock(block_);
  std::memcpy(out, block_, kBlockSize);
  fill_ = 0;
}

std::size_t Encipherer::Feed(const char* in, std::size_t n, char* out) noexcept {
  std::size_t written = 0;
  while (FillBlock(block_, fill_, in, n)) {
    Block(out + written);
    written += kBlockSize;
  }
  return written;
}

std::size_t Encipherer::Finish(char* out) noexcept {
  std::memset(block_ + fill_, 0, kBlockSize - fill_);
  Block(out);
  return kBlockSize;
}

// Every block is copied out whole (a fixed-size copy the compiler inlines);
// only the count of text bytes advances, so the padding of the last block is
// dropped.
std::size_t Decipherer::Feed(const char* in, std::size_t n, char* out) noexcept {
  std::size_t written = 0;
  while (!done_ && FillBlock(block_, fill_, in, n)) {
    ++blocks_;
    const int count = chain_.DecipherBlock(block_);
    std::memcpy(out + written, block_, kBlockSize);
    written += static_cast<std::size_t>(count);
    if (count < static_cast<int>(kBlockSize)) done_ = true;
  }
  return written;
}

// ---------------------------------------------------------------------------

bool IsMarkedHeader(const char* line, std::size_t length) noexcept {
  return length >= 5 && std::memcmp(line, "CRYPT", 5) == 0;
}

bool LooksEnciphered(const char* line, std::size_t length) noexcept {
  std::size_t k = 0;
  while (k < length && IsPrintable(static_cast<unsigned char>(line[k]))) ++k;
  return k + 1 < length;
}

void PackEntry(const MaildropEntry& entry, unsigned char (&out)[kEntrySize]) noexcept {
  const auto size = static_cast<std::uint32_t>(entry.size);
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<unsigned char>(entry.number >> (8 * i));
    out[4 + i] = static_cast<unsigned char>(size >> (8 * i));
  }
}

MaildropEntry UnpackEntry(const unsigned char* in) noexcept {
  std::uint32_t number = 0;
  std::uint32_t size = 0;
  for (int i = 3; i >= 0; --i) {
    number = (number << 8) | in[i];
    size = (size << 8) | in[4 + i];
  }
  return MaildropEntry{number, static_cast<std::int32_t>(size)};
}

namespace {

int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool FileNumberOfName(const char* name, std::uint32_t* number) noexcept {
  std::size_t digits = 0;
  while (name[digits] != '\0' && HexValue(name[digits]) >= 0) ++digits;
  std::uint32_t value = 0;
  if (digits >= 8) {
    for (std::size_t i = 0; i < 8; i += 2) {
      value = (value << 8) | static_cast<std::uint32_t>(HexValue(name[i]) * 16 + HexValue(name[i + 1]));
    }
  } else if (digits > 0 && std::strcmp(name + digits, ".msg") == 0) {
    for (std::size_t i = 0; i < digits; ++i) value = (value << 4) | static_cast<std::uint32_t>(HexValue(name[i]));
  } else {
    return false;
  }
  *number = value;
  return true;
}

}  // namespace mailstore
