// An instance of the suite for end-to-end tests: fresh ETC/TMP/MAILDIR,
// users made with the administrator's command, mail delivered with the
// delivery command, and vornel running on a free loopback port.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "pop3_client.h"
#include "suite_testing.h"

namespace realclient {

inline const char* const kCurl = "/usr/bin/curl";
inline const char* const kFetchmail = "/usr/bin/fetchmail";
inline const char* const kPython = "/usr/bin/python3";
inline const char* const kMpop = "/usr/bin/mpop";
inline const char* const kGetmail = "/usr/bin/getmail";

// The folder of the tests and their client scripts.
inline std::string SourceDir() {
  const std::string file = __FILE__;
  return file.substr(0, file.rfind('/'));
}

// A shell script for a client's delivery: each message it is given is
// stored as dir/N.eml, N counting from 0 in the order of arrival; and the
// command that runs it.
inline std::string NumberingScript(const std::string& dir) {
  return "n=$(ls " + dir + " | wc -l); cat > " + dir + "/$n.eml";
}
inline std::string NumberingCommand(const std::string& dir) { return "/bin/sh -c '" + NumberingScript(dir) + "'"; }

// A message as a client should receive it: CR LF line ends.
inline std::string Message(const std::string& subject, const std::string& body_lines) {
  std::string text = "From: alice@example.org\r\nTo: bob@example.org\r\nSubject: " + subject + "\r\n\r\n";
  for (char c : body_lines) {
    if (c == '\n') text += '\r';
    text += c;
  }
  return text;
}

class Instance {
 public:
  Instance() { setenv("HOSTNAME", "test.local", 1); }

  void AddUser(const std::string& user, const std::string& password) {
    const auto result = suite_testing::RunProcess({MAILUSER_BINARY, "add", user}, password + "\n");
    ASSERT_EQ(result.status, 0) << result.err;
  }

  void Deliver(const std::string& user, const std::string& message, bool encipher) {
    const auto result = suite_testing::RunProcess(
        {MAILDELIVER_BINARY, encipher ? "--encipher" : "--plain", user}, message);
    ASSERT_EQ(result.status, 0) << result.err;
  }

  void Start(const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {}) {
    ASSERT_TRUE(server_.Start(args, env));
  }

  int port() const { return server_.port(); }
  std::string url(const std::string& path = "") const {
    return "pop3://127.0.0.1:" + std::to_string(server_.port()) + "/" + path;
  }
  const suite_testing::TestDirs& dirs() const { return dirs_; }
  pop3test::ServerProcess& server() { return server_; }

  // Logs in with the test client; the greeting and the PASS reply are read.
  void Login(pop3test::Pop3Client& client, const std::string& user, const std::string& password) {
    ASSERT_TRUE(client.Connect(port()));
    ASSERT_EQ(client.ReadLine().substr(0, 3), "+OK");
    ASSERT_EQ(client.Command("USER " + user), "+OK please send PASS command");
    ASSERT_EQ(client.Command("PASS " + password).substr(0, 3), "+OK");
  }

 private:
  suite_testing::TestDirs dirs_;
  pop3test::ServerProcess server_;
};

}  // namespace realclient
