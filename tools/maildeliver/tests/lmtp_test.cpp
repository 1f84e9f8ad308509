// maildeliver --lmtp end to end, started the way a super-server starts it:
// a connected stream socket as its standard input and output.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "delivery_support.h"

namespace {

using delivery_testing::Inbound;
using delivery_testing::StoredText;
using suite_testing::ListDir;
using suite_testing::ReadFile;

// One LMTP connection to a maildeliver of its own.
class Connection {
 public:
  explicit Connection(std::vector<std::string> args = {}, const std::vector<std::string>& env = {}) {
    // Without this, a write to a server that has already gone would kill the test program by
    // signal. Ignored, the write fails and Send reports it.
    signal(SIGPIPE, SIG_IGN);
    int pair[2];
    // Close-on-exec keeps the test's own end out of the started program. A copy left open there
    // would hide the end of file the server should see once fd_ is closed.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
    args.insert(args.begin(), {MAILDELIVER_PATH, "--lmtp"});
    pid_ = suite_testing::Spawn(args, env, pair[1], pair[1], -1);
    // The parent's copy has to go too, or read on fd_ would never return 0 after the server exits
    // and Line would sit out its whole time-out.
    close(pair[1]);
    fd_ = pair[0];
  }
  ~Connection() {
    close(fd_);
    // Wait sets pid_ to -1 once it has reaped the child. kill(-1, SIGKILL) would signal every
    // process this account may signal, so the check must stay.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Send(const std::string& text) { ASSERT_EQ(write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }

  // The next reply, its lines joined by "|"; "" on end or time-out.
  std::string Reply(int timeout_ms = 10000) {
    std::string reply;
    // A '-' as fourth character means that more lines follow: "250-PIPELINING" then "250 8BITMIME"
    // gives "250-PIPELINING|250 8BITMIME". The time-out counts per line, and a reply cut short
    // returns the lines read so far.
    for (;;) {
      const std::string line = Line(timeout_ms);
      if (line.empty()) return reply;
      reply += (reply.empty() ? "" : "|") + line;
      if (line.size() < 4 || line[3] != '-') return reply;
    }
  }
  std::vector<std::string> Replies(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(Reply());
    return out;
  }
  // Exit status once the server ended by itself.
  int Wait(int timeout_ms = 10000) {
    int status = 0;
    // Polls in steps of 10 ms, so a server that hangs fails the test and does not block it. The
    // result is -1 while it still runs, and 128 plus the signal number after a death by signal,
    // 137 for SIGKILL.
    for (int waited = 0; waited < timeout_ms; waited += 10) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10000);
    }
    return -1;
  }

 private:
  std::string Line(int timeout_ms) {
    // The deadline is fixed once, so bytes that trickle in without a line end cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      // pending_ is searched before the socket is read, because one read may bring several
      // replies. Bytes after the first CR LF stay for the next call.
      const auto crlf = pending_.find("\r\n");
      if (crlf != std::string::npos) {
        std::string line = pending_.substr(0, crlf);
        pending_.erase(0, crlf + 2);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return "";
      char buffer[4096];
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) return "";
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }


 public:
  int pid() const { return pid_; }

 private:
  int fd_ = -1;
  int pid_ = -1;
  std::string pending_;
};

// The reply codes only, "250" or "250 2.1.5" as asked.
std::string Code(const std::string& reply, std::size_t length = 3) { return reply.substr(0, length); }

class Lmtp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(brellis::PrfWrite("UserList", "UserList", "anna;bob;carl", 0, brellis::kPrfWriteString), 0);
  }
  std::string Folder(const char* user) const { return dirs_.maildir() + "/" + user; }
  suite_testing::TestDirs dirs_;
};

