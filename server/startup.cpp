// Start-up of vornel: identity and paths, the host name, the command line,
// the console texts, and the choice between standalone and INET mode.
#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "balancer.h"
#include "brellis.h"
#include "brellis_owner.h"
#include "brellis_sessions.h"
#include "brellis_settings.h"
#include "connection_limits.h"
#include "listener.h"
#include "platform/named_lock.h"
#include "platform/profile_store.h"
#include "platform/socket.h"
#include "platform/socket_owner.h"
#include "protocol.h"
#include "server.h"
#include "settings.h"
#include "ticket_keys.h"
#include "tls.h"

namespace brellis::testing {
// Shortens the wait for Q_INI (the library's hook for tests).
void SetIniLockTimeoutForTesting(int timeout_ms) noexcept;
}  // namespace brellis::testing

namespace vornel {

namespace {

constexpr double kVersion = 1.2;
// A command line that fits no rule (EX_USAGE).
constexpr int kUsageStatus = 64;

bool Contains(const char* word, char c) noexcept { return std::strchr(word, c) != nullptr; }

// On standard output when asked for, on standard error after a mistake.
void ShowSyntax(const char* version, FILE* out = stdout) noexcept {
  const brellis::Trace trace(1001);
  std::fprintf(out, "\n%s   v%s/%s\n\n", brellis::program_name, version, brellis::program_date);
  std::fprintf(out, "SYNTAX: vornel [-d] [socket]\n");
  std::fprintf(out, "        -d     = enable debugging\n");
  std::fprintf(out, "        socket = serve socket passed by INET server\n");
  std::fprintf(out, "        vornel --check-config | --version | --help\n");
  std::fflush(out);
}

// The frame is drawn with the single-line box characters of code page 850.
void ShowBanner() noexcept {
  const brellis::Trace trace(1002);
  if (ServerSettings().inet) return;
  char rule[46];
  std::memset(rule, '\xC4', 45);
  rule[45] = '\0';
  std::printf("\xDA%s\xBF\n", rule);
  std::printf("\xB3 Vornel - multithreaded POP3 server for OS/2 \xB3\n");
  std::printf("\xC3%s\xB4\n", rule);
  std::printf("\xB3 Version: %s / %s%17s\xB3\n", ServerSettings().version, brellis::program_date, "");
  std::printf("\xC0%s\xD9\n", rule);
  std::fflush(stdout);
}


// A super-server that hands the connection over as standard input (xinetd,
// or systemd with Accept=yes and StandardInput=socket), or as descriptor 3
// with LISTEN_FDS (systemd with Accept=yes): the connected socket, or -1.
int InheritedConnection() noexcept {
  if (platform::IsConnectedStreamSocket(0)) return 0;
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (pid != nullptr && fds != nullptr && std::atol(pid) == static_cast<long>(getpid()) && std::atoi(fds) >= 1 &&
      platform::IsConnectedStreamSocket(3)) {
    return 3;
  }
  return -1;
}

// Standard output and error of a super-server's child may be the connection
// itself; nothing but replies may reach the client.
void QuietStandardStreams() noexcept {
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return;
  for (int fd : {1, 2}) {
    if (platform::IsConnectedStreamSocket(fd)) dup2(null_fd, fd);
  }
  close(null_fd);
}

// A fault that stops the start: into the error file and onto standard error,
// where a supervisor or the terminal sees it. Under --check-config a line
// of the report instead.
void StartFailure(const char* message) noexcept {
  if (ServerSettings().check_only) {
    std::printf("problem: %s\n", message);
    ++ServerSettings().check_problems;
    return;
  }
  brellis::log(brellis::kLogToErrFile, message, brellis::kLogSingle);
  std::fprintf(stderr, "%s\n", message);
}

bool EnvironmentFlag(const char* name) noexcept {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// A test-only shortening of a time-out; values outside 1..limit are ignored.
void ReadTestTimeout(const char* name, int limit, int* setting) noexcept {
  if (const char* timeout = std::getenv(name)) {
    const long ms = std::atol(timeout);
    if (ms > 0 && ms <= limit) *setting = static_cast<int>(ms);
  }
}

// An administrator's number: unset keeps *setting; anything but a number
// from minimum to maximum stops the start.
bool ReadNumberSetting(const char* name, int minimum, int maximum, int* setting) noexcept {
  const char* text = std::getenv(name);
  if (text == nullptr) return true;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (end != text && *end == '\0' && errno == 0 && value >= minimum && value <= maximum) {
    *setting = static_cast<int>(value);
    return true;
  }
  char message[128];
  std::snprintf(message, sizeof message, "%s must be a number from %d to %d.", name, minimum, maximum);
  StartFailure(message);
  return false;
}

bool ReadLimitSettings(Settings& settings) noexcept {
  constexpr int kMost = 1000000;
  return ReadNumberSetting("VORNEL_MAX_SESSIONS", 1, kMost, &settings.max_sessions) &&
         ReadNumberSetting("VORNEL_MAX_SESSIONS_PER_ADDRESS", 1, kMost, &settings.max_sessions_per_address) &&
         ReadNumberSetting("VORNEL_FAILED_LOGIN_DELAY_MS", 0, 60000, &settings.failed_login_delay_ms) &&
         ReadNumberSetting("VORNEL_IPV6_PREFIX", 32, 128, &settings.ipv6_prefix) &&
         ReadNumberSetting("VORNEL_LOGIN_TIMEOUT_MS", 100, 86400000, &settings.login_timeout_ms) &&
         ReadNumberSetting("VORNEL_SEND_MIN_RATE", 0, 1 << 30, &settings.send_min_rate);
}

// The directories and what the server makes in each: its log and error
// files and user.ini in ETC (the longest name, 10 characters), one folder
// per user in MAILDIR, temporary files in TMP. Each with its exit status.
constexpr std::size_t kLongestEtcFile = sizeof "Vornel.err" - 1;
static_assert(sizeof "Vornel.log" - 1 <= kLongestEtcFile && sizeof "user.ini" - 1 <= kLongestEtcFile);
constexpr brellis::DirectoryNeed kDirectories[] = {
    {"ETC", kLongestEtcFile, brellis::kETCPathSize},
    {"TMP", 0, brellis::kTMPPathSize},
    {"MAILDIR", brellis::kMailFolderEntry, brellis::kMAILDIRPathSize},
};
constexpr int kDirectoryStatus[] = {-5, -6, -7};

// The settings in effect and what each means when it is not set, as
// --check-config shows them. Settings of the server or the library not
// named here are shown as they are set.
constexpr struct {
  const char* name;
  const char* unset;
} kShownSettings[] = {
    {"ETC", nullptr},
    {"TMP", nullptr},
    {"MAILDIR", nullptr},
    {"HOSTNAME", nullptr},
    {"VORNEL_PORT", "the pop3 service's port"},
    {"VORNEL_LISTEN_ADDRESS", "every IPv6 and IPv4 address"},
    {"VORNEL_TLS_CERT", "no TLS"},
    {"VORNEL_TLS_KEY", "no TLS"},
    {"VORNEL_POP3S_PORT", "the pop3s service's port, when TLS is on"},
    {"VORNEL_REQUIRE_TLS", "0"},
    {"VORNEL_INET_TLS", "0"},
    {"VORNEL_MAX_SESSIONS", "1000"},
    {"VORNEL_MAX_SESSIONS_PER_ADDRESS", "100"},
    {"VORNEL_FAILED_LOGIN_DELAY_MS", "2000"},
    {"VORNEL_GREETING", "the program's name and version"},
    {"BRELLIS_LOCK_NAMESPACE", "none"},
    {"BRELLIS_PROFILE_URL", "user.ini in ETC"},
};

// A database URL without its password: "postgresql://u:secret@h/d" and
// "password=secret" show "****" in its place.
void ShowMaskedUrl(const char* url) noexcept {
  std::string shown(url);
  if (const std::size_t scheme = shown.find("://"); scheme != std::string::npos) {
    const std::size_t at = shown.find('@', scheme + 3);
    const std::size_t colon = shown.find(':', scheme + 3);
    if (at != std::string::npos && colon != std::string::npos && colon < at) shown.replace(colon + 1, at - colon - 1, "****");
  }
  for (std::size_t at = 0; (at = shown.find("password=", at)) != std::string::npos;) {
    at += sizeof "password=" - 1;
    std::size_t end = shown.find_first_of(" &", at);
    if (end == std::string::npos) end = shown.size();
    shown.replace(at, end - at, "****");
  }
  std::printf("%s\n", shown.c_str());
}

void ShowSetting(const char* name, const char* value) noexcept {
  std::printf("%s=", name);
  if (std::strcmp(name, "BRELLIS_PROFILE_URL") == 0) {
    ShowMaskedUrl(value);
  } else {
    std::printf("%s\n", value);
  }
}

bool IsShown(const char* entry) noexcept {
  for (const auto& shown : kShownSettings) {
    const std::size_t n = std::strlen(shown.name);
    if (std::strncmp(entry, shown.name, n) == 0 && entry[n] == '=') return true;
  }
  return false;
}

void ShowSettings() noexcept {
  for (const auto& setting : kShownSettings) {
    if (const char* value = std::getenv(setting.name)) {
      ShowSetting(setting.name, value);
    } else {
      std::printf("# %s not set%s%s\n", setting.name, setting.unset != nullptr ? ": " : "",
                  setting.unset != nullptr ? setting.unset : "");
    }
  }
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const bool ours = std::strncmp(*entry, "VORNEL_", 7) == 0 || std::strncmp(*entry, "BRELLIS_", 8) == 0;
    const char* equals = std::strchr(*entry, '=');
    if (!ours || equals == nullptr || IsShown(*entry)) continue;
    const std::string name(*entry, static_cast<std::size_t>(equals - *entry));
    ShowSetting(name.c_str(), equals + 1);
  }
}

// Checks ETC, TMP and MAILDIR. At start the first problem stops it (its
// exit status, after the report); under --check-config each is reported
// and 0 returned.
int CheckDirectories() noexcept {
  if (!ServerSettings().check_only) {
    return brellis::StartDirectoriesStatus("vornel", "Vornel.err", kDirectories, kDirectoryStatus,
                                           std::size(kDirectories));
  }
  for (const brellis::DirectoryNeed& need : kDirectories) {
    brellis::SettingProblem problem;
    if (!brellis::CheckDirectorySetting(need, &problem)) StartFailure(problem.text);
  }
  return 0;
}

// A port setting, when set: a number from minimum to 65535.
bool ReadPortSetting(const char* name, int minimum) noexcept {
  int port = 0;
  return ReadNumberSetting(name, minimum, 65535, &port);
}

// VORNEL_PROXY_TRUSTED: the load balancers whose connections begin with a
// PROXY header. False after reporting a list that cannot be read.
bool ReadBalancerSettings() noexcept {
  BalancerSettings& balancers = ServerBalancers();
  // Tests shorten the wait for a balancer's header.
  ReadTestTimeout("VORNEL_PROXY_TIMEOUT_MS", kProxyHeaderTimeoutMs, &balancers.header_timeout_ms);
  const char* text = std::getenv("VORNEL_PROXY_TRUSTED");
  if (text == nullptr || balancers.trusted.Parse(text)) return true;
  StartFailure("VORNEL_PROXY_TRUSTED must list addresses or networks (address/bits), separated by commas.");
  return false;
}

// The session maximum is lowered to what the descriptor limit, raised to
// its hard limit, leaves room for: a session can then always open its
// message file and the error file. 0, or -18 after reporting why not.
int ConfigureConnectionLimits(Settings& settings) noexcept {
  const long limit = RaiseDescriptorLimit();
  const long fit = SessionsWithinDescriptors(limit, OpenDescriptors());
  char message[160];
  if (fit < 1) {
    std::snprintf(message, sizeof message, "The descriptor limit %ld leaves no room for a session.", limit);
    StartFailure(message);
    return -18;
  }
  if (fit < settings.max_sessions) {
    settings.max_sessions = static_cast<int>(fit);
    brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle,
                          "descriptor limit %ld: at most %d sessions at once", limit, settings.max_sessions);
  }
  // A slot of the lock table for each session's maildrop lock, beside those
  // kept for Q_INI and Q_LOG and a few for the rest.
  constexpr int kSlotsBesideSessions = static_cast<int>(platform::kReservedLockSlots) + 16;
  const std::size_t slots = platform::LockSlots();
  const int held = static_cast<int>(slots) - kSlotsBesideSessions;
  if (held < settings.max_sessions &&
      platform::SetLockSlots(static_cast<std::size_t>(settings.max_sessions) + kSlotsBesideSessions) != 0) {
    if (held < 1) {
      StartFailure("No memory for the lock table.");
      return -18;
    }
    std::snprintf(message, sizeof message, "No memory for a lock table of %d sessions: at most %d sessions at once",
                  settings.max_sessions, held);
    settings.max_sessions = held;
    brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle, "%s", message);
    std::printf("%s\n", message);
  }
  if (!ServerConnectionLimits().Configure(settings.max_sessions, settings.max_sessions_per_address,
                                          settings.ipv6_prefix)) {
    StartFailure("No memory for the connection limits.");
    return -18;
  }
  return 0;
}

