// The ";"-separated user list as the library splits and edits it: no
// empty name and no separator comes out of a split, appending a name lists
// it last, and removing a name removes every occurrence and
// keeps the other names in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "brellis_userdb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte says where the list ends and the name to edit begins.
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t cut = data[0] < rest.size() ? data[0] : rest.size();
  const std::string_view list = rest.substr(cut);
  const std::string_view name = rest.substr(0, cut);

  namespace userdb = brellis::userdb;
  const std::vector<std::string_view> names = userdb::ListNames(list);
  for (const auto& n : names) {
    if (n.empty() || n.find(';') != std::string::npos) std::abort();
  }
  if (name.empty() || name.find(';') != std::string_view::npos) return 0;

  const std::string grown = userdb::AppendName(list, name);
  std::vector<std::string_view> appended = userdb::ListNames(grown);
  if (appended.empty() || appended.back() != name) std::abort();
  appended.pop_back();
  if (appended != names) std::abort();

  std::vector<std::string_view> kept;
  for (const auto& n : names) {
    if (n != name) kept.push_back(n);
  }
  const std::string shrunk = userdb::RemoveName(list, name);
  if (userdb::ListNames(shrunk) != kept) std::abort();
  return 0;
}
