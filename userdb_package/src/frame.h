// The frame that every function of the user database package shares: the
// function table, the identity handed to brellis, argument buffers, number
// conversion, the user.ini path and the result written for the interpreter.
#pragma once

#define INCL_RXFUNC
#include <rexxsaa.h>

#include <cstddef>
#include <cstdint>

#include "brellis.h"

namespace brellis::tozik {

// Return code of a call with the wrong number of arguments; the interpreter
// raises its "incorrect call to routine" error for it.
inline constexpr ULONG kIncorrectCall = 40;
inline constexpr ULONG kValidCall = 0;

// The library name under which scripts register the package.
inline constexpr const char* kLibraryName = "TOZIK";

// The registration table: the REXX names in function table order. Load
// registers all but the first; drop removes all of them.
inline constexpr const char* kRegistrationTable[] = {
    "TozikLoadFuncs",         "TozikDropFuncs",    "TozikCheckPassword", "TozikSetPassword",
    "TozikSetForwardAddress", "TozikSetNotification", "TozikGetRealName",
    "TozikGetLastLoginDate",  "TozikAddLoginTime", "TozikGetDomain"};
static_assert(sizeof kRegistrationTable / sizeof kRegistrationTable[0] == 10);

// Every string argument is copied into a buffer of this size.
inline constexpr std::size_t kArgumentSize = 256;
using ArgumentBuffer = char[kArgumentSize];

// Holds a copied argument and wipes it when the call ends (passwords go
// through these buffers).
class [[nodiscard]] Argument {
 public:
  Argument() noexcept = default;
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

// Hands the package's identity to brellis, in order: ETCPath (unless the
// caller keeps its own copy), program_name, program_date, program_err_file.
void SetIdentity(bool with_etc_path) noexcept;

// The path of user.ini below etc: "%s/%s" in 40 bytes. False when etc is
// empty or the path would exceed 39 characters; the callers then refuse.
inline constexpr std::size_t kUserIniPathSize = kUserIniPathMax + 1;
[[nodiscard]] bool BuildUserIniPath(const char* etc, char (&path)[kUserIniPathSize]) noexcept;
// Same check for the exported ETCPath, which the library's accesses use.
[[nodiscard]] bool UserIniPathFits() noexcept;

// Writes text into the interpreter's result buffer, or into a larger one
// from the interpreter's allocator when the supplied one is too small.
void SetResult(RXSTRING* result, const char* text) noexcept;
void SetEmptyResult(RXSTRING* result) noexcept;

// Runs one entry point: a fresh trace with the function's id, the argument
// count check (a missing argument array counts as a wrong count), then the
// body. Nothing thrown leaves the package; should the body ever throw, the
// script gets the incorrect-call error.
template <typename Body>
ULONG RunFunction(std::int16_t trace_id, ULONG argc, PRXSTRING argv, ULONG expected, Body&& body) noexcept {
  try {
    const Trace trace(trace_id, Trace::Fresh{});
    if (argc != expected || (expected != 0 && argv == nullptr)) return kIncorrectCall;
    return body();
  } catch (...) {
    return kIncorrectCall;
  }
}

// The entry points share one signature.
#define TOZIK_ENTRY(name)                                                                  \
  extern "C" __attribute__((visibility("default"))) ULONG APIENTRY name(                   \
      PCSZ /*called_name*/, ULONG argc, PRXSTRING argv, PCSZ /*queue_name*/, PRXSTRING result)

}  // namespace brellis::tozik
