// An account's forms from its name: the name rule, the case rule, and the
// mail folder every program reads and writes.
#include <cstdio>
#include <cstring>

#include "brellis_userdb.h"

namespace brellis::userdb {

Account::Account(std::string_view name) noexcept : problem_(CheckUserName(name)) {
  if (!usable()) return;
  std::memcpy(name_, name.data(), name.size());  // the rule bounds it by kUserNameMax
  if (HasUpperCase(name) || MAILDIRPath[0] == '\0') return;
  // The rule also made sure that the path fits.
  const int n = std::snprintf(folder_, sizeof folder_, "%s/%s", MAILDIRPath, name_);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof folder_) folder_[0] = '\0';
}

Account Account::Reached(std::string_view name) noexcept {
  char lowered[kUserNameMax + 1];
  if (name.size() > kUserNameMax) return Account(name);
  for (std::size_t i = 0; i < name.size(); ++i) lowered[i] = LowerCase(name[i]);
  return Account(std::string_view(lowered, name.size()));
}

}  // namespace brellis::userdb
