// The profile store: byte-exact values, missing keys, short buffers, deletes,
// names that look like SQL, transactions (on both backends: the SQLite file
// and a PostgreSQL database chosen by BRELLIS_PROFILE_URL), the connection kept between
// accesses (other processes' writes, a replaced or removed file, an error),
// and a writer killed at any moment.
#include "platform/profile_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "pg_cluster.h"
#include "platform/errors.h"
#include "suite_testing.h"

namespace {

using platform::Profile;

class ProfileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dirs_.etc() + "/user.ini"; }

  Profile* Open() {
    Profile* p = platform::ProfileOpen(path_.c_str());
    EXPECT_NE(p, nullptr);
    return p;
  }

  std::string Read(Profile* p, const char* app, const char* key, int size = 256) {
    std::string buffer(static_cast<std::size_t>(size), '\xAA');
    const int n = platform::ProfileQuery(p, app, key, buffer.data(), size);
    return buffer.substr(0, static_cast<std::size_t>(n));
  }

  suite_testing::TestDirs dirs_;
  std::string path_;
};

// The same cases on either backend: the file, or a fresh database of the
// test's own PostgreSQL server.
enum class Backend { kSqlite, kPostgres };

class ProfileStoreBackendTest : public ProfileStoreTest, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    ProfileStoreTest::SetUp();
    if (GetParam() == Backend::kSqlite) return;
    auto& cluster = suite_testing::PgCluster::Shared();
    ASSERT_TRUE(cluster.ok()) << cluster.failure();
    const std::string url = cluster.NewDatabase();
    ASSERT_FALSE(url.empty());
    setenv("BRELLIS_PROFILE_URL", url.c_str(), 1);
  }
  void TearDown() override { unsetenv("BRELLIS_PROFILE_URL"); }
};

INSTANTIATE_TEST_SUITE_P(Backends, ProfileStoreBackendTest, ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         [](const auto& test) { return test.param == Backend::kSqlite ? "Sqlite" : "Postgres"; });

// Runs body in a forked child; its exit status (0 when body returned true).
int InChild(const std::function<bool()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body() ? 0 : 1);
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// One string value written by a forked child through a store of its own;
// 0 when it was written.
int WriteInChild(const std::string& path, const char* app, const char* key, const char* value) {
  return InChild([&] {
    Profile* c = platform::ProfileOpen(path.c_str());
    const bool ok = c != nullptr && platform::ProfileWriteString(c, app, key, value) == 0;
    platform::ProfileClose(c);
    return ok;
  });
}

// The answer of an SQL statement on a connection of its own, as another
// program (a backup, an administrator's tool) would make it.
std::string Sql(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  std::string answer = "open failed";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    answer = "failed";
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        answer = text != nullptr ? text : "";
      } else if (rc == SQLITE_DONE) {
        answer = "";
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return answer;
}

int OpenDescriptors() { return static_cast<int>(suite_testing::ListDir("/proc/self/fd").size()); }

TEST_P(ProfileStoreBackendTest, BinaryRecordReadsWholeWithExactLimit) {
  Profile* p = Open();
  const unsigned char record[12] = {1, 0, 3, 0, 17, 12, 0xEA, 0x07, 0, 0, 4, 0};
  ASSERT_EQ(platform::ProfileWriteData(p, "anna", "UserPasswordDate", record, 12), 0);

  unsigned char exact[12];
  ASSERT_EQ(platform::ProfileQuery(p, "anna", "UserPasswordDate", exact, 12), 12);
  EXPECT_EQ(std::memcmp(exact, record, 12), 0);

  unsigned char larger[14];
  std::memset(larger, 0xAA, sizeof larger);
  ASSERT_EQ(platform::ProfileQuery(p, "anna", "UserPasswordDate", larger, 14), 12);
  EXPECT_EQ(std::memcmp(larger, record, 12), 0);
  EXPECT_EQ(larger[12], 0);     // a NUL follows a shorter copy
  EXPECT_EQ(larger[13], 0xAA);  // and nothing beyond it is touched
  platform::ProfileClose(p);
}

