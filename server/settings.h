// Process-wide settings of vornel, written by main before the first session
// starts and only read afterwards by every session thread.
#pragma once

#include <cstddef>

#include "stream.h"

namespace vornel {

inline constexpr std::size_t kVersionTextSize = 8;
inline constexpr int kDefaultReceiveTimeoutMs = 60000;
inline constexpr int kDefaultSendTimeoutMs = 60000;
inline constexpr int kDefaultMaxSessions = 1000;
inline constexpr int kDefaultMaxSessionsPerAddress = 100;
inline constexpr int kDefaultFailedLoginDelayMs = 2000;
inline constexpr int kDefaultLoginTimeoutMs = 180000;
inline constexpr int kDefaultSendMinRate = 1024;
inline constexpr std::size_t kGreetingMax = 200;

struct Settings {
  int debug = 0;                         // 1 with -d: protocol lines go to the log file
  int inet = 0;                          // 1 when serving one inherited connection
  const char* host_name = "";            // heap copy of HOSTNAME
  char version[kVersionTextSize] = {};   // "1.20"
  int receive_timeout_ms = kDefaultReceiveTimeoutMs;
  int send_timeout_ms = kDefaultSendTimeoutMs;  // without progress
  SSL_CTX* tls = nullptr;                // the first context: TLS offered (sessions use AcquireTlsContext)
  int require_tls = 0;                   // 1: USER and PASS only over TLS
  int inet_tls = 0;                      // 1: the inherited connection speaks TLS at once
  int tls_listener = -1;                 // the implicit-TLS (POP3S) listening socket
  int max_sessions = kDefaultMaxSessions;  // concurrent sessions, lowered to what the descriptors allow
  int max_sessions_per_address = kDefaultMaxSessionsPerAddress;
  int failed_login_delay_ms = kDefaultFailedLoginDelayMs;  // before "-ERR" to a refused PASS
  int ipv6_prefix = 64;                  // IPv6 clients count per network of this many bits
  int login_timeout_ms = kDefaultLoginTimeoutMs;  // from connect to an accepted PASS, whatever is sent
  int send_min_rate = kDefaultSendMinRate;  // bytes per second a client must take while a send waits
  const char* greeting = nullptr;        // VORNEL_GREETING: the greeting's text after "+OK ", else the default
  int check_only = 0;                    // 1 under --check-config: problems are reported, nothing is served
  int check_problems = 0;                // what --check-config found
};

// The one instance of the process.
Settings& ServerSettings() noexcept;

}  // namespace vornel
