// LMTP (RFC 2033) on a connection that maildeliver is handed on its standard
// input and output, as systemd (Accept=yes), xinetd or Postfix's spawn start
// it once per connection. One transaction carries many recipients: each is
// checked against the user list at RCPT, and after the text each accepted
// one gets a reply of its own, so the mail transfer agent bounces, retries or
// finishes every recipient by itself and needs no uid of ours.
#pragma once

#include "deliver.h"

namespace maildeliver {

struct LmtpSettings {
  int in_fd = 0;
  int out_fd = 1;
  int timeout_ms = 300000;          // longest wait for a command or a piece of text
  bool log_protocol = false;        // commands and replies (never the text) to the log file
  const char* hostname = "";        // in the greeting and the replies to LHLO and QUIT
  const char* spool_dir = nullptr;  // where the text waits while it is delivered
};

// Serves the connection until QUIT, its end, a time-out or a write failure.
// Returns kDelivered, or kTemporary when it could not be served at all.
[[nodiscard]] int ServeLmtp(const Options& options, const LmtpSettings& settings) noexcept;

}  // namespace maildeliver
