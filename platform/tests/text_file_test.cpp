// Text-mode translation byte by byte, across every split of the input, and
// the streams and temporary files over real files.
#include "platform/text_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "suite_testing.h"

namespace {

using platform::TextDecoder;

std::string DecodeInPieces(const std::string& in, std::size_t split) {
  TextDecoder decoder;
  std::string out(in.size() + 2, '\0');
  std::size_t n = decoder.Decode(in.data(), split, out.data());
  n += decoder.Decode(in.data() + split, in.size() - split, out.data() + n);
  n += decoder.Finish(out.data() + n);
  out.resize(n);
  return out;
}

TEST(TextDecoder, CrLfBecomesLfAtEverySplit) {
  const struct {
    std::string file, text;
  } cases[] = {
      {"", ""},
      {"a\r\nb\r\n", "a\nb\n"},
      {"a\nb", "a\nb"},             // bare LF unchanged
      {"a\rb", "a\rb"},             // lone CR kept
      {"\r", "\r"},                 // CR at the end of the file
      {"\r\r\n", "\r\n"},           // CR before a CR LF pair
      {"\r\n\r\n", "\n\n"},
      {"x\n\r", "x\n\r"},
      {std::string("\0\r\n\xff", 4), std::string("\0\n\xff", 3)},
  };
  for (const auto& c : cases) {
    for (std::size_t split = 0; split <= c.file.size(); ++split) {
      EXPECT_EQ(DecodeInPieces(c.file, split), c.text) << "split " << split;
    }
  }
}

TEST(TextEncoder, LfBecomesCrLfOnly) {
  const std::string in("a\nb\r\n\r\0\n", 9);
  std::string out(2 * in.size(), '\0');
  out.resize(platform::EncodeText(in.data(), in.size(), out.data()));
  EXPECT_EQ(out, std::string("a\r\nb\r\r\n\r\0\r\n", 12));
}

TEST(TextReader, ReadsAcrossBufferBoundariesAndLines) {
  suite_testing::TestDirs dirs;
  const std::string path = dirs.tmp() + "/f";
  // The CR of a pair sits at the last byte of the reader's first buffer.
  const std::string head(8191, 'a');
  suite_testing::WriteFile(path, head + "\r\nline\rtwo\r\n" + std::string(300, 'b') + "\r");
  platform::TextReader reader;
  ASSERT_EQ(reader.Open(path.c_str()), 0);
  std::string all;
  char buffer[1000];
  for (long n; (n = reader.Read(buffer, 7)) > 0;) all.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(all, head + "\nline\rtwo\n" + std::string(300, 'b') + "\r");
  // Buffers larger than the reader's own are filled without it, alone and
  // after a small read has left part of a piece waiting.
  for (const std::size_t first : {0, 5, 8191}) {
    ASSERT_EQ(reader.Rewind(), 0);
    std::string big(20000, '\0'), again;
    if (first > 0) again.append(big.data(), static_cast<std::size_t>(reader.Read(big.data(), first)));
    for (long n; (n = reader.Read(big.data(), big.size())) > 0;) again.append(big.data(), static_cast<std::size_t>(n));
    EXPECT_EQ(again, all) << first;
  }

  ASSERT_EQ(reader.Rewind(), 0);
  char line[255];
  EXPECT_EQ(reader.ReadLine(line, 254), 254);  // limit like fgets with 255
  ASSERT_EQ(reader.Rewind(), 0);
  std::string lines;
  long n = 0;
  int count = 0;
  while ((n = reader.ReadLine(line, 254)) > 0) {
    lines.append(line, static_cast<std::size_t>(n));
    ++count;
  }
  EXPECT_EQ(lines, all);
  EXPECT_EQ(count, 33 + 1 + 2);  // 8191 = 32 * 254 + 63: 33 chunks, then 1, then 254 + 47
}

TEST(TextWriter, StoresLfAsCrLfAndReportsFailure) {
  suite_testing::TestDirs dirs;
  const std::string path = dirs.tmp() + "/w";
  {
    platform::TextWriter writer;
    ASSERT_EQ(writer.Open(path.c_str(), O_TRUNC), 0);
    const std::string big(40000, '\n');  // larger than the writer's buffer
    ASSERT_EQ(writer.Write("x\ry\n", 4), 0);
    ASSERT_EQ(writer.Write(big.data(), big.size()), 0);
    ASSERT_EQ(writer.Close(), 0);
  }
  std::string expected = "x\ry\r\n";
  for (int i = 0; i < 40000; ++i) expected += "\r\n";
  EXPECT_EQ(suite_testing::ReadFile(path), expected);

  // A link planted at the target is not followed.
  const std::string victim = dirs.tmp() + "/victim";
  suite_testing::WriteFile(victim, "keep");
  const std::string link = dirs.tmp() + "/link";
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  platform::TextWriter writer;
  EXPECT_NE(writer.Open(link.c_str(), O_TRUNC), 0);
  EXPECT_EQ(suite_testing::ReadFile(victim), "keep");

  // A write error is reported and sticks.
  const int fd = open(path.c_str(), O_RDONLY);
  platform::TextWriter bad;
  bad.Attach(fd);
  ASSERT_EQ(bad.Write("a\n", 2), 0);
  EXPECT_NE(bad.Flush(), 0);
  EXPECT_NE(bad.Write("b", 1), 0);
  close(fd);
}

TEST(TempFile, ExclusiveOwnerOnlyAndRemoved) {
  suite_testing::TestDirs dirs;
  std::string kept;
  {
    platform::TempFile a;
    platform::TempFile b;
    ASSERT_EQ(a.Create(dirs.tmp().c_str(), "x.", ".tmp"), 0);
    ASSERT_EQ(b.Create(dirs.tmp().c_str(), "x.", ".tmp"), 0);
    EXPECT_STRNE(a.path(), b.path());
    struct stat st {};
    ASSERT_EQ(lstat(a.path(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    kept = b.path();
    b.Keep();
  }
  const auto left = suite_testing::ListDir(dirs.tmp());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(dirs.tmp() + "/" + left[0], kept);
  {
    platform::FileRemover remover(kept.c_str());
  }
  EXPECT_FALSE(suite_testing::FileExists(kept));

  platform::TempFile missing;
  EXPECT_NE(missing.Create((dirs.tmp() + "/no/such").c_str(), "x.", ""), 0);
}

}  // namespace
