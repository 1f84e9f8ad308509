// Real POP3 clients against the real server: curl, the standard library
// client of Python and fetchmail. Mail is delivered plain and enciphered
// with the delivery command; every client must receive each message byte
// for byte as it was delivered, and deletions must take effect.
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

namespace {

using suite_testing::FileExists;
using suite_testing::ListDir;
using suite_testing::ReadFile;
using suite_testing::RunProcess;
using suite_testing::WriteFile;

using realclient::kCurl;
using realclient::kFetchmail;
using realclient::kPython;
using realclient::SourceDir;
using realclient::NumberingCommand;

std::string LargeBody(const std::string& word, std::size_t size) {
  std::string body;
  for (int i = 0; body.size() < size; ++i) body += word + " line " + std::to_string(i) + " of a longer text\n";
  return body;
}

class RealClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {kCurl, kFetchmail, kPython}) {
      ASSERT_TRUE(FileExists(program)) << program << " missing: run scripts/install-deps.sh";
    }
    instance_.AddUser("bob", "secret");
    // Plain and enciphered, small and large, with lines that need
    // dot-stuffing on the way.
    messages_ = {
        {realclient::Message("plain", "Hello Bob,\n.hidden line\n.\n..two dots\nbye\n"), false},
        {realclient::Message("enciphered", "This one was stored enciphered.\n.dot\n"), true},
        {realclient::Message("large plain", LargeBody("plain", 200000)), false},
        {realclient::Message("large enciphered", LargeBody("secret", 120000)), true},
    };
    for (const auto& [text, encipher] : messages_) instance_.Deliver("bob", text, encipher);
    instance_.Start();
  }

  std::string ExpectedList() const {
    std::string list;
    for (std::size_t i = 0; i < messages_.size(); ++i) {
      list += std::to_string(i + 1) + " " + std::to_string(messages_[i].first.size()) + "\r\n";
    }
    return list;
  }

  suite_testing::ProcessResult Curl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kCurl, "-sS", "--max-time", "20", "-u", "bob:secret"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv);
  }

  // Message files left in bob's folder.
  std::size_t FilesLeft() const { return ListDir(instance_.dirs().maildir() + "/bob").size(); }

  // The server carries out the marks after its closing reply, so a client
  // may have ended before: wait (bounded) for the folder to hold n files.
  std::size_t WaitFilesLeft(std::size_t n) const {
    for (int i = 0; i < 500 && FilesLeft() != n; ++i) usleep(10000);
    return FilesLeft();
  }

  realclient::Instance instance_;
  std::vector<std::pair<std::string, bool>> messages_;
};

TEST_F(RealClientTest, CurlListsRetrievesAndDeletes) {
  auto list = Curl({instance_.url()});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, ExpectedList());

  for (std::size_t i = 0; i < messages_.size(); ++i) {
    const auto retr = Curl({instance_.url(std::to_string(i + 1))});
    ASSERT_EQ(retr.status, 0) << retr.err;
    EXPECT_TRUE(retr.out == messages_[i].first) << "message " << i + 1 << " differs";
  }

  const auto dele = Curl({"-X", "DELE", "-I", instance_.url("1")});
  ASSERT_EQ(dele.status, 0) << dele.err;
  EXPECT_EQ(WaitFilesLeft(messages_.size() - 1), messages_.size() - 1);
  list = Curl({instance_.url()});
  messages_.erase(messages_.begin());
  EXPECT_EQ(list.out, ExpectedList());
  EXPECT_TRUE(Curl({instance_.url("1")}).out == messages_[0].first);
  EXPECT_TRUE(ListDir(instance_.dirs().tmp()).empty());
}

