// The frame's checks on a package of its own: the argument count range, what
// a refused call leaves alone, the fresh trace the body runs under, the
// identity handed over, and a body that throws.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "brellis.h"
#include "rexx_frame.h"
#include "suite_testing.h"

namespace {

// Answers "<first trace entry> <trace depth> <argc>".
ULONG Echo(ULONG argc, PRXSTRING, PRXSTRING result) {
  std::int16_t entries[brellis::kFuncStackSize];
  const int depth = brellis::SnapshotTrace(entries);
  const std::string text = std::to_string(entries[0]) + " " + std::to_string(depth) + " " + std::to_string(argc);
  rexx::SetResult(result, text.c_str());
  return rexx::kValidCall;
}

ULONG Throw(ULONG, PRXSTRING, PRXSTRING) { throw std::runtime_error("body failed"); }

constexpr rexx::Function kFunctions[] = {
    {"FrameEcho", 7001, 1, 2, rexx::Kind::kFunction, Echo},
    {"FrameOwnEtc", 7002, 0, 0, rexx::Kind::kOwnEtcPath, Echo},
    {"FrameThrow", 7003, 0, 0, rexx::Kind::kFunction, Throw},
};
constexpr rexx::Package kPackage{"FRAME", "frame", {"Frame test package", "Jan  1 2000", nullptr, "frame.err"},
                                 false, kFunctions};
static_assert(rexx::IndexOfExport(kPackage, "FRAMEOWNETC") == 1);
static_assert(rexx::IdentityFits(kPackage.identity));

struct Outcome {
  ULONG rc;
  std::string result;
};

// Calls the function at index with argc omitted arguments.
Outcome Call(std::size_t index, ULONG argc) {
  RXSTRING args[3] = {};
  char buffer[256] = "untouched";
  RXSTRING result{9, buffer};
  const ULONG rc = rexx::Run(kPackage, index, argc, args, &result);
  return {rc, std::string(result.strptr, result.strlength)};
}

void SetAll(const char* value) {
  ASSERT_TRUE(brellis::SetVariable(brellis::ETCPath, value));
  ASSERT_TRUE(brellis::SetVariable(brellis::program_name, value));
  ASSERT_TRUE(brellis::SetVariable(brellis::program_date, value));
  ASSERT_TRUE(brellis::SetVariable(brellis::program_log_file, value));
  ASSERT_TRUE(brellis::SetVariable(brellis::program_err_file, value));
}

TEST(RexxFrame, ArgumentCountRangeAndTrace) {
  suite_testing::TestDirs dirs;
  const struct {
    ULONG argc;
    Outcome expected;
  } cases[] = {
      {0, {40, "untouched"}},
      {1, {0, "7001 1 1"}},
      {2, {0, "7001 1 2"}},
      {3, {40, "untouched"}},
  };
  for (const auto& c : cases) {
    SetAll("earlier");
    brellis::FuncIndex.store(5);
    const Outcome got = Call(0, c.argc);
    EXPECT_EQ(got.rc, c.expected.rc) << c.argc;
    EXPECT_EQ(got.result, c.expected.result) << c.argc;
    EXPECT_EQ(brellis::FuncIndex.load(), 0) << c.argc;
    // A refused call hands over no identity.
    EXPECT_STREQ(brellis::program_name, c.expected.rc == 0 ? "Frame test package" : "earlier") << c.argc;
  }
  // A missing argument array or result buffer is an incorrect call too.
  RXSTRING one{1, const_cast<char*>("x")};
  EXPECT_EQ(rexx::Run(kPackage, 0, 1, nullptr, &one), 40u);
  EXPECT_EQ(rexx::Run(kPackage, 0, 1, &one, nullptr), 40u);
}

TEST(RexxFrame, IdentityWithAndWithoutEtcPath) {
  suite_testing::TestDirs dirs;
  SetAll("earlier");
  EXPECT_EQ(Call(1, 0).rc, 0u);
  EXPECT_STREQ(brellis::ETCPath, "earlier");
  EXPECT_STREQ(brellis::program_name, "Frame test package");
  EXPECT_STREQ(brellis::program_date, "Jan  1 2000");
  EXPECT_STREQ(brellis::program_err_file, "frame.err");
  EXPECT_STREQ(brellis::program_log_file, "earlier");  // the package names none

  EXPECT_EQ(Call(0, 1).rc, 0u);
  EXPECT_EQ(brellis::ETCPath, dirs.etc());
}

TEST(RexxFrame, ThrowingBodyIsAnIncorrectCall) {
  suite_testing::TestDirs dirs;
  EXPECT_EQ(Call(2, 0).rc, 40u);
  EXPECT_EQ(brellis::FuncIndex.load(), 0);
}

}  // namespace
