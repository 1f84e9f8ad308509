// crypt against the C library's crypt, and the message cipher's key chain
// (setkey, one encrypt, two get8 and one put8 per 8-byte block) against
// OpenSSL's DES_set_key_unchecked + DES_ecb_encrypt.

#include <benchmark/benchmark.h>
#include <crypt.h>
#include <openssl/des.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "brellis.h"

namespace {

// Times password hashing and message enciphering in brellis beside libcrypt and OpenSSL doing
// matching work. The crypt pairs cycle through the same passwords, once with a fixed salt and once
// with a new salt per call, so the cost of a salt change shows in the difference. The chain pair
// enciphers the same 64 KiB text block by block. Two further loops time encrypt and setkey apart,
// which helps to tell where a change in the chain comes from.
const char* const kPasswords[] = {"anna", "secret12", "Tr0ub4dor&3", "x", "mailbox!", "p4ss"};
constexpr int kPasswordCount = sizeof kPasswords / sizeof kPasswords[0];
const char* const kUsers[] = {"anna", "bert", "carla", "dieter", "emil", "frieda", "gustav"};
constexpr int kUserCount = sizeof kUsers / sizeof kUsers[0];

void BM_CryptOurs(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(brellis::crypt(kPasswords[i++ % kPasswordCount], "an"));
  }
  state.counters["hashes/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CryptOurs);

void BM_CryptLibcrypt(benchmark::State& state) {
  // crypt_r keeps its working state in memory from the caller. make_unique zeroes it, as crypt_r
  // needs before a first call, and allocating it outside the loop keeps that cost untimed.
  auto data = std::make_unique<crypt_data>();
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(::crypt_r(kPasswords[i++ % kPasswordCount], "an", data.get()));
  }
  state.counters["hashes/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CryptLibcrypt);

// Password checks of different users: the salt changes on every call.
void BM_CryptOursSaltPerUser(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    // The 6 passwords and 7 users share no common factor, so 42 different pairs pass before one
    // repeats; at i = 6 the first password meets gustav.
    benchmark::DoNotOptimize(brellis::crypt(kPasswords[i % kPasswordCount], kUsers[i % kUserCount]));
    ++i;
  }
  state.counters["hashes/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CryptOursSaltPerUser);

void BM_CryptLibcryptSaltPerUser(benchmark::State& state) {
  auto data = std::make_unique<crypt_data>();
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        ::crypt_r(kPasswords[i % kPasswordCount], kUsers[i % kUserCount], data.get()));
    ++i;
  }
  state.counters["hashes/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CryptLibcryptSaltPerUser);

constexpr std::size_t kMessageSize = 64 * 1024;

std::vector<unsigned char> MakeMessage() {
  std::vector<unsigned char> text(kMessageSize);
  // The literal has 15 characters before its terminator, so no NUL enters the text. As 15 is not a
  // multiple of 8, neighbouring blocks differ and the chain keeps changing keys.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<unsigned char>("Subject: hello\n"[i % 15]);
  return text;
}

// Each block is enciphered under a key taken from the previous plain block.
void BM_KeyChainOurs(benchmark::State& state) {
  const std::vector<unsigned char> text = MakeMessage();
  std::vector<unsigned char> out(text.size());
  for (auto _ : state) {
    char key[64] = {};
    std::memcpy(key, "anna    ", 8);
    for (std::size_t at = 0; at < text.size(); at += 8) {
      char block[64];
      // get8 spreads the 8 packed bytes over the 64 elements in place, the form setkey takes. It
      // runs on every pass because the copy at the loop's end puts packed bytes back into key.
      brellis::get8(key);
      brellis::setkey(key);
      std::memcpy(block, text.data() + at, 8);
      brellis::get8(block);
      brellis::encrypt(block, 0);
      brellis::put8(block);
      std::memcpy(out.data() + at, block, 8);
      // The next key is the plain block, not the cipher in out: bytes 0 to 7 become the key for
      // bytes 8 to 15.
      std::memcpy(key, text.data() + at, 8);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_KeyChainOurs);

void BM_KeyChainOpenSSL(benchmark::State& state) {
  const std::vector<unsigned char> text = MakeMessage();
  std::vector<unsigned char> out(text.size());
  for (auto _ : state) {
    DES_cblock key;
    std::memcpy(key, "anna    ", 8);
    DES_key_schedule schedule;
    for (std::size_t at = 0; at < text.size(); at += 8) {
      // Text bytes used as a key rarely have DES parity; the unchecked setter takes them as they
      // are.
      DES_set_key_unchecked(&key, &schedule);
      DES_cblock in;
      DES_cblock cipher;
      std::memcpy(in, text.data() + at, 8);
      DES_ecb_encrypt(&in, &cipher, &schedule, DES_ENCRYPT);
      std::memcpy(out.data() + at, cipher, 8);
      std::memcpy(key, text.data() + at, 8);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_KeyChainOpenSSL);

// The cipher alone, one key for every block.
void BM_EncryptOnlyOurs(benchmark::State& state) {
  char key[64] = {};
  std::memcpy(key, "anna    ", 8);
  brellis::get8(key);
  brellis::setkey(key);
  char block[64] = {};
  for (auto _ : state) {
    // Works in place, so each pass enciphers the result of the one before.
    brellis::encrypt(block, 0);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 8);
}
BENCHMARK(BM_EncryptOnlyOurs);

void BM_SetkeyOnlyOurs(benchmark::State& state) {
  char key[64] = {};
  std::memcpy(key, "anna    ", 8);
  brellis::get8(key);
  for (auto _ : state) {
    brellis::setkey(key);
    // Flips one element of the unpacked key so that consecutive calls do not get the same input.
    key[3] ^= 1;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SetkeyOnlyOurs);

}  // namespace
