// The frame's checks, the load and drop functions every package gets from
// its table, and the result buffer rules.
#include "rexx_frame.h"

#include <cstdio>
#include <cstring>

#include "brellis_owner.h"

namespace rexx {

namespace {

// An ETC value too long for ETCPath leaves it empty rather than cut, and an
// empty ETCPath makes every access refuse rather than use another directory.
void HandIdentity(const Identity& identity, bool with_etc_path) noexcept {
  if (with_etc_path) (void)brellis::SetVariable(brellis::ETCPath, brellis::GetETCPath());
  (void)brellis::SetVariable(brellis::program_name, identity.program_name);
  (void)brellis::SetVariable(brellis::program_date, identity.program_date);
  if (identity.log_file != nullptr) (void)brellis::SetVariable(brellis::program_log_file, identity.log_file);
  (void)brellis::SetVariable(brellis::program_err_file, identity.err_file);
}

// Every name is also its entry name. A name that is already registered, or
// fails to register, does not stop the walk.
ULONG LoadFuncs(const Package& package, PRXSTRING result) noexcept {
  if (!brellis::CallerOwnsEtc(package.owner)) return kIncorrectCall;
  HandIdentity(package.identity, true);
  for (const Function& function : package.functions) {
    if (function.kind == Kind::kLoad && !package.load_registers_itself) continue;
    (void)RexxRegisterFunctionDll(function.name, package.library, function.name);
  }
  SetResult(result, "0");
  return kValidCall;
}

ULONG DropFuncs(const Package& package, PRXSTRING result) noexcept {
  HandIdentity(package.identity, true);
  for (const Function& function : package.functions) (void)RexxDeregisterFunction(function.name);
  SetResult(result, "0");
  return kValidCall;
}

}  // namespace

ULONG Run(const Package& package, std::size_t index, ULONG argc, PRXSTRING argv, PRXSTRING result) noexcept {
  const Function& function = package.functions[index];
  try {
    const brellis::Trace trace(function.trace_id, brellis::Trace::Fresh{});
    if (argc < function.min_args || argc > function.max_args || (argc != 0 && argv == nullptr) ||
        result == nullptr) {
      return kIncorrectCall;
    }
    switch (function.kind) {
      case Kind::kLoad:
        return LoadFuncs(package, result);
      case Kind::kDrop:
        return DropFuncs(package, result);
      case Kind::kFunction:
      case Kind::kOwnEtcPath:
        break;
    }
    HandIdentity(package.identity, function.kind != Kind::kOwnEtcPath);
    return function.body(argc, argv, result);
  } catch (...) {
    return kIncorrectCall;
  }
}

void SetResult(PRXSTRING result, const char* text) noexcept {
  if (result == nullptr) return;
  const std::size_t length = std::strlen(text);
  if (result->strptr == nullptr || result->strlength < length + 1) {
    // The interpreter owns and frees the result; a larger one must come from
    // its allocator.
    auto* larger = static_cast<char*>(RexxAllocateMemory(static_cast<ULONG>(length + 1)));
    if (larger == nullptr) {
      result->strlength = 0;
      return;
    }
    result->strptr = larger;
  }
  std::memcpy(result->strptr, text, length + 1);
  result->strlength = static_cast<ULONG>(length);
}

void SetResult(PRXSTRING result, int code) noexcept {
  char text[12];
  std::snprintf(text, sizeof text, "%d", code);
  SetResult(result, text);
}

void SetEmptyResult(PRXSTRING result) noexcept {
  if (result != nullptr) result->strlength = 0;
}

}  // namespace rexx
