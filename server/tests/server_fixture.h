// A fresh ETC/TMP/MAILDIR and a vornel process on a free loopback port.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pop3_client.h"
#include "suite_testing.h"

namespace pop3test {

inline const std::string kGreeting = "+OK testhost Vornel for OS/2 - v1.20/Feb  2 1997 ready.";
inline const std::string kShutdown = "+OK testhost Vornel for OS/2 - v1.20/Feb  2 1997 shutdown.";

class ServerTest : public ::testing::Test {
 protected:
  void StartServer(const std::vector<std::string>& args = {"-d"}, std::vector<std::string> env = {}) {
    env.push_back("HOSTNAME=testhost");
    // Refused passwords are answered at once unless a test sets the delay.
    env.insert(env.begin(), "VORNEL_FAILED_LOGIN_DELAY_MS=0");
    ASSERT_TRUE(server_.Start(args, env));
  }
  // Connects and reads the greeting.
  void Connect(Pop3Client& client) {
    ASSERT_TRUE(client.Connect(server_.port()));
    ASSERT_EQ(client.ReadLine(), kGreeting);
  }
  // USER and PASS; returns the reply to PASS.
  std::string Login(Pop3Client& client, const std::string& user, const std::string& password) {
    if (client.Command("USER " + user) != "+OK please send PASS command") return "(USER refused)";
    return client.Command("PASS " + password);
  }
  std::string Etc(const std::string& name) const { return suite_testing::ReadFile(dirs_.etc() + "/" + name); }
  std::string MessagePath(const std::string& user, const std::string& name) const {
    return dirs_.maildir() + "/" + user + "/" + name;
  }
  // Waits until condition holds (the server works on after a reply).
  template <typename Condition>
  static bool Eventually(Condition condition, int timeout_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  suite_testing::TestDirs dirs_;
  ServerProcess server_;
};

}  // namespace pop3test