// A value of any length reaches the sink whole in one read; an empty value
// is found empty, a missing one never reaches it; a sink without room fails
// the read.
TEST_P(ProfileStoreBackendTest, ReadValueHandsTheWholeValueToTheSink) {
  Profile* p = Open();
  std::string long_value(300000, '\0');
  for (std::size_t i = 0; i < long_value.size(); ++i) long_value[i] = static_cast<char>(i * 7);
  ASSERT_EQ(platform::ProfileWriteData(p, "UserList", "UserList", long_value.data(),
                                       static_cast<int>(long_value.size())), 0);
  ASSERT_EQ(platform::ProfileWriteData(p, "anna", "Mailbox", "", 0), 0);
  struct Seen {
    int calls = 0;
    std::string bytes;
  };
  const auto keep = [](void* context, const void* value, int length) noexcept {
    auto& seen = *static_cast<Seen*>(context);
    ++seen.calls;
    if (length > 0) seen.bytes.assign(static_cast<const char*>(value), static_cast<std::size_t>(length));
    return true;
  };
  const struct {
    const char* app;
    const char* key;
    int result;
    int calls;
    std::string bytes;
  } cases[] = {
      {"UserList", "UserList", 0, 1, long_value},
      {"anna", "Mailbox", 0, 1, ""},
      {"anna", "MailboxInbound", platform::kProfileMissing, 0, ""},
  };
  for (const auto& c : cases) {
    Seen seen;
    EXPECT_EQ(platform::ProfileReadValue(p, c.app, c.key, keep, &seen), c.result) << c.key;
    EXPECT_EQ(seen.calls, c.calls) << c.key;
    EXPECT_TRUE(seen.bytes == c.bytes) << c.key << ": " << seen.bytes.size() << " bytes";
  }
  const auto refuse = [](void*, const void*, int) noexcept { return false; };
  EXPECT_EQ(platform::ProfileReadValue(p, "UserList", "UserList", refuse, nullptr), -platform::kErrorNotEnoughMemory);
  platform::ProfileClose(p);
}

