// What the functions of the user database package share beyond the common
// REXX frame: argument buffers, number conversion and the user.ini path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "brellis.h"
#include "rexx_frame.h"

namespace brellis::tozik {

using rexx::kValidCall;
using rexx::SetEmptyResult;
using rexx::SetResult;

// The package: its identity and function table, with the entry points, in
// registration.cpp.
extern const rexx::Package kPackage;

// The bodies of the functions after the frame's checks (identity included).
rexx::Body CheckPassword;
rexx::Body SetPassword;
rexx::Body SetForwardAddress;
rexx::Body SetNotification;
rexx::Body GetRealName;
rexx::Body GetLastLoginDate;
rexx::Body AddLoginTime;
rexx::Body GetDomain;

// Every string argument is copied into a buffer of this size.
inline constexpr std::size_t kArgumentSize = 256;
using ArgumentBuffer = char[kArgumentSize];

// Holds a copied argument and wipes it when the call ends (passwords go
// through these buffers).
class [[nodiscard]] Argument {
 public:
  [[nodiscard]] Argument() noexcept = default;
  ~Argument();
  Argument(const Argument&) = delete;
  Argument& operator=(const Argument&) = delete;

  // Copies the argument's characters, bounded by its length. False, leaving
  // the buffer empty, for an omitted argument (null pointer), one longer
  // than 255 characters, or one holding a NUL byte (it would name something
  // else as a C string).
  [[nodiscard]] bool Take(const RXSTRING& argument) noexcept;
  const char* c_str() const noexcept { return buffer_; }
  bool empty() const noexcept { return buffer_[0] == '\0'; }

 private:
  ArgumentBuffer buffer_ = {};
};

// Decimal conversion of a numeric argument: leading white space skipped, one
// optional sign, then digits up to the first other character; no digits
// give 0. The value wraps around modulo 2^32 like the sums it feeds.
[[nodiscard]] std::int32_t ParseNumber(const char* text, std::size_t length) noexcept;
// False for an omitted argument; reads no further than the argument's length.
[[nodiscard]] bool TakeNumber(const RXSTRING& argument, std::int32_t* value) noexcept;

// The path of user.ini below etc: "%s/%s" in 40 bytes. False when etc is
// empty or the path would exceed 39 characters; the callers then refuse.
inline constexpr std::size_t kUserIniPathSize = kUserIniPathMax + 1;
[[nodiscard]] bool BuildUserIniPath(const char* etc, char (&path)[kUserIniPathSize]) noexcept;
// Same check for the exported ETCPath, which the library's accesses use.
[[nodiscard]] bool UserIniPathFits() noexcept;

}  // namespace brellis::tozik
