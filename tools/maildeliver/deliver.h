// Local delivery of one message into the mail store: the message file under
// a fresh eight-digit file number, complete before its entry is appended to
// MailboxInbound of the user under Q_INI. Results are sysexits codes, the
// language of mail transfer agents.
#pragma once

#include <cstdint>

namespace maildeliver {

inline constexpr int kDelivered = 0;       // EX_OK
inline constexpr int kUsage = 64;          // EX_USAGE
inline constexpr int kUnknownUser = 67;    // EX_NOUSER
inline constexpr int kTooLarge = 69;       // EX_UNAVAILABLE: the entry cannot hold its size
inline constexpr int kTemporary = 75;      // EX_TEMPFAIL

enum class Mode { kByEncryptMaxSize, kPlain, kEncipher };

struct Options {
  Mode mode = Mode::kByEncryptMaxSize;
  int lock_timeout_ms = 45000;
  const char* maildir = nullptr;  // root of the mail store
};

struct Delivered {
  std::uint32_t number = 0;
  std::int32_t size = 0;  // as in the entry: negative for a plain file
};

// Whether user (taken in lower case) can be delivered to now: kDelivered
// when listed, kUnknownUser, or kTemporary when the user database cannot be
// used (detail says why).
[[nodiscard]] int CheckRecipient(const char* user, const Options& options, char (&detail)[256]) noexcept;

// Reads the message from input_fd to its end and delivers it to user (taken
// in lower case). brellis::ETCPath names the user database. detail gets a
// one-line reason on failure.
[[nodiscard]] int Deliver(const char* user, int input_fd, const Options& options,
                          Delivered* delivered, char (&detail)[256]) noexcept;

}  // namespace maildeliver