TEST_F(RealClientTest, PythonPoplibSession) {
  const std::string out_dir = instance_.dirs().root() + "/poplib";
  ASSERT_EQ(mkdir(out_dir.c_str(), 0700), 0);
  // The unique ids, in order, from a session of the test client.
  std::vector<std::string> uids;
  {
    pop3test::Pop3Client client;
    instance_.Login(client, "bob", "secret");
    ASSERT_EQ(client.Command("UIDL"), "+OK unique-id listing follows");
    for (const auto& line : client.ReadMultiLine()) uids.push_back(line);
    ASSERT_EQ(client.Command("QUIT").substr(0, 3), "+OK");
    ASSERT_TRUE(client.WaitClosed());
  }
  ASSERT_EQ(uids.size(), messages_.size());

  const auto run = RunProcess({kPython, SourceDir() + "/realclient_poplib.py", std::to_string(instance_.port()),
                               "bob", "secret", out_dir});
  ASSERT_EQ(run.status, 0) << run.err;
  std::size_t total = 0;
  std::string list = "+OK 4 messages (";
  std::string entries;
  for (std::size_t i = 0; i < messages_.size(); ++i) {
    total += messages_[i].first.size();
    entries += " | " + std::to_string(i + 1) + " " + std::to_string(messages_[i].first.size());
  }
  list += std::to_string(total) + " octets)" + entries;
  std::string uidl = "+OK unique-id listing follows";
  for (const auto& uid : uids) uidl += " | " + uid;
  std::string expected = "user +OK please send PASS command\n"
                         "pass +OK bob's mailbox has 4 message(s) (" + std::to_string(total) + " octets)\n"
                         "stat 4 " + std::to_string(total) + "\n"
                         "list " + list + "\n"
                         "uidl " + uidl + "\n";
  for (std::size_t i = 0; i < messages_.size(); ++i) {
    expected += "retr " + std::to_string(i + 1) + " +OK " + std::to_string(messages_[i].first.size()) + " octets\n";
  }
  expected += "top +OK top of message follows\n"
              "dele +OK message 1 marked for deletion\n"
              "rset +OK 4 messages ready for bob\n"
              "dele +OK message 2 marked for deletion\n"
              "quit +OK test.local ";
  EXPECT_EQ(run.out.substr(0, expected.size()), expected);
  EXPECT_EQ(run.out.substr(run.out.size() - 11), " shutdown.\n");

  for (std::size_t i = 0; i < messages_.size(); ++i) {
    EXPECT_TRUE(ReadFile(out_dir + "/" + std::to_string(i + 1) + ".eml") == messages_[i].first)
        << "message " << i + 1 << " differs";
  }
  const std::string& first = messages_[0].first;
  EXPECT_EQ(ReadFile(out_dir + "/top1.eml"), first.substr(0, first.find("\r\n\r\n") + 4));
  // RSET undid DELE 1; DELE 2 was carried out at QUIT.
  EXPECT_EQ(WaitFilesLeft(messages_.size() - 1), messages_.size() - 1);
  EXPECT_FALSE(FileExists(instance_.dirs().maildir() + "/bob/" + uids[1].substr(2)));
}

TEST_F(RealClientTest, FetchmailFetchesEverythingAndDeletesIt) {
  const std::string home = instance_.dirs().root() + "/fm";
  const std::string got = instance_.dirs().root() + "/got";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(got.c_str(), 0700), 0);
  const passwd* me = getpwuid(getuid());
  ASSERT_NE(me, nullptr);
  // Each message to a file of its own, numbered in the order of arrival;
  // no Received line (--invisible), CRs kept, nothing rewritten. This
  // instance has no certificate: sslproto '' lets fetchmail go without STLS
  // (realclient_tls_test runs it with its defaults against TLS).
  const std::string rc = home + "/fetchmailrc";
  WriteFile(rc, "set no syslog\n"
                "poll 127.0.0.1 with proto POP3 port " + std::to_string(instance_.port()) + " and timeout 20:\n"
                "  user \"bob\" there with password \"secret\" is \"" + me->pw_name + "\" here\n"
                "  options fetchall no keep no stripcr no rewrite sslproto ''\n"
                "  mda \"" + NumberingCommand(got) + "\"\n");
  ASSERT_EQ(chmod(rc.c_str(), 0600), 0);
  const auto run = RunProcess({kFetchmail, "-f", rc, "--nodetach", "--invisible", "--pidfile", home + "/pid"}, "",
                              {"FETCHMAILHOME=" + home, "HOME=" + home}, 60000);
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  ASSERT_EQ(ListDir(got).size(), messages_.size());
  for (std::size_t i = 0; i < messages_.size(); ++i) {
    EXPECT_TRUE(ReadFile(got + "/" + std::to_string(i) + ".eml") == messages_[i].first)
        << "message " << i + 1 << " differs";
  }
  EXPECT_EQ(WaitFilesLeft(0), 0u);
  pop3test::Pop3Client client;
  instance_.Login(client, "bob", "secret");
  EXPECT_EQ(client.Command("STAT"), "+OK 0 0");
}

}  // namespace