// VORNEL_TLS_CERT (PEM chain, leaf first) and VORNEL_TLS_KEY switch TLS on;
// VORNEL_REQUIRE_TLS=1 and VORNEL_INET_TLS=1 need them. The pair was read
// by PrepareServer. False after reporting why the settings cannot be used.
bool ReadTlsSettings(Settings& settings) noexcept {
  const char* chain = std::getenv("VORNEL_TLS_CERT");
  const char* key = std::getenv("VORNEL_TLS_KEY");
  settings.require_tls = EnvironmentFlag("VORNEL_REQUIRE_TLS") ? 1 : 0;
  settings.inet_tls = EnvironmentFlag("VORNEL_INET_TLS") ? 1 : 0;
  char message[512];
  const LoadedTls loaded = PreparedTls();
  if (chain == nullptr && key == nullptr) {
    if (settings.require_tls == 0 && settings.inet_tls == 0) return true;
    std::snprintf(message, sizeof message, "%s needs VORNEL_TLS_CERT and VORNEL_TLS_KEY.",
                  settings.require_tls ? "VORNEL_REQUIRE_TLS" : "VORNEL_INET_TLS");
  } else if (chain == nullptr || key == nullptr) {
    std::snprintf(message, sizeof message, "VORNEL_TLS_CERT and VORNEL_TLS_KEY must be set together.");
  } else if (loaded.context != nullptr) {
    settings.tls = loaded.context;
    // Every process of the installation seals tickets with the same keys,
    // so that a client resumes whichever process serves it next.
    if (!SetUpTicketKeys(brellis::ETCPath, message, sizeof message)) {
      brellis::log(brellis::kLogToErrFile, message, brellis::kLogSingle);
    }
    UseTicketKeys(loaded.context);
    return true;
  } else {
    std::snprintf(message, sizeof message, "%s", loaded.failure);
  }
  StartFailure(message);
  return false;
}