TEST_F(Lmtp, OneTransactionCarriesManyRecipientsEachWithItsOwnStatus) {
  Connection c({"-d"});
  EXPECT_EQ(Code(c.Reply(), 4), "220 ");
  // All commands up to DATA in one piece, as a pipelining client sends them.
  c.Send("LHLO mta.example\r\nMAIL FROM:<sender@example.org> BODY=8BITMIME\r\nRCPT TO:<anna@example.org>\r\n"
         "RCPT TO:<Bob@Example.org>\r\nRCPT TO:<nobody@example.org>\r\nRCPT TO:<carl@example.org>\r\nDATA\r\n");
  // Seven replies: LHLO, MAIL, four RCPT and DATA, so index 4 is nobody's. That refusal leaves the
  // other three recipients standing.
  const auto replies = c.Replies(7);
  EXPECT_NE(replies[0].find("250-PIPELINING|250-ENHANCEDSTATUSCODES|250 8BITMIME"), std::string::npos) << replies[0];
  EXPECT_EQ(Code(replies[1], 9), "250 2.1.0");
  EXPECT_EQ(Code(replies[2], 9), "250 2.1.5");
  EXPECT_EQ(Code(replies[3], 9), "250 2.1.5");
  EXPECT_EQ(Code(replies[4], 9), "550 5.1.1") << replies[4];
  EXPECT_EQ(Code(replies[5], 9), "250 2.1.5");
  EXPECT_EQ(Code(replies[6]), "354");

  const std::string long_line(998, 'L');
  // The literal is split before the "e" because \x takes as many hexadecimal digits as follow, and
  // e is one.
  const std::string text = "Subject: Gr\xc3\xbc\xc3\x9f" "e\r\n\r\n.\r\nline with\tTAB\r\n..two\r\n" + long_line + "\r\n";
  // This is text with one more dot on each line that begins with a dot: "." goes out as ".." and
  // "..two" as "...two".
  std::string sent = "Subject: Gr\xc3\xbc\xc3\x9f" "e\r\n\r\n..\r\nline with\tTAB\r\n...two\r\n" + long_line + "\r\n";
  // QUIT travels in the same write as the final dot, so the server has to keep the bytes after the
  // text and read them as a command.
  c.Send(sent + ".\r\nQUIT\r\n");
  // After the text, LMTP answers once per accepted recipient, in RCPT order: anna, Bob, carl.
  // nobody was refused earlier and gets no second reply, so index 3 is QUIT's.
  const auto after = c.Replies(4);
  EXPECT_NE(after[0].find("250 2.0.0 <anna@example.org>"), std::string::npos) << after[0];
  EXPECT_NE(after[1].find("250 2.0.0 <Bob@Example.org>"), std::string::npos) << after[1];
  EXPECT_NE(after[2].find("250 2.0.0 <carl@example.org>"), std::string::npos) << after[2];
  EXPECT_EQ(Code(after[3], 9), "221 2.0.0");
  EXPECT_EQ(c.Wait(), 0);

  for (const char* user : {"anna", "bob", "carl"}) {
    const auto entries = Inbound(user);
    ASSERT_EQ(entries.size(), 1u) << user;
    EXPECT_EQ(StoredText(Folder(user), user, entries[0]), text) << user;
    EXPECT_EQ(ListDir(Folder(user)).size(), 1u) << user;
  }
  EXPECT_FALSE(suite_testing::FileExists(Folder("nobody")));
  EXPECT_TRUE(ListDir(dirs_.tmp()).empty()) << "the spooled text is gone";
  // The protocol log holds the dialogue but not the text.
  const std::string log = ReadFile(dirs_.etc() + "/Maildeliver.log");
  EXPECT_NE(log.find("C: RCPT TO:<carl@example.org>"), std::string::npos) << log;
  EXPECT_NE(log.find("S: 550 5.1.1 <nobody@example.org>"), std::string::npos) << log;
  // "TAB" occurs in the body alone, so finding it in the log would mean that the text was written
  // there.
  EXPECT_EQ(log.find("TAB"), std::string::npos) << log;
}

