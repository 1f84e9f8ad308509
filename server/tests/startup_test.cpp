// The program's start-up end to end: the command line table, the missing
// host name, a port in use, TLS settings that cannot be used, INET mode with
// an inherited descriptor or with the connection as standard input (plain
// or TLS), and the accept chain.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include "server_fixture.h"
#include "tls_support.h"

namespace pop3test {
namespace {

const std::string kSyntax =
    "\nVornel for OS/2   v1.20/Feb  2 1997\n\n"
    "SYNTAX: vornel [-d] [socket]\n"
    "        -d     = enable debugging\n"
    "        socket = serve socket passed by INET server\n"
    "        vornel --check-config | --version | --help\n";

std::string Banner() {
  const std::string rule(45, '\xC4');
  return "\xDA" + rule + "\xBF\n" + "\xB3 Vornel - multithreaded POP3 server for OS/2 \xB3\n" + "\xC3" + rule + "\xB4\n" +
         "\xB3 Version: 1.20 / Feb  2 1997" + std::string(17, ' ') + "\xB3\n" + "\xC0" + rule + "\xD9\n";
}

suite_testing::ProcessResult RunVornel(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv{VORNEL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> full_env{"HOSTNAME=testhost"};
  full_env.insert(full_env.end(), env.begin(), env.end());
  return suite_testing::RunProcess(argv, "", full_env, 10000);
}

// Asked for, the syntax text goes to standard output with status 0; words
// that fit no rule get it on standard error with status 64. Neither needs
// the environment, nor does --version.
TEST(ProgramStart, SyntaxRowsPrintTheSyntaxAndEnd) {
  suite_testing::TestDirs dirs;
  const auto before = suite_testing::ListDir(dirs.etc());
  const std::vector<std::string> no_environment = {"ETC", "TMP", "MAILDIR", "HOSTNAME"};
  const std::vector<std::vector<std::string>> asked = {{"-h"}, {"help"}, {"?"}, {"-dh"}, {"--help"}};
  for (const auto& row : asked) {
    const auto result = RunVornel(row, no_environment);
    EXPECT_EQ(result.status, 0) << row[0];
    EXPECT_EQ(result.out, kSyntax) << row[0];
    EXPECT_EQ(result.err, "") << row[0];
  }
  const std::vector<std::vector<std::string>> mistakes = {{"-x"}, {"5", "7"}, {"x"}, {"-D"}, {"-d", "0"}};
  for (const auto& row : mistakes) {
    const auto result = RunVornel(row, no_environment);
    EXPECT_EQ(result.status, 64) << row[0];
    EXPECT_EQ(result.out, "") << row[0];
    EXPECT_EQ(result.err, kSyntax) << row[0];
  }
  const auto version = RunVornel({"--version"}, no_environment);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "vornel 1.20\n");
  EXPECT_EQ(suite_testing::ListDir(dirs.etc()), before);  // nothing made
}

// A directory setting that cannot be used stops the start before anything
// is served or changed: one line naming the setting and the problem, the
// setting's status. A mistyped MAILDIR or ETC starts no server.
TEST(ProgramStart, UnusableDirectoriesStopTheStart) {
  suite_testing::TestDirs dirs;
  const std::string port = "VORNEL_PORT=" + std::to_string(FreeLoopbackPort());
  const std::string mistyped = dirs.root() + "/mial";
  std::string long_etc = dirs.root() + "/";
  long_etc += std::string(29 - long_etc.size(), 'e');  // "/Vornel.err" makes 40
  ASSERT_EQ(mkdir(long_etc.c_str(), 0700), 0);
  const struct {
    std::string env;
    int status;
    std::string line;
  } rows[] = {
      {"MAILDIR=" + mistyped, 256 - 7, "vornel: MAILDIR=" + mistyped + ": does not exist\n"},
      {"ETC=" + dirs.root() + "/ect", 256 - 5, "vornel: ETC=" + dirs.root() + "/ect: does not exist\n"},
      {"TMP", 256 - 6, "vornel: TMP not defined\n"},
      {"ETC=" + long_etc, 256 - 5,
       "vornel: ETC=" + long_etc +
           ": 29 characters, at most 28 leave room for the files in it (paths of 39 characters at most)\n"},
  };
  for (const auto& row : rows) {
    const auto result = RunVornel({}, {row.env, port});
    EXPECT_EQ(result.status, row.status) << row.env;
    EXPECT_EQ(result.err, row.line);
    EXPECT_EQ(result.out, "") << row.env;  // no banner: the start stopped before it
  }
  // The problems that ETC can hold reach the error file as well.
  EXPECT_NE(suite_testing::ReadFile(dirs.etc() + "/Vornel.err").find("MAILDIR=" + mistyped + ": does not exist\n"),
            std::string::npos);
}

// --check-config shows the settings in effect (the database URL without its
// password) and every problem, and ends 0 or 1, serving nothing.
TEST(ProgramStart, CheckConfigShowsTheSettingsAndTheProblems) {
  suite_testing::TestDirs dirs;
  auto good = RunVornel({"--check-config"}, {"VORNEL_MAX_SESSIONS=10", "VORNEL_PORT"});
  EXPECT_EQ(good.status, 0) << good.out;
  EXPECT_NE(good.out.find("\nETC=" + dirs.etc() + "\n"), std::string::npos) << good.out;
  EXPECT_NE(good.out.find("\nHOSTNAME=testhost\n"), std::string::npos) << good.out;
  EXPECT_NE(good.out.find("\nVORNEL_MAX_SESSIONS=10\n"), std::string::npos) << good.out;
  EXPECT_NE(good.out.find("\n# VORNEL_PORT not set: the pop3 service's port\n"), std::string::npos) << good.out;
  EXPECT_NE(good.out.find("\n# 0 problems\n"), std::string::npos) << good.out;
  EXPECT_EQ(good.out.find("problem:"), std::string::npos) << good.out;

  const std::string mistyped = dirs.root() + "/mial";
  auto bad = RunVornel({"--check-config"}, {"MAILDIR=" + mistyped, "VORNEL_MAX_SESSIONS=0", "VORNEL_PORT=99999",
                                            "VORNEL_GREETING=", "BRELLIS_PROFILE_URL=postgresql://mail:secret@db/mail",
                                            "VORNEL_SOMETHING_NEW=7"});
  EXPECT_EQ(bad.status, 1) << bad.out;
  for (const std::string& line :
       {"problem: MAILDIR=" + mistyped + ": does not exist", std::string("problem: VORNEL_MAX_SESSIONS must be a number from 1 to 1000000."),
        std::string("problem: VORNEL_PORT must be a number from 1 to 65535."),
        std::string("problem: VORNEL_GREETING must be 1 to 200 printable characters."),
        std::string("BRELLIS_PROFILE_URL=postgresql://mail:****@db/mail"), std::string("VORNEL_SOMETHING_NEW=7"),
        std::string("# 4 problems")}) {
    EXPECT_NE(bad.out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << bad.out;
  }
  EXPECT_EQ(bad.out.find("secret"), std::string::npos);
  EXPECT_FALSE(suite_testing::FileExists(dirs.etc() + "/Vornel.err"));
}

// VORNEL_GREETING replaces the greeting's text; the default stays the
// program's name and version.
TEST(ProgramStart, GreetingSettingReplacesTheText) {
  suite_testing::TestDirs dirs;
  ServerProcess server;
  ASSERT_TRUE(server.Start({}, {"HOSTNAME=testhost", "VORNEL_GREETING=mail.example.org POP3 ready"}));
  Pop3Client client;
  ASSERT_TRUE(client.Connect(server.port()));
  EXPECT_EQ(client.ReadLine(), "+OK mail.example.org POP3 ready");
  EXPECT_EQ(client.Command("QUIT"), kShutdown);
  const auto refused = RunVornel({}, {"VORNEL_GREETING=bad\x01text", "VORNEL_PORT=" + std::to_string(FreeLoopbackPort())});
  EXPECT_EQ(refused.status, 256 - 18);
  EXPECT_EQ(refused.err, "VORNEL_GREETING must be 1 to 200 printable characters.\n");
}

TEST(ProgramStart, MissingHostnameEndsWithMinus12) {
  suite_testing::TestDirs dirs;
  const auto result = suite_testing::RunProcess({VORNEL_BINARY}, "", {"HOSTNAME"}, 10000);
  EXPECT_EQ(result.status, 256 - 12);
  EXPECT_EQ(result.out, "");  // no banner
  EXPECT_EQ(result.err, "HOSTNAME not defined.\n");
  EXPECT_NE(suite_testing::ReadFile(dirs.etc() + "/Vornel.err").find("HOSTNAME not defined.\n"), std::string::npos);
}

TEST(ProgramStart, PortInUseReportsBindFailure) {
  suite_testing::TestDirs dirs;
  int port = 0;
  const int taken = ListenOnLoopback(&port);
  ASSERT_GE(taken, 0);
  const auto result = RunVornel({}, {"VORNEL_PORT=" + std::to_string(port),
                               "VORNEL_LISTEN_ADDRESS=127.0.0.1"});
  close(taken);
  // A supervisor sees the failure: non-zero status, the message on standard
  // error too.
  EXPECT_EQ(result.status, 256 - 15);
  const std::string message = "bind() failed. rc=10048\n";
  EXPECT_EQ(result.out.substr(0, Banner().size()), Banner());
  EXPECT_NE(result.out.find(message), std::string::npos) << result.out;
  EXPECT_EQ(result.err, message);
  EXPECT_NE(suite_testing::ReadFile(dirs.etc() + "/Vornel.err").find(message), std::string::npos);
}

// TLS settings are read at start; what cannot be used stops the start with
// a message that says why.
TEST(ProgramStart, UnusableTlsSettingsAreRefused) {
  suite_testing::TestDirs dirs;
  std::string error;
  const tlstest::TestCa ca = tlstest::MakeTestCa(dirs.root(), &error);
  ASSERT_FALSE(ca.chain.empty()) << error;
  const std::string missing = dirs.root() + "/missing.pem";
  const struct {
    std::vector<std::string> env;
    std::string message;
  } rows[] = {
      {{"VORNEL_TLS_CERT=" + missing, "VORNEL_TLS_KEY=" + ca.key},
       "TLS certificate chain " + missing + " cannot be read: No such file or directory"},
      {{"VORNEL_TLS_CERT=" + ca.chain, "VORNEL_TLS_KEY=" + ca.other_key}, "TLS key " + ca.other_key + " cannot be used"},
      {{"VORNEL_TLS_CERT=" + ca.key, "VORNEL_TLS_KEY=" + ca.key}, "TLS certificate chain " + ca.key + " cannot be used"},
      {{"VORNEL_TLS_CERT=" + ca.chain}, "VORNEL_TLS_CERT and VORNEL_TLS_KEY must be set together."},
      {{"VORNEL_REQUIRE_TLS=1"}, "VORNEL_REQUIRE_TLS needs VORNEL_TLS_CERT and VORNEL_TLS_KEY."},
      {{"VORNEL_INET_TLS=1"}, "VORNEL_INET_TLS needs VORNEL_TLS_CERT and VORNEL_TLS_KEY."},
  };
  for (const auto& row : rows) {
    auto env = row.env;
    env.push_back("VORNEL_PORT=" + std::to_string(FreeLoopbackPort()));
    const auto result = RunVornel({}, env);
    EXPECT_EQ(result.status, 256 - 17) << row.message;
    EXPECT_EQ(result.err.substr(0, row.message.size()), row.message) << result.err;
    EXPECT_NE(suite_testing::ReadFile(dirs.etc() + "/Vornel.err").find(row.message), std::string::npos);
  }
}

class Standalone : public ServerTest {};

int NoDelay(int fd) {
  int on = -1;
  socklen_t length = sizeof on;
  return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length) == 0 ? on : -1;
}

// TCP_NODELAY of the server's end of client's connection (found among the
// server's descriptors by its peer address), -1 when not found.
int ServerEndNoDelay(pid_t pid, int client) {
  sockaddr_storage own{};
  socklen_t own_length = sizeof own;
  getsockname(client, reinterpret_cast<sockaddr*>(&own), &own_length);
  const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (process < 0) return -1;
  int found = -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, process, std::stoi(entry.path().filename()), 0));
    if (copy < 0) continue;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(copy, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && length == own_length &&
        std::memcmp(&peer, &own, length) == 0) {
      found = NoDelay(copy);
    }
    close(copy);
  }
  close(process);
  return found;
}

