// profilecopy moves every value from a user.ini into PostgreSQL and back,
// byte for byte, and never mixes a copy into a store that holds values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "pg_cluster.h"
#include "platform/profile_enumerate.h"
#include "platform/profile_store.h"
#include "suite_testing.h"

namespace {

using Row = std::tuple<std::string, std::string, std::string>;

// Reads a whole store, file or database, into rows. The callback has no capture and gets the
// vector through the context pointer. Callers compare results with ==, which includes the order,
// so both kinds of store have to list their values in the same sequence.
std::vector<Row> Rows(const std::string& where) {
  std::vector<Row> rows;
  const int rc = platform::ProfileForEach(
      where.c_str(),
      [](void* context, const std::string& app, const std::string& key, const std::string& value) {
        static_cast<std::vector<Row>*>(context)->emplace_back(app, key, value);
      },
      &rows);
  EXPECT_EQ(rc, 0) << where;
  return rows;
}

suite_testing::ProcessResult Copy(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {PROFILECOPY_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return suite_testing::RunProcess(argv);
}

class ProfileCopyTest : public ::testing::Test {
 protected:
  // The variable is removed first because it could redirect the user.ini path to a database, in
  // this process and in the children that inherit its environment. A failed ASSERT here keeps the
  // test body from running. Each test gets a new database, so its target starts empty.
  void SetUp() override {
    unsetenv("BRELLIS_PROFILE_URL");
    ASSERT_TRUE(suite_testing::PgCluster::Shared().ok()) << suite_testing::PgCluster::Shared().failure();
    url_ = suite_testing::PgCluster::Shared().NewDatabase();
    ASSERT_FALSE(url_.empty());
    ini_ = dirs_.etc() + "/user.ini";
  }

  suite_testing::TestDirs dirs_;
  std::string url_, ini_;
};

TEST_F(ProfileCopyTest, EveryValueMakesTheRoundTripByteForByte) {
  platform::Profile* p = platform::ProfileOpen(ini_.c_str());
  ASSERT_NE(p, nullptr);
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes += static_cast<char>(b);
  // The values cover what a text-based transfer could damage: NUL bytes, all 256 byte values,
  // bytes that are not valid UTF-8 in a key, quotes and SQL in names, a value of 100256 bytes, and
  // an empty value that must stay a row of its own.
  const std::vector<Row> values = {
      {"UserList", "UserList", "anna;bert;O'Hara"},
      {"Vornel", "EncryptMaxSize", std::string("\x40\x00\x00\x00", 4)},
      {"anna", "Mailbox", std::string(100000, '\0') + all_bytes},
      {"anna", "UserPassword", "anPzEzbKAiMVI"},
      {"anna", "Empty", ""},
      {"x'); DROP TABLE brellis_profile; --", "caf\xe9 \xff", all_bytes},
  };
  for (const auto& [app, key, value] : values)
    ASSERT_EQ(platform::ProfileWriteData(p, app.c_str(), key.c_str(), value.data(), static_cast<int>(value.size())), 0);
  platform::ProfileClose(p);
  const std::vector<Row> original = Rows(ini_);
  ASSERT_EQ(original.size(), values.size());

  auto to_db = Copy({ini_, url_});
  ASSERT_EQ(to_db.status, 0) << to_db.err;
  EXPECT_EQ(to_db.out, "6 values copied\n");
  EXPECT_EQ(Rows(url_), original);

  // back.ini does not exist yet; the copy has to create it.
  const std::string back = dirs_.etc() + "/back.ini";
  auto to_file = Copy({url_, back});
  ASSERT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(Rows(back), original);
}

TEST_F(ProfileCopyTest, TargetWithValuesIsRefusedUnlessReplaced) {
  platform::Profile* p = platform::ProfileOpen(ini_.c_str());
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(platform::ProfileWriteString(p, "UserList", "UserList", "anna"), 0);
  platform::ProfileClose(p);
  p = platform::ProfileOpen(url_.c_str());
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(platform::ProfileWriteString(p, "UserList", "UserList", "old"), 0);
  ASSERT_EQ(platform::ProfileWriteString(p, "gone", "Mailbox", "old"), 0);
  platform::ProfileClose(p);

  auto refused = Copy({ini_, url_});
  EXPECT_EQ(refused.status, 1);
  // Both old rows are still there, so the refusal came before anything was removed or written.
  EXPECT_EQ(Rows(url_).size(), 2u);

  auto replaced = Copy({"--replace", ini_, url_});
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  // Equality also shows that the application "gone", which the source does not have, was removed
  // and not merged.
  EXPECT_EQ(Rows(url_), Rows(ini_));

  EXPECT_EQ(Copy({dirs_.etc() + "/missing.ini", url_}).status, 2);
  // Reading a missing source must fail without creating an empty user.ini in its place.
  EXPECT_FALSE(suite_testing::FileExists(dirs_.etc() + "/missing.ini"));
  EXPECT_EQ(Copy({ini_}).status, 1);
}

// --help and --version touch no store; a wrong count is a usage error.
TEST(ProfileCopyOptions, HelpAndVersionDoNothingElse) {
  const auto help = Copy({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: profilecopy [--replace] FROM TO", 0), 0u) << help.out;
  const auto version = Copy({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "profilecopy 1.20\n");
  const auto wrong = Copy({"only-one"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err.rfind("usage: profilecopy", 0), 0u);
}

}  // namespace
