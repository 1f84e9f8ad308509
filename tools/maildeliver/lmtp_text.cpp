#include "lmtp_text.h"

#include "brellis_userdb.h"

namespace maildeliver::lmtp {

namespace {

using brellis::userdb::LowerCase;

std::string_view SkipBlanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

}  // namespace

CommandLine SplitCommand(std::string_view line) noexcept {
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return {line, {}};
  return {line.substr(0, blank), line.substr(blank + 1)};
}

bool SameWord(std::string_view a, std::string_view b) noexcept { return brellis::userdb::EqualIgnoringCase(a, b); }

bool ParsePath(std::string_view argument, std::string_view keyword, std::string_view* address,
               std::string_view* parameters) noexcept {
  if (argument.size() < keyword.size() || !SameWord(argument.substr(0, keyword.size()), keyword)) return false;
  std::string_view rest = SkipBlanks(argument.substr(keyword.size()));
  if (rest.empty() || rest.front() != '<') return false;
  const std::size_t close = rest.find('>');
  if (close == std::string_view::npos) return false;
  *address = rest.substr(1, close - 1);
  for (const char c : *address) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  rest = rest.substr(close + 1);
  if (!rest.empty() && rest.front() != ' ') return false;
  *parameters = SkipBlanks(rest);
  return true;
}

bool AccountOf(std::string_view address, char* out, std::size_t capacity) noexcept {
  // A source route ("@relay:user@host") names its mailbox after the colon.
  if (!address.empty() && address.front() == '@') {
    const std::size_t colon = address.find(':');
    if (colon == std::string_view::npos) return false;
    address.remove_prefix(colon + 1);
  }
  const std::size_t at = address.rfind('@');
  const std::string_view local = at == std::string_view::npos ? address : address.substr(0, at);
  if (local.empty() || local.size() >= capacity || local.front() == '"') return false;
  for (std::size_t i = 0; i < local.size(); ++i) out[i] = LowerCase(local[i]);
  out[local.size()] = '\0';
  return true;
}

std::size_t DataDecoder::Decode(const char* in, std::size_t n, char* out, std::size_t* produced) noexcept {
  std::size_t made = 0;
  std::size_t i = 0;
  // A byte inside a line: CR waits for what follows, LF alone ends the line.
  const auto text = [&](char c) {
    if (c == '\r') {
      state_ = State::kCr;
    } else if (c == '\n') {
      out[made++] = '\r';
      out[made++] = '\n';
      state_ = State::kBareLineStart;
    } else {
      out[made++] = c;
      state_ = State::kText;
    }
  };
  while (i < n && state_ != State::kDone) {
    const char c = in[i++];
    switch (state_) {
      case State::kLineStart:
        if (c == '.') {
          state_ = State::kDot;
        } else {
          text(c);
        }
        break;
      case State::kBareLineStart:
        if (c == '.') {
          state_ = State::kText;  // a stuffed dot, removed; never an end
        } else {
          text(c);
        }
        break;
      case State::kText:
        text(c);
        break;
      case State::kCr:
        if (c == '\n') {
          out[made++] = '\r';
          out[made++] = '\n';
          state_ = State::kLineStart;
        } else {
          out[made++] = '\r';  // a bare CR is a character of the text
          text(c);
        }
        break;
      case State::kDot:  // the stuffed dot is gone; what follows decides
        if (c == '\r') {
          state_ = State::kDotCr;
        } else {
          text(c);
        }
        break;
      case State::kDotCr:
        if (c == '\n') {
          state_ = State::kDone;
        } else {
          out[made++] = '\r';
          text(c);
        }
        break;
      case State::kDone:
        break;
    }
  }
  *produced = made;
  return i;
}

}  // namespace maildeliver::lmtp