// Small replies leave at once on every accepted connection: the kernel
// would otherwise hold one that follows another (the session tickets and
// the greeting) until the client's delayed acknowledgement.
TEST_F(Standalone, AcceptedConnectionsSendWithoutDelay) {
  std::string error;
  const tlstest::TestCa ca = tlstest::MakeTestCa(dirs_.root(), &error);
  ASSERT_FALSE(ca.chain.empty()) << error;
  const int pop3s = FreeLoopbackPort();
  StartServer({"-d"}, tlstest::TlsEnvironment(ca, pop3s));
  Pop3Client plain;
  Connect(plain);
  EXPECT_EQ(ServerEndNoDelay(server_.pid(), plain.fd()), 1);
  tlstest::TlsPop3 implicit;
  ASSERT_TRUE(implicit.Connect("127.0.0.1", pop3s));
  ASSERT_TRUE(implicit.Handshake(ca.ca, "127.0.0.1"));
  EXPECT_EQ(implicit.ReadLine(), kGreeting);
  EXPECT_EQ(ServerEndNoDelay(server_.pid(), implicit.fd()), 1);
}

// Standalone rows: the banner, and protocol logging only with a d.
TEST_F(Standalone, RowsStartTheServerWithOrWithoutLogging) {
  const std::vector<std::pair<std::vector<std::string>, bool>> rows = {
      {{}, false}, {{"-d"}, true}, {{"debug"}, true}, {{"a", "b", "c"}, false}};
  for (const auto& [args, debug] : rows) {
    unlink((dirs_.etc() + "/Vornel.log").c_str());
    ServerProcess server;
    ASSERT_TRUE(server.Start(args, {"HOSTNAME=testhost"}));
    Pop3Client client;
    ASSERT_TRUE(client.Connect(server.port()));
    EXPECT_EQ(client.ReadLine(), kGreeting);
    EXPECT_EQ(client.Command("QUIT"), kShutdown);
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(server.Stdout(), Banner());
    EXPECT_EQ(suite_testing::FileExists(dirs_.etc() + "/Vornel.log"), debug) << args.size();
  }
}

