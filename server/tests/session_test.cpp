// The POP3 dialogue end to end: a real server process, clients over
// loopback, a fresh user database per test.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "brellis.h"
#include "server_fixture.h"

namespace pop3test {
namespace {

// Drives a real server process over loopback and compares its replies word for word, then checks
// what it leaves on disk: message files, stored lists, Vornel.err and Vornel.log. The fixtures put
// bob into the user database and then start the server, some with shortened timeouts so that waits
// end quickly. Tests that need a busy resource make it so themselves, with a second client for the
// maildrop or with the database lock taken in the test process. The server goes on working after a
// reply, so most checks on files poll until the expected state appears.
const std::string kInvalidUser = "-ERR Invalid command; valid commands:  USER, QUIT";
const std::string kInvalidPass = "-ERR Invalid command; valid commands:  PASS, QUIT";
const std::string kInvalidTransaction =
    "-ERR Invalid command; valid commands: DELE, LIST, NOOP, RETR, RSET, STAT, TOP, QUIT, UIDL";
const std::string kBadLogin = "-ERR invalid usercode or password";

class Session : public ServerTest {
 protected:
  void SetUp() override {
    AddUser("bob", "secret");
    // The default argument -d turns on protocol logging; the debug log test depends on it.
    StartServer();
  }
};

TEST_F(Session, LoginNoopInvalidAndQuit) {
  Pop3Client client;
  Connect(client);
  // Both words are lowered before the check, so Bob and SECRET match the stored bob and secret,
  // and the reply shows the lowered name.
  EXPECT_EQ(Login(client, "Bob", "SECRET"), "+OK bob's mailbox has 0 message(s) (0 octets)");
  EXPECT_EQ(client.Command("NOOP"), "+OK");
  // A known command in the wrong state gets the same answer as an unknown word such as XYZZY.
  EXPECT_EQ(client.Command("USER bob"), kInvalidTransaction);
  EXPECT_EQ(client.Command("XYZZY"), kInvalidTransaction);
  EXPECT_EQ(client.Command("DELE"), "-ERR message number required (e.g. DELE 1)");
  EXPECT_EQ(client.Command("RETR"), "-ERR message number required (e.g.  RETR 1)");
  EXPECT_EQ(client.Command("TOP"), "-ERR message number and line count required (e.g.  TOP 1 7)");
  EXPECT_EQ(client.Command("TOP 1"), "-ERR line count required (e.g.  TOP 1 7)");
  // Letters after QUIT are ignored here, whereas USERX is refused in the next state test.
  EXPECT_EQ(client.Command("QUITTING"), kShutdown);
  EXPECT_TRUE(client.WaitClosed());
}

TEST_F(Session, WrongPasswordGetsTheClosingReplyAndTheClose) {
  Pop3Client client;
  Connect(client);
  EXPECT_EQ(Login(client, "bob", "wrong"), kBadLogin);
  // A refused PASS is answered with two lines. Command has taken the first, so the second is read
  // without sending anything.
  EXPECT_EQ(client.ReadLine(), kShutdown);
  EXPECT_TRUE(client.WaitClosed());

  Pop3Client nobody;
  Connect(nobody);
  // An unknown name gets the same reply as a wrong password, so a client cannot tell which names
  // exist. The difference is recorded only in Vornel.err.
  EXPECT_EQ(Login(nobody, "alice", "secret"), kBadLogin);
  EXPECT_EQ(nobody.ReadLine(), kShutdown);
  EXPECT_TRUE(nobody.WaitClosed());
}

TEST_F(Session, CommandsOutOfTheirState) {
  Pop3Client client;
  Connect(client);
  // A refused command leaves the state as it was: after three refusals the same connection still
  // accepts USER.
  EXPECT_EQ(client.Command("PASS secret"), kInvalidUser);
  EXPECT_EQ(client.Command("USER"), kInvalidUser);
  EXPECT_EQ(client.Command("USERX bob"), kInvalidUser);
  EXPECT_EQ(client.Command("USER bob"), "+OK please send PASS command");
  EXPECT_EQ(client.Command("USER alice"), kInvalidPass);  // no second USER
  EXPECT_EQ(client.Command("STAT"), kInvalidPass);
  EXPECT_EQ(client.Command("QUIT"), kShutdown);
  EXPECT_TRUE(client.WaitClosed());

  Pop3Client early;
  Connect(early);
  EXPECT_EQ(early.Command("quit now"), kShutdown);
  EXPECT_TRUE(early.WaitClosed());
}

TEST_F(Session, EmptyOverlongAndUnusableNamesAreRefusedAtPass) {
  // The empty name is sent as USER with a trailing space, which is accepted, while a bare USER is
  // not. The digits make a name of 22 characters. The last two contain a slash, which matters
  // because the user name is a directory name below MAILDIR.
  const std::string names[] = {"", std::string(40, 'a'), "a234567890123456789012", "../bob", "b/c"};
  for (const auto& name : names) {
    Pop3Client client;
    Connect(client);
    EXPECT_EQ(client.Command("USER " + name), "+OK please send PASS command") << name;
    EXPECT_EQ(client.Command("PASS secret"), kBadLogin) << name;
    EXPECT_EQ(client.ReadLine(), kShutdown);
    EXPECT_TRUE(client.WaitClosed());
  }
}

// Names and passwords reach the check in lower case: a listed "Bob" and a
// password set with capitals can never log in.
TEST_F(Session, CapitalisedNamesAndPasswords) {
  AddUser("Carl", "pw");
  AddUser("dora", "PW");
  // Each pair fails on one half only: Carl is looked up as carl, and dora's PW is compared as pw.
  for (const auto& [user, password] : {std::pair{"Carl", "pw"}, std::pair{"dora", "PW"}}) {
    Pop3Client client;
    Connect(client);
    EXPECT_EQ(Login(client, user, password), kBadLogin) << user;
    EXPECT_EQ(client.ReadLine(), kShutdown);
  }
}

TEST_F(Session, SecondClientOfTheSameUserFindsTheMailboxLocked) {
  Pop3Client first, second;
  Connect(first);
  ASSERT_EQ(Login(first, "bob", "secret"), "+OK bob's mailbox has 0 message(s) (0 octets)");
  Connect(second);
  ASSERT_EQ(second.Command("USER bob"), "+OK please send PASS command");
  const auto start = std::chrono::steady_clock::now();
  // The reply comes only after the server's wait of about 3 seconds, so the client is allowed 10
  // seconds to read it.
  EXPECT_EQ(second.Command("PASS secret", 10000), "-ERR mailbox already locked");
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the server waited for the lock instead of refusing at once; it sits
  // 100 ms under 3 seconds to tolerate timing differences.
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  EXPECT_LT(waited, std::chrono::milliseconds(6000));
  EXPECT_EQ(second.ReadLine(), kShutdown);
  EXPECT_TRUE(second.WaitClosed());
  // Read once without polling, so the line must be in the file by the time the connection has
  // closed.
  EXPECT_NE(Etc("Vornel.err").find("login refused: user=bob address=127.0.0.1 reason=maildrop busy"),
            std::string::npos);
  // The first session is untouched and still holds its maildrop.
  EXPECT_EQ(first.Command("NOOP"), "+OK");
  EXPECT_EQ(first.Command("QUIT"), kShutdown);
  // Released: the next login succeeds.
  Pop3Client third;
  // Nothing waits for the first connection to close, so this login can arrive while that session
  // is still finishing. PASS gives a busy maildrop about 3 seconds before it refuses.
  Connect(third);
  EXPECT_EQ(Login(third, "bob", "secret"), "+OK bob's mailbox has 0 message(s) (0 octets)");
}

// PASS releases Q_INI before it waits for a busy maildrop: while bob's
// second login waits, anna's login completes.
TEST_F(Session, WaitForABusyMaildropHoldsUpNoOtherLogin) {
  // Added while the server is already running; her login succeeds below, so users are looked up at
  // login and not just at start.
  AddUser("anna", "other");
  Pop3Client first, second, other;
  Connect(first);
  ASSERT_EQ(Login(first, "bob", "secret"), "+OK bob's mailbox has 0 message(s) (0 octets)");
  Connect(second);
  ASSERT_EQ(second.Command("USER bob"), "+OK please send PASS command");
  Connect(other);
  ASSERT_EQ(other.Command("USER anna"), "+OK please send PASS command");
  // Sent without reading the reply, since Command would block here until bob's wait was over.
  ASSERT_TRUE(second.SendLine("PASS secret"));
  // Lets the server reach the 3-second wait; the order below is the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(other.Command("PASS other", 10000), "+OK anna's mailbox has 0 message(s) (0 octets)");
  // A timeout of 0 only looks for a line that has already arrived. The timed_out check that
  // follows tells "nothing yet" apart from a closed connection, which could also give an empty
  // line.
  EXPECT_EQ(second.ReadLine(0), "") << "bob's second login was answered before anna's";
  EXPECT_TRUE(second.timed_out());
  EXPECT_EQ(second.ReadLine(10000), "-ERR mailbox already locked");
  EXPECT_EQ(first.Command("QUIT"), kShutdown);
  EXPECT_EQ(other.Command("QUIT"), kShutdown);
}

// Every refused login leaves one line with its reason in the error file,
// never the password.
TEST_F(Session, RefusedLoginsAreExplainedInTheErrorFile) {
  struct Case {
    const char* user;
    const char* password;
    const char* line;
  };
  // The name .bob is unusable, so the log line leaves user= empty instead of repeating what the
  // client sent.
  const Case cases[] = {
      {"bob", "wrongpass", "login refused: user=bob address=127.0.0.1 reason=wrong password"},
      {"carol", "carolpass", "login refused: user=carol address=127.0.0.1 reason=unknown user"},
      {".bob", "dotpass", "login refused: user= address=127.0.0.1 reason=unusable name"},
  };
  for (const Case& c : cases) {
    Pop3Client client;
    Connect(client);
    EXPECT_EQ(Login(client, c.user, c.password), kBadLogin) << c.user;
    EXPECT_EQ(client.ReadLine(), kShutdown);
    EXPECT_TRUE(Eventually([&] { return Etc("Vornel.err").find(c.line) != std::string::npos; })) << c.line;
    // The passwords are chosen so that no expected line contains them: "wrong password" has a
    // space where wrongpass has none.
    EXPECT_EQ(Etc("Vornel.err").find(c.password), std::string::npos) << c.password;
  }
}

TEST_F(Session, DroppedConnectionAfterDeleStillDeletes) {
  WriteMessage(dirs_.maildir(), "bob", 0x11, "Subject: a\r\n\r\nx\r\n");
  WriteMessage(dirs_.maildir(), "bob", 0x12, "Subject: b\r\n\r\ny\r\n");
  // Sizes in the login reply come from this list, not from the files: two entries of -20 give 40
  // octets, though each text above is 17 bytes. The ids are hexadecimal in file names, so 0x11 is
  // 11.msg, and list order gives the message numbers.
  WriteList("bob", "Mailbox", {{0x11, -20}, {0x12, -20}});
  Pop3Client client;
  Connect(client);
  ASSERT_EQ(Login(client, "bob", "secret"), "+OK bob's mailbox has 2 message(s) (40 octets)");
  ASSERT_EQ(client.Command("DELE 1"), "+OK message 1 marked for deletion");
  // No QUIT is sent. The drop commits the DELE marks, so a lost connection does not undo them.
  client.Close();
  EXPECT_TRUE(Eventually([&] { return !suite_testing::FileExists(MessagePath("bob", "11.msg")); }));
  EXPECT_TRUE(suite_testing::FileExists(MessagePath("bob", "12.msg")));
  EXPECT_TRUE(Eventually([&] { return ReadList("bob", "Mailbox") == std::vector<StoredEntry>{{0x12, -20}}; }));
}

TEST_F(Session, DebugLogShowsSocketNumbersAndMaskedPassword) {
  Pop3Client client;
  Connect(client);
  ASSERT_EQ(Login(client, "bob", "secret"), "+OK bob's mailbox has 0 message(s) (0 octets)");
  ASSERT_EQ(client.Command("QUIT"), kShutdown);
  ASSERT_TRUE(client.WaitClosed());
  // The update line is written after the session's other lines, so once it appears the copy taken
  // next holds the whole dialogue.
  ASSERT_TRUE(Eventually([&] { return Etc("Vornel.log").find("mailbox update") != std::string::npos; }));
  const std::string log = Etc("Vornel.log");
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  // Every protocol line names the connection by its five-digit socket number.
  const std::size_t user_line = log.find(" S < user bob\n");
  // Must stop the test on a miss, because the substr below would throw when given a position
  // derived from npos.
  ASSERT_NE(user_line, std::string::npos) << log;
  // The match begins at the space after the number, so the five characters before it are the
  // socket, such as 00005.
  const std::string socket = log.substr(user_line - 5, 5);
  // The mask is eight stars although secret has six letters, so the log does not show the
  // password's length.
  for (const std::string& expected :
       {socket + " --- connect from 127.0.0.1\n", socket + " S > " + kGreeting + "\n",
        socket + " S < pass ********\n", socket + " S > +OK bob's mailbox has 0 message(s) (0 octets)\n",
        socket + " S < quit\n", socket + " S > " + kShutdown + "\n",
        socket + " S   mailbox update: 0 message(s) deleted\n"}) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
  }
}

class IdleSession : public ServerTest {
 protected:
  void SetUp() override {
    AddUser("bob", "secret");
    StartServer({"-d"}, {"VORNEL_RECEIVE_TIMEOUT_MS=600"});
  }
};

TEST_F(IdleSession, IdleClientIsDroppedAndItsMaildropCommitted) {
  WriteMessage(dirs_.maildir(), "bob", 0x11, "x\r\n");
  WriteList("bob", "Mailbox", {{0x11, -3}});
  Pop3Client client;
  Connect(client);
  ASSERT_EQ(Login(client, "bob", "secret"), "+OK bob's mailbox has 1 message(s) (3 octets)");
  ASSERT_EQ(client.Command("DELE 1"), "+OK message 1 marked for deletion");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.WaitClosed(5000));
  // The server may start its 600 ms count before this clock starts, hence the lower bound of 500.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_TRUE(Eventually([&] { return !suite_testing::FileExists(MessagePath("bob", "11.msg")); }));
  EXPECT_TRUE(Eventually([&] { return Etc("Vornel.err").find(" POP3 client timed out.") != std::string::npos; }));
}

