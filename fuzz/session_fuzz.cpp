// The whole POP3 session on a byte stream of commands: a connection that
// sends the input and then closes, served by the session code as a real
// connection is, against a user with two plain messages. The session must
// end, and every reply must be a whole line.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "pop3_client.h"
#include "protocol.h"
#include "settings.h"
#include "suite_testing.h"

namespace {

const std::string kFirst = "From: a@example.org\r\n\r\nfirst\r\n.dot line\r\n";
const std::string kSecond = "From: b@example.org\r\n\r\nsecond\r\n";

// The user's maildrop as every input starts from: DELE and QUIT change it.
void ResetMaildrop(const std::string& maildir) {
  pop3test::WriteMessage(maildir, "fuzz", 0x11, kFirst);
  pop3test::WriteMessage(maildir, "fuzz", 0x12, kSecond);
  pop3test::WriteList("fuzz", "Mailbox",
                      {{0x11, -static_cast<int>(kFirst.size())}, {0x12, -static_cast<int>(kSecond.size())}});
}

suite_testing::TestDirs* g_dirs = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dirs = new suite_testing::TestDirs;  // kept for the whole run
  std::atexit([] { delete g_dirs; });
  (void)brellis::SetVariable(brellis::program_name, "Vornel");
  (void)brellis::SetVariable(brellis::program_err_file, "Vornel.err");
  vornel::Settings& settings = vornel::ServerSettings();
  settings.host_name = "fuzzhost";
  std::snprintf(settings.version, sizeof settings.version, "1.20");
  pop3test::AddUser("fuzz", "secret");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ResetMaildrop(g_dirs->maildir());
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) std::abort();
  std::thread session([fd = pair[1]] { vornel::ServeConnection(platform::Socket(fd), false); });

  std::thread sender([fd = pair[0], data, size] {
    std::size_t sent = 0;
    while (sent < size) {
      const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    shutdown(fd, SHUT_WR);
  });
  std::string replies;
  char buffer[4096];
  for (ssize_t n; (n = recv(pair[0], buffer, sizeof buffer, 0)) > 0;) replies.append(buffer, static_cast<std::size_t>(n));
  sender.join();
  session.join();
  close(pair[0]);

  if (replies.compare(0, 4, "+OK ") != 0) std::abort();
  if (replies.size() < 2 || replies.compare(replies.size() - 2, 2, "\r\n") != 0) std::abort();
  return 0;
}