// Three clients one after another: three threads serve them, and a fourth
// waits in accept; the main thread waits for SIGHUP.
TEST_F(Standalone, EachAcceptStartsTheNextAcceptingThread) {
  StartServer();
  Pop3Client clients[3];
  for (auto& client : clients) Connect(client);
  std::vector<std::string> names;
  ASSERT_TRUE(Eventually([&] {
    names = ThreadNames(server_.pid());
    std::sort(names.begin(), names.end());
    return names.size() == 5 && names[4] == "vornel-accept";
  })) << names.size();
  EXPECT_EQ(names[0], "vornel");
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(names[i].rfind("vornel-000", 0), 0u) << names[i];
  EXPECT_NE(names[1], names[2]);
  EXPECT_NE(names[2], names[3]);
  for (auto& client : clients) EXPECT_EQ(client.Command("NOOP"), "-ERR Invalid command; valid commands:  USER, QUIT");
  std::size_t connects = 0;
  const std::string log = Etc("Vornel.log");
  for (std::size_t at = 0; (at = log.find("--- connect from 127.0.0.1", at)) != std::string::npos; ++at) ++connects;
  EXPECT_EQ(connects, 3u);
}

// Threads whose session ended serve later sessions: a burst leaves at most
// 16 of them waiting, and sessions one after another need no new thread.
TEST_F(Standalone, FinishedSessionThreadsServeLaterSessionsUpToALimit) {
  StartServer();
  {
    Pop3Client burst[20];
    for (auto& client : burst) Connect(client);
    for (auto& client : burst) EXPECT_EQ(client.Command("QUIT"), kShutdown);
  }
  std::vector<std::string> names;
  const auto waiting = [&] {
    names = ThreadNames(server_.pid());
    return std::count(names.begin(), names.end(), "vornel-idle");
  };
  // With the main thread and the one in accept; the others ended.
  const auto settled = [&] { return waiting() == 16 && names.size() == 18; };
  ASSERT_TRUE(Eventually(settled)) << names.size();
  const auto thread_ids = [&] {
    std::set<std::string> ids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(server_.pid()) + "/task"))
      ids.insert(task.path().filename());
    return ids;
  };
  const std::set<std::string> before = thread_ids();
  for (int i = 0; i < 5; ++i) {
    Pop3Client client;
    Connect(client);
    EXPECT_EQ(client.Command("QUIT"), kShutdown);
    EXPECT_TRUE(client.WaitClosed());
  }
  EXPECT_TRUE(Eventually(settled)) << names.size();
  EXPECT_EQ(thread_ids(), before);  // no thread made, none ended
}

