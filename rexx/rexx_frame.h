// The frame both REXX function packages share. A package describes itself
// in one constexpr Package: its identity and its table of functions (REXX
// name, trace id, argument counts, body). The table drives registration,
// dropping and the checks every call makes before its body runs: a fresh
// trace with the function's id, the argument count (error 40 when wrong),
// then the package's identity handed to brellis.
#pragma once

#define INCL_RXSHV
#define INCL_RXFUNC
#include <rexxsaa.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "brellis.h"

namespace rexx {

// What an entry point returns: a valid call (the result string holds the
// outcome) or an incorrect one, for which the interpreter raises its error 40
// ("incorrect call to routine").
inline constexpr ULONG kValidCall = 0;
inline constexpr ULONG kIncorrectCall = 40;

// A function's work once the frame's checks have passed; argv holds argc
// entries.
using Body = ULONG(ULONG argc, PRXSTRING argv, PRXSTRING result);

enum class Kind : std::uint8_t {
  kLoad,        // registers the package's functions, after the ETC owner check
  kDrop,        // removes every function of the table
  kFunction,    // the identity, then the body
  kOwnEtcPath,  // as kFunction, but ETCPath is left alone: the body keeps its own copy
};

struct Function {
  const char* name;  // the REXX name; the library exports it in upper case
  std::int16_t trace_id;
  std::uint8_t min_args;
  std::uint8_t max_args;
  Kind kind;
  Body* body;  // null for kLoad and kDrop
};

// What brellis learns about the package on every call; no log file leaves
// program_log_file alone.
struct Identity {
  const char* program_name;
  const char* program_date;
  const char* log_file;  // may be null
  const char* err_file;
};

// A value too long for its brellis variable would leave that variable empty.
consteval bool IdentityFits(const Identity& identity) {
  const auto fits = [](const char* text, std::size_t size) {
    return text == nullptr || std::string_view(text).size() < size;
  };
  return fits(identity.program_name, brellis::kProgramNameSize) &&
         fits(identity.program_date, brellis::kProgramDateSize) &&
         fits(identity.log_file, brellis::kProgramLogFileSize) &&
         fits(identity.err_file, brellis::kProgramErrFileSize);
}

struct Package {
  const char* library;  // the library name scripts give RxFuncAdd
  const char* owner;    // the name the ETC owner check reports
  Identity identity;
  // Whether the load function registers itself too, or only the others (a
  // script has already registered it to call it).
  bool load_registers_itself;
  std::span<const Function> functions;
};

// Runs the function at index of the package's table. Nothing thrown leaves:
// should a body throw, the script gets error 40.
[[nodiscard]] ULONG Run(const Package& package, std::size_t index, ULONG argc, PRXSTRING argv,
                        PRXSTRING result) noexcept;

// Writes text into the interpreter's result buffer, or into a larger one from
// the interpreter's allocator when the supplied one is too small or missing.
void SetResult(PRXSTRING result, const char* text) noexcept;
// The code as "%d".
void SetResult(PRXSTRING result, int code) noexcept;
void SetEmptyResult(PRXSTRING result) noexcept;

// The table position of the function whose upper-cased name is export_name;
// a name missing from the table fails to compile.
consteval std::size_t IndexOfExport(const Package& package, const char* export_name) {
  for (std::size_t i = 0; i < package.functions.size(); ++i) {
    const char* a = package.functions[i].name;
    const char* b = export_name;
    while (*a != '\0' && (*a >= 'a' && *a <= 'z' ? *a - 'a' + 'A' : *a) == *b) ++a, ++b;
    if (*a == '\0' && *b == '\0') return i;
  }
  throw "no function of this name in the package's table";
}

}  // namespace rexx

// Defines the exported entry point EXPORT, the upper-case name of a function
// of PACKAGE's table, in the interpreter's calling convention.
#define REXX_ENTRY(PACKAGE, EXPORT)                                                             \
  extern "C" ULONG APIENTRY EXPORT(PCSZ, ULONG argc, PRXSTRING argv, PCSZ, PRXSTRING result) { \
    static constexpr std::size_t kIndex = ::rexx::IndexOfExport(PACKAGE, #EXPORT);              \
    return ::rexx::Run(PACKAGE, kIndex, argc, argv, result);                                    \
  }