// A reader that keeps a copy of a value (the user list) gets it again when
// it was written since, by this connection or another process, the same
// bytes included; after a rollback it may keep its copy.
TEST_P(ProfileStoreBackendTest, SharedReadSkipsTheValueItsReaderHas) {
  Profile* p = Open();
  ASSERT_EQ(platform::ProfileWriteString(p, "UserList", "UserList", "anna"), 0);
  std::optional<platform::ProfileStamp> stamp;
  std::string value;
  const auto keep = [](void* context, const void* bytes, int length) noexcept {
    static_cast<std::string*>(context)->assign(static_cast<const char*>(bytes), static_cast<std::size_t>(length));
    return true;
  };
  const auto read = [&] {
    value = "(not read)";
    return platform::ProfileReadShared(p, "UserList", "UserList", stamp, keep, &value);
  };
  ASSERT_EQ(read(), 0);
  EXPECT_EQ(value, "anna");
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(read(), platform::kProfileUnchanged);
  EXPECT_EQ(value, "(not read)");
  ASSERT_TRUE(stamp.has_value());

  const struct {
    std::function<void()> write;
    const char* now;
    bool may_skip;
  } cases[] = {
      {[&p] { ASSERT_EQ(platform::ProfileWriteString(p, "UserList", "UserList", "anna;bert"), 0); }, "anna;bert", false},
      {[&p] { ASSERT_EQ(platform::ProfileWriteString(p, "UserList", "UserList", "anna;bert"), 0); }, "anna;bert", false},
      {[this] { EXPECT_EQ(WriteInChild(path_, "UserList", "UserList", "carl"), 0); }, "carl", false},
      {[this, &p] {
         ASSERT_EQ(platform::ProfileBeginTransaction(p), 0);
         ASSERT_EQ(platform::ProfileWriteString(p, "UserList", "UserList", "dora"), 0);
         platform::ProfileClose(p);  // rolls back
         p = Open();
       },
       "carl", true},
      {[&p] {
         ASSERT_EQ(platform::ProfileWriteData(p, "UserList", nullptr, nullptr, 0), 0);
         ASSERT_EQ(platform::ProfileWriteString(p, "UserList", "UserList", "carl"), 0);
       },
       "carl", false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    cases[i].write();
    ASSERT_NE(p, nullptr);
    const int rc = read();
    if (cases[i].may_skip && rc == platform::kProfileUnchanged) continue;
    EXPECT_EQ(rc, 0) << "write " << i;
    EXPECT_EQ(value, cases[i].now) << "write " << i;
  }
  platform::ProfileClose(p);
}

TEST_P(ProfileStoreBackendTest, MissingKeyOrApplicationGivesZeroAndEmptyBuffer) {
  Profile* p = Open();
  ASSERT_EQ(platform::ProfileWriteString(p, "anna", "UserRealName", "Anna"), 0);
  char buffer[8] = "xxxxxxx";
  EXPECT_EQ(platform::ProfileQuery(p, "anna", "Mailbox", buffer, sizeof buffer), 0);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(platform::ProfileQuery(p, "bert", "UserRealName", buffer, sizeof buffer), 0);
  EXPECT_EQ(platform::ProfileQuery(p, "anna", "UserRealName", buffer, 0), 0);
  EXPECT_EQ(platform::ProfileQuery(p, "anna", nullptr, buffer, sizeof buffer), 0);
  EXPECT_EQ(platform::ProfileQuery(nullptr, "anna", "UserRealName", buffer, sizeof buffer), 0);
  platform::ProfileClose(p);
}

// An empty value is found with length 0; only an absent key or application
// is missing; a read the store cannot answer is a failure, never "missing".
TEST_F(ProfileStoreTest, QueryValueTellsMissingFromEmptyAndFromFailed) {
  Profile* p = Open();
  ASSERT_EQ(platform::ProfileWriteString(p, "anna", "UserRealName", "Anna"), 0);
  ASSERT_EQ(platform::ProfileWriteString(p, "anna", "Empty", ""), 0);
  struct Case {
    const char* app;
    const char* key;
    int size;
    int result;
    int length;
    std::string buffer;  // the first size bytes afterwards
  };
  const Case cases[] = {
      {"anna", "UserRealName", 6, 0, 4, std::string("Anna\0#", 6)},
      {"anna", "UserRealName", 4, 0, 4, "Anna"},
      {"anna", "UserRealName", 2, 0, 4, "An"},
      {"anna", "UserRealName", 0, 0, 4, ""},
      {"anna", "Empty", 3, 0, 0, std::string("\0##", 3)},
      {"anna", "Mailbox", 3, platform::kProfileMissing, 0, std::string("\0##", 3)},
      {"bert", "UserRealName", 3, platform::kProfileMissing, 0, std::string("\0##", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.app) + "/" + c.key + " size " + std::to_string(c.size));
    std::string buffer(8, '#');
    int length = -7;
    EXPECT_EQ(platform::ProfileQueryValue(p, c.app, c.key, c.size > 0 ? buffer.data() : nullptr, c.size, &length),
              c.result);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(buffer.substr(0, static_cast<std::size_t>(c.size)), c.buffer);
    EXPECT_EQ(buffer.substr(static_cast<std::size_t>(c.size) + 1), std::string(7 - static_cast<std::size_t>(c.size), '#'));
  }

  int length = -7;
  char buffer[8];
  EXPECT_LT(platform::ProfileQueryValue(nullptr, "anna", "UserRealName", buffer, 8, &length), 0);
  EXPECT_LT(platform::ProfileQueryValue(p, "anna", nullptr, buffer, 8, &length), 0);
  EXPECT_LT(platform::ProfileQueryValue(p, "anna", "UserRealName", nullptr, 8, &length), 0);
  EXPECT_EQ(length, 0);

  // Another program breaks the store under the open handle: the read fails,
  // and the old query still reads it as nothing.
  ASSERT_EQ(Sql(path_, "DROP TABLE profile"), "");
  length = -7;
  EXPECT_LT(platform::ProfileQueryValue(p, "anna", "UserRealName", buffer, 8, &length), 0);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(platform::ProfileQuery(p, "anna", "UserRealName", buffer, 8), 0);
  platform::ProfileClose(p);

  // The broken connection is not kept: the next open starts afresh, and a
  // file without the table is no store until its creator makes it one.
  int error = 0;
  EXPECT_EQ(platform::ProfileOpen(path_.c_str(), &error), nullptr);
  EXPECT_EQ(error, platform::kProfileNoStore);
  ASSERT_EQ(platform::ProfileCreate(path_.c_str()), 0);
  p = Open();
  EXPECT_EQ(platform::ProfileQueryValue(p, "anna", "UserRealName", buffer, 8, &length), platform::kProfileMissing);
  ASSERT_EQ(platform::ProfileWriteString(p, "anna", "UserRealName", "Anna"), 0);
  EXPECT_EQ(Read(p, "anna", "UserRealName"), "Anna");
  platform::ProfileClose(p);
}

// Closing keeps the connection (its files stay open) for the next open in
// this process; a forked child does not use the one it inherited, and what
// it writes is seen through the kept one.
TEST_F(ProfileStoreTest, KeptConnectionServesTheNextOpenAndSeesOtherProcesses) {
  const int before = OpenDescriptors();
  Profile* p = Open();
  ASSERT_EQ(platform::ProfileWriteString(p, "UserList", "UserList", "anna"), 0);
  platform::ProfileClose(p);
  const int kept = OpenDescriptors();
  EXPECT_GT(kept, before);

  EXPECT_EQ(WriteInChild(path_, "UserList", "UserList", "anna;bert"), 0);

  p = Open();
  EXPECT_EQ(OpenDescriptors(), kept);
  EXPECT_EQ(Read(p, "UserList", "UserList"), "anna;bert");
  ASSERT_EQ(platform::ProfileWriteString(p, "UserList", "UserList", "anna;bert;carl"), 0);
  platform::ProfileClose(p);
  EXPECT_EQ(Sql(path_, "SELECT CAST(value AS TEXT) FROM profile WHERE application = 'UserList'"), "anna;bert;carl");
}

// A value's stamp stays while nothing writes that value (writes of any other
// keys by this connection included), and changes with a write of it by this
// connection or another process, a rollback, and its application's deletion.
TEST_F(ProfileStoreTest, ValueStampChangesWithEveryWriteThatCanReachTheValue) {
  Profile* p = Open();
  ASSERT_EQ(platform::ProfileWriteString(p, "UserList", "UserList", "anna"), 0);
  platform::ProfileStamp before;
  platform::ProfileStamp now;
  auto stamp = [&p](platform::ProfileStamp* out) { return platform::ProfileValueStamp(p, "UserList", "UserList", out); };
  ASSERT_TRUE(stamp(&before));
  ASSERT_TRUE(stamp(&now));
  EXPECT_EQ(now, before) << "nothing written";
  // What sessions of many users write, all in one connection.
  ASSERT_EQ(platform::ProfileBeginTransaction(p), 0);
  for (int user = 0; user < 200; ++user) {
    const std::string app = "user" + std::to_string(user);
    for (const char* key : {"Mailbox", "MailboxInbound", "POPLastMailCheckDate"})
      ASSERT_EQ(platform::ProfileWriteString(p, app.c_str(), key, "x"), 0);
  }
  ASSERT_EQ(platform::ProfileCommitTransaction(p), 0);
  ASSERT_TRUE(stamp(&now));
  EXPECT_EQ(now, before) << "other keys written by this connection";

  const std::function<void()> writes[] = {
      [&p] { ASSERT_EQ(platform::ProfileWriteString(p, "UserList", "UserList", "anna;bert"), 0); },
      [this] { EXPECT_EQ(WriteInChild(path_, "anna", "Mailbox", "y"), 0); },
      [this, &p] {
        ASSERT_EQ(platform::ProfileBeginTransaction(p), 0);
        ASSERT_EQ(platform::ProfileWriteString(p, "UserList", "UserList", "carl"), 0);
        const auto kept = reinterpret_cast<std::uintptr_t>(p);
        platform::ProfileClose(p);  // rolls back
        p = Open();
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p), kept) << "the same connection again";
      },
      [&p] { ASSERT_EQ(platform::ProfileWriteData(p, "UserList", nullptr, nullptr, 0), 0); },
  };
  for (std::size_t i = 0; i < std::size(writes); ++i) {
    ASSERT_TRUE(stamp(&before));
    writes[i]();
    ASSERT_TRUE(stamp(&now));
    EXPECT_NE(now, before) << "write " << i;
  }

  // A connection follows a few values; one it stopped following for others
  // and follows again still shows the write made in between.
  auto mailbox = [&p](platform::ProfileStamp* out) { return platform::ProfileValueStamp(p, "anna", "Mailbox", out); };
  ASSERT_TRUE(mailbox(&before));
  for (const char* app : {"a", "b", "c", "d", "e"}) {
    platform::ProfileStamp other;
    ASSERT_TRUE(platform::ProfileValueStamp(p, app, "k", &other));
  }
  ASSERT_EQ(platform::ProfileWriteString(p, "anna", "Mailbox", "z"), 0);
  ASSERT_TRUE(mailbox(&now));
  EXPECT_NE(now, before) << "written while not followed";
  platform::ProfileClose(p);
}