// A connected pair over loopback; the server end is handed to a child.
struct Connection {
  Connection() { (void)LoopbackConnection(&client_fd, &server_fd); }
  int client_fd = -1;
  int server_fd = -1;
};

// Runs vornel with the connection as descriptor target (and, for standard
// input, as 1 and 2 too, as a super-server does); standard output goes to
// out_path unless the connection takes it.
pid_t Spawn(int connection, int target, const std::vector<std::string>& args, const std::string& out_path) {
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> strings{VORNEL_BINARY};
  strings.insert(strings.end(), args.begin(), args.end());
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("HOSTNAME", "testhost", 1);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (target == 0) {
      dup2(connection, 0);
      dup2(connection, 1);
      dup2(connection, 2);
    } else {
      const int null_fd = open("/dev/null", O_RDONLY);
      dup2(null_fd, 0);
      dup2(out, 1);
      dup2(connection, target);
    }
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

class Inet : public ServerTest {
 protected:
  void SetUp() override { AddUser("bob", "secret"); }
  // The environment of a POP3S connection handed over, with a certificate
  // of a test authority made in ca; the server processes spawned inherit it.
  void SetImplicitTls(tlstest::TestCa& ca) {
    std::string error;
    ca = tlstest::MakeTestCa(dirs_.root(), &error);
    ASSERT_FALSE(ca.chain.empty()) << error;
    for (const auto& entry : tlstest::TlsEnvironment(ca, 0)) {
      setenv(entry.substr(0, entry.find('=')).c_str(), entry.substr(entry.find('=') + 1).c_str(), 1);
    }
    setenv("VORNEL_INET_TLS", "1", 1);
  }
  static void ClearImplicitTls() {
    for (const char* name : {"VORNEL_INET_TLS", "VORNEL_TLS_CERT", "VORNEL_TLS_KEY", "VORNEL_POP3S_PORT"}) unsetenv(name);
  }
  // One session over the handed-over connection; returns the exit status.
  int Serve(int target, const std::vector<std::string>& args) {
    Connection connection;
    const std::string out_path = dirs_.root() + "/out.txt";
    const pid_t pid = Spawn(connection.server_fd, target, args, out_path);
    close(connection.server_fd);
    Pop3Client client;
    client.Adopt(connection.client_fd);
    EXPECT_EQ(client.ReadLine(), kGreeting);
    EXPECT_EQ(Login(client, "bob", "secret"), "+OK bob's mailbox has 0 message(s) (0 octets)");
    EXPECT_EQ(client.Command("QUIT"), kShutdown);
    EXPECT_TRUE(client.WaitClosed());
    const int status = WaitExit(pid);
    stdout_ = suite_testing::ReadFile(out_path);
    return status;
  }
  std::string stdout_;
};

// VORNEL_INET_TLS=1: the super-server's connection is a POP3S one.
TEST_F(Inet, ImplicitTlsOnTheInheritedConnection) {
  tlstest::TestCa ca;
  ASSERT_NO_FATAL_FAILURE(SetImplicitTls(ca));
  Connection connection;
  const pid_t pid = Spawn(connection.server_fd, 0, {}, dirs_.root() + "/out.txt");
  close(connection.server_fd);
  ClearImplicitTls();
  tlstest::TlsPop3 client;
  client.Adopt(connection.client_fd);
  ASSERT_TRUE(client.Handshake(ca.ca, "127.0.0.1"));
  EXPECT_EQ(client.ReadLine(), kGreeting);
  EXPECT_EQ(client.Command("USER bob"), "+OK please send PASS command");
  EXPECT_EQ(client.Command("PASS secret"), "+OK bob's mailbox has 0 message(s) (0 octets)");
  EXPECT_EQ(client.Command("QUIT"), kShutdown);
  EXPECT_EQ(WaitExit(pid), 0);
}

// The connection a super-server hands over sends without delay too.
TEST_F(Inet, InheritedConnectionSendsWithoutDelay) {
  Connection connection;
  ASSERT_EQ(NoDelay(connection.server_fd), 0);
  const pid_t pid = Spawn(connection.server_fd, 0, {}, dirs_.root() + "/out.txt");
  Pop3Client client;
  client.Adopt(connection.client_fd);
  EXPECT_EQ(client.ReadLine(), kGreeting);
  EXPECT_EQ(NoDelay(connection.server_fd), 1);  // the same socket as the server's
  close(connection.server_fd);
  EXPECT_EQ(client.Command("QUIT"), kShutdown);
  EXPECT_EQ(WaitExit(pid), 0);
}

// One process per connection: the second connection offers the session of
// the first and resumes it, since every process seals tickets with the
// installation's shared key (ETC/vornel-tickets.key, the owner's alone).
TEST_F(Inet, SecondConnectionResumesTheFirstsSession) {
  tlstest::TestCa ca;
  ASSERT_NO_FATAL_FAILURE(SetImplicitTls(ca));
  SSL_SESSION* session = nullptr;
  for (int round = 0; round < 3; ++round) {
    Connection connection;
    const pid_t pid = Spawn(connection.server_fd, 0, {}, dirs_.root() + "/out.txt");
    close(connection.server_fd);
    tlstest::TlsPop3 client;
    client.Adopt(connection.client_fd);
    ASSERT_TRUE(client.Handshake(ca.ca, "127.0.0.1", 0, session));
    EXPECT_EQ(client.resumed(), round > 0) << round << Etc("Vornel.err");
    EXPECT_EQ(client.ReadLine(), kGreeting);
    EXPECT_EQ(client.Command("QUIT"), kShutdown);
    SSL_SESSION* next = client.Session();
    ASSERT_NE(next, nullptr);
    if (session != nullptr) {
      // A resumed connection gets a fresh ticket too (a client uses each once).
      const unsigned char *offered = nullptr, *given = nullptr;
      std::size_t offered_length = 0, given_length = 0;
      SSL_SESSION_get0_ticket(session, &offered, &offered_length);
      SSL_SESSION_get0_ticket(next, &given, &given_length);
      EXPECT_FALSE(offered_length == given_length && std::memcmp(offered, given, given_length) == 0) << round;
    }
    SSL_SESSION_free(session);
    session = next;
    EXPECT_EQ(WaitExit(pid), 0);
  }
  SSL_SESSION_free(session);
  ClearImplicitTls();
  struct stat st {};
  ASSERT_EQ(stat((dirs_.etc() + "/vornel-tickets.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
}

TEST_F(Inet, InheritedDescriptorByNumber) {
  EXPECT_EQ(Serve(5, {"5"}), 0);
  EXPECT_EQ(stdout_, "");  // no banner in INET mode
  // Without -d only the login and logout lines.
  EXPECT_EQ(Etc("Vornel.log").find(" S > "), std::string::npos);
  EXPECT_NE(Etc("Vornel.log").find("00005 login: user=bob"), std::string::npos);
  EXPECT_EQ(Serve(5, {"-d", "5"}), 0);
  EXPECT_NE(Etc("Vornel.log").find("00005 S > " + kGreeting), std::string::npos);
}

// xinetd and systemd (Accept=yes, StandardInput=socket) hand the connection
// over as standard input; the program is then started without a number.
TEST_F(Inet, ConnectionAsStandardInput) {
  EXPECT_EQ(Serve(0, {}), 0);
  EXPECT_EQ(Etc("Vornel.log").find(" S > "), std::string::npos);
  EXPECT_NE(Etc("Vornel.log").find("00000 logout: user=bob"), std::string::npos);
  EXPECT_EQ(Serve(0, {"-d"}), 0);
  EXPECT_NE(Etc("Vornel.log").find("00000 S < pass ********"), std::string::npos);
}

}  // namespace
}  // namespace pop3test
