// The key chain's ceiling: deciphering a cipher stream in memory with
// nothing but what the chain needs per 8-byte block (unpack the key, one
// setkey, unpack the block, one encrypt, pack), the next key taken from the
// plain block. No deciphering of a stored message can be faster with these
// primitives; the benchmarks measure their paths against it.
#pragma once

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "brellis.h"
#include "mailstore.h"

namespace bench {

inline void DecipherAtTheCeiling(const std::string& stream, const char* user) {
  char key[64] = {};
  mailstore::KeyText(user, reinterpret_cast<char(&)[mailstore::kBlockSize]>(key));
  for (std::size_t at = 0; at + 8 <= stream.size(); at += 8) {
    char block[64];
    std::memcpy(block, stream.data() + at, 8);
    brellis::get8(key);
    brellis::setkey(key);
    brellis::get8(block);
    brellis::encrypt(block, 1);
    brellis::put8(block);
    std::memcpy(key, block, 8);
  }
  benchmark::DoNotOptimize(key);
}

}  // namespace bench
