// CAPA, STLS, POP3S, the plain-text login refusal, commands sent together,
// IPv6 and the send time-out, end to end against the server process with a
// certificate made by the test's own authority.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <vector>

#include "server_fixture.h"
#include "ticket_keys.h"
#include "tls_support.h"

namespace pop3test {
namespace {

using tlstest::TlsPop3;

// Holds only while bob's mailbox is empty; tests that write messages spell out their own login
// reply.
const std::string kLoggedIn = "+OK bob's mailbox has 0 message(s) (0 octets)";
// Compared as a whole, so order counts too. STLS is absent, which makes this the expected list
// both without TLS and once TLS is on.
const std::vector<std::string> kPlainCapabilities = {"USER", "TOP", "UIDL", "PIPELINING", "IMPLEMENTATION vornel-1.20"};

// Gives each test its own authority, the user bob and a free POP3S port. SetUp does not start the
// server, so a test can first write messages and then choose the environment.
class Tls : public ServerTest {
 protected:
  void SetUp() override {
    std::string error;
    ca_ = tlstest::MakeTestCa(dirs_.root(), &error);
    // MakeTestCa reports failure through empty paths; the assertion then keeps the test body from
    // running and shows what openssl wrote.
    ASSERT_FALSE(ca_.chain.empty()) << error;
    AddUser("bob", "secret");
    pop3s_port_ = FreeLoopbackPort();
  }
  void StartTls(std::vector<std::string> env = {}) {
    const auto tls = tlstest::TlsEnvironment(ca_, pop3s_port_);
    env.insert(env.end(), tls.begin(), tls.end());
    StartServer({"-d"}, env);
  }
  // Connected, greeted, and when asked switched to TLS with STLS.
  void Open(TlsPop3& client, bool stls, const std::string& host = "127.0.0.1") {
    // ASSERT_ macros return from the function they stand in, so this helper must be void, and a
    // failure here ends Open but not the test that called it.
    ASSERT_TRUE(client.Connect(host, server_.port()));
    ASSERT_EQ(client.ReadLine(), kGreeting);
    if (!stls) return;
    ASSERT_EQ(client.Command("STLS"), "+OK Begin TLS negotiation");
    ASSERT_TRUE(client.Handshake(ca_.ca, host));
  }
  std::vector<std::string> Capabilities(TlsPop3& client) {
    // EXPECT_ and not ASSERT_, because a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_EQ(client.Command("CAPA"), "+OK Capability list follows");
    return client.ReadMultiLine();
  }
  tlstest::TestCa ca_;
  int pop3s_port_ = 0;
};

TEST_F(Tls, CapaWithoutTlsInEveryState) {
  // No TLS settings are passed here, unlike with StartTls. CAPA is then asked before USER, between
  // USER and PASS, and after login, with the same list each time.
  StartServer();
  TlsPop3 client;
  Open(client, false);
  EXPECT_EQ(Capabilities(client), kPlainCapabilities);
  EXPECT_EQ(client.Command("STLS"), "-ERR TLS not available");
  EXPECT_EQ(client.Command("USER bob"), "+OK please send PASS command");
  EXPECT_EQ(Capabilities(client), kPlainCapabilities);
  EXPECT_EQ(client.Command("PASS secret"), kLoggedIn);
  EXPECT_EQ(Capabilities(client), kPlainCapabilities);
  EXPECT_EQ(client.Command("QUIT"), kShutdown);
}

// STLS is offered before USER only, and no longer once TLS is on.
TEST_F(Tls, StlsOfferedUntilUsedThenLoginOverTls) {
  StartTls();
  std::vector<std::string> offered = kPlainCapabilities;
  // Inserting before the last element gives USER, TOP, UIDL, PIPELINING, STLS, IMPLEMENTATION, the
  // order the server is expected to use.
  offered.insert(offered.end() - 1, "STLS");
  TlsPop3 client;
  Open(client, false);
  EXPECT_EQ(Capabilities(client), offered);
  ASSERT_EQ(client.Command("STLS"), "+OK Begin TLS negotiation");
  ASSERT_TRUE(client.Handshake(ca_.ca, "127.0.0.1"));
  EXPECT_EQ(Capabilities(client), kPlainCapabilities);
  EXPECT_EQ(client.Command("STLS"), "-ERR TLS already active");
  EXPECT_EQ(client.Command("USER bob"), "+OK please send PASS command");
  EXPECT_EQ(Capabilities(client), kPlainCapabilities);  // no STLS after USER
  EXPECT_EQ(client.Command("PASS secret"), kLoggedIn);
  EXPECT_EQ(client.Command("QUIT"), kShutdown);
  EXPECT_TRUE(client.Ended());
  // The log must show the PASS command with its argument masked.
  EXPECT_NE(Etc("Vornel.log").find(" S < pass ********"), std::string::npos);
}

// A command sent in the clear behind STLS (an attacker's injection) must not
// be run as if it came under TLS.
TEST_F(Tls, BytesBehindStlsAreDropped) {
  StartTls();
  TlsPop3 client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server_.port()));
  ASSERT_EQ(client.ReadLine(), kGreeting);
  // Both lines go out in one SendRaw, since Command would wait for the STLS reply and USER would
  // no longer be behind it.
  ASSERT_TRUE(client.SendRaw("STLS\r\nUSER bob\r\n"));
  ASSERT_EQ(client.ReadLine(), "+OK Begin TLS negotiation");
  ASSERT_TRUE(client.Handshake(ca_.ca, "127.0.0.1"));
  // This reply shows that no USER took effect; had the clear-text one been run, PASS would have
  // logged bob in.
  EXPECT_EQ(client.Command("PASS secret"), "-ERR Invalid command; valid commands:  USER, QUIT");
}

