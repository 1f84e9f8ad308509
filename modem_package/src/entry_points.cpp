// The library's exports: one upper-case entry point per REXX function, in
// the interpreter's calling convention. Nothing but these leaves the library
// (sorbeck.map), and no exception leaves them.
#include "sorbeck.h"

namespace {

template <sorbeck::Function F>
APIRET Call(ULONG argc, PRXSTRING argv, PRXSTRING result) noexcept {
  if ((argc != 0 && argv == nullptr) || result == nullptr || result->strptr == nullptr) {
    return sorbeck::kInvalidCall;
  }
  try {
    return F(argc, argv, result);
  } catch (...) {
    return sorbeck::kInvalidCall;
  }
}

}  // namespace

#define SORBECK_ENTRY(EXPORT, FUNCTION)                                                \
  extern "C" __attribute__((visibility("default"))) APIRET APIENTRY EXPORT(            \
      PCSZ, ULONG argc, PRXSTRING argv, PCSZ, PRXSTRING result) {                      \
    return Call<sorbeck::FUNCTION>(argc, argv, result);                                \
  }

SORBECK_ENTRY(SORBECKLOADFUNCS, LoadFuncs)
SORBECK_ENTRY(SORBECKDROPFUNCS, DropFuncs)
SORBECK_ENTRY(SORBECKGETDCBPARM, GetDcbParm)
SORBECK_ENTRY(SORBECKSETDCBPARM, SetDcbParm)
SORBECK_ENTRY(SORBECKSETENHPARM, SetEnhParm)
SORBECK_ENTRY(SORBECKGETRXCOUNT, GetRxCount)
SORBECK_ENTRY(SORBECKOPENPORT, OpenPort)
SORBECK_ENTRY(SORBECKCLOSEPORT, ClosePort)
SORBECK_ENTRY(SORBECKFLUSHINPUT, FlushInput)
SORBECK_ENTRY(SORBECKREAD, Read)
SORBECK_ENTRY(SORBECKREADCHAR, ReadChar)
SORBECK_ENTRY(SORBECKWRITE, Write)
SORBECK_ENTRY(SORBECKDETECTCARRIER, DetectCarrier)