// The implicit-TLS listener (VORNEL_POP3S_PORT, else the "pop3s" service;
// "0" for none) and the accept chain on it. 0, or the failure code.
int StartTlsListener(Settings& settings) noexcept {
  const char* port = std::getenv("VORNEL_POP3S_PORT");
  if (settings.tls == nullptr || (port != nullptr && std::strcmp(port, "0") == 0)) return 0;
  const int listening = OpenListeningSocket("VORNEL_POP3S_PORT", "pop3s");
  if (listening < 0) return listening;
  settings.tls_listener = listening;
  const int rc = StartSessionThread(listening);
  if (rc == 0) return 0;
  char message[96];
  std::snprintf(message, sizeof message, "POP3S accept thread cannot be started. rc=%d", rc);
  StartFailure(message);
  return -14;
}

// SIGHUP (blocked in every thread since PrepareServer) reads the
// certificate and key again; sessions in progress keep the pair they began
// with.
void ReloadOnSighup() noexcept {
  if (ServerSettings().tls != nullptr) {
    (void)ReloadTls();  // the outcome is logged
  } else {
    brellis::log(brellis::kLogToErrFile, "SIGHUP: no TLS configured; nothing to reload", brellis::kLogSingle);
  }
}

bool RunsStandalone(int argc, char** argv) noexcept {
  const CommandLine line = ParseCommandLine(argc, argv);
  return line.mode == CommandLine::kStandalone && !(argc <= 2 && InheritedConnection() >= 0);
}

}  // namespace

