// The pure text rules of the LMTP dialogue: a command line split into its
// word and argument, the path of MAIL FROM and RCPT TO, the account named by
// a recipient address, and the end and dot-unstuffing of the message text.
// No socket or file inside.
#pragma once

#include <cstddef>
#include <string_view>

namespace maildeliver::lmtp {

// Longest command line taken, CR LF excluded (RFC 5321 asks for 512).
inline constexpr std::size_t kCommandLineMax = 1000;

struct CommandLine {
  std::string_view word;      // as sent; compared without regard to case
  std::string_view argument;  // after the blank that follows the word
};
CommandLine SplitCommand(std::string_view line) noexcept;
[[nodiscard]] bool SameWord(std::string_view a, std::string_view b) noexcept;

// The argument of MAIL ("FROM:") or RCPT ("TO:"): keyword, optional blanks,
// "<address>", then optional blank-separated parameters. False when the
// argument has another form or the address holds a control character (a
// NUL would cut it short); the address may be empty ("<>").
[[nodiscard]] bool ParsePath(std::string_view argument, std::string_view keyword, std::string_view* address,
                             std::string_view* parameters) noexcept;

// The account an address names: its local part (everything before the last
// "@"), in lower case, into out (capacity bytes with the NUL). False when
// the local part is empty, quoted, or does not fit.
[[nodiscard]] bool AccountOf(std::string_view address, char* out, std::size_t capacity) noexcept;

// The message text after DATA, as received. Only the line "." between two
// CR LF (the first may be the start of the text) ends it, so that a bare
// LF or CR can never end the text early and smuggle what follows as
// commands. Otherwise bare line ends are normalised the way Postfix's
// smtpd_forbid_bare_newline = normalize takes them: a bare LF ends a line
// as CR LF would (and is stored as CR LF), a bare CR is an ordinary
// character. At the start of every line one "." is removed (dot-stuffing),
// so a lone "." that is not the end leaves an empty line.
class DataDecoder {
 public:
  // Reads in[0..n) up to and including the terminating line; writes the
  // message bytes to out (room for 2 n + 1 bytes: each bare LF becomes
  // CR LF, and a CR held back from the previous piece may come out) and
  // their count to *produced. Returns how many bytes of in were taken: all
  // of them unless the text ended, in which case the rest belongs to the
  // next command.
  std::size_t Decode(const char* in, std::size_t n, char* out, std::size_t* produced) noexcept;
  bool done() const noexcept { return state_ == State::kDone; }

 private:
  enum class State {
    kLineStart,      // after CR LF, or at the start of the text
    kBareLineStart,  // after a bare LF: no end can begin here
    kText,
    kCr,     // a CR that an LF may follow
    kDot,    // a "." at kLineStart, removed
    kDotCr,  // ".", then CR, at kLineStart
    kDone,
  };
  State state_ = State::kLineStart;
};

}  // namespace maildeliver::lmtp
