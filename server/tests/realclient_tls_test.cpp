// Real POP3 clients over TLS with their default, secure settings: each
// trusts only the test's own authority and checks the server's name, and
// the server refuses a login in the clear, so a client that did not switch
// to TLS could not fetch anything. Mail is delivered with the delivery
// command; every message must arrive as it was delivered, lines of 998 and
// 5,000 characters, a NUL, 8-bit text and a missing final line end among
// them.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pop3_client.h"
#include "realclient_support.h"
#include "suite_testing.h"
#include "tls_support.h"

namespace {

using suite_testing::FileExists;
using suite_testing::ListDir;
using suite_testing::ReadFile;
using suite_testing::RunProcess;
using suite_testing::WriteFile;

using realclient::kCurl;
using realclient::kFetchmail;
using realclient::kPython;
using realclient::kMpop;
using realclient::kGetmail;
using realclient::SourceDir;
using realclient::NumberingCommand;

// LF line ends, for the clients that hand mail on in the host's form.
std::string WithoutCr(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  }
  return out;
}

class RealClientTls : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {kCurl, kFetchmail, kPython, kMpop, kGetmail}) {
      ASSERT_TRUE(FileExists(program)) << program << " missing: run scripts/install-deps.sh";
    }
    std::string error;
    ca_ = tlstest::MakeTestCa(instance_.dirs().root(), &error);
    ASSERT_FALSE(ca_.chain.empty()) << error;
    instance_.AddUser("bob", "secret");
    const std::string line998(998, 'x');
    const std::string line5000 = std::string(4999, 'y') + "z";
    messages_ = {
        {realclient::Message("long lines", "998:\n" + line998 + "\n5000:\n" + line5000 + "\nend\n"), false},
        {realclient::Message("long enciphered", line5000 + "\n." + line998 + "\n"), true},
        {realclient::Message("eight bit", "caf\xC3\xA9 na\xEFve \xFF\n" + std::string("a \0 NUL\n", 8) + ".\n..\n"),
         false},
        {realclient::Message("no final line end", "the last line has no end"), false},
    };
    for (const auto& [text, encipher] : messages_) instance_.Deliver("bob", text, encipher);
    pop3s_port_ = pop3test::FreeLoopbackPort();
    auto env = tlstest::TlsEnvironment(ca_, pop3s_port_);
    env.push_back("VORNEL_REQUIRE_TLS=1");
    instance_.Start({"-d"}, env);
  }

  std::string Dir(const std::string& name) const {
    const std::string dir = instance_.dirs().root() + "/" + name;
    mkdir(dir.c_str(), 0700);
    return dir;
  }
  std::string Pop3s() const { return "pop3s://127.0.0.1:" + std::to_string(pop3s_port_) + "/"; }

  // Every message of files (in delivery order) equals what was delivered,
  // after the header line a client adds itself (added). POP3 carries whole
  // lines: a last line delivered without its end arrives ended, as it is
  // stored and as LIST counts it.
  void ExpectDelivered(const std::vector<std::string>& files, bool lf_only, const std::string& added = "") const {
    ASSERT_EQ(files.size(), messages_.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::string sent = messages_[i].first;
      if (sent.size() < 2 || sent.compare(sent.size() - 2, 2, "\r\n") != 0) sent += "\r\n";
      EXPECT_TRUE(ReadFile(files[i]) == added + (lf_only ? WithoutCr(sent) : sent)) << "message " << i + 1 << " differs";
    }
  }
  // The files a NumberingCommand made, one per message.
  std::vector<std::string> Numbered(const std::string& dir) const {
    std::vector<std::string> files;
    for (std::size_t i = 0; i < messages_.size(); ++i) files.push_back(dir + "/" + std::to_string(i) + ".eml");
    return files;
  }
  std::size_t FilesLeft() const { return ListDir(instance_.dirs().maildir() + "/bob").size(); }
  std::size_t WaitFilesLeft(std::size_t n) const {
    for (int i = 0; i < 500 && FilesLeft() != n; ++i) usleep(10000);
    return FilesLeft();
  }

  realclient::Instance instance_;
  tlstest::TestCa ca_;
  int pop3s_port_ = 0;
  std::vector<std::pair<std::string, bool>> messages_;
};

// curl with --ssl-reqd (STLS on the POP3 port) and with pop3s:// (POP3S).
TEST_F(RealClientTls, CurlOverStlsAndPop3s) {
  const std::string out = Dir("curl");
  std::vector<std::string> files;
  for (std::size_t i = 0; i < messages_.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    files.push_back(out + "/" + n + ".eml");
    const bool stls = i % 2 == 0;
    const auto run = RunProcess({kCurl, "-sS", "--max-time", "20", "--cacert", ca_.ca, "-u", "bob:secret", "-o",
                                 files.back(), stls ? "--ssl-reqd" : "--no-progress-meter",
                                 stls ? instance_.url(n) : Pop3s() + n});
    ASSERT_EQ(run.status, 0) << run.err;
  }
  ExpectDelivered(files, false);
  const auto plain = RunProcess({kCurl, "-sS", "--max-time", "20", "-u", "bob:secret", instance_.url()});
  EXPECT_NE(plain.status, 0) << "a login in the clear was let in";
}

