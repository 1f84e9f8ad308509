// maildeliver: local delivery for a mail transfer agent.
//   maildeliver [--plain | --encipher] [--lock-timeout MS] USER < message
// Exit status (sysexits): 0 delivered, 64 bad usage, 67 unknown user,
// 75 temporary failure (the agent retries later).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brellis.h"
#include "brellis_owner.h"
#include "deliver.h"

namespace {

int Usage() {
  std::fputs("usage: maildeliver [--plain | --encipher] [--lock-timeout MS] USER < message\n", stderr);
  return maildeliver::kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  if (!brellis::ActAsEtcOwner("maildeliver")) return maildeliver::kTemporary;  // the agent keeps the message
  maildeliver::Options options;
  const char* user = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--plain") == 0) {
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
  if (user == nullptr) return Usage();

  (void)brellis::SetVariable(brellis::program_name, "maildeliver");
  (void)brellis::SetVariable(brellis::program_err_file, "Maildeliver.err");
  // A missing or unusable directory is the installation's to fix; the agent
  // keeps the message meanwhile.
  const char* etc = std::getenv("ETC");
  options.maildir = std::getenv("MAILDIR");
  if (etc == nullptr || !brellis::SetVariable(brellis::ETCPath, etc)) {
    std::fputs("maildeliver: ETC not defined or too long\n", stderr);
    return maildeliver::kTemporary;
  }
  const char* tmp = std::getenv("TMP");
  if (tmp != nullptr) (void)brellis::SetVariable(brellis::TMPPath, tmp);
  if (options.maildir != nullptr) (void)brellis::SetVariable(brellis::MAILDIRPath, options.maildir);

  maildeliver::Delivered delivered;
  char detail[256];
  const int status = maildeliver::Deliver(user, STDIN_FILENO, options, &delivered, detail);
  if (status != maildeliver::kDelivered) std::fprintf(stderr, "maildeliver: %s\n", detail);
  return status;
}
