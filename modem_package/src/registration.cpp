// Registering the package's functions with the interpreter and removing them.
#include "brellis.h"
#include "brellis_owner.h"
#include "sorbeck.h"

namespace sorbeck {

namespace {

constexpr const char* kLibraryName = "SORBECK";

// The one list that loading and dropping both walk, first to last. Each name
// is also the entry name; the library exports it in upper case.
constexpr const char* kRegistrationTable[] = {
    "SorbeckLoadFuncs",  "SorbeckDropFuncs", "SorbeckGetDcbParm", "SorbeckSetDcbParm",
    "SorbeckSetEnhParm", "SorbeckGetRxCount", "SorbeckOpenPort",  "SorbeckClosePort",
    "SorbeckFlushInput", "SorbeckRead",      "SorbeckReadChar",   "SorbeckWrite",
    "SorbeckDetectCarrier",
};

}  // namespace

APIRET LoadFuncs(ULONG argc, PRXSTRING, PRXSTRING result) {
  brellis::Trace trace(4050, brellis::Trace::Fresh{});
  if (argc != 0) return kInvalidCall;
  if (!brellis::CallerOwnsEtc("sorbeck")) return kInvalidCall;
  HandIdentity();
  // A name that is already registered, or fails to register, does not stop the walk.
  for (const char* name : kRegistrationTable) {
    (void)RexxRegisterFunctionDll(name, kLibraryName, name);
  }
  SetResult(result, 0);
  return kValidCall;
}

APIRET DropFuncs(ULONG argc, PRXSTRING, PRXSTRING result) {
  brellis::Trace trace(4051, brellis::Trace::Fresh{});
  if (argc != 0) return kInvalidCall;
  HandIdentity();
  for (const char* name : kRegistrationTable) (void)RexxDeregisterFunction(name);
  SetResult(result, 0);
  return kValidCall;
}

}  // namespace sorbeck