TEST_F(RealClientTls, PoplibStlsAndPop3Ssl) {
  for (const std::string mode : {"stls", "ssl"}) {
    const std::string out = Dir("poplib-" + mode);
    const std::string port = std::to_string(mode == "stls" ? instance_.port() : pop3s_port_);
    const auto run = RunProcess({kPython, SourceDir() + "/realclient_poplib_tls.py", mode, port, "bob", "secret",
                                 ca_.ca, out});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string expected = "list +OK 4 messages (";
    if (mode == "stls") {
      expected = "capa IMPLEMENTATION PIPELINING STLS TOP UIDL\n"
                 "capa IMPLEMENTATION PIPELINING TOP UIDL USER\n" + expected;
    }
    EXPECT_EQ(run.out.substr(0, expected.size()), expected) << run.out;
    std::vector<std::string> files;
    for (std::size_t i = 1; i <= messages_.size(); ++i) files.push_back(out + "/" + std::to_string(i) + ".eml");
    ExpectDelivered(files, false);
    if (mode == "stls") {
      // The first run deleted everything: deliver again for POP3S.
      EXPECT_EQ(WaitFilesLeft(0), 0u);
      for (const auto& [text, encipher] : messages_) instance_.Deliver("bob", text, encipher);
    }
  }
}

// fetchmail as it comes: it sees STLS in CAPA and switches; the only
// setting beyond the account is the authority to trust. Its own name check
// does not read IP addresses in certificates, so it is given the name.
TEST_F(RealClientTls, FetchmailSwitchesToTlsByItself) {
  const std::string home = Dir("fm");
  const std::string got = Dir("fm-got");
  const passwd* me = getpwuid(getuid());
  ASSERT_NE(me, nullptr);
  const std::string rc = home + "/fetchmailrc";
  WriteFile(rc, "set no syslog\n"
                "poll localhost with proto POP3 port " + std::to_string(instance_.port()) + " and timeout 20:\n"
                "  user \"bob\" there with password \"secret\" is \"" + me->pw_name + "\" here\n"
                "  options fetchall no keep no stripcr no rewrite sslcertck sslcertfile \"" + ca_.ca + "\"\n"
                "  mda \"" + NumberingCommand(got) + "\"\n");
  ASSERT_EQ(chmod(rc.c_str(), 0600), 0);
  const auto run = RunProcess({kFetchmail, "-f", rc, "--nodetach", "--invisible", "--pidfile", home + "/pid"}, "",
                              {"FETCHMAILHOME=" + home, "HOME=" + home}, 60000);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ExpectDelivered(Numbered(got), false);
  EXPECT_EQ(WaitFilesLeft(0), 0u);
}

// mpop with TLS on (STLS on the POP3 port), handing each message to a
// command; it passes mail on with LF line ends.
TEST_F(RealClientTls, MpopWithTls) {
  const std::string home = Dir("mpop");
  const std::string got = Dir("mpop-got");
  const std::string rc = home + "/mpoprc";
  WriteFile(rc, "account bob\n"
                "host 127.0.0.1\n"
                "port " + std::to_string(instance_.port()) + "\n"
                "user bob\n"
                "password secret\n"
                "tls on\n"
                "tls_starttls on\n"
                "tls_trust_file " + ca_.ca + "\n"
                "received_header off\n"
                "keep off\n"
                "uidls_file " + home + "/uidls\n"
                "delivery mda \"" + NumberingCommand(got) + "\"\n");
  ASSERT_EQ(chmod(rc.c_str(), 0600), 0);
  const auto run = RunProcess({kMpop, "-C", rc, "bob"}, "", {"HOME=" + home}, 60000);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ExpectDelivered(Numbered(got), true);
  EXPECT_EQ(WaitFilesLeft(0), 0u);
}

// getmail6's SSL retriever on the POP3S port, handing each message to a
// command (allowed explicitly, since CI runs as root) with LF line ends and
// its own Return-Path line, then the emptied mailbox polled twice more: an
// empty mailbox is not an error.
TEST_F(RealClientTls, GetmailSslRetrieverAndAnEmptyMailbox) {
  const std::string home = Dir("getmail");
  const std::string got = Dir("getmail-got");
  const std::string rc = home + "/getmailrc";
  WriteFile(rc, "[retriever]\n"
                "type = SimplePOP3SSLRetriever\n"
                "server = 127.0.0.1\n"
                "port = " + std::to_string(pop3s_port_) + "\n"
                "username = bob\n"
                "password = secret\n"
                "ca_certs = " + ca_.ca + "\n"
                "[destination]\n"
                "type = MDA_external\n"
                "path = /bin/sh\n"
                "arguments = ('-c', '" + realclient::NumberingScript(got) + "')\n"
                "allow_root_commands = true\n"
                "[options]\n"
                "delete = true\n"
                "read_all = true\n"
                "received = false\n"
                "delivered_to = false\n");
  for (int poll = 0; poll < 3; ++poll) {
    const auto run = RunProcess({kGetmail, "--rcfile", rc, "--getmaildir", home}, "", {"HOME=" + home}, 60000);
    ASSERT_EQ(run.status, 0) << "poll " << poll << "\n" << run.out << run.err;
    ASSERT_EQ(WaitFilesLeft(0), 0u);
  }
  ExpectDelivered(Numbered(got), true, "Return-Path: <unknown>\n");
}

}  // namespace