// A server that dies holding a maildrop lock does not lock its user out.
TEST(Crash, NextServerLogsTheUserIn) {
  // Declared before both servers so that the directories outlive them and the second server finds
  // the state the first one left.
  suite_testing::TestDirs dirs;
  AddUser("bob", "secret");
  const std::string ok = "+OK bob's mailbox has 0 message(s) (0 octets)";
  {
    ServerProcess crashing;
    ASSERT_TRUE(crashing.Start({}, {"HOSTNAME=testhost"}));
    Pop3Client client;
    ASSERT_TRUE(client.Connect(crashing.port()));
    ASSERT_EQ(client.ReadLine(), kGreeting);
    ASSERT_EQ(client.Command("USER bob"), "+OK please send PASS command");
    ASSERT_EQ(client.Command("PASS secret"), ok);
    // Killed while bob is logged in, so the session never reaches the code that would end it
    // normally.
    crashing.Kill();
  }
  ServerProcess next;
  ASSERT_TRUE(next.Start({}, {"HOSTNAME=testhost"}));
  Pop3Client client;
  ASSERT_TRUE(client.Connect(next.port()));
  ASSERT_EQ(client.ReadLine(), kGreeting);
  ASSERT_EQ(client.Command("USER bob"), "+OK please send PASS command");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Command("PASS secret"), ok);
  // Staying under 2.5 seconds shows that the lock was already free, since a busy maildrop costs
  // PASS about 3 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