TEST_F(Tls, ImplicitTlsOnThePop3sPort) {
  StartTls();
  TlsPop3 client;
  ASSERT_TRUE(client.Connect("127.0.0.1", pop3s_port_));
  // On this port TLS comes first and the greeting arrives inside it, the reverse of the order in
  // Open.
  ASSERT_TRUE(client.Handshake(ca_.ca, "127.0.0.1"));
  EXPECT_EQ(client.ReadLine(), kGreeting);
  EXPECT_EQ(Capabilities(client), kPlainCapabilities);
  EXPECT_EQ(client.Command("USER bob"), "+OK please send PASS command");
  EXPECT_EQ(client.Command("PASS secret"), kLoggedIn);
  EXPECT_EQ(client.Command("QUIT"), kShutdown);
}

// Only TLS 1.2 and 1.3; a failed handshake is logged and the server goes on.
TEST_F(Tls, OldProtocolsAndGarbageAreRefused) {
  StartTls();
  TlsPop3 old;
  ASSERT_TRUE(old.Connect("127.0.0.1", pop3s_port_));
  // The client allows TLS 1.1 as its highest version, so the failure expected here is the server's
  // refusal.
  EXPECT_FALSE(old.Handshake(ca_.ca, "127.0.0.1", TLS1_1_VERSION));
  TlsPop3 garbage;
  ASSERT_TRUE(garbage.Connect("127.0.0.1", pop3s_port_));
  // Plain POP3 text where the server expects the first TLS handshake message.
  ASSERT_TRUE(garbage.SendRaw("USER bob\r\n"));
  EXPECT_TRUE(garbage.Ended());
  // A good client after the two bad ones shows that the server still accepts connections, and that
  // TLS 1.2 is enough.
  TlsPop3 twelve;
  ASSERT_TRUE(twelve.Connect("127.0.0.1", pop3s_port_));
  ASSERT_TRUE(twelve.Handshake(ca_.ca, "127.0.0.1", TLS1_2_VERSION));
  EXPECT_EQ(twelve.ReadLine(), kGreeting);
  ASSERT_TRUE(Eventually([&] {
    const std::string err = Etc("Vornel.err");
    std::size_t failures = 0;
    // Stepping at past the start of each match keeps find from returning the same one forever.
    for (std::size_t at = 0; (at = err.find("TLS handshake failed: ", at)) != std::string::npos; ++at) ++failures;
    // Exactly two failures, from old and garbage; the TLS 1.2 client must add none. The check is
    // repeated because the log is written by another process.
    return failures == 2 && err.find(" TLS client 127.0.0.1 dropped") != std::string::npos;
  }));
}

