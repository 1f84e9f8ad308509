// maildeliver: local delivery for a mail transfer agent.
//   maildeliver [--plain | --encipher] [--lock-timeout MS] USER < message
//   maildeliver --lmtp [-d] [--plain | --encipher] [--lock-timeout MS]
//   maildeliver --help | --version
// Exit status (sysexits): 0 delivered, 64 bad usage, 67 unknown user,
// 75 temporary failure (the agent retries later), also when ETC, MAILDIR or
// a TMP that is set cannot be used. With --lmtp the
// connection is standard input and output, and the replies carry the
// outcome; nothing is written to standard error, which may be the
// connection too.
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brellis.h"
#include "brellis_owner.h"
#include "brellis_settings.h"
#include "deliver.h"
#include "lmtp.h"

namespace {

constexpr char kUsage[] =
    "usage: maildeliver [--plain | --encipher] [--lock-timeout MS] USER < message\n"
    "       maildeliver --lmtp [-d] [--plain | --encipher] [--lock-timeout MS]\n"
    "       maildeliver --help | --version\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return maildeliver::kUsage;
}

// ETC holds user.ini and Maildeliver.err, MAILDIR one folder per user, TMP
// (when set) the LMTP spool. Nothing is delivered with one unusable: the
// first problem goes to standard error (not with --lmtp, where that may be
// the connection), to syslog and, when ETC can hold it, to the error file.
bool DirectoriesUsable(bool lmtp) {
  const brellis::DirectoryNeed directories[] = {
      {"ETC", sizeof "Maildeliver.err" - 1, brellis::kETCPathSize},
      {"MAILDIR", brellis::kMailFolderEntry, brellis::kMAILDIRPathSize},
      {"TMP", 0, brellis::kTMPPathSize},
  };
  const std::size_t count = std::getenv("TMP") != nullptr ? 3 : 2;
  brellis::SettingProblem problem;
  const brellis::DirectoryNeed* failed = brellis::FirstDirectoryProblem(directories, count, &problem);
  if (failed == nullptr) return true;
  if (lmtp) {
    syslog(LOG_MAIL | LOG_ERR, "maildeliver: %s", problem.text);
  } else {
    brellis::ReportStartProblem("maildeliver", problem.text);
  }
  if (failed != &directories[0] && brellis::SetVariable(brellis::ETCPath, std::getenv("ETC"))) {
    brellis::log(brellis::kLogToErrFile, problem.text, brellis::kLogSingle);
  }
  return false;
}

// LMTP on standard input and output. The idle time-out may be shortened
// through MAILDELIVER_LMTP_TIMEOUT_MS, for the tests.
int ServeLmtp(const maildeliver::Options& options, bool log_protocol, bool configured) {
  maildeliver::LmtpSettings settings;
  settings.log_protocol = log_protocol;
  char host[256] = "";
  if (const char* name = std::getenv("HOSTNAME"); name != nullptr && name[0] != '\0') {
    std::snprintf(host, sizeof host, "%s", name);
  } else if (::gethostname(host, sizeof host - 1) != 0) {
    std::snprintf(host, sizeof host, "localhost");
  }
  settings.hostname = host;
  const char* tmp = std::getenv("TMP");
  settings.spool_dir = tmp != nullptr && tmp[0] != '\0' ? tmp : options.maildir;
  if (const char* ms = std::getenv("MAILDELIVER_LMTP_TIMEOUT_MS"); ms != nullptr && std::atoi(ms) > 0) {
    settings.timeout_ms = std::atoi(ms);
  }
  if (!configured) {
    std::printf("421 4.3.0 %s mail store not configured\r\n", host);
    return maildeliver::kTemporary;
  }
  return maildeliver::ServeLmtp(options, settings);
}

}  // namespace

int main(int argc, char** argv) {
  // What needs no environment, and does nothing else.
  if (brellis::AnsweredHelpOrVersion(argc, argv, "maildeliver", kUsage)) return 0;
  if (!brellis::ActAsEtcOwner("maildeliver")) return maildeliver::kTemporary;  // the agent keeps the message
  maildeliver::Options options;
  const char* user = nullptr;
  bool lmtp = false;
  bool log_protocol = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--lmtp") == 0) {
      lmtp = true;
    } else if (std::strcmp(arg, "-d") == 0) {
      log_protocol = true;
    } else if (std::strcmp(arg, "--plain") == 0) {
      options.mode = maildeliver::Mode::kPlain;
    } else if (std::strcmp(arg, "--encipher") == 0) {
      options.mode = maildeliver::Mode::kEncipher;
    } else if (std::strcmp(arg, "--lock-timeout") == 0 && i + 1 < argc) {
      char* end = nullptr;
      const long ms = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || ms < 0 || ms > 600000) return Usage();
      options.lock_timeout_ms = static_cast<int>(ms);
    } else if (arg[0] == '-' || user != nullptr) {
      return Usage();
    } else {
      user = arg;
    }
  }
  if (lmtp ? user != nullptr : (user == nullptr || log_protocol)) return Usage();

  (void)brellis::SetVariable(brellis::program_name, "maildeliver");
  (void)brellis::SetVariable(brellis::program_err_file, "Maildeliver.err");
  (void)brellis::SetVariable(brellis::program_log_file, "Maildeliver.log");
  // A missing or unusable directory is the installation's to fix; the agent
  // keeps the message meanwhile.
  const bool configured = DirectoriesUsable(lmtp);
  const char* etc = std::getenv("ETC");
  options.maildir = std::getenv("MAILDIR");
  if (configured) (void)brellis::SetVariable(brellis::ETCPath, etc);
  const char* tmp = std::getenv("TMP");
  if (tmp != nullptr) (void)brellis::SetVariable(brellis::TMPPath, tmp);
  if (options.maildir != nullptr) (void)brellis::SetVariable(brellis::MAILDIRPath, options.maildir);
  if (lmtp) return ServeLmtp(options, log_protocol, configured);
  if (!configured) return maildeliver::kTemporary;

  maildeliver::Delivered delivered;
  char detail[256];
  const int status = maildeliver::Deliver(user, STDIN_FILENO, options, &delivered, detail);
  if (status != maildeliver::kDelivered) std::fprintf(stderr, "maildeliver: %s\n", detail);
  return status;
}
