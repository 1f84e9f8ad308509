// The cipher stream against a reference written from the format's rules on
// an independent DES (OpenSSL's, used here as an oracle only), the stored
// forms, and the committed known-answer files.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/des.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "mailstore.h"
#include "stored_text.h"
#include "suite_testing.h"

namespace {

using mailtool_testing::StoredForm;

using suite_testing::ReadFile;
using suite_testing::WriteFile;

std::string Des(const std::string& key8, const std::string& block8) {
  DES_cblock key;
  std::memcpy(key, key8.data(), 8);
  DES_key_schedule schedule;
  DES_set_key_unchecked(&key, &schedule);
  DES_cblock in;
  DES_cblock out;
  std::memcpy(in, block8.data(), 8);
  DES_ecb_encrypt(&in, &out, &schedule, DES_ENCRYPT);
  return std::string(reinterpret_cast<const char*>(out), 8);
}

// The rules as written: key text blank-filled to 8; block i under Ki; the
// last block is the remainder padded with NULs (a whole extra block when the
// length is a multiple of 8); K(i+1) is the plain block up to its first NUL,
// then a 0 byte, then the elements 0/1 that Ki's unpacking left behind
// (bits 6-k .. 0 of Ki's first byte).
std::string Reference(const std::string& text, const std::string& user) {
  std::string key = user.substr(0, 8);
  key.resize(8, ' ');
  std::string out;
  for (std::size_t at = 0;; at += 8) {
    std::string block = text.substr(at, 8);
    const bool last = block.size() < 8;
    block.resize(8, '\0');
    out += Des(key, block);
    std::string next(8, '\0');
    const std::size_t k = block.find('\0');
    for (std::size_t j = 0; j < 8; ++j) {
      if (k == std::string::npos || j < k) {
        next[j] = block[j];
      } else if (j > k) {
        next[j] = static_cast<char>((static_cast<unsigned char>(key[0]) >> (7 - j)) & 1);
      }
    }
    key = next;
    if (last) break;
  }
  return out;
}

std::string Encipher(const std::string& text, const char* user, std::uint64_t* size = nullptr) {
  mailstore::Encipherer e(user);
  std::string out(text.size() + 16, '\0');
  std::size_t n = e.Feed(text.data(), text.size(), out.data());
  n += e.Finish(out.data() + n);
  out.resize(n);
  if (size != nullptr) *size = e.deciphered_size();
  return out;
}

std::string Decipher(const std::string& stream, const char* user, std::size_t piece = 5) {
  mailstore::Decipherer d(user);
  std::string out(stream.size() + 16, '\0');
  std::size_t n = 0;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    n += d.Feed(stream.data() + at, std::min(piece, stream.size() - at), out.data() + n);
  }
  out.resize(n);
  return out;
}

TEST(CipherStream, MatchesTheWrittenRules) {
  const std::string texts[] = {
      "",
      "ABCDEFGH",
      "Hello, world!",  // 13 bytes: 8 + 5 and 3 NULs
      "Subject: hi\n\nline one\nline two\n",
      std::string("AB\0DEFGHIJKLMNOPQ", 17),   // NUL inside a block: the leftover key bytes
      std::string("ABCDEFG\0HIJ", 11),         // NUL in byte 7 ends the text there
      std::string(1000, 'x') + "\n",
  };
  for (const char* user : {"bob", "administrator", "b", "longusername"}) {
    for (const std::string& text : texts) {
      const std::string stream = Encipher(text, user);
      EXPECT_EQ(stream, Reference(text, user)) << user << " / " << text.size();
      EXPECT_EQ(stream.size(), (text.size() / 8 + 1) * 8);
    }
  }
}

TEST(CipherStream, EdgeCasesOfTheFormat) {
  // Empty text: one block of eight NULs under K0; deciphers to nothing.
  const std::string empty = Encipher("", "bob");
  EXPECT_EQ(empty, Des("bob     ", std::string(8, '\0')));
  EXPECT_EQ(Decipher(empty, "bob"), "");
  // ABCDEFGH: two blocks, the second eight NULs under the key ABCDEFGH.
  const std::string abc = Encipher("ABCDEFGH", "bob");
  ASSERT_EQ(abc.size(), 16u);
  EXPECT_EQ(abc.substr(0, 8), Des("bob     ", "ABCDEFGH"));
  EXPECT_EQ(abc.substr(8), Des("ABCDEFGH", std::string(8, '\0')));
  // 13 bytes come back as exactly 13.
  EXPECT_EQ(Decipher(Encipher("Hello, world!", "bob"), "bob"), "Hello, world!");
  // administrator keys as administ; b and c differ only in the parity bit.
  EXPECT_EQ(Encipher("text", "administrator"), Encipher("text", "administ"));
  EXPECT_EQ(Encipher("some text", "b"), Encipher("some text", "c"));
  EXPECT_NE(Encipher("some text", "b"), Encipher("some text", "d"));
  // Another user's key gives other bytes.
  const std::string secret = "Subject: x\n\nfor bob only\n";
  EXPECT_EQ(Decipher(Encipher(secret, "bob"), "bob"), secret);
  EXPECT_NE(Decipher(Encipher(secret, "bob"), "alice"), secret);
  // NUL bytes: interior ones survive, a NUL in byte 7 ends the text, and the
  // entry size tracks exactly what deciphering gives back (LF counted twice).
  const std::string with_nul("AB\0DEFGH\nJ", 10);
  std::uint64_t size = 0;
  EXPECT_EQ(Decipher(Encipher(with_nul, "bob", &size), "bob"), with_nul);
  EXPECT_EQ(size, 11u);
  EXPECT_EQ(Decipher(Encipher(std::string("ABCDEFG\0HIJ", 11), "bob", &size), "bob"), "ABCDEFG");
  EXPECT_EQ(size, 7u);
  // A stream cut short: whole blocks are deciphered, a partial one ignored.
  const std::string long_stream = Encipher("0123456789abcdefXYZ", "bob");
  EXPECT_EQ(Decipher(long_stream.substr(0, 13), "bob"), "01234567");
  EXPECT_EQ(Decipher(long_stream.substr(0, 5), "bob"), "");
}

