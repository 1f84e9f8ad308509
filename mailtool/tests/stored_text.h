// Test helpers shared by the message file tests: the cipher stream of a
// text, and bytes as the system stores text (each LF preceded by CR).
#pragma once

#include <string>

#include "mailstore.h"

namespace mailtool_testing {

inline std::string Stream(const std::string& lf_text, const char* user) {
  mailstore::Encipherer e(user);
  std::string out(lf_text.size() + 16, '\0');
  std::size_t n = e.Feed(lf_text.data(), lf_text.size(), out.data());
  n += e.Finish(out.data() + n);
  out.resize(n);
  return out;
}

inline std::string StoredForm(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace mailtool_testing