TEST_F(Tls, RequiredTlsRefusesPlainTextLogin) {
  StartTls({"VORNEL_REQUIRE_TLS=1"});
  const std::string refused = "-ERR USER and PASS need an encrypted connection; send STLS first";
  TlsPop3 client;
  Open(client, false);
  // Before TLS the list lacks USER and offers STLS; after the handshake below it is the plain list
  // again.
  EXPECT_EQ(Capabilities(client), (std::vector<std::string>{"TOP", "UIDL", "PIPELINING", "STLS",
                                                            "IMPLEMENTATION vornel-1.20"}));
  EXPECT_EQ(client.Command("USER bob"), refused);
  // The refused USER leaves the session where it was, so PASS gets the wrong-state reply and not
  // the encryption one.
  EXPECT_EQ(client.Command("PASS secret"), "-ERR Invalid command; valid commands:  USER, QUIT");
  ASSERT_EQ(client.Command("STLS"), "+OK Begin TLS negotiation");
  ASSERT_TRUE(client.Handshake(ca_.ca, "127.0.0.1"));
  EXPECT_EQ(Capabilities(client), kPlainCapabilities);
  EXPECT_EQ(client.Command("USER bob"), "+OK please send PASS command");
  EXPECT_EQ(client.Command("PASS secret"), kLoggedIn);
}

// Every reply comes, in order, for commands sent in one packet, in the
// clear and under TLS.
TEST_F(Tls, PipelinedCommandsAreAnsweredInOrder) {
  // Each message has 10 + 2 + 2 + 3 + 2 = 19 octets, entered in the list as -19; together they
  // give the 38 in the login and STAT replies.
  WriteMessage(dirs_.maildir(), "bob", 0x21, "Subject: a\r\n\r\none\r\n");
  WriteMessage(dirs_.maildir(), "bob", 0x22, "Subject: b\r\n\r\ntwo\r\n");
  WriteList("bob", "Mailbox", {{0x21, -19}, {0x22, -19}});
  StartTls();
  // Nothing is deleted, so the second round finds the same two messages.
  for (const bool stls : {false, true}) {
    TlsPop3 client;
    Open(client, stls);
    std::string batch = "USER bob\r\nPASS secret\r\n";
    // Twenty rounds of six commands, with USER, PASS and QUIT around them, make 123 in one batch.
    // The unknown XYZ shows that an error does not disturb the commands behind it.
    for (int i = 0; i < 20; ++i) batch += "STAT\r\nLIST 2\r\nNOOP\r\nRETR 1\r\nUIDL 1\r\nXYZ\r\n";
    batch += "QUIT\r\n";
    ASSERT_TRUE(client.SendRaw(batch));
    EXPECT_EQ(client.ReadLine(), "+OK please send PASS command");
    EXPECT_EQ(client.ReadLine(), "+OK bob's mailbox has 2 message(s) (38 octets)");
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(client.ReadLine(), "+OK 2 38") << i;
      ASSERT_EQ(client.ReadLine(), "+OK 2 19");
      ASSERT_EQ(client.ReadLine(), "+OK");
      ASSERT_EQ(client.ReadLine(), "+OK 19 octets");
      ASSERT_EQ(client.ReadMultiLine(), (std::vector<std::string>{"Subject: a", "", "one"}));
      // The unique id is the message's number 0x21 in hex digits with .msg added.
      ASSERT_EQ(client.ReadLine(), "+OK 1 21.msg");
      ASSERT_EQ(client.ReadLine().substr(0, 4), "-ERR");
    }
    EXPECT_EQ(client.ReadLine(), kShutdown);
    EXPECT_TRUE(client.Ended());
    ASSERT_TRUE(Eventually([&] { return Etc("Vornel.log").find("mailbox update") != std::string::npos; }));
  }
}