TEST_F(Lmtp, BusyDatabaseAndRemovedUsersGetTheirOwnReplies) {
  Connection c({"--lock-timeout", "200"});
  c.Send("LHLO x\r\nMAIL FROM:<>\r\n");
  ASSERT_EQ(Code(c.Replies(3)[2]), "250");
  {
    // Q_INI held elsewhere at RCPT: the recipient is to be tried again.
    brellis::NamedLock held(brellis::kIniLock, 1000, 0);
    // held lasts to the closing brace. The same RCPT is sent again after it and must then succeed,
    // within the same transaction.
    ASSERT_TRUE(held.held());
    c.Send("RCPT TO:<anna@x>\r\n");
    EXPECT_EQ(Code(c.Reply(), 9), "451 4.3.0");
  }
  c.Send("RCPT TO:<anna@x>\r\nRCPT TO:<bob@x>\r\nDATA\r\n");
  EXPECT_EQ(Code(c.Reply(), 9), "250 2.1.5");
  EXPECT_EQ(Code(c.Reply(), 9), "250 2.1.5");
  EXPECT_EQ(Code(c.Reply()), "354");
  // bob leaves the list between his RCPT and the end of the text.
  ASSERT_EQ(brellis::PrfWrite("UserList", "UserList", "anna;carl", 0, brellis::kPrfWriteString), 0);
  c.Send("Subject: one\r\n\r\nbody\r\n.\r\n");
  EXPECT_EQ(Code(c.Reply(), 9), "250 2.0.0");
  // bob had 250 at RCPT, yet his final status follows the list as it stands after the text. anna's
  // delivery is not affected.
  EXPECT_EQ(Code(c.Reply(), 9), "550 5.1.1");

  // Q_INI held while the text is stored: every recipient defers, nothing
  // is left behind, and the next transaction delivers.
  c.Send("MAIL FROM:<>\r\nRCPT TO:<anna@x>\r\nRCPT TO:<carl@x>\r\nDATA\r\n");
  EXPECT_EQ(Code(c.Replies(4)[3]), "354");
  {
    brellis::NamedLock held(brellis::kIniLock, 1000, 0);
    ASSERT_TRUE(held.held());
    c.Send("Subject: two\r\n\r\nbody\r\n.\r\n");
    EXPECT_EQ(Code(c.Reply(), 9), "451 4.3.0");
    EXPECT_EQ(Code(c.Reply(), 9), "451 4.3.0");
  }
  // anna's one entry and one file come from "Subject: one"; a second would show that the deferred
  // text was stored after all.
  EXPECT_EQ(Inbound("anna").size(), 1u);
  EXPECT_TRUE(Inbound("carl").empty());
  EXPECT_EQ(ListDir(Folder("anna")).size(), 1u);
  c.Send("MAIL FROM:<>\r\nRCPT TO:<carl@x>\r\nDATA\r\nSubject: two\r\n\r\nbody\r\n.\r\n");
  // MAIL, RCPT and DATA answer first, so index 3 is carl's status. The text was sent without
  // waiting for the 354.
  const auto replies = c.Replies(4);
  EXPECT_EQ(Code(replies[3], 9), "250 2.0.0") << replies[3];
  ASSERT_EQ(Inbound("carl").size(), 1u);
  EXPECT_EQ(StoredText(Folder("carl"), "carl", Inbound("carl")[0]), "Subject: two\r\n\r\nbody\r\n");
}

// Only CR LF "." CR LF ends the text: commands after a "." line next to a
// bare LF or CR are text of the one message (SMTP smuggling), and the next
// reply after its delivery is that of the next real command.
TEST_F(Lmtp, SmuggledCommandsStayInTheText) {
  Connection c;
  c.Send("LHLO x\r\n");
  ASSERT_EQ(Code(c.Replies(2)[1]), "250");
  const std::string forged = "MAIL FROM:<evil@x>\r\nRCPT TO:<bob@x>\r\nDATA\r\nSubject: forged\r\n";
  for (const std::string end : {"\n.\n", "\r\n.\n", "\n.\r\n", "\r.\r", "\r\n.\r"}) {
    c.Send("MAIL FROM:<>\r\nRCPT TO:<anna@x>\r\nDATA\r\n");
    ASSERT_EQ(Code(c.Replies(3)[2]), "354");
    c.Send("Subject: one\r\n\r\nbody" + end + forged + "\r\n.\r\nNOOP\r\n");
    EXPECT_EQ(Code(c.Reply(), 9), "250 2.0.0");
    EXPECT_EQ(c.Reply(), "250 2.0.0 OK") << "the next command's reply";
  }
  c.Send("QUIT\r\n");
  EXPECT_EQ(Code(c.Reply(), 9), "221 2.0.0");
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_TRUE(Inbound("bob").empty());
  const auto entries = Inbound("anna");
  ASSERT_EQ(entries.size(), 5u);
  for (const auto& entry : entries) {
    EXPECT_NE(StoredText(Folder("anna"), "anna", entry).find("MAIL FROM:<evil@x>\r\n"), std::string::npos);
  }
}

