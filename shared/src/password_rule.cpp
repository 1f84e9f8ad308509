// Which passwords a POP3 client can send so that the check matches: the
// server cuts a command line at its first character outside printable
// ASCII, lowers it, and drops the blanks after "PASS". A password that
// breaks one of these rules could be stored but never used to log in.
#include "brellis.h"

namespace brellis {

const char* PasswordRefusal(const char* password, std::size_t length) noexcept {
  if (password == nullptr || length == 0) return "the password is empty";
  if (password[0] == ' ') return "the password begins with a blank, which the server drops";
  for (std::size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(password[i]);
    if (c >= 0x80) return "the password holds a non-ASCII character, which a POP3 login cannot carry";
    if (c < 0x20 || c == 0x7F) return "the password contains a control character";
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (password[i] >= 'A' && password[i] <= 'Z') {
      return "the password holds upper-case letters; the server lowers POP3 command lines, so choose it in "
             "lower case";
    }
  }
  return nullptr;
}

}  // namespace brellis
