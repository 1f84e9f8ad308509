// The text rules of the account tool, free of files and locks: which user
// names, real names and passwords the system can carry, the ";"-separated
// user list, and the readable form of the stored value encodings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mailuser {

// User names are lock names (at most 21 characters) and fit the server's
// 32-byte name buffer; they name the user's mail folder too.
inline constexpr std::size_t kUserNameMax = 21;
// The system reads the user list into 5120 bytes; a list that leaves room
// for the terminating NUL is read whole by every reader.
inline constexpr std::size_t kUserListMax = 5119;
inline constexpr std::size_t kRealNameMax = 254;
inline constexpr std::size_t kPasswordMax = 128;
// The part of a password that the hash takes into account.
inline constexpr std::size_t kPasswordSignificant = 8;

// "" when name can be a user name, else why not.
std::string CheckUserName(std::string_view name);
// "" when text can be stored as UserRealName, else why not.
std::string CheckRealName(std::string_view text);
// "" when the password can be sent by a POP3 client and hashed, else why not.
std::string CheckPassword(std::string_view password);
bool HasUpperCase(std::string_view text);

// The non-empty names of a user list, in order.
std::vector<std::string> ListNames(std::string_view list);
// The list with name appended after a ";" (none when the list is empty or
// already ends with one); other names are kept as they are.
std::string AppendName(std::string_view list, std::string_view name);
// The list without every occurrence of name, the remaining names joined by ";".
std::string RemoveName(std::string_view list, std::string_view name);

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
