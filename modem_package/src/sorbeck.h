// sorbeck: modem control functions for REXX scripts. What the functions share
// beyond the common REXX frame (number conversion, REXX variable access,
// device control) and the functions themselves; their table and the exported
// entry points are in registration.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "platform/datetime.h"
#include "rexx_frame.h"

namespace sorbeck {

using rexx::kIncorrectCall;
using rexx::kValidCall;
using rexx::SetResult;

// Result codes of the package besides the operating system's codes.
inline constexpr int kResultTimedOut = -1;
inline constexpr int kResultNothing = -2;
inline constexpr int kResultNoMemory = 8;
inline constexpr int kResultVariableFailed = 87;
inline constexpr int kResultGeneralFailure = 31;

// ---------------------------------------------------------------------------
// Arguments and results.

// An argument is given when it has characters; omitted and empty are alike.
[[nodiscard]] inline bool Given(const RXSTRING& arg) noexcept {
  return arg.strptr != nullptr && arg.strlength != 0;
}

// ---------------------------------------------------------------------------
// Number conversion under the twenty conversion types (1 to 20).

struct ConversionType {
  int base;
  int max_digits;
  std::uint32_t largest;
  std::size_t width;  // bytes of the stored value
};
[[nodiscard]] const ConversionType* FindConversionType(int type) noexcept;

// The value of text under the type, before it is narrowed to the type's width.
[[nodiscard]] std::optional<std::int64_t> ParseValue(const char* text, int type) noexcept;

// Converts text and stores the value in destination, whose width must be the
// type's; on failure destination is left unchanged.
template <typename T>
[[nodiscard]] bool ParseNumber(const char* text, int type, T& destination) noexcept {
  static_assert(std::is_integral_v<T>);
  const ConversionType* conversion = FindConversionType(type);
  if (conversion == nullptr || conversion->width != sizeof(T)) return false;
  const std::optional<std::int64_t> value = ParseValue(text, type);
  if (!value) return false;
  destination = static_cast<T>(*value);
  return true;
}

// Port handles travel as unsigned decimal numbers (type 20).
[[nodiscard]] inline bool ParseHandle(const RXSTRING& arg, std::uint32_t& handle) noexcept {
  return Given(arg) && ParseNumber(arg.strptr, 20, handle);
}

// ---------------------------------------------------------------------------
// REXX variables: every variable is fetched first, then set, then the fetched
// storage is released. The new value is built in the request's own storage.

inline constexpr std::size_t kValueSize = 256;  // 255 characters and the terminator

struct VariableRequest {
  SHVBLOCK block{};
  char* fetched = nullptr;  // what the interpreter allocated for the fetch
  char value[kValueSize] = {};
};

// Variable formats of SetVariable: 1 to 7 print number, any other copies text.
void FormatValue(char (&out)[kValueSize], int format, std::uint32_t number,
                 const char* text) noexcept;

// Fetches the named variables in one pool call; 0, 8 or 87.
[[nodiscard]] int FetchVariables(std::span<VariableRequest> requests,
                                 std::span<const char* const> names) noexcept;
// Sets the fetched variables to their value texts in one pool call; 0 or 87.
[[nodiscard]] int StoreVariables(std::span<VariableRequest> requests) noexcept;
void ReleaseValues(std::span<VariableRequest> requests) noexcept;

// One script variable fetched for the length of a call (the fetch-then-set
// protocol): code() is the fetch's result, value() the text that Store()
// sets; the interpreter's storage is released on every way out.
class [[nodiscard]] FetchedVariable {
 public:
  [[nodiscard]] explicit FetchedVariable(const char* name) noexcept {
    const char* const names[] = {name};
    code_ = FetchVariables(one(), names);
  }
  ~FetchedVariable() { ReleaseValues(one()); }
  FetchedVariable(const FetchedVariable&) = delete;
  FetchedVariable& operator=(const FetchedVariable&) = delete;

  int code() const noexcept { return code_; }
  char (&value() noexcept)[kValueSize] { return request_.value; }
  // 0 or 87.
  [[nodiscard]] int Store() noexcept { return StoreVariables(one()); }

 private:
  std::span<VariableRequest> one() noexcept { return {&request_, 1}; }
  VariableRequest request_;
  int code_ = 0;
};

// Fetch, format, set and release for one variable; 0, 8 or 87.
[[nodiscard]] int SetVariable(const char* name, int format, std::uint32_t number,
                              const char* text = nullptr) noexcept;

// ---------------------------------------------------------------------------
// Device control and time.

// Runs a device I/O control that the package knows, with the packet lengths
// of its table (the caller's buffers must hold at least that much); 31 for an
// unknown function or a data packet of another length. Failures print their
// line on standard output.
[[nodiscard]] int DeviceControl(std::uint32_t handle, std::uint16_t category,
                                std::uint16_t function, void* params, std::size_t params_size,
                                void* data, std::size_t data_size) noexcept;

// Milliseconds from earlier to later (10 ms resolution), -10 when the weekday
// differs after the borrows.
[[nodiscard]] int ElapsedMilliseconds(const platform::DateTime& later,
                                      const platform::DateTime& earlier) noexcept;

// Prints one of the error lines: a line feed, then the text, no line end.
void ErrorLine(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------------------
// The bodies of the package's functions, run after the frame's checks.

rexx::Body GetDcbParm;
rexx::Body SetDcbParm;
rexx::Body SetEnhParm;
rexx::Body GetRxCount;
rexx::Body OpenPort;
rexx::Body ClosePort;
rexx::Body FlushInput;
rexx::Body Read;
rexx::Body ReadChar;
rexx::Body Write;
rexx::Body DetectCarrier;

}  // namespace sorbeck