TEST(CipherStream, FeedSizesDoNotMatter) {
  std::string text;
  for (int i = 0; i < 500; ++i) text += "line " + std::to_string(i) + "\n";
  const std::string stream = Encipher(text, "bob");
  for (std::size_t piece : {1u, 7u, 8u, 9u, 4096u}) EXPECT_EQ(Decipher(stream, "bob", piece), text);
}

TEST(FormTests, FirstLines) {
  const struct {
    std::string line;
    bool marked, enciphered;
  } cases[] = {
      {"CRYPTxyz\n", true, false},
      {"CRYPT", true, false},
      {"CRYP\n", false, false},
      {" CRYPT\n", false, false},
      {"Subject: hello\n", false, false},
      {"\n", false, false},
      {"no line end", false, false},
      {"a\tb\n", false, true},     // TAB before the end
      {"ab\t", false, false},      // TAB as the last character
      {"a\rb\n", false, true},
      {std::string("\0abc\n", 5), false, true},
      {"caf\xe9\n", false, true},  // 0xE9 is not printable in the fixed table
      {"~}|\x7f\n", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mailstore::IsMarkedHeader(c.line.data(), c.line.size()), c.marked) << c.line;
    EXPECT_EQ(mailstore::LooksEnciphered(c.line.data(), c.line.size()), c.enciphered) << c.line;
  }
}

TEST(Entries, PackAndFileNumbers) {
  unsigned char packed[8];
  mailstore::PackEntry({0x3A1B2C4D, -300}, packed);
  const unsigned char expected[8] = {0x4D, 0x2C, 0x1B, 0x3A, 0xD4, 0xFE, 0xFF, 0xFF};
  EXPECT_EQ(0, std::memcmp(packed, expected, 8));
  const auto back = mailstore::UnpackEntry(packed);
  EXPECT_EQ(back.number, 0x3A1B2C4Du);
  EXPECT_EQ(back.size, -300);

  const struct {
    const char* name;
    bool ok;
    std::uint32_t number;
  } names[] = {
      {"3A1B2C4D.msg", true, 0x3A1B2C4D}, {"3a1b2c4d.msg", true, 0x3A1B2C4D},
      {"0000001F.msg", true, 31},         {"ff.msg", true, 255},
      {"12345678abc.msg", true, 0x12345678}, {"notes.msg", false, 0},
      {"12g45678.msg", false, 0},
  };
  for (const auto& n : names) {
    std::uint32_t number = 0;
    EXPECT_EQ(mailstore::FileNumberOfName(n.name, &number), n.ok) << n.name;
    if (n.ok) {
      EXPECT_EQ(number, n.number) << n.name;
    }
  }
}

// Known-answer files: the committed bytes must equal what the rules give,
// derived here on the independent DES, and must decipher back.
TEST(KnownAnswerFiles, CommittedBytesFollowTheRules) {
  const struct {
    const char* file;
    const char* user;
    std::string text;  // as the client receives it (CR LF)
    std::string header;
  } fixtures[] = {
      {"bob_empty.msg", "bob", "", ""},
      {"bob_abcdefgh.msg", "bob", "ABCDEFGH", ""},
      {"administrator_lines.msg", "administrator", "Subject: test\r\n\r\nHello admin.\r\n", ""},
      {"bob_lf_in_cipher.msg", "bob", "msg 20\r\n", ""},
      {"bob_marked.msg", "bob", "Subject: marked\r\n\r\nbody\r\n", "CRYPT 1.0\r\nsecond line\r\n"},
  };
  suite_testing::TestDirs dirs;
  for (const auto& f : fixtures) {
    const std::string path = std::string(FIXTURE_DIR) + "/" + f.file;
    std::string lf_text;
    for (std::size_t i = 0; i < f.text.size(); ++i) {
      if (!(f.text[i] == '\r' && i + 1 < f.text.size() && f.text[i + 1] == '\n')) lf_text += f.text[i];
    }
    EXPECT_EQ(ReadFile(path), f.header + StoredForm(Reference(lf_text, f.user))) << f.file;
    const std::string target = dirs.tmp() + "/out";
    if (f.header.empty()) {
      // The server's path: decipher regardless of how the first line looks.
      platform::TempFile out;
      ASSERT_EQ(out.Create(dirs.tmp().c_str(), "k.", ""), 0);
      EXPECT_EQ(mailstore::DecipherFile(path.c_str(), out.fd(), f.user, nullptr), 0);
      EXPECT_EQ(ReadFile(out.path()), f.text) << f.file;
      continue;
    }
    EXPECT_EQ(mailstore::DecipherMarkedMessage(path.c_str(), target.c_str(), f.user), 1) << f.file;
    EXPECT_EQ(ReadFile(target), f.text) << f.file;
  }
  // The fixture with 0x0A in its cipher stream stores it as 0x0D 0x0A.
  EXPECT_NE(Reference("msg 20\n", "bob").find('\n'), std::string::npos);
}

}  // namespace
