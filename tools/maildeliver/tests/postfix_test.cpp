// Mail in through a real Postfix, started by the test from a private
// configuration on loopback: a message comes in by SMTP and reaches
// maildeliver either by LMTP (Postfix's spawn service starts
// "maildeliver --lmtp" per connection) or by the pipe transport, one
// recipient per call. The suite runs as an account of its own ("nobody"
// here), as an installation runs it; Postfix runs as postfix. The delivery
// lines are the services of the README's recipe (which the package test
// runs as written against the installed package) with the build tree's
// paths, -d, a short lock wait and the test's lock namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "delivery_support.h"
#include "pop3_client.h"

namespace {

using delivery_testing::Inbound;
using delivery_testing::StoredText;
using suite_testing::ReadFile;
using suite_testing::RunProcess;

constexpr const char* kPostfix = "/usr/sbin/postfix";
constexpr const char* kPostqueue = "/usr/sbin/postqueue";
constexpr const char* kSuiteAccount = "nobody";
constexpr const char* kSuiteGroup = "nogroup";

bool WaitFor(const std::function<bool()>& done, int timeout_ms = 60000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

enum class Path { kLmtp, kPipe };
void PrintTo(Path path, std::ostream* out) { *out << (path == Path::kLmtp ? "LMTP" : "pipe"); }

// The delivery part of the configuration for each path: main.cf lines and
// the master.cf service. ENV stands for the suite's environment.
struct PathConfig {
  const char* main_cf;
  const char* master_cf;
};

PathConfig ConfigOf(Path path) {
  if (path == Path::kLmtp) {
    return {"local_transport = lmtp:unix:private/maildeliver\n",
            "maildeliver unix - n n - - spawn\n"
            "  user=SUITE argv=/usr/bin/env ENV MAILDELIVER --lmtp -d --lock-timeout 1000\n"};
  }
  return {"local_transport = brellis\nbrellis_destination_recipient_limit = 1\n",
          "brellis unix - n n - - pipe\n"
          "  flags=q user=SUITE argv=/usr/bin/env ENV MAILDELIVER --lock-timeout 1000 ${user}\n"};
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A Postfix of the test's own: configuration, queue and log below one
// temporary folder, smtpd on a free loopback port, stopped at the end.
class PostfixInstance {
 public:
  PostfixInstance(Path path, const std::string& suite_env, const std::string& maildeliver) {
    char templ[] = "/tmp/pfx.XXXXXX";
    if (mkdtemp(templ) == nullptr) return;
    root_ = templ;
    chmod(root_.c_str(), 0755);
    conf_ = root_ + "/conf";
    const std::string data = root_ + "/data";
    mkdir(conf_.c_str(), 0755);
    mkdir((root_ + "/queue").c_str(), 0755);
    mkdir(data.c_str(), 0700);
    if (chown(data.c_str(), OwnerId("postfix"), static_cast<gid_t>(-1)) != 0) return;
    port_ = pop3test::FreeLoopbackPort();
    const PathConfig config = ConfigOf(path);
    suite_testing::WriteFile(conf_ + "/main.cf", Replace(std::string(kMainCf), "ROOT", root_) + config.main_cf);
    std::string services = Replace(kMasterCf, "PORT", std::to_string(port_)) + config.master_cf;
    services = Replace(services, "SUITE", kSuiteAccount);
    services = Replace(services, "ENV", suite_env);
    services = Replace(services, "MAILDELIVER", maildeliver);
    suite_testing::WriteFile(conf_ + "/master.cf", services);
  }
  ~PostfixInstance() {
    if (started_) {
      (void)RunProcess({kPostfix, "-c", conf_, "stop"}, "", {}, 60000);
      // The master leaves after its children; wait for it, bounded.
      const std::string pid_text = ReadFile(root_ + "/queue/pid/master.pid");
      const pid_t master = static_cast<pid_t>(std::atoi(pid_text.c_str()));
      if (master > 0 && !WaitFor([&] { return kill(master, 0) != 0; }, 15000)) {
        (void)RunProcess({kPostfix, "-c", conf_, "abort"});
        kill(master, SIGKILL);
      }
    }
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  PostfixInstance(const PostfixInstance&) = delete;
  PostfixInstance& operator=(const PostfixInstance&) = delete;

  // postfix start, then smtpd listening.
  bool Start(std::string* why) {
    // Its checks run a dozen programs: slow on a loaded machine.
    const auto run = RunProcess({kPostfix, "-c", conf_, "start"}, "", {}, 120000);
    started_ = run.status == 0;
    if (!started_) {
      *why = "postfix start: status " + std::to_string(run.status) + "\n" + run.out + run.err + MailLog();
      return false;
    }
    if (!WaitFor([&] { return pop3test::IsListening(port_); }, 15000)) {
      *why = "smtpd does not listen\n" + MailLog();
      return false;
    }
    return true;
  }

  // A queue run: deferred mail is tried again now.
  int FlushQueue() { return RunProcess({kPostqueue, "-c", conf_, "-f"}, "", {}, 60000).status; }
  std::string MailLog() const { return ReadFile(root_ + "/maillog"); }
  int port() const { return port_; }

  static uid_t OwnerId(const char* account) {
    const auto run = RunProcess({"/usr/bin/id", "-u", account});
    return static_cast<uid_t>(std::atoi(run.out.c_str()));
  }

 private:
  static constexpr const char* kMainCf =
      "compatibility_level = 3.6\n"
      "queue_directory = ROOT/queue\n"
      "data_directory = ROOT/data\n"
      "maillog_file = ROOT/maillog\n"
      "maillog_file_prefixes = ROOT\n"
      "inet_interfaces = loopback-only\n"
      "inet_protocols = ipv4\n"
      "myhostname = mail.test.invalid\n"
      "mydestination = localhost\n"
      "mynetworks = 127.0.0.0/8\n"
      "alias_maps =\n"
      "alias_database =\n"
      // Accounts of the suite are no Unix users: smtpd accepts every local
      // name and the delivery answers for each.
      "local_recipient_maps =\n"
      "smtp_dns_support_level = disabled\n"
      "biff = no\n";
  static constexpr const char* kMasterCf =
      "127.0.0.1:PORT inet n - n - - smtpd\n"
      "pickup    unix  n - n 60 1 pickup\n"
      "cleanup   unix  n - n - 0 cleanup\n"
      "qmgr      unix  n - n 300 1 qmgr\n"
      "rewrite   unix  - - n - - trivial-rewrite\n"
      "bounce    unix  - - n - 0 bounce\n"
      "defer     unix  - - n - 0 bounce\n"
      "trace     unix  - - n - 0 bounce\n"
      "verify    unix  - - n - 1 verify\n"
      "flush     unix  n - n 1000? 0 flush\n"
      "proxymap  unix  - - n - - proxymap\n"
      "showq     unix  n - n - - showq\n"
      "error     unix  - - n - - error\n"
      "retry     unix  - - n - - error\n"
      "discard   unix  - - n - - discard\n"
      "lmtp      unix  - - n - - lmtp\n"
      "anvil     unix  - - n - 1 anvil\n"
      "scache    unix  - - n - 1 scache\n"
      "postlog   unix-dgram n - n - 1 postlogd\n";

  std::string root_, conf_;
  int port_ = 0;
  bool started_ = false;
};

// One message by SMTP; false when the server refused any step.
bool SendMail(int port, const std::string& from, const std::vector<std::string>& to, const std::string& text,
              std::string* transcript) {
  pop3test::Pop3Client smtp;
  if (!smtp.Connect(port)) return false;
  auto reply = [&] {
    std::string line;
    do {
      line = smtp.ReadLine(10000);
      *transcript += line + "\n";
    } while (line.size() > 3 && line[3] == '-');
    return line.substr(0, 1);
  };
  bool ok = reply() == "2";
  auto command = [&](const std::string& line) {
    *transcript += "> " + line + "\n";
    ok = ok && smtp.SendLine(line) && reply() < "4";
  };
  command("EHLO client.test.invalid");
  command("MAIL FROM:<" + from + "> BODY=8BITMIME");
  for (const std::string& rcpt : to) command("RCPT TO:<" + rcpt + ">");
  command("DATA");
  // The text, dot-stuffed.
  std::string stuffed;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    const std::string line = text.substr(start, end - start);
    stuffed += (line.starts_with(".") ? "." : "") + line + "\r\n";
    start = end == std::string::npos ? text.size() : end + 2;
  }
  ok = ok && smtp.SendRaw(stuffed);
  command(".");
  command("QUIT");
  return ok;
}

class PostfixDelivery : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "starting Postfix needs root";
    if (!suite_testing::FileExists(kPostfix)) GTEST_SKIP() << "Postfix is not installed";
    // The programs are installed where the suite's account reaches them (the
    // build tree may not be), and its files belong to that account.
    bin_ = dirs_.root() + "/bin";
    ASSERT_EQ(mkdir(bin_.c_str(), 0755), 0);
    for (const char* program : {MAILDELIVER_PATH, MAILUSER_BINARY, BRELLIS_LIBRARY}) {
      std::error_code ec;
      std::filesystem::copy_file(program, bin_ + "/" + std::filesystem::path(program).filename().string(), ec);
      ASSERT_FALSE(ec) << program << ": " << ec.message();
    }
    ASSERT_EQ(RunProcess({"/bin/chown", "-R", std::string(kSuiteAccount) + ":" + kSuiteGroup, dirs_.root()}).status, 0);
    for (const char* user : {"anna", "bob", "carl", "bounces"}) {
      const auto run = AsSuite({bin_ + "/mailuser", "add", user}, std::string(user) + "-pw\n");
      ASSERT_EQ(run.status, 0) << run.err;
    }
    const std::string env = "LD_LIBRARY_PATH=" + bin_ + " ETC=" + dirs_.etc() + " TMP=" + dirs_.tmp() +
                            " MAILDIR=" + dirs_.maildir() + " BRELLIS_LOCK_NAMESPACE=" + dirs_.lock_namespace();
    postfix_ = std::make_unique<PostfixInstance>(GetParam(), env, bin_ + "/maildeliver");
    std::string why;
    ASSERT_TRUE(postfix_->Start(&why)) << why;
  }

  suite_testing::ProcessResult AsSuite(std::vector<std::string> argv, const std::string& input) {
    argv.insert(argv.begin(), {"/usr/bin/setpriv", std::string("--reuid=") + kSuiteAccount,
                               std::string("--regid=") + kSuiteGroup, "--clear-groups"});
    return RunProcess(argv, input, {"LD_LIBRARY_PATH=" + bin_});
  }

  void Send(const std::vector<std::string>& to, const std::string& text) {
    std::string transcript;
    ASSERT_TRUE(SendMail(postfix_->port(), "bounces@localhost", to, text, &transcript)) << transcript;
  }

  std::string Folder(const char* user) const { return dirs_.maildir() + "/" + user; }

  suite_testing::TestDirs dirs_;
  std::string bin_;
  std::unique_ptr<PostfixInstance> postfix_;
};

// 8-bit text, a line that is a lone dot, lines beginning with dots and a
// line of 998 characters, the longest SMTP allows.
const std::string kBody = "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln\r\n.\r\n..two dots\r\n. dot blank\r\n" +
                          std::string(998, 'L') + "\r\nlast line\r\n";
const std::string kMessage =
    "From: Bounces <bounces@localhost>\r\nTo: anna@localhost, bob@localhost, carl@localhost\r\n"
    "Subject: three at once\r\nDate: Thu, 17 Dec 2026 12:00:00 +0000\r\nMessage-ID: <three@test.invalid>\r\n"
    "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
    kBody;

TEST_P(PostfixDelivery, OneMessageToThreeAccountsArrivesByteForByte) {
  Send({"anna@localhost", "bob@localhost", "carl@localhost"}, kMessage);
  for (const char* user : {"anna", "bob", "carl"}) {
    ASSERT_TRUE(WaitFor([&] { return Inbound(user).size() == 1; })) << user << "\n" << postfix_->MailLog();
    const std::string text = StoredText(Folder(user), user, Inbound(user)[0]);
    const std::size_t headers_end = text.find("\r\n\r\n");
    ASSERT_NE(headers_end, std::string::npos) << text;
    EXPECT_EQ(text.substr(headers_end + 4), kBody) << user;
    EXPECT_NE(text.find("Subject: three at once\r\n"), std::string::npos) << text;
  }
  if (GetParam() == Path::kLmtp) {
    // One connection, one transaction, three recipients.
    const std::string log = ReadFile(dirs_.etc() + "/Maildeliver.log");
    EXPECT_EQ(Count(log, "C: LHLO"), 1u) << log;
    EXPECT_EQ(Count(log, "C: MAIL FROM"), 1u) << log;
    EXPECT_EQ(Count(log, "C: RCPT TO"), 3u) << log;
    EXPECT_EQ(Count(log, "S: 250 2.0.0"), 3u) << log;
  }

  // And a client fetches it from the server as it was stored (the login
  // takes the entry out of MailboxInbound).
  const std::string stored = StoredText(Folder("anna"), "anna", Inbound("anna")[0]);
  pop3test::ServerProcess server;
  ASSERT_TRUE(server.Start({}, {"HOSTNAME=mail.test.invalid"}));
  pop3test::Pop3Client client;
  ASSERT_TRUE(client.Connect(server.port()));
  client.ReadLine();
  EXPECT_EQ(client.Command("USER anna").substr(0, 3), "+OK");
  EXPECT_EQ(client.Command("PASS anna-pw").substr(0, 3), "+OK");
  EXPECT_EQ(client.Command("RETR 1").substr(0, 3), "+OK");
  std::string fetched;
  for (const std::string& line : client.ReadMultiLine()) fetched += (line.starts_with(".") ? line.substr(1) : line) + "\r\n";
  EXPECT_EQ(fetched, stored);
  client.Command("QUIT");
}

TEST_P(PostfixDelivery, UnknownAccountBouncesWith511AndNothingIsStored) {
  Send({"ghost@localhost"}, "Subject: to nobody we know\r\n\r\nhello\r\n");
  ASSERT_TRUE(WaitFor([&] { return Inbound("bounces").size() == 1; })) << postfix_->MailLog();
  const std::string bounce = StoredText(Folder("bounces"), "bounces", Inbound("bounces")[0]);
  EXPECT_NE(bounce.find("5.1.1"), std::string::npos) << bounce;
  EXPECT_NE(bounce.find("ghost@localhost"), std::string::npos) << bounce;
  EXPECT_NE(postfix_->MailLog().find("dsn=5.1.1, status=bounced"), std::string::npos) << postfix_->MailLog();
  EXPECT_FALSE(suite_testing::FileExists(Folder("ghost")));
}

TEST_P(PostfixDelivery, LockedUserDatabaseDefersUntilAQueueRun) {
  {
    // Another program holds Q_INI past maildeliver's wait.
    brellis::NamedLock held(brellis::kIniLock, 1000, 0);
    ASSERT_TRUE(held.held());
    Send({"anna@localhost"}, "Subject: later\r\n\r\nwhen the database is free\r\n");
    ASSERT_TRUE(WaitFor([&] { return postfix_->MailLog().find("status=deferred") != std::string::npos; }))
        << postfix_->MailLog();
  }
  EXPECT_TRUE(Inbound("anna").empty());
  EXPECT_FALSE(suite_testing::FileExists(Folder("anna")) && !suite_testing::ListDir(Folder("anna")).empty());
  EXPECT_EQ(postfix_->FlushQueue(), 0);
  ASSERT_TRUE(WaitFor([&] { return Inbound("anna").size() == 1; })) << postfix_->MailLog();
  const std::string text = StoredText(Folder("anna"), "anna", Inbound("anna")[0]);
  EXPECT_NE(text.find("\r\n\r\nwhen the database is free\r\n"), std::string::npos) << text;
  EXPECT_TRUE(Inbound("bounces").empty()) << "a deferral is no bounce";
}

INSTANTIATE_TEST_SUITE_P(Transports, PostfixDelivery, ::testing::Values(Path::kLmtp, Path::kPipe),
                         [](const ::testing::TestParamInfo<Path>& test) {
                           return test.param == Path::kLmtp ? "Lmtp" : "Pipe";
                         });

}  // namespace
