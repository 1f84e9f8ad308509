// The three file operations on real files: forms, text-mode storage, and the
// open cases (nothing deciphered: result 0, no file changed but the target).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "mailstore.h"
#include "stored_text.h"
#include "suite_testing.h"

namespace {

using mailtool_testing::Stream;
using mailtool_testing::StoredForm;

using suite_testing::FileExists;
using suite_testing::ReadFile;
using suite_testing::WriteFile;

// Each test works in the temporary directory of its own fixture object, where Path names the files
// it writes, so no test sees another's leftovers. The operations under test are StoreMessage,
// which enciphers or copies, DecipherMessage for unmarked files and DecipherMarkedMessage for
// those with a CRYPT header, with DecipherFile writing to an open descriptor. Expected bytes are
// built independently with Stream, which wants LF-only text, and StoredForm, which puts the CRs
// back.
class MessageFiles : public ::testing::Test {
 protected:
  std::string Path(const char* name) const { return dirs_.tmp() + "/" + name; }
  suite_testing::TestDirs dirs_;
};

TEST_F(MessageFiles, StoreThenDecipherRoundTrips) {
  const struct {
    std::string stored, received;
  } cases[] = {
      {"Subject: a\r\n\r\nbody\r\n", "Subject: a\r\n\r\nbody\r\n"},
      {"Subject: a\n\nbody\n", "Subject: a\r\n\r\nbody\r\n"},  // bare LF comes back as CR LF
      {"", ""},
      {"ABCDEFGH", "ABCDEFGH"},
      {"x\ry\r\n", "x\ry\r\n"},
  };
  for (const auto& c : cases) {
    WriteFile(Path("plain"), c.stored);
    // The second argument picks the form: 1 enciphers, 0 copies the bytes as they are.
    ASSERT_EQ(mailstore::StoreMessage("bob", 1, Path("plain").c_str(), Path("1.msg").c_str()), 0);
    std::string lf;
    for (std::size_t i = 0; i < c.stored.size(); ++i) {
      // Drops a CR only when an LF follows directly, as text is enciphered with bare LFs. The lone
      // CR in "x\ry\r\n" therefore stays.
      if (!(c.stored[i] == '\r' && i + 1 < c.stored.size() && c.stored[i + 1] == '\n')) lf += c.stored[i];
    }
    EXPECT_EQ(ReadFile(Path("1.msg")), StoredForm(Stream(lf, "bob")));
    platform::TempFile out;
    ASSERT_EQ(out.Create(dirs_.tmp().c_str(), "o.", ""), 0);
    std::uint64_t bytes = 0;
    ASSERT_EQ(mailstore::DecipherFile(Path("1.msg").c_str(), out.fd(), "bob", &bytes), 0);
    EXPECT_EQ(ReadFile(out.path()), c.received);
    // The count is of deciphered characters before CRs are added: 17 for the first case, although
    // 20 bytes reach the file.
    EXPECT_EQ(bytes, lf.size());
  }
}

TEST_F(MessageFiles, CipherBytesCrLfStoredAsCrCrLf) {
  // Find a text whose stream holds 0x0D 0x0A (bounded search).
  std::string text;
  std::size_t at = std::string::npos;
  // Each seed numbers its lines differently and so gives another stream. The bound makes a search
  // without a hit fail at the assertion below rather than run on.
  for (int seed = 0; seed < 64 && at == std::string::npos; ++seed) {
    text.clear();
    for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(seed * 4000 + i) + "\n";
    at = Stream(text, "bob").find("\r\n");
  }
  ASSERT_NE(at, std::string::npos);
  WriteFile(Path("plain"), text);
  ASSERT_EQ(mailstore::StoreMessage("bob", 1, Path("plain").c_str(), Path("2.msg").c_str()), 0);
  const std::string stored = ReadFile(Path("2.msg"));
  // Storing puts a CR before every LF, even one that is cipher data. Reading back must remove just
  // that one CR, or the stream loses a byte and no longer deciphers.
  EXPECT_NE(stored.find("\r\r\n"), std::string::npos);
  EXPECT_EQ(stored, StoredForm(Stream(text, "bob")));
  ASSERT_EQ(mailstore::DecipherMessage(Path("2.msg").c_str(), Path("back").c_str(), "bob"), 1);
  EXPECT_EQ(ReadFile(Path("back")), StoredForm(text));
}

// The two functions divide the files by the first line. A mark counts only at the very start and
// in full, so "CRYP" and " CRYPT" fail. Without a mark, an ordinary printable or empty first line
// means plain text, whatever follows it, while the tab in "a\tb" is enough for the file to be
// taken as enciphered.
TEST_F(MessageFiles, FormDetectionOnFiles) {
  const std::string stream = StoredForm(Stream("Subject: s\n\nhidden\n", "bob"));
  const struct {
    std::string content;
    int marked, unmarked;
  } cases[] = {
      {"CRYPTxyz\r\nheader two\r\n" + stream, 1, 0},
      {"CRYP\r\nheader two\r\n" + stream, 0, 0},
      {" CRYPT\r\nheader two\r\n" + stream, 0, 0},
      {"Subject: hello\r\n\r\nbody\r\n", 0, 0},
      {"\r\nbody\r\n", 0, 0},
      {"a\tb\r\n" + std::string(16, 'z'), 0, 1},  // deciphered, whatever it gives
      {"", 0, 0},                                  // no first line
      {"CRYPT\r\nonly header\r\n", 0, 0},           // marked, nothing to decipher
      {"CRYPT\r\nheader\r\nabc", 0, 0},             // shorter than a block
  };
  for (const auto& c : cases) {
    WriteFile(Path("s.msg"), c.content);
    WriteFile(Path("t"), "old target");
    EXPECT_EQ(mailstore::DecipherMarkedMessage(Path("s.msg").c_str(), Path("t").c_str(), "bob"), c.marked);
    if (c.marked == 0) {
      EXPECT_EQ(ReadFile(Path("t")), "old target");
    }
    // Written afresh so that the second call is judged alone, even after the first has replaced
    // the target.
    WriteFile(Path("t"), "old target");
    EXPECT_EQ(mailstore::DecipherMessage(Path("s.msg").c_str(), Path("t").c_str(), "bob"), c.unmarked);
    if (c.unmarked == 0) {
      EXPECT_EQ(ReadFile(Path("t")), "old target");
    }
    // Both functions read the source only; replacing it is left to the caller.
    EXPECT_EQ(ReadFile(Path("s.msg")), c.content);
  }
  WriteFile(Path("s.msg"), "CRYPTxyz\r\nheader two\r\n" + stream);
  ASSERT_EQ(mailstore::DecipherMarkedMessage(Path("s.msg").c_str(), Path("t").c_str(), "bob"), 1);
  // Both header lines are gone and each LF has its CR.
  EXPECT_EQ(ReadFile(Path("t")), "Subject: s\r\n\r\nhidden\r\n");
  // A source that cannot be opened.
  EXPECT_EQ(mailstore::DecipherMarkedMessage(Path("none").c_str(), Path("u").c_str(), "bob"), 0);
  EXPECT_EQ(mailstore::DecipherMessage(Path("none").c_str(), Path("u").c_str(), "bob"), 0);
  EXPECT_FALSE(FileExists(Path("u")));
}

// A target that cannot be written is told apart from plain text: the tool
// must not list an enciphered or marked file as plain for want of TMP.
TEST_F(MessageFiles, UnwritableTargetIsNotTakenForPlainText) {
  const std::string stream = StoredForm(Stream("Subject: s\n\nhidden\n", "bob"));
  const std::string target = Path("missing-dir/t");
  const struct {
    std::string content;
    bool marked_error, unmarked_error;
  } cases[] = {
      {"CRYPTxyz\r\nheader two\r\n" + stream, true, false},
      {"a\tb\r\n" + std::string(16, 'z'), false, true},
      {"Subject: hello\r\n\r\nbody\r\n", false, false},
  };
  for (const auto& c : cases) {
    WriteFile(Path("s.msg"), c.content);
    // Starting from -1 proves that the function sets the code itself: an untouched value would
    // count as an error where none is expected.
    int error = -1;
    EXPECT_EQ(mailstore::DecipherMarkedMessage(Path("s.msg").c_str(), target.c_str(), "bob", &error), 0);
    EXPECT_EQ(error != 0, c.marked_error) << c.content;
    error = -1;
    EXPECT_EQ(mailstore::DecipherMessage(Path("s.msg").c_str(), target.c_str(), "bob", &error), 0);
    // Each function reports the bad target only for the form it handles. The marked file looks
    // plain to DecipherMessage, which never gets as far as the target.
    EXPECT_EQ(error != 0, c.unmarked_error) << c.content;
  }
}

// A source that cannot be opened or read is no plain text either.
TEST_F(MessageFiles, UnreadableSourceIsNotTakenForPlainText) {
  ASSERT_EQ(mkdir(Path("dir.msg").c_str(), 0700), 0);  // opens, but every read fails
  for (const char* name : {"none.msg", "dir.msg"}) {
    int target_error = -1;
    int source_error = 0;
    EXPECT_EQ(mailstore::DecipherMarkedMessage(Path(name).c_str(), Path("t").c_str(), "bob", &target_error,
                                               &source_error),
              0);
    EXPECT_EQ(target_error, 0) << name;
    EXPECT_NE(source_error, 0) << name;
    source_error = 0;
    EXPECT_EQ(mailstore::DecipherMessage(Path(name).c_str(), Path("t").c_str(), "bob", &target_error, &source_error),
              0);
    EXPECT_NE(source_error, 0) << name;
  }
  WriteFile(Path("s.msg"), "Subject: hello\r\n\r\nbody\r\n");
  int source_error = -1;
  EXPECT_EQ(mailstore::DecipherMessage(Path("s.msg").c_str(), Path("t").c_str(), "bob", nullptr, &source_error), 0);
  EXPECT_EQ(source_error, 0);
}

TEST_F(MessageFiles, PlainStoreIsAByteCopyThatReplaces) {
  // The length takes in nine written bytes and the literal's own closing NUL, so the copy must
  // pass NULs, a lone CR and a bare LF unchanged.
  const std::string bytes("a\nb\r\nc\r\0\xff", 10);
  WriteFile(Path("src"), bytes);
  // Longer than the new content, so a target overwritten in place without being cut would show a
  // tail.
  WriteFile(Path("dst.msg"), "older and longer content");
  ASSERT_EQ(mailstore::StoreMessage("bob", 0, Path("src").c_str(), Path("dst.msg").c_str()), 0);
  EXPECT_EQ(ReadFile(Path("dst.msg")), bytes);
  // A failed store leaves the target as it was and no file beside it.
  EXPECT_NE(mailstore::StoreMessage("bob", 0, Path("missing").c_str(), Path("dst.msg").c_str()), 0);
  EXPECT_NE(mailstore::StoreMessage("bob", 1, Path("missing").c_str(), Path("dst.msg").c_str()), 0);
  EXPECT_EQ(ReadFile(Path("dst.msg")), bytes);
  // Only src and dst.msg; a temporary file left by a failed store would make it more.
  EXPECT_EQ(suite_testing::ListDir(dirs_.tmp()).size(), 2u);
}

}  // namespace
