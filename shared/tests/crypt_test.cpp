// crypt: traditional DES password hashing, checked against the C library's
// implementation where it accepts the salt, and against the salt mapping
// rule where it does not.

#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "brellis.h"

namespace {

constexpr char kAlphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// The system library's traditional hash; only for salts of the alphabet.
std::string Oracle(const std::string& password, const std::string& salt) {
  auto data = std::make_unique<crypt_data>();
  const char* hash = ::crypt_r(password.c_str(), salt.c_str(), data.get());
  if (hash == nullptr || hash[0] == '*') return "<rejected>";
  return hash;
}

std::string Ours(const std::string& password, const std::string& salt) {
  const char* hash = brellis::crypt(password.c_str(), salt.c_str());
  return hash == nullptr ? "<null>" : hash;
}

// Passwords of 0 to 12 characters, printable and otherwise.
const std::string kPasswords[] = {
    "",           "a",           "ab",         "abc",         "anna",
    "p4ss!",      "zZ ~{}",      "\x01\x02\x7f", "password",   "passwordX",
    "0123456789", "Tr0ub4dor&3", "correcthors",  "correcthorse"};

TEST(CryptTest, MatchesTheSystemHashForEverySaltOfTheAlphabet) {
  constexpr int kPasswordCount = sizeof kPasswords / sizeof kPasswords[0];
  int n = 0;
  for (int a = 0; a < 64; ++a) {
    for (int b = 0; b < 64; ++b) {
      const std::string salt{kAlphabet[a], kAlphabet[b]};
      const std::string& password = kPasswords[n++ % kPasswordCount];
      ASSERT_EQ(Ours(password, salt), Oracle(password, salt))
          << "salt " << salt << " password \"" << password << "\"";
    }
  }
}

TEST(CryptTest, MatchesTheSystemHashForEveryPasswordLength) {
  const std::string kSalts[] = {"..", "zz", "an", "Ab", "9/", "bE"};
  for (const std::string& salt : kSalts) {
    for (const std::string& password : kPasswords) {
      EXPECT_EQ(Ours(password, salt), Oracle(password, salt))
          << "salt " << salt << " password \"" << password << "\"";
    }
    // Every length from 0 to 12 over one text.
    const std::string text = "mailbox!Key#";
    for (std::size_t length = 0; length <= text.size(); ++length) {
      const std::string password = text.substr(0, length);
      EXPECT_EQ(Ours(password, salt), Oracle(password, salt)) << "length " << length;
    }
  }
}

TEST(CryptTest, OnlyTheFirstEightCharactersCount) {
  const std::string base = "eightchr";
  const std::string hash = Ours(base, "xy");
  EXPECT_EQ(Ours(base + "9", "xy"), hash);
  EXPECT_EQ(Ours(base + "anything else", "xy"), hash);
  EXPECT_NE(Ours("eightch", "xy"), hash);
  EXPECT_NE(Ours("eightchR", "xy"), hash);
}

TEST(CryptTest, TheHighBitOfAPasswordCharacterIsDropped) {
  struct Case {
    std::string with_high_bits, without;
  };
  const Case kCases[] = {
      {"\xe1nna", "anna"},
      {"p\xe1ss\xf7ord", "password"},
      {"\xff\xff\xff\xff\xff\xff\xff\xff", "\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Ours(c.with_high_bits, "hb"), Oracle(c.without, "hb")) << c.without;
  }
  // 0x80 is a zero key byte, not the end of the password.
  EXPECT_EQ(Ours("\x80z", "ab"), Oracle("\x80z", "ab"));
  EXPECT_NE(Ours("\x80z", "ab"), Ours("", "ab"));
  EXPECT_EQ(Ours("\x80\x80", "ab"), Oracle("", "ab"));
}

// Salt characters outside the alphabet, with the character of the alphabet
// that has the same value by the mapping rule (c - 59 from 97, c - 53 from
// 65 to 96, c - 46 below, six low bits).
struct SaltCase {
  std::string salt;        // as given
  std::string equivalent;  // inside the alphabet
};

const SaltCase kSaltCases[] = {
    {"a-", "az"},      // hyphen 63
    {"-a", "za"},
    {"a_", "ae"},      // underscore 42
    {"_a", "ea"},
    {"a@", "aG"},      // at sign 18
    {"@@", "GG"},
    {"a!", "an"},      // 33 -> -13 -> 51
    {"b ", "bm"},      // 32 -> -14 -> 50
    {"{~", ".1"},      // 123 -> 64 -> 0, 126 -> 67 -> 3
    {"[x", "ax"},      // 91 -> 38
    {"a\x80", "a3"},   // 128 -> 69 -> 5
    {"\xe5q", "eq"},   // 229 -> 170 -> 42
    {"Z\xff", "Z2"},   // 255 -> 196 -> 4
};

TEST(CryptTest, SaltsOutsideTheAlphabetMapByTheRule) {
  for (const SaltCase& c : kSaltCases) {
    for (const std::string password : {"", "anna", "secret12"}) {
      const std::string expected = Oracle(password, c.equivalent);
      ASSERT_EQ(expected.size(), 13u);
      EXPECT_EQ(Ours(password, c.salt), c.salt + expected.substr(2))
          << "salt \"" << c.salt << "\" password \"" << password << "\"";
    }
  }
}

TEST(CryptTest, UnderscoreAndSmallEGiveHashesDifferingOnlyInTheSecondCharacter) {
  const std::string with_underscore = Ours("password", "a_");
  const std::string with_e = Ours("password", "ae");
  ASSERT_EQ(with_underscore.size(), 13u);
  EXPECT_EQ(with_underscore[1], '_');
  EXPECT_EQ(with_e[1], 'e');
  EXPECT_EQ(with_underscore.substr(2), with_e.substr(2));
  EXPECT_EQ(with_underscore[0], with_e[0]);
}

TEST(CryptTest, ASaltOfOneCharacterRepeatsItAndUsesEighteen) {
  for (const std::string user : {"a", "Z", "7", "_"}) {
    // One-character user name, and a salt cut short by a NUL.
    const std::string hash = Ours("secret", user);
    const std::string cut = Ours("secret", user + std::string("\0zz", 3));
    ASSERT_EQ(hash.size(), 13u);
    EXPECT_EQ(hash.substr(0, 2), user + user);
    EXPECT_EQ(cut, hash);
    // 18 is the value of G.
    const std::string same_value = Ours("secret", user + "G");
    EXPECT_EQ(hash.substr(2), same_value.substr(2)) << user;
  }
  EXPECT_EQ(Ours("secret", "a"), "aa" + Oracle("secret", "aG").substr(2));
}

TEST(CryptTest, TheUserNameAsSaltUsesItsFirstTwoCharacters) {
  EXPECT_EQ(Ours("letmein", "anna"), Oracle("letmein", "an"));
  EXPECT_EQ(Ours("letmein", "bert.smith"), Oracle("letmein", "be"));
}

TEST(CryptTest, TheResultIsOverwrittenByTheNextCallOfTheSameThread) {
  const char* first = brellis::crypt("one", "ab");
  const std::string copy = first;
  const char* second = brellis::crypt("two", "ab");
  EXPECT_EQ(first, second);
  EXPECT_NE(copy, second);
  EXPECT_EQ(std::string(second), Oracle("two", "ab"));
}

TEST(CryptTest, NullArgumentsCountAsEmpty) {
  EXPECT_EQ(Ours("", "ab"), std::string(brellis::crypt(nullptr, "ab")));
  EXPECT_STREQ(brellis::crypt("x", nullptr), "");
}

}  // namespace