// The reads of a holder of the lock share one snapshot until its next write,
// transaction or the close, and leave no read open behind them: a
// checkpoint that empties the log then finds no reader.
TEST_F(ProfileStoreTest, ReadsInOneSnapshotLastUntilTheNextWriteOrTheClose) {
  platform::ProfileIntent holder;
  holder.holds_store_lock = true;
  Profile* p = platform::ProfileOpen(path_.c_str(), holder);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(platform::ProfileWriteString(p, "anna", "Mailbox", "1"), 0);
  EXPECT_EQ(Read(p, "anna", "Mailbox"), "1");
  ASSERT_EQ(WriteInChild(path_, "anna", "Mailbox", "2"), 0);
  EXPECT_EQ(Read(p, "anna", "Mailbox"), "1") << "one snapshot";
  ASSERT_EQ(platform::ProfileWriteString(p, "anna", "POPLastMailCheckDate", "d"), 0);
  EXPECT_EQ(Read(p, "anna", "Mailbox"), "2") << "ended by a write";

  ASSERT_EQ(WriteInChild(path_, "anna", "Mailbox", "3"), 0);
  ASSERT_EQ(platform::ProfileBeginTransaction(p), 0);
  EXPECT_EQ(Read(p, "anna", "Mailbox"), "3") << "ended by the transaction";
  ASSERT_EQ(platform::ProfileWriteString(p, "anna", "Mailbox", "4"), 0);
  ASSERT_EQ(platform::ProfileCommitTransaction(p), 0);
  EXPECT_EQ(Read(p, "anna", "Mailbox"), "4");
  platform::ProfileClose(p);
  EXPECT_EQ(Sql(path_, "PRAGMA wal_checkpoint(TRUNCATE)"), "0") << "a read left open";

  // The next open of the kept connection reads as before.
  p = Open();
  EXPECT_EQ(Read(p, "anna", "Mailbox"), "4");
  ASSERT_EQ(WriteInChild(path_, "anna", "Mailbox", "5"), 0);
  EXPECT_EQ(Read(p, "anna", "Mailbox"), "5");
  platform::ProfileClose(p);
}