// A NUL cuts no address short, and an account named several times in one
// transaction gets one copy, with a reply for each RCPT.
TEST_F(Lmtp, AddressesAreTakenWholeAndOnce) {
  Connection c;
  c.Send("LHLO x\r\nMAIL FROM:<>\r\n");
  ASSERT_EQ(Code(c.Replies(3)[2]), "250");
  c.Send(std::string("RCPT TO:<bob\0evil@x>\r\n", 22));
  EXPECT_EQ(Code(c.Reply()), "501");
  c.Send("RCPT TO:<anna@x>\r\nRCPT TO:<Anna@y>\r\nRCPT TO:<carl@x>\r\nRCPT TO:<anna@x>\r\nDATA\r\n");
  const auto accepted = c.Replies(5);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(Code(accepted[i], 9), "250 2.1.5") << accepted[i];
  EXPECT_EQ(Code(accepted[4]), "354");
  c.Send("Subject: once\r\n\r\nbody\r\n.\r\nQUIT\r\n");
  const auto replies = c.Replies(5);
  ASSERT_EQ(Inbound("anna").size(), 1u);
  char anna_file[32];
  std::snprintf(anna_file, sizeof anna_file, "%x.msg", Inbound("anna")[0].number);
  for (const std::size_t i : {0, 1, 3}) EXPECT_EQ(replies[i].substr(replies[i].size() - 12), anna_file) << replies[i];
  EXPECT_NE(replies[1].find("<Anna@y>"), std::string::npos) << replies[1];
  EXPECT_EQ(Code(replies[2], 9), "250 2.0.0");
  EXPECT_EQ(Inbound("carl").size(), 1u);
  EXPECT_TRUE(Inbound("bob").empty());
  EXPECT_EQ(ListDir(Folder("anna")).size(), 1u);
}

// The spool of a delivery killed in the middle of the text carries its
// maker's process id, so the cleanup of TMP (the server's start, kelvoran)
// removes it once its maker is gone.
TEST_F(Lmtp, KilledDeliveryLeavesASpoolTheCleanupKnows) {
  Connection c;
  c.Send("LHLO x\r\nMAIL FROM:<>\r\nRCPT TO:<anna@x>\r\nDATA\r\nSubject: cut\r\n\r\nhalf");
  ASSERT_EQ(Code(c.Replies(5)[4]), "354");
  const auto spools = ListDir(dirs_.tmp());
  ASSERT_EQ(spools.size(), 1u);
  const std::string mine = ".lmtp." + std::to_string(c.pid()) + "@";
  EXPECT_EQ(spools[0].substr(0, mine.size()), mine);
  mailstore::RemoveStaleTmpFiles(dirs_.tmp());
  EXPECT_EQ(ListDir(dirs_.tmp()).size(), 1u) << "its maker still runs";
  kill(c.pid(), SIGKILL);
  EXPECT_EQ(c.Wait(), 128 + SIGKILL);
  mailstore::RemoveStaleTmpFiles(dirs_.tmp());
  EXPECT_TRUE(ListDir(dirs_.tmp()).empty());
  EXPECT_TRUE(Inbound("anna").empty());
}

// A user list that cannot be read bounces no recipient.
TEST_F(Lmtp, UnreadableUserListDefersRecipients) {
  ASSERT_TRUE(suite_testing::DamageStoredValue(dirs_.etc() + "/user.ini", "UserList", "UserList"));
  Connection c;
  c.Send("LHLO x\r\nMAIL FROM:<>\r\nRCPT TO:<anna@x>\r\nRCPT TO:<nobody@x>\r\nQUIT\r\n");
  const auto replies = c.Replies(6);
  EXPECT_EQ(Code(replies[3], 9), "451 4.3.0") << replies[3];
  EXPECT_EQ(Code(replies[4], 9), "451 4.3.0") << replies[4];
  EXPECT_EQ(c.Wait(), 0);
}

TEST_F(Lmtp, CommandsOutOfOrderOrMalformedAreRefused) {
  Connection c;
  ASSERT_EQ(Code(c.Reply()), "220");
  const struct {
    std::string command;
    std::string reply;  // code and enhanced code, as far as given
  } steps[] = {
      {"MAIL FROM:<a@x>", "503 5.5.1"},
      {"HELO x", "500 5.5.1"},
      {"EHLO x", "500 5.5.1"},
      {"LHLO", "501 5.5.4"},
      {"lhlo x", "250"},
      {"RCPT TO:<anna@x>", "503 5.5.1"},
      {"DATA", "503 5.5.1"},
      {"MAIL FROM:a@x", "501 5.5.4"},
      {"MAIL FROM:<a@x> RET=FULL", "555 5.5.4"},
      {"MAIL FROM:<a@x> SIZE=10", "250 2.1.0"},
      {"MAIL FROM:<b@x>", "503 5.5.1"},
      {"DATA", "503 5.5.1"},  // no recipient accepted
      {"RCPT TO:<anna@x> NOTIFY=NEVER", "555 5.5.4"},
      {"RCPT TO:<\"an na\"@x>", "501 5.1.3"},
      {"RCPT TO:<../etc@x>", "550 5.1.1"},
      {"RSET", "250 2.0.0"},
      {"RCPT TO:<anna@x>", "503 5.5.1"},  // RSET ended the transaction
      {"NOOP", "250 2.0.0"},
      {"VRFY anna", "500 5.5.2"},
      {std::string(1200, 'x'), "500 5.5.2"},
      {"NOOP", "250 2.0.0"},  // the overlong line was dropped whole
      {"QUIT", "221 2.0.0"},
  };
  // The steps share one connection and many depend on the state left by those before, so their
  // order matters. Just the given prefix is compared: "250" also fits the several lines of the
  // LHLO reply.
  for (const auto& step : steps) {
    c.Send(step.command + "\r\n");
    const std::string reply = c.Reply();
    EXPECT_EQ(reply.substr(0, step.reply.size()), step.reply) << step.command.substr(0, 40) << " -> " << reply;
  }
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_TRUE(ListDir(dirs_.maildir()).empty());
}

