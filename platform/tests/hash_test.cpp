// FNV-1a against values of the byte loops the lock places, lock keys and
// host tags were first built with: a change here moves stored forms.
#include "platform/hash.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using platform::Fnv1a32;
using platform::Fnv1a64;

static_assert(Fnv1a32("a") == 0xe40c292cu);  // usable in constant expressions

TEST(Fnv1a, KnownValues) {
  const struct {
    std::string_view text;
    std::uint32_t h32;
    std::uint64_t h64;
  } cases[] = {
      {"", 0x811c9dc5u, 0xcbf29ce484222325ull},
      {"a", 0xe40c292cu, 0xaf63dc4c8601ec8cull},
      {"foobar", 0xbf9cf968u, 0x85944171f73967e8ull},
      {"/Q_INI", 0xf761fc80u, 0xee8ff886b1d3d080ull},
      {"mail-a/Q_INI/anna", 0x401e6210u, 0x53bcd8fe666e83f0ull},
      {"/tmp/etc/.locks/boot.ns/Q_INI", 0x2edf090eu, 0x9826e834aacae06eull},
      {"\xff\x80x", 0x0caaacb6u, 0xfad3b11be5873d96ull},  // bytes above 0x7f count unsigned
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fnv1a32(c.text), c.h32) << c.text;
    EXPECT_EQ(Fnv1a64(c.text), c.h64) << c.text;
  }
}

TEST(Fnv1a, PiecesContinueFromState) {
  EXPECT_EQ(Fnv1a64("/Q_INI/anna", Fnv1a64("mail-a")), 0x53bcd8fe666e83f0ull);
  EXPECT_EQ(Fnv1a32("/Q_INI/anna", Fnv1a32("mail-a")), 0x401e6210u);
  EXPECT_EQ(Fnv1a64("", Fnv1a64("a")), Fnv1a64("a"));
  // A seeded start, as the per-address table of the server uses.
  const unsigned char address[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  EXPECT_EQ(Fnv1a64({reinterpret_cast<const char*>(address), sizeof address}, 0x1234 ^ platform::kFnv64Basis),
            0xceade5f047b69a7bull);
}

}  // namespace
