// Threads hashing and enciphering at once get what one thread gets: key
// state and crypt's result belong to the calling thread.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "brellis.h"

namespace {

using BitArray = std::array<char, 64>;

BitArray Bits(std::uint64_t value) {
  BitArray bits{};
  for (int k = 0; k < 64; ++k) bits[k] = static_cast<char>((value >> (63 - k)) & 1);
  return bits;
}

constexpr int kThreads = 8;
constexpr int kRepeats = 40;

struct Work {
  std::string password, salt;
  std::uint64_t key;
  std::uint64_t plain;
};

std::vector<Work> MakeWork() {
  std::vector<Work> work;
  const char* salts[] = {"ab", "Z9", "a_", "x", "-@", "..", "anna", "qQ"};
  for (int t = 0; t < kThreads; ++t) {
    work.push_back({"pw" + std::to_string(t * 7919), salts[t],
                    0x133457799BBCDFF1ull * static_cast<std::uint64_t>(t + 1),
                    0x0123456789ABCDEFull ^ static_cast<std::uint64_t>(t)});
  }
  return work;
}

struct Result {
  std::string hash;
  BitArray cipher;
};

// Loads the key, hashes (which replaces it), loads it again and enciphers.
// In between, a held crypt result and the loaded key must stay untouched
// by the other threads.
Result RunCase(const Work& w, bool* held_ok) {
  BitArray key = Bits(w.key);
  brellis::setkey(key.data());
  const char* held = brellis::crypt(w.password.c_str(), w.salt.c_str());
  Result result{held, {}};
  brellis::setkey(key.data());
  BitArray block = Bits(w.plain);
  brellis::encrypt(block.data(), 0);
  result.cipher = block;
  std::this_thread::yield();
  BitArray back = block;
  brellis::encrypt(back.data(), 1);
  *held_ok = result.hash == held && back == Bits(w.plain);
  return result;
}

TEST(DesThreadsTest, ConcurrentThreadsGetTheSingleThreadResults) {
  const std::vector<Work> work = MakeWork();
  std::vector<Result> expected;
  for (const Work& w : work) {
    bool ok = false;
    expected.push_back(RunCase(w, &ok));
    ASSERT_TRUE(ok);
  }

  std::atomic<int> ready{0};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kRepeats; ++i) {
        // Each thread also works through its neighbour's case, so that
        // different keys and salts are in use at the same moment.
        const Work& w = work[(t + i) % kThreads];
        bool held_ok = false;
        const Result r = RunCase(w, &held_ok);
        const Result& e = expected[(t + i) % kThreads];
        if (!held_ok || r.hash != e.hash || r.cipher != e.cipher) mismatches.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(DesThreadsTest, AKeyLoadedInOneThreadIsNotSeenByAnother) {
  BitArray key = Bits(0x133457799BBCDFF1);
  brellis::setkey(key.data());
  std::thread other([] {
    // A fresh thread starts with its own key state; loading a key there
    // leaves this thread's key alone.
    BitArray other_key = Bits(0x0E329232EA6D0D73);
    brellis::setkey(other_key.data());
    BitArray block = Bits(0x8787878787878787);
    brellis::encrypt(block.data(), 0);
    EXPECT_EQ(block, Bits(0));
    EXPECT_NE(brellis::crypt("x", "yz"), nullptr);
  });
  other.join();
  BitArray block = Bits(0x0123456789ABCDEF);
  brellis::encrypt(block.data(), 0);
  EXPECT_EQ(block, Bits(0x85E813540F0AB405));
}

}  // namespace
