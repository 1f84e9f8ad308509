#include "account_text.h"

#include <cstdio>

#include "brellis.h"
#include "platform/datetime.h"

namespace mailuser {

namespace {

// Taking unsigned char matters: as a signed char, bytes from 0x80 up would be negative and count
// as control characters.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Builds the value from little-endian bytes one at a time, so p needs no alignment; FE FF FF FF
// gives -2.
std::int32_t ReadInt32(const std::uint8_t* p) {
  const std::uint32_t v = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                          static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  return static_cast<std::int32_t>(v);
}

}  // namespace

std::string CheckRealName(std::string_view text) {
  if (text.size() > kRealNameMax) return "the real name is longer than 254 characters";
  for (const char ch : text) {
    if (IsControl(static_cast<unsigned char>(ch))) return "the real name contains a control character";
  }
  return "";
}

std::string CheckPassword(std::string_view password) {
  if (password.size() > kPasswordMax) return "the password is longer than 128 characters";
  const char* why = brellis::PasswordRefusal(password.data(), password.size());
  // A null reason means accepted, and a std::string must not be built from null.
  return why != nullptr ? why : "";
}

bool ParseKilobytes(std::string_view text, std::int32_t* value) {
  // Ten digits reach at most 9999999999, so v cannot overflow before the range check; leading
  // zeros count towards the ten.
  if (text.empty() || text.size() > 10) return false;
  std::int64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > INT32_MAX) return false;
  *value = static_cast<std::int32_t>(v);
  return true;
}

std::string FormatDateTime(const std::uint8_t* bytes, std::size_t length) {
  // UnpackDateTime gets no length, so the size must be checked first.
  if (length != platform::kDateTimeSize) return FormatBytes(bytes, length) + " (not a date-time record)";
  const platform::DateTime t = platform::UnpackDateTime(bytes);
  char text[64];
  std::snprintf(text, sizeof text, "%02d.%02d.%d %02d:%02d:%02d", t.day, t.month, t.year, t.hours, t.minutes,
                t.seconds);
  return text;
}

std::string FormatInteger(const std::uint8_t* bytes, std::size_t length) {
  if (length < 4) return FormatBytes(bytes, length) + " (shorter than an integer)";
  return std::to_string(ReadInt32(bytes));
}

std::string FormatText(const std::uint8_t* bytes, std::size_t length) {
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    // Escaping the backslash too, as \x5c, keeps stored text distinct from an escape.
    if (IsControl(bytes[i]) || bytes[i] == '\\') {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", bytes[i]);
      out += esc;
    } else {
      out += static_cast<char>(bytes[i]);
    }
  }
  return out;
}

std::string FormatBytes(const std::uint8_t* bytes, std::size_t length) {
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%s%02x", i == 0 ? "" : " ", bytes[i]);
    out += hex;
  }
  return out;
}

std::vector<std::string> FormatMaildropList(const std::uint8_t* bytes, std::size_t length) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at + 8 <= length; at += 8) {
    const auto number = static_cast<std::uint32_t>(ReadInt32(bytes + at));
    // Widened before negation below, since -2147483648 has no positive int32 counterpart.
    const std::int32_t size = ReadInt32(bytes + at + 4);
    // A size of 0 or more is an enciphered file; a negative one a plain file
    // of minus that many octets.
    const std::int64_t octets = size < 0 ? -static_cast<std::int64_t>(size) : size;
    char line[96];
    std::snprintf(line, sizeof line, "%x.msg %lld octets %s", number, static_cast<long long>(octets),
                  size < 0 ? "plain" : "enciphered");
    lines.emplace_back(line);
  }
  // With 20 bytes, the loop formats two entries and this shows the last 4, from offset 16.
  if (length % 8 != 0) lines.push_back(FormatBytes(bytes + length - length % 8, length % 8) + " (partial entry)");
  return lines;
}

}  // namespace mailuser