// Writes the log past the length at which a checkpoint is due: 1100 values
// of a page each, keys "k<batch>.<i>". False when a write failed.
bool WritePastCheckpointLength(Profile* p, int batch) {
  const std::string value(3000, 'v');
  for (int i = 0; i < 1100; ++i) {
    const std::string key = "k" + std::to_string(batch) + "." + std::to_string(i);
    if (platform::ProfileWriteString(p, "A", key.c_str(), value.c_str()) != 0) return false;
  }
  return true;
}

// Commits never copy the log back themselves below the hard limit; the
// checkpoint that became due runs in ProfileCheckpointIfDue, after which the
// log is written from its start again instead of growing.
TEST_F(ProfileStoreTest, DueCheckpointRunsOutsideTheCommitAndKeepsTheLogBounded) {
  const std::string wal = path_ + "-wal";
  auto write_batch = [&](int batch) {
    Profile* p = Open();
    ASSERT_TRUE(WritePastCheckpointLength(p, batch));
    platform::ProfileClose(p);
  };
  write_batch(0);
  const auto one_batch = std::filesystem::file_size(wal);
  EXPECT_GT(one_batch, 1000u * 4096u) << "checkpointed inside a commit";
  platform::ProfileCheckpointIfDue();
  write_batch(1);
  EXPECT_LT(std::filesystem::file_size(wal), one_batch + one_batch / 2) << "the log kept growing";
  platform::ProfileCheckpointIfDue();
  Profile* p = Open();
  EXPECT_EQ(Read(p, "A", "k0.1099", 4000), std::string(3000, 'v'));
  EXPECT_EQ(Read(p, "A", "k1.1099", 4000), std::string(3000, 'v'));
  platform::ProfileClose(p);
}

// Writers that are processes of their own, one after the other with none
// holding the file between them (tools while no server runs): each rebuilds
// the log's index and forgets what the last checkpoint copied, so only the
// checkpoint at exit, which empties the log, keeps it from growing by every
// writer's pages.
TEST_F(ProfileStoreTest, DueCheckpointAtExitEmptiesTheLogOfWritersThatEnd) {
  const std::string wal = path_ + "-wal";
  for (int batch = 0; batch < 3; ++batch) {
    ASSERT_EQ(InChild([&] {
                Profile* p = platform::ProfileOpen(path_.c_str());
                if (p == nullptr || !WritePastCheckpointLength(p, batch)) return false;
                platform::ProfileClose(p);
                platform::ProfileCheckpointIfDueAtExit();
                return true;
              }),
              0);
    EXPECT_EQ(std::filesystem::file_size(wal), 0u) << "after writer " << batch;
  }
  Profile* p = Open();
  for (const char* key : {"k0.0", "k1.1099", "k2.1099"}) EXPECT_EQ(Read(p, "A", key, 4000), std::string(3000, 'v'));
  platform::ProfileClose(p);
}

