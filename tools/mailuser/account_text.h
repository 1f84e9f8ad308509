// The text rules of the account tool, free of files and locks: which real
// names and passwords the system can carry, and the readable form of the
// stored value encodings. User names and the user list follow the user
// database's vocabulary (brellis_userdb.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mailuser {

inline constexpr std::size_t kRealNameMax = 254;
inline constexpr std::size_t kPasswordMax = 128;
// The part of a password that the hash takes into account.
inline constexpr std::size_t kPasswordSignificant = 8;

// "" when text can be stored as UserRealName, else why not.
std::string CheckRealName(std::string_view text);
// "" when the password can be sent by a POP3 client and hashed, else why not.
std::string CheckPassword(std::string_view password);

// Strict decimal 0 to 2147483647; false on anything else.
bool ParseKilobytes(std::string_view text, std::int32_t* value);

// Readable forms of the stored encodings.
std::string FormatDateTime(const std::uint8_t* bytes, std::size_t length);
std::string FormatInteger(const std::uint8_t* bytes, std::size_t length);
std::string FormatText(const std::uint8_t* bytes, std::size_t length);
std::string FormatBytes(const std::uint8_t* bytes, std::size_t length);
// One line per 8-byte entry: "%x.msg", octets, enciphered or plain.
std::vector<std::string> FormatMaildropList(const std::uint8_t* bytes, std::size_t length);

}  // namespace mailuser