// The user database held elsewhere: PASS is answered at once with an error
// and the session stays in the PASS state; a later PASS succeeds.
class BusyDatabase : public ServerTest {
 protected:
  void SetUp() override {
    AddUser("bob", "secret");
    StartServer({"-d"}, {"VORNEL_INI_LOCK_TIMEOUT_MS=300"});
  }
};

TEST_F(BusyDatabase, PassWithoutQIniAnswersAndMayBeRepeated) {
  Pop3Client client;
  Connect(client);
  ASSERT_EQ(client.Command("USER bob"), "+OK please send PASS command");
  {
    // Taken in the test process, so the server's 300 ms lock timeout runs out. The braces release
    // it before the next PASS.
    brellis::NamedLock held(brellis::kIniLock, 1000, 0);
    ASSERT_TRUE(held.held());
    EXPECT_EQ(client.Command("PASS secret"), "-ERR user database not available; try again later");
  }
  // No second USER is needed: the session has kept the name.
  EXPECT_EQ(client.Command("PASS secret"), "+OK bob's mailbox has 0 message(s) (0 octets)");
}

// A commit that cannot get Q_INI deletes nothing: every message stays both
// on disk and in the list, and QUIT says so.
TEST_F(BusyDatabase, CommitWithoutQIniDeletesNothing) {
  WriteMessage(dirs_.maildir(), "bob", 0x11, "x\r\n");
  WriteMessage(dirs_.maildir(), "bob", 0x12, "y\r\n");
  WriteList("bob", "Mailbox", {{0x11, -3}});
  WriteList("bob", "MailboxInbound", {{0x12, -3}});
  Pop3Client client;
  Connect(client);
  ASSERT_EQ(Login(client, "bob", "secret"), "+OK bob's mailbox has 2 message(s) (6 octets)");
  ASSERT_EQ(client.Command("DELE 1"), "+OK message 1 marked for deletion");
  ASSERT_EQ(client.Command("DELE 2"), "+OK message 2 marked for deletion");
  {
    brellis::NamedLock held(brellis::kIniLock, 1000, 0);
    ASSERT_TRUE(held.held());
    ASSERT_EQ(client.Command("QUIT"), "-ERR some deleted messages not removed");
    ASSERT_TRUE(client.WaitClosed());
    EXPECT_NE(Etc("Vornel.err").find("mailbox update failed"), std::string::npos);
  }
  EXPECT_TRUE(suite_testing::FileExists(MessagePath("bob", "11.msg")));
  EXPECT_TRUE(suite_testing::FileExists(MessagePath("bob", "12.msg")));
  EXPECT_EQ(ReadList("bob", "Mailbox"), (std::vector<StoredEntry>{{0x11, -3}, {0x12, -3}}));
  EXPECT_TRUE(ReadList("bob", "MailboxInbound").empty());

  // Both are served again; a session that deletes nothing has nothing
  // left undone when its update fails.
  Pop3Client again;
  Connect(again);
  ASSERT_EQ(Login(again, "bob", "secret"), "+OK bob's mailbox has 2 message(s) (6 octets)");
  {
    brellis::NamedLock held(brellis::kIniLock, 1000, 0);
    ASSERT_TRUE(held.held());
    EXPECT_EQ(again.Command("QUIT"), kShutdown);
    EXPECT_TRUE(again.WaitClosed());
  }
}

}  // namespace
}  // namespace pop3test
