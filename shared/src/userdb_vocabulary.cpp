// The pure part of the user database's vocabulary: integer encoding, the
// account name rule and the ";"-separated user list.
#include <cstring>
#include <iterator>

#include "brellis_userdb.h"

namespace brellis::userdb {

// Turns integers into bytes and back, lowest byte first, decides whether a name can be an account,
// and reads and edits the ";"-separated user list. The functions work on their arguments alone,
// except that CheckUserName also reads MAILDIRPath. CheckUserName refuses ";" so that an accepted
// name stays a single entry once joined to a list; the list functions do not check names
// themselves.
void PackInt32(std::int32_t value, std::uint8_t (&out)[kIntegerSize]) noexcept {
  const auto v = static_cast<std::uint32_t>(value);
  for (std::size_t i = 0; i < kIntegerSize; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::int32_t UnpackInt32(const std::uint8_t* bytes, std::size_t length) noexcept {
  std::uint32_t v = 0;
  // Bytes that are not there count as zero: 02 01 alone gives 258, a lone FF gives 255 rather than
  // -1, and null gives 0.
  for (std::size_t i = 0; i < kIntegerSize && i < length && bytes != nullptr; ++i) {
    v |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
  }
  return static_cast<std::int32_t>(v);
}

NameProblem CheckUserName(std::string_view name) noexcept {
  if (name.empty()) return NameProblem::kEmpty;
  if (name.size() > kUserNameMax) return NameProblem::kTooLong;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up fail here too, so a name with UTF-8 letters outside ASCII is refused.
    if (c <= 0x20 || c >= 0x7F) return NameProblem::kUnprintable;
    if (c == ';') return NameProblem::kSeparator;
    if (c == '/' || c == '\\') return NameProblem::kSlash;
  }
  // "." and ".." lead out of the mail folder; other hidden folders are
  // easily missed, and a delivery agent refuses them.
  if (name[0] == '.') return NameProblem::kLeadingDot;
  // A user's application is named by the user; removing such a user with
  // its keys would delete the user list or the server's settings.
  if (name == kUserListApp || name == kServerApp) return NameProblem::kReserved;
  const std::size_t maildir = strnlen(MAILDIRPath, sizeof MAILDIRPath);
  // The 1 is the slash between folder and name. With the limit of 39 told to the user, a folder of
  // 20 characters leaves 18 for the name. An unset MAILDIRPath skips the check.
  if (maildir > 0 && maildir + 1 + name.size() > kMailFolderPathMax) return NameProblem::kFolderPathTooLong;
  return NameProblem::kNone;
}

// Indexed by NameProblem.
constexpr const char* kNameProblemText[] = {
    "",
    "the user name is empty",
    "the user name is longer than 21 characters",
    "the user name cannot begin with \".\"",
    "the user name is reserved for the system",
    "the user name may hold only printable characters without blanks",
    "the user name cannot contain \";\" (it separates the user list)",
    "the user name cannot contain \"/\" or \"\\\" (it names a folder)",
    "the user's mail folder path would be longer than 39 characters",
};
// Catches a missing or extra text, but not two texts in the wrong order; kFolderPathTooLong has to
// stay the last value.
static_assert(std::size(kNameProblemText) == static_cast<std::size_t>(NameProblem::kFolderPathTooLong) + 1);

const char* DescribeNameProblem(NameProblem problem) noexcept {
  const auto index = static_cast<std::size_t>(problem);
  return index < std::size(kNameProblemText) ? kNameProblemText[index] : "the user name cannot be used";
}

// The views point into the caller's characters, which must outlive the result. Empty entries are
// dropped: ";a;;b;" gives a and b.
std::vector<std::string_view> ListNames(std::string_view list) {
  std::vector<std::string_view> names;
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t stop = list.find(';', start);
    if (stop == std::string_view::npos) stop = list.size();
    if (stop > start) names.push_back(list.substr(start, stop - start));
    start = stop + 1;
  }
  return names;
}

bool ListHasName(std::string_view list, std::string_view name) noexcept {
  // Without this, an empty name would match the gap in "a;;b".
  if (name.empty()) return false;
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t stop = list.find(';', start);
    if (stop == std::string_view::npos) stop = list.size();
    if (list.substr(start, stop - start) == name) return true;
    start = stop + 1;
  }
  return false;
}

std::string AppendName(std::string_view list, std::string_view name) {
  std::string out;
  out.reserve(list.size() + 1 + name.size());  // copied once, however long
  out = list;
  AppendNameInPlace(out, name);
  return out;
}

// Does not look for duplicates. The name must not point into the list itself, since adding ";" may
// move the list's characters.
void AppendNameInPlace(std::string& list, std::string_view name) {
  if (!list.empty() && list.back() != ';') list += ';';
  list += name;
}

// Drops every entry equal to the name and tidies the separators on the way: "a;;b;a" without a
// becomes "b".
std::string RemoveName(std::string_view list, std::string_view name) {
  std::string out;
  for (const std::string_view n : ListNames(list)) {
    if (n == name) continue;
    if (!out.empty()) out += ';';
    out += n;
  }
  return out;
}

}  // namespace brellis::userdb
