// Start-up, command line and listener of vornel.
#pragma once

namespace vornel {

// What must happen while the program may still be root, before it becomes
// the owner of ETC: the certificate and key are read (tls.h), and in
// standalone mode SIGHUP is held for the thread that reloads them.
void PrepareServer(int argc, char** argv) noexcept;

// The program entry: start-up, then standalone or INET mode. Exit status.
int ServerMain(int argc, char** argv) noexcept;

// What the command line asks for. kSyntax: the syntax text was asked for
// (standard output, status 0); kUsage: the words fit no rule (the syntax
// text on standard error, status 64); kVersion: --version; kCheckConfig:
// --check-config, the settings and their problems.
struct CommandLine {
  enum Mode { kStandalone, kInet, kSyntax, kUsage, kVersion, kCheckConfig } mode = kStandalone;
  int debug = 0;
  long socket = 0;  // INET mode only
};

// The decision table of the command line (argv[0] is the program name).
[[nodiscard]] CommandLine ParseCommandLine(int argc, const char* const* argv) noexcept;

// A socket number word: leading white space and a sign allowed, reading stops
// at the first non-digit, no digits give 0.
[[nodiscard]] long ReadSocketNumber(const char* word) noexcept;

// "1.20": the version written with at most three significant digits, filled
// up with "0" to at least four characters.
void FormatVersionText(double version, char (&out)[8]) noexcept;

// A listening socket on the port named by the environment variable, else
// on the service's port, or -12 to -16 after reporting the failure.
[[nodiscard]] int OpenListeningSocket(const char* port_variable, const char* service) noexcept;
// The POP3 port's listening socket (VORNEL_PORT or "pop3").
[[nodiscard]] int OpenServiceSocket() noexcept;

// One session thread: the accept chain in standalone mode (socket = the
// listening socket), or the given connection in INET mode.
void ClientThread(int socket) noexcept;

}  // namespace vornel