TEST_F(Lmtp, IdleOrUnconfiguredConnectionsAreClosed) {
  const std::vector<std::string> short_wait{"MAILDELIVER_LMTP_TIMEOUT_MS=300"};
  {
    Connection c({}, short_wait);
    c.Send("LHLO x\r\n");
    EXPECT_EQ(Code(c.Reply()), "220");
    EXPECT_EQ(Code(c.Reply()), "250");
    EXPECT_EQ(Code(c.Reply(), 9), "421 4.4.2");
    EXPECT_EQ(c.Wait(), 0);
  }
  {
    // Silent in the middle of the text: nothing delivered, nothing left.
    Connection c({}, short_wait);
    // Neither the line nor the text is finished, so the server is still collecting when its
    // time-out strikes.
    c.Send("LHLO x\r\nMAIL FROM:<>\r\nRCPT TO:<anna@x>\r\nDATA\r\nSubject: cut\r\n\r\nhalf a");
    EXPECT_EQ(Code(c.Replies(5)[4]), "354");
    EXPECT_EQ(Code(c.Reply(), 9), "421 4.4.2");
    EXPECT_EQ(c.Wait(), 0);
    EXPECT_TRUE(Inbound("anna").empty());
    EXPECT_TRUE(ListDir(dirs_.tmp()).empty());
  }
  {
    Connection c({}, {"ETC"});
    EXPECT_EQ(Code(c.Reply(), 9), "421 4.3.0");
    // 75 is EX_TEMPFAIL of sysexits. The 421 comes in place of the greeting and, unlike after an
    // idle time-out, the exit status reports a failure.
    EXPECT_EQ(c.Wait(), 75);
  }
}

// A file system of 64 KiB mounted over a directory for the life of the
// object; mounted() is false when this process may not mount (not root).
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& dir) : dir_(dir) {
    mounted_ = geteuid() == 0 && mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) (void)umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// The text does not fit the spool: every recipient is told to try again
// and nothing of the cut text is delivered; a text that fits goes through.
TEST_F(Lmtp, FullSpoolDefersEveryRecipient) {
  const SmallFileSystem small(dirs_.tmp());
  if (!small.mounted()) GTEST_SKIP() << "needs root to mount a small file system";
  Connection c;
  c.Send("LHLO x\r\nMAIL FROM:<>\r\nRCPT TO:<anna@x>\r\nRCPT TO:<bob@x>\r\nDATA\r\n");
  EXPECT_EQ(Code(c.Replies(6)[5]), "354");
  std::string text = "Subject: big\r\n\r\n";
  while (text.size() < 184016) text += std::string(78, 'x') + "\r\n";
  c.Send(text + ".\r\n");
  EXPECT_EQ(Code(c.Reply(), 9), "451 4.3.0");
  EXPECT_EQ(Code(c.Reply(), 9), "451 4.3.0");
  EXPECT_TRUE(Inbound("anna").empty());
  EXPECT_TRUE(Inbound("bob").empty());
  EXPECT_TRUE(ListDir(Folder("anna")).empty());
  EXPECT_TRUE(ListDir(dirs_.tmp()).empty());
  EXPECT_NE(ReadFile(dirs_.etc() + "/Maildeliver.err").find("cannot spool"), std::string::npos);

  c.Send("MAIL FROM:<>\r\nRCPT TO:<anna@x>\r\nDATA\r\nSubject: small\r\n\r\nbody\r\n.\r\nQUIT\r\n");
  const auto replies = c.Replies(5);
  EXPECT_EQ(Code(replies[3], 9), "250 2.0.0") << replies[3];
  EXPECT_EQ(c.Wait(), 0);
  ASSERT_EQ(Inbound("anna").size(), 1u);
  EXPECT_EQ(StoredText(Folder("anna"), "anna", Inbound("anna")[0]), "Subject: small\r\n\r\nbody\r\n");
}

}  // namespace