void PrepareServer(int argc, char** argv) noexcept {
  const bool standalone = RunsStandalone(argc, argv);
  if (standalone) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGHUP);
    (void)pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // cannot fail with a valid set
  }
  PrepareTls(standalone);
}

Settings& ServerSettings() noexcept {
  static Settings settings;
  return settings;
}

long ReadSocketNumber(const char* word) noexcept {
  while (std::isspace(static_cast<unsigned char>(*word))) ++word;
  bool negative = false;
  if (*word == '-' || *word == '+') negative = *word++ == '-';
  long value = 0;
  for (; *word >= '0' && *word <= '9'; ++word) {
    if (value > (LONG_MAX - 9) / 10) {
      value = LONG_MAX;
      continue;
    }
    value = value * 10 + (*word - '0');
  }
  return negative ? -value : value;
}

CommandLine ParseCommandLine(int argc, const char* const* argv) noexcept {
  CommandLine line;
  const int words = argc - 1;
  if (words == 1) {
    const char* word = argv[1];
    if (std::strcmp(word, "--version") == 0) {
      line.mode = CommandLine::kVersion;
    } else if (std::strcmp(word, "--check-config") == 0) {
      line.mode = CommandLine::kCheckConfig;
    } else if (Contains(word, 'h') || Contains(word, '?')) {
      line.mode = CommandLine::kSyntax;
    } else if (Contains(word, 'd')) {
      line.debug = 1;
    } else {
      line.mode = CommandLine::kInet;
      line.socket = ReadSocketNumber(word);
    }
  } else if (words == 2) {
    if (Contains(argv[1], 'd')) {
      line.mode = CommandLine::kInet;
      line.debug = 1;
      line.socket = ReadSocketNumber(argv[2]);
    } else {
      line.mode = CommandLine::kUsage;
    }
  }
  // A socket number must name a descriptor: "-x", "x" or "0" is a mistake.
  if (line.mode == CommandLine::kInet && (line.socket < 1 || line.socket > INT_MAX)) line.mode = CommandLine::kUsage;
  return line;
}