// A reader of another connection keeps its snapshot while a writer ends:
// the checkpoint at exit neither waits for it nor empties the log under it.
TEST_F(ProfileStoreTest, CheckpointAtExitLeavesTheLogToAReader) {
  Profile* p = Open();
  ASSERT_EQ(platform::ProfileWriteString(p, "A", "k", "old"), 0);
  platform::ProfileClose(p);
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  auto read_k = [reader] {
    sqlite3_stmt* stmt = nullptr;
    std::string value = "(failed)";
    if (sqlite3_prepare_v2(reader, "SELECT value FROM profile WHERE application = 'A' AND key = 'k'", -1, &stmt,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      value.assign(static_cast<const char*>(sqlite3_column_blob(stmt, 0)),
                   static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    return value;
  };
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(read_k(), "old");
  ASSERT_EQ(InChild([&] {
              Profile* c = platform::ProfileOpen(path_.c_str());
              if (c == nullptr || platform::ProfileWriteString(c, "A", "k", "new") != 0 ||
                  !WritePastCheckpointLength(c, 0)) {
                return false;
              }
              platform::ProfileClose(c);
              platform::ProfileCheckpointIfDueAtExit();
              return true;
            }),
            0);
  EXPECT_EQ(read_k(), "old");
  EXPECT_GT(std::filesystem::file_size(path_ + "-wal"), 0u);
  EXPECT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(read_k(), "new");
  sqlite3_close(reader);
  p = Open();
  EXPECT_EQ(Read(p, "A", "k"), "new");
  platform::ProfileClose(p);
}

// A file renamed over the path, and a file removed, are noticed at the next
// open: the kept connection to the old file is dropped, and a log left
// beside a removed file does not come back into its successor.
TEST_F(ProfileStoreTest, ReplacedOrRemovedFileIsNoticedAtTheNextOpen) {
  Profile* p = Open();
  ASSERT_EQ(platform::ProfileWriteString(p, "A", "k", "old"), 0);
  platform::ProfileClose(p);

  const std::string other = dirs_.etc() + "/other.ini";
  ASSERT_EQ(InChild([&other] {
              Profile* c = platform::ProfileCreate(other.c_str()) == 0 ? platform::ProfileOpen(other.c_str()) : nullptr;
              const bool ok = c != nullptr && platform::ProfileWriteString(c, "A", "k", "new") == 0;
              platform::ProfileClose(c);
              return ok;
            }),
            0);
  // Both logs are copied into their files and emptied, as whoever replaces
  // the file does first.
  ASSERT_EQ(Sql(other, "PRAGMA wal_checkpoint(TRUNCATE)"), "0");
  ASSERT_EQ(Sql(path_, "PRAGMA wal_checkpoint(TRUNCATE)"), "0");
  ASSERT_EQ(std::rename(other.c_str(), path_.c_str()), 0);

  p = Open();
  EXPECT_EQ(Read(p, "A", "k"), "new");
  ASSERT_EQ(platform::ProfileWriteString(p, "A", "k2", "only in the log"), 0);
  platform::ProfileClose(p);

  ASSERT_EQ(unlink(path_.c_str()), 0);
  int error = 0;
  EXPECT_EQ(platform::ProfileOpen(path_.c_str(), &error), nullptr);
  EXPECT_EQ(error, platform::kProfileNoStore);
  ASSERT_EQ(platform::ProfileCreate(path_.c_str()), 0);
  p = Open();
  char buffer[32];
  int length = 0;
  EXPECT_EQ(platform::ProfileQueryValue(p, "A", "k", buffer, sizeof buffer, &length), platform::kProfileMissing);
  EXPECT_EQ(platform::ProfileQueryValue(p, "A", "k2", buffer, sizeof buffer, &length), platform::kProfileMissing);
  platform::ProfileClose(p);
  EXPECT_EQ(Sql(path_, "PRAGMA integrity_check"), "ok");
}

TEST_P(ProfileStoreBackendTest, ShortBufferGetsWhatFitsAndNoMore) {
  Profile* p = Open();
  ASSERT_EQ(platform::ProfileWriteString(p, "UserList", "UserList", "anna;bert"), 0);
  char buffer[6];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(platform::ProfileQuery(p, "UserList", "UserList", buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 6), "anna##");
  platform::ProfileClose(p);
}

TEST_P(ProfileStoreBackendTest, StringsOverwriteAndNamesReachSqlOnlyAsValues) {
  Profile* p = Open();
  const char* hostile_app = "x'); DROP TABLE profile; --";
  const char* hostile_key = "\" OR 1=1 --";
  ASSERT_EQ(platform::ProfileWriteString(p, hostile_app, hostile_key, "v1"), 0);
  ASSERT_EQ(platform::ProfileWriteString(p, hostile_app, hostile_key, "second"), 0);
  ASSERT_EQ(platform::ProfileWriteString(p, "anna", "UserRealName", "Anna O'Hara"), 0);
  EXPECT_EQ(Read(p, hostile_app, hostile_key), "second");
  EXPECT_EQ(Read(p, "anna", "UserRealName"), "Anna O'Hara");
  EXPECT_EQ(Read(p, "x", hostile_key), "");
  // An empty string is a value of length 0, read like a missing one.
  ASSERT_EQ(platform::ProfileWriteString(p, "anna", "Empty", ""), 0);
  EXPECT_EQ(Read(p, "anna", "Empty"), "");
  platform::ProfileClose(p);

  Profile* again = Open();  // values outlive the handle
  EXPECT_EQ(Read(again, hostile_app, hostile_key), "second");
  platform::ProfileClose(again);
}

TEST_P(ProfileStoreBackendTest, DeletesKeyOrWholeApplication) {
  Profile* p = Open();
  for (const char* key : {"UserPassword", "Mailbox", "SomethingUnknown"})
    ASSERT_EQ(platform::ProfileWriteString(p, "anna", key, "v"), 0);
  ASSERT_EQ(platform::ProfileWriteString(p, "bert", "Mailbox", "b"), 0);

  ASSERT_EQ(platform::ProfileWriteData(p, "anna", "Mailbox", nullptr, 0), 0);
  EXPECT_EQ(Read(p, "anna", "Mailbox"), "");
  EXPECT_EQ(Read(p, "anna", "UserPassword"), "v");
  ASSERT_EQ(platform::ProfileWriteString(p, "anna", "UserPassword", nullptr), 0);
  EXPECT_EQ(Read(p, "anna", "UserPassword"), "");

  ASSERT_EQ(platform::ProfileWriteData(p, "anna", nullptr, nullptr, 0), 0);
  EXPECT_EQ(Read(p, "anna", "SomethingUnknown"), "");
  EXPECT_EQ(Read(p, "bert", "Mailbox"), "b");
  // Deleting what is not there is no error.
  EXPECT_EQ(platform::ProfileWriteData(p, "carl", nullptr, nullptr, 0), 0);
  EXPECT_NE(platform::ProfileWriteData(p, "anna", "k", "v", -1), 0);
  EXPECT_NE(platform::ProfileWriteData(nullptr, "anna", "k", "v", 1), 0);
  platform::ProfileClose(p);
}

// The file and its log and index are the owner's alone whatever the umask;
// the log mode is kept in the file, so any program opening it finds it.
TEST_F(ProfileStoreTest, OpenCreatesOwnerOnlyFilesInLogModeButNeedsDirectoryAndStoreFormat) {
  const mode_t umask_before = umask(0);
  Profile* p = Open();
  ASSERT_EQ(platform::ProfileWriteString(p, "anna", "UserRealName", "Anna"), 0);
  platform::ProfileClose(p);
  umask(umask_before);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st;
    ASSERT_EQ(stat((path_ + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
  EXPECT_EQ(Sql(path_, "PRAGMA journal_mode"), "wal");

  EXPECT_EQ(platform::ProfileOpen((dirs_.etc() + "/missing/user.ini").c_str()), nullptr);
  EXPECT_FALSE(suite_testing::FileExists(dirs_.etc() + "/missing"));
  EXPECT_EQ(platform::ProfileOpen(""), nullptr);
  EXPECT_EQ(platform::ProfileOpen(nullptr), nullptr);

  const std::string other = dirs_.etc() + "/other.ini";
  suite_testing::WriteFile(other, std::string(4096, 'x'));
  EXPECT_EQ(platform::ProfileOpen(other.c_str()), nullptr);
}

// An intent is checked the same way whichever store serves it: a wait for
// the applications' locks needs the store's lock to pair them with.
TEST_P(ProfileStoreBackendTest, IntentToLockApplicationsNeedsTheStoreLock) {
  ASSERT_EQ(platform::ProfileCreate(path_.c_str()), 0);
  platform::ProfileIntent intent;
  intent.lock_wait_ms = 1000;
  int error = 0;
  EXPECT_EQ(platform::ProfileOpen(path_.c_str(), intent, &error), nullptr);
  EXPECT_EQ(error, platform::kErrorInvalidParameter);
  intent.lock_wait_ms = -1;
  intent.store_lock = "Q_INI";
  EXPECT_EQ(platform::ProfileOpen(path_.c_str(), intent, &error), nullptr);
  EXPECT_EQ(error, platform::kErrorInvalidParameter);
  intent.lock_wait_ms = 1000;
  Profile* p = platform::ProfileOpen(path_.c_str(), intent, &error);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(platform::ProfileWriteString(p, "anna", "Mailbox", "1"), 0);
  EXPECT_EQ(Read(p, "anna", "Mailbox"), "1");
  platform::ProfileClose(p);
}

TEST_P(ProfileStoreBackendTest, TransactionTakesEffectOnlyWhenCommitted) {
  Profile* p = Open();
  ASSERT_EQ(platform::ProfileWriteString(p, "UserList", "UserList", "anna"), 0);
  ASSERT_EQ(platform::ProfileBeginTransaction(p), 0);
  EXPECT_NE(platform::ProfileBeginTransaction(p), 0);
  ASSERT_EQ(platform::ProfileWriteString(p, "UserList", "UserList", "anna;bert"), 0);
  ASSERT_EQ(platform::ProfileWriteString(p, "bert", "UserPassword", "hash"), 0);
  EXPECT_EQ(Read(p, "bert", "UserPassword"), "hash");  // visible to its own writer
  platform::ProfileClose(p);                            // never committed

  p = Open();
  EXPECT_EQ(Read(p, "UserList", "UserList"), "anna");
  EXPECT_EQ(Read(p, "bert", "UserPassword"), "");
  EXPECT_NE(platform::ProfileCommitTransaction(p), 0);  // none open
  ASSERT_EQ(platform::ProfileMakeDurable(p), 0);
  ASSERT_EQ(platform::ProfileBeginTransaction(p), 0);
  EXPECT_EQ(platform::ProfileMakeDurable(p), platform::kErrorInvalidFunction);  // too late for this one
  ASSERT_EQ(platform::ProfileWriteString(p, "UserList", "UserList", "anna;bert"), 0);
  ASSERT_EQ(platform::ProfileWriteString(p, "bert", "UserPassword", "hash"), 0);
  ASSERT_EQ(platform::ProfileCommitTransaction(p), 0);
  platform::ProfileClose(p);

  p = Open();
  EXPECT_EQ(Read(p, "UserList", "UserList"), "anna;bert");
  EXPECT_EQ(Read(p, "bert", "UserPassword"), "hash");
  platform::ProfileClose(p);
}

TEST_P(ProfileStoreBackendTest, ValuesReadAheadFollowWritesAndTransactions) {
  Profile* p = Open();
  ASSERT_EQ(platform::ProfileWriteString(p, "anna", "Mailbox", "list"), 0);
  ASSERT_EQ(platform::ProfileWriteString(p, "anna", "MailboxInbound", ""), 0);
  const char* keys[] = {"Mailbox", "MailboxInbound", "MailboxDeleting"};
  EXPECT_NE(platform::ProfilePrefetch(p, "anna", keys, 0), 0);
  EXPECT_NE(platform::ProfilePrefetch(p, "anna", keys, platform::kProfilePrefetchMax + 1), 0);
  ASSERT_EQ(platform::ProfilePrefetch(p, "anna", keys, 3), 0);
  int length = -1;
  EXPECT_EQ(platform::ProfileQueryValue(p, "anna", "MailboxInbound", nullptr, 0, &length), 0);  // empty, not missing
  EXPECT_EQ(length, 0);
  EXPECT_EQ(platform::ProfileQueryValue(p, "anna", "MailboxDeleting", nullptr, 0, &length),
            platform::kProfileMissing);
  char two[3];
  EXPECT_EQ(platform::ProfileQueryValue(p, "anna", "Mailbox", two, 2, &length), 0);  // cut as any read
  EXPECT_EQ(length, 4);
  EXPECT_EQ(std::string(two, 2), "li");
  // A write and a transaction's end replace what was read ahead.
  ASSERT_EQ(platform::ProfileBeginTransaction(p), 0);
  ASSERT_EQ(platform::ProfilePrefetch(p, "anna", keys, 3), 0);
  ASSERT_EQ(platform::ProfileWriteString(p, "anna", "Mailbox", "new"), 0);
  ASSERT_EQ(platform::ProfileWriteData(p, "anna", nullptr, nullptr, 0), 0);
  EXPECT_EQ(Read(p, "anna", "Mailbox"), "");
  ASSERT_EQ(platform::ProfileWriteString(p, "anna", "MailboxDeleting", "d"), 0);
  ASSERT_EQ(platform::ProfileCommitTransaction(p), 0);
  platform::ProfileClose(p);
  p = Open();
  EXPECT_EQ(Read(p, "anna", "Mailbox"), "");
  EXPECT_EQ(Read(p, "anna", "MailboxDeleting"), "d");
  platform::ProfileClose(p);
}

// A child writes pairs of keys, each pair in one transaction (every other
// one durable), and reports every commit that returned; it is killed with
// SIGKILL while writing.
// Every reported pair must be there, no pair may be half there, and the
// file must pass SQLite's integrity check.
TEST_F(ProfileStoreTest, ReturnedWritesSurviveKillOfTheWriter) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipe_fds[0]);
    const std::string big(20000, 'v');
    platform::ProfileIntent intent;
    for (int i = 0; i < 100000; ++i) {
      const std::string key = std::to_string(i);
      // Durable and not, in turn; an open of the cached connection is cheap.
      intent.durable = i % 2 == 1;
      Profile* p = platform::ProfileOpen(path_.c_str(), intent);
      if (p == nullptr) _exit(3);
      if (platform::ProfileBeginTransaction(p) != 0 ||
          platform::ProfileWriteString(p, "A", key.c_str(), big.c_str()) != 0 ||
          platform::ProfileWriteString(p, "B", key.c_str(), key.c_str()) != 0 ||
          platform::ProfileCommitTransaction(p) != 0) {
        _exit(4);
      }
      platform::ProfileClose(p);
      if (write(pipe_fds[1], &i, sizeof i) != sizeof i) _exit(5);
    }
    _exit(0);
  }
  close(pipe_fds[1]);
  int last = -1;
  for (int got = 0; got < 25; ++got) ASSERT_EQ(read(pipe_fds[0], &last, sizeof last), static_cast<ssize_t>(sizeof last));
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  while (read(pipe_fds[0], &last, sizeof last) == static_cast<ssize_t>(sizeof last)) {
  }
  close(pipe_fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended before it was killed";

  Profile* p = Open();
  ASSERT_NE(p, nullptr);
  for (int i = 0; i <= last + 1; ++i) {
    const std::string key = std::to_string(i);
    const std::string b = Read(p, "B", key.c_str());
    const std::string a = Read(p, "A", key.c_str(), 30000);
    if (i <= last) {
      EXPECT_EQ(b, key) << "reported pair " << i << " lost";
    }
    EXPECT_EQ(a.empty(), b.empty()) << "pair " << i << " half written";
  }
  platform::ProfileClose(p);

  EXPECT_EQ(Sql(path_, "PRAGMA integrity_check"), "ok");
}

}  // namespace