// Listeners take both families by default; the log shows each client in
// its own form. A listen address may be IPv6 too.
TEST_F(Tls, DualStackByDefaultAndIpv6Addresses) {
  StartTls({"VORNEL_LISTEN_ADDRESS"});
  for (const std::string host : {"127.0.0.1", "::1"}) {
    TlsPop3 client;
    Open(client, true, host);
    EXPECT_EQ(client.Command("QUIT"), kShutdown) << host;
    TlsPop3 implicit;
    ASSERT_TRUE(implicit.Connect(host, pop3s_port_));
    ASSERT_TRUE(implicit.Handshake(ca_.ca, host));
    EXPECT_EQ(implicit.ReadLine(), kGreeting) << host;
  }
  const std::string log = Etc("Vornel.log");
  EXPECT_NE(log.find(" --- connect from 127.0.0.1\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" --- connect from ::1\n"), std::string::npos) << log;

  ServerProcess six;
  ASSERT_TRUE(six.Start({"-d"}, {"HOSTNAME=testhost", "VORNEL_LISTEN_ADDRESS=::1"}));
  TlsPop3 client;
  ASSERT_TRUE(client.Connect("::1", six.port()));
  EXPECT_EQ(client.ReadLine(), kGreeting);
  // Only ::1: neither an IPv4 socket nor a wildcard one, which would take
  // IPv4 clients too.
  EXPECT_EQ(ListenAddressesOf(six.pid(), six.port()), std::vector<std::string>{"6:00000000000000000000000001000000"});
}

// A POP3S handshake that trusts only ca_file.
bool Pop3sHandshake(int port, const std::string& ca_file) {
  TlsPop3 client;
  return client.Connect("127.0.0.1", port) && client.Handshake(ca_file, "127.0.0.1") && client.ReadLine() == kGreeting;
}

// A renewed pair is read on SIGHUP: new sessions get it, a session in
// progress goes on, and a pair that cannot be used is logged and the one in
// use kept.
TEST_F(Tls, SighupLoadsARenewedPairForNewSessions) {
  StartTls();
  TlsPop3 running;
  ASSERT_TRUE(running.Connect("127.0.0.1", pop3s_port_));
  ASSERT_TRUE(running.Handshake(ca_.ca, "127.0.0.1"));
  ASSERT_EQ(running.ReadLine(), kGreeting);
  std::string error;
  mkdir((dirs_.root() + "/renewed").c_str(), 0700);
  const tlstest::TestCa renewed = tlstest::MakeTestCa(dirs_.root() + "/renewed", &error);
  ASSERT_FALSE(renewed.chain.empty()) << error;
  suite_testing::WriteFile(ca_.chain, suite_testing::ReadFile(renewed.chain));
  suite_testing::WriteFile(ca_.key, suite_testing::ReadFile(renewed.key));
  ASSERT_EQ(kill(server_.pid(), SIGHUP), 0);
  ASSERT_TRUE(Eventually([&] { return Etc("Vornel.err").find("SIGHUP: TLS certificate") != std::string::npos; }));
  EXPECT_TRUE(Pop3sHandshake(pop3s_port_, renewed.ca));
  EXPECT_FALSE(Pop3sHandshake(pop3s_port_, ca_.ca));
  EXPECT_EQ(running.Command("USER bob"), "+OK please send PASS command");

  suite_testing::WriteFile(ca_.key, suite_testing::ReadFile(ca_.other_key));  // not the certificate's key
  ASSERT_EQ(kill(server_.pid(), SIGHUP), 0);
  ASSERT_TRUE(Eventually([&] { return Etc("Vornel.err").find("the certificate and key in use are kept") != std::string::npos; }));
  EXPECT_TRUE(Pop3sHandshake(pop3s_port_, renewed.ca));
  EXPECT_EQ(running.Command("PASS secret"), kLoggedIn);
  EXPECT_EQ(running.Command("QUIT"), kShutdown);
}

// The Debian layout: the key in a directory only root and group ssl-cert
// may enter, the owner of ETC in neither. The server started as root reads
// the pair before it becomes the owner, and again on SIGHUP.
TEST_F(Tls, KeyOnlyRootCanReadAtStartAndOnReload) {
  if (geteuid() != 0) GTEST_SKIP() << "changing identity needs root";
  constexpr uid_t kOwner = 4252;
  constexpr gid_t kSslCert = 4253;
  const std::string private_dir = dirs_.root() + "/private";
  ASSERT_EQ(mkdir(private_dir.c_str(), 0710), 0);
  ASSERT_EQ(chown(private_dir.c_str(), 0, kSslCert), 0);
  ASSERT_EQ(chmod(private_dir.c_str(), 0710), 0);
  const std::string key = private_dir + "/server.key";
  suite_testing::WriteFile(key, suite_testing::ReadFile(ca_.key));
  ASSERT_EQ(chown(key.c_str(), 0, kSslCert), 0);
  ASSERT_EQ(chmod(key.c_str(), 0640), 0);
  for (const std::string& dir : {dirs_.etc(), dirs_.tmp(), dirs_.maildir()}) {
    ASSERT_EQ(suite_testing::RunProcess({"/bin/chown", "-R", std::to_string(kOwner) + ":" + std::to_string(kOwner), dir}).status, 0);
  }
  // The owner must reach its directories (it checks them at start), not the key.
  ASSERT_EQ(chmod(dirs_.root().c_str(), 0711), 0);
  StartServer({"-d"}, {"VORNEL_TLS_CERT=" + ca_.chain, "VORNEL_TLS_KEY=" + key,
                       "VORNEL_POP3S_PORT=" + std::to_string(pop3s_port_)});
  EXPECT_TRUE(Pop3sHandshake(pop3s_port_, ca_.ca));
  struct stat st {};
  ASSERT_EQ(stat(("/proc/" + std::to_string(server_.pid())).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOwner);  // the server gave up root
  std::string error;
  mkdir((dirs_.root() + "/renewed").c_str(), 0700);
  const tlstest::TestCa renewed = tlstest::MakeTestCa(dirs_.root() + "/renewed", &error);
  ASSERT_FALSE(renewed.chain.empty()) << error;
  suite_testing::WriteFile(ca_.chain, suite_testing::ReadFile(renewed.chain));
  suite_testing::WriteFile(key, suite_testing::ReadFile(renewed.key));
  ASSERT_EQ(kill(server_.pid(), SIGHUP), 0);
  EXPECT_TRUE(Eventually([&] { return Pop3sHandshake(pop3s_port_, renewed.ca); }));
}

// With systemd's LoadCredential=, relative paths name files in
// $CREDENTIALS_DIRECTORY.
TEST_F(Tls, RelativePathsLieInTheCredentialsDirectory) {
  const std::string credentials = dirs_.root() + "/credentials";
  ASSERT_EQ(mkdir(credentials.c_str(), 0700), 0);
  suite_testing::WriteFile(credentials + "/pop3.pem", suite_testing::ReadFile(ca_.chain));
  suite_testing::WriteFile(credentials + "/pop3.key", suite_testing::ReadFile(ca_.key));
  StartServer({"-d"}, {"CREDENTIALS_DIRECTORY=" + credentials, "VORNEL_TLS_CERT=pop3.pem", "VORNEL_TLS_KEY=pop3.key",
                       "VORNEL_POP3S_PORT=" + std::to_string(pop3s_port_)});
  EXPECT_TRUE(Pop3sHandshake(pop3s_port_, ca_.ca));
}

// The ticket key file: made 0600 when missing, kept while young, and once
// older than its lifetime replaced with the old key kept as the previous one.
TEST(TicketKeys, MadeWhenMissingRotatedWhenDueThePreviousKept) {
  suite_testing::TestDirs dirs;
  const std::string path = dirs.etc() + "/vornel-tickets.key";
  char message[256] = "";
  ASSERT_TRUE(vornel::SetUpTicketKeys(dirs.etc().c_str(), message, sizeof message)) << message;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string first = suite_testing::ReadFile(path);
  ASSERT_EQ(first.size(), 172u);
  const std::string key = first.substr(12, 80);
  EXPECT_EQ(first.substr(92), std::string(80, '\0'));  // no previous key yet
  ASSERT_TRUE(vornel::SetUpTicketKeys(dirs.etc().c_str(), message, sizeof message)) << message;
  EXPECT_EQ(suite_testing::ReadFile(path), first);  // young: kept
  // Made 13 hours ago: replaced, the old key now the previous one.
  std::string aged = first;
  std::uint64_t made = 0;
  for (int i = 7; i >= 0; --i) made = made << 8 | static_cast<unsigned char>(first[4 + i]);
  made -= 13 * 3600;
  for (int i = 0; i < 8; ++i) aged[4 + i] = static_cast<char>(made >> (8 * i));
  suite_testing::WriteFile(path, aged);
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(vornel::SetUpTicketKeys(dirs.etc().c_str(), message, sizeof message)) << message;
  const std::string rotated = suite_testing::ReadFile(path);
  ASSERT_EQ(rotated.size(), 172u);
  EXPECT_NE(rotated.substr(12, 80), key);
  EXPECT_EQ(rotated.substr(92), key);
  // A file others may read is not trusted: a new key, no previous one.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(vornel::SetUpTicketKeys(dirs.etc().c_str(), message, sizeof message)) << message;
  const std::string remade = suite_testing::ReadFile(path);
  EXPECT_NE(remade.substr(12, 80), rotated.substr(12, 80));
  EXPECT_EQ(remade.substr(92), std::string(80, '\0'));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A client that stops reading in the middle of a long answer is dropped
// after the send time-out, and its maildrop is given back.
TEST_F(Tls, StalledReaderIsDroppedAfterTheSendTimeOut) {
  std::string body;
  while (body.size() < 8u << 20) body += "a line of a message that the client will never read\r\n";
  // The body must exceed what the socket buffers can hold, or the server would finish sending and
  // never time out. Lines of 53 octets carry it just past 8 MiB, to 8388628.
  WriteMessage(dirs_.maildir(), "bob", 0x31, body);
  WriteList("bob", "Mailbox", {{0x31, -static_cast<int>(body.size())}});
  StartTls({"VORNEL_SEND_TIMEOUT_MS=500"});
  for (const bool stls : {false, true}) {
    TlsPop3 client;
    Open(client, stls);
    const int small = 4096;
    // A small receive buffer limits what the kernel accepts for a client that does not read.
    setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(client.Command("USER bob"), "+OK please send PASS command");
    ASSERT_EQ(client.Command("PASS secret"), "+OK bob's mailbox has 1 message(s) (" + std::to_string(body.size()) +
                                                  " octets)");
    // SendRaw and not Command, which would read part of the answer.
    ASSERT_TRUE(client.SendRaw("RETR 1\r\n"));
    const std::string timed_out = "network error occured. rc=10060";
    ASSERT_TRUE(Eventually([&] { return Etc("Vornel.err").find(timed_out) != std::string::npos; }, 10000)) << stls;
    // Removed so that the TLS round waits for its own entry and does not find the one from the
    // plain round.
    unlink((dirs_.etc() + "/Vornel.err").c_str());
    // The stalled client is still in scope with its socket open, so this login succeeds only if
    // the server itself gave the maildrop back.
    TlsPop3 next;
    Open(next, stls);
    EXPECT_EQ(next.Command("USER bob"), "+OK please send PASS command");
    EXPECT_EQ(next.Command("PASS secret").substr(0, 25), "+OK bob's mailbox has 1 m");
  }
}

}  // namespace
}  // namespace pop3test