void FormatVersionText(double version, char (&out)[8]) noexcept {
  if (std::snprintf(out, sizeof out, "%.3g", version) < 0) out[0] = '\0';
  std::size_t n = std::strlen(out);
  while (n < 4) out[n++] = '0';
  out[n] = '\0';
}

namespace {

// The heartbeat of the published session list: VORNEL_SESSIONS_HEARTBEAT_MS
// (for the tests only), else the registry's default.
int SessionsHeartbeatMs() noexcept {
  const char* ms = std::getenv("VORNEL_SESSIONS_HEARTBEAT_MS");
  const int value = ms != nullptr ? std::atoi(ms) : 0;
  return value > 0 ? value : brellis::sessions::kHeartbeatMs;
}

// Until SIGTERM or SIGINT: the sessions' commits reach the user database's
// file within about two seconds, and all of them at the end; the list of
// sessions is published for `mailuser who` on other hosts, and withdrawn
// at the end. The process then ends by the signal, as it did without this
// wait.
void WaitForTheEnd(const sigset_t& ending) {
  sigset_t waited = ending;
  sigaddset(&waited, SIGHUP);
  brellis::sessions::Publisher publisher(SessionsHeartbeatMs());
  // A tick short enough for the tests' heartbeats, a second otherwise.
  const int tick_ms = std::min(1000, SessionsHeartbeatMs() / 2 + 1);
  const timespec tick{tick_ms / 1000, static_cast<long>(tick_ms % 1000) * 1000000L};
  int signal_number = -1;
  (void)publisher.Tick();  // a failure is tried again at a later tick
  while ((signal_number = sigtimedwait(&waited, nullptr, &tick)) < 0 || signal_number == SIGHUP) {
    if (signal_number == SIGHUP) {
      ReloadOnSighup();
    } else {
      platform::ProfileCheckpointIfStale();
      (void)publisher.Tick();  // a failure is tried again at a later tick
    }
  }
  (void)publisher.Withdraw();  // a list left behind goes stale and is removed by `mailuser who`
  platform::ProfileCheckpointAtShutdown();
  signal(signal_number, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
  raise(signal_number);
}

}  // namespace

// VORNEL_GREETING, when set, replaces the text of the greeting after "+OK "
// (to hide the program's name and version): 1 to kGreetingMax printable
// characters.
bool ReadGreetingSetting(Settings& settings) noexcept {
  const char* text = std::getenv("VORNEL_GREETING");
  if (text == nullptr) return true;
  const std::size_t length = std::strlen(text);
  bool printable = length > 0 && length <= kGreetingMax;
  for (std::size_t i = 0; printable && i < length; ++i) printable = text[i] >= 0x20 && text[i] < 0x7F;
  if (printable) {
    settings.greeting = text;
    return true;
  }
  char message[128];
  std::snprintf(message, sizeof message, "VORNEL_GREETING must be 1 to %zu printable characters.", kGreetingMax);
  StartFailure(message);
  return false;
}

// --check-config: the settings in effect and every problem the start would
// stop at, as far as they can be told without serving. 0 or 1.
int CheckConfig(Settings& settings) noexcept {
  std::printf("# vornel %s: settings from the environment\n", settings.version);
  ShowSettings();
  (void)CheckDirectories();
  const char* host = std::getenv("HOSTNAME");
  if (host == nullptr || host[0] == '\0') StartFailure("HOSTNAME not defined.");
  (void)ReadTlsSettings(settings);
  constexpr int kMost = 1000000;
  (void)ReadNumberSetting("VORNEL_MAX_SESSIONS", 1, kMost, &settings.max_sessions);
  (void)ReadNumberSetting("VORNEL_MAX_SESSIONS_PER_ADDRESS", 1, kMost, &settings.max_sessions_per_address);
  (void)ReadNumberSetting("VORNEL_FAILED_LOGIN_DELAY_MS", 0, 60000, &settings.failed_login_delay_ms);
  (void)ReadPortSetting("VORNEL_PORT", 1);
  (void)ReadPortSetting("VORNEL_POP3S_PORT", 0);
  if (const char* address = std::getenv("VORNEL_LISTEN_ADDRESS")) {
    unsigned char parsed[sizeof(in6_addr)];
    if (inet_pton(AF_INET, address, parsed) != 1 && inet_pton(AF_INET6, address, parsed) != 1) {
      StartFailure("VORNEL_LISTEN_ADDRESS must be an IPv4 or IPv6 address.");
    }
  }
  (void)ReadGreetingSetting(settings);
  const int problems = settings.check_problems;
  std::printf("# %d problem%s\n", problems, problems == 1 ? "" : "s");
  std::fflush(stdout);
  return problems == 0 ? 0 : 1;
}

int ServerMain(int argc, char** argv) noexcept {
  brellis::FuncIndex = 0;
  (void)brellis::SetVariable(brellis::program_name, "Vornel for OS/2");
  (void)brellis::SetVariable(brellis::program_date, "Feb  2 1997");
  (void)brellis::SetVariable(brellis::program_log_file, "Vornel.log");
  (void)brellis::SetVariable(brellis::program_err_file, "Vornel.err");
  Settings& settings = ServerSettings();
  FormatVersionText(kVersion, settings.version);

  // What needs no environment, and does nothing else.
  CommandLine line = ParseCommandLine(argc, argv);
  switch (line.mode) {
    case CommandLine::kSyntax:
      ShowSyntax(settings.version);
      return 0;
    case CommandLine::kUsage:
      ShowSyntax(settings.version, stderr);
      return kUsageStatus;
    case CommandLine::kVersion:
      std::printf("vornel %s\n", settings.version);
      return 0;
    default:
      break;
  }
  // The TLS key is read while the process may still be root.
  PrepareServer(argc, argv);
  if (!brellis::ActAsEtcOwner("vornel", brellis::OwnerRights::kKeepBindPrivilege)) {
    return line.mode == CommandLine::kCheckConfig ? 1 : 77;  // EX_NOPERM
  }
  if (line.mode == CommandLine::kCheckConfig) {
    settings.check_only = 1;
    return CheckConfig(settings);
  }
  int inherited = -1;
  if (argc <= 2 && line.mode == CommandLine::kStandalone && (inherited = InheritedConnection()) >= 0) {
    line.mode = CommandLine::kInet;
    line.socket = inherited;
    QuietStandardStreams();
  }

  // Nothing is served or changed with a directory that cannot be used.
  if (const int status = CheckDirectories(); status != 0) return status;
  (void)brellis::SetVariable(brellis::ETCPath, brellis::GetETCPath());
  (void)brellis::SetVariable(brellis::TMPPath, brellis::GetTMPPath());
  (void)brellis::SetVariable(brellis::MAILDIRPath, brellis::GetMAILDIRPath());
  // What a killed maintenance run left in TMP.
  RemoveStaleTemporaries(brellis::TMPPath);

  const char* host = std::getenv("HOSTNAME");
  if (host == nullptr) {
    StartFailure("HOSTNAME not defined.");
    return -12;
  }
  settings.host_name = strdup(host);
  if (settings.host_name == nullptr) return -12;
  // Tests shorten the session time-out and the wait for Q_INI; nothing else
  // should set these.
  ReadTestTimeout("VORNEL_RECEIVE_TIMEOUT_MS", kDefaultReceiveTimeoutMs, &settings.receive_timeout_ms);
  ReadTestTimeout("VORNEL_SEND_TIMEOUT_MS", kDefaultSendTimeoutMs, &settings.send_timeout_ms);

  if (const char* timeout = std::getenv("VORNEL_INI_LOCK_TIMEOUT_MS")) {
    brellis::testing::SetIniLockTimeoutForTesting(std::atoi(timeout));
  }

  settings.debug = line.debug;
  settings.inet = line.mode == CommandLine::kInet ? 1 : 0;
  if (!ReadTlsSettings(settings)) return -17;
  if (!ReadLimitSettings(settings) || !ReadGreetingSetting(settings) || !ReadBalancerSettings()) return -18;
  // A client that goes away while TLS writes to it must not end the process.
  signal(SIGPIPE, SIG_IGN);
  ShowBanner();

  if (!settings.inet) {
    // The end signals reach this thread alone (every thread started from
    // here inherits the mask), which copies the user database's log into
    // its file before the process ends.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    platform::ProfileServerCheckpoints();
    // The records of sessions of servers on this host that are gone.
    brellis::sessions::RemoveStaleFiles();
    if (const int rc = ConfigureConnectionLimits(settings); rc != 0) return rc;
    // POP3S first: once the POP3 port answers, both do.
    if (const int rc = StartTlsListener(settings); rc != 0) return rc;
    const int opened = OpenServiceSocket();
    if (opened < 0) return opened;
    const platform::Socket listening(opened);
    if (const int rc = StartSessionThread(listening.get()); rc != 0) {
      char message[96];
      std::snprintf(message, sizeof message, "POP3 accept thread cannot be started. rc=%d", rc);
      StartFailure(message);
      return -14;
    }
    WaitForTheEnd(ending);
    return 0;
  }
  brellis::sessions::Registry::OfProcess().ServesOneSession();
  ClientThread(static_cast<int>(line.socket));
  return 0;
}

}  // namespace vornel
