// The package's table and its exported entry points. Loading registers every
// name of the table, itself included, and dropping removes every name; each
// name is also the entry name.
#include "sorbeck.h"

namespace sorbeck {

namespace {

using rexx::Kind;

// The two equal numbers in each row are the argument count a call must have: nine arguments to
// SorbeckGetDcbParm are refused with kIncorrectCall before GetDcbParm runs, so the bodies may
// index argv up to that count unchecked. The load and drop rows carry no body, their kind alone
// says what to do. A new function needs a row here and a REXX_ENTRY line below.
constexpr rexx::Function kFunctions[] = {
    {"SorbeckLoadFuncs", 4050, 0, 0, Kind::kLoad, nullptr},
    {"SorbeckDropFuncs", 4051, 0, 0, Kind::kDrop, nullptr},
    {"SorbeckGetDcbParm", 4052, 10, 10, Kind::kFunction, GetDcbParm},
    {"SorbeckSetDcbParm", 4053, 10, 10, Kind::kFunction, SetDcbParm},
    {"SorbeckSetEnhParm", 4054, 2, 2, Kind::kFunction, SetEnhParm},
    {"SorbeckGetRxCount", 4055, 3, 3, Kind::kFunction, GetRxCount},
    {"SorbeckOpenPort", 4056, 2, 2, Kind::kFunction, OpenPort},
    {"SorbeckClosePort", 4057, 1, 1, Kind::kFunction, ClosePort},
    {"SorbeckFlushInput", 4058, 1, 1, Kind::kFunction, FlushInput},
    {"SorbeckRead", 4059, 4, 4, Kind::kFunction, Read},
    {"SorbeckReadChar", 4060, 3, 3, Kind::kFunction, ReadChar},
    {"SorbeckWrite", 4061, 3, 3, Kind::kFunction, Write},
    {"SorbeckDetectCarrier", 4062, 1, 1, Kind::kFunction, DetectCarrier},
};

}  // namespace

// The four identity strings are handed over on a call with the right argument count, even one
// whose arguments are then refused. The title's trailing blank is part of it.
constexpr rexx::Package kPackage{
    "SORBECK",
    "sorbeck",
    {"Sorbeck.DLL - Modem Control Functions for Morvika ", "Feb  2 1997", "sorbeck.log", "sorbeck.err"},
    true,
    kFunctions,
};
// An identity that does not fit stops the build here, not a script's call.
static_assert(rexx::IdentityFits(kPackage.identity));

}  // namespace sorbeck

// Each entry is a table name in capitals, so both lists must change together.
REXX_ENTRY(sorbeck::kPackage, SORBECKLOADFUNCS)
REXX_ENTRY(sorbeck::kPackage, SORBECKDROPFUNCS)
REXX_ENTRY(sorbeck::kPackage, SORBECKGETDCBPARM)
REXX_ENTRY(sorbeck::kPackage, SORBECKSETDCBPARM)
REXX_ENTRY(sorbeck::kPackage, SORBECKSETENHPARM)
REXX_ENTRY(sorbeck::kPackage, SORBECKGETRXCOUNT)
REXX_ENTRY(sorbeck::kPackage, SORBECKOPENPORT)
REXX_ENTRY(sorbeck::kPackage, SORBECKCLOSEPORT)
REXX_ENTRY(sorbeck::kPackage, SORBECKFLUSHINPUT)
REXX_ENTRY(sorbeck::kPackage, SORBECKREAD)
REXX_ENTRY(sorbeck::kPackage, SORBECKREADCHAR)
REXX_ENTRY(sorbeck::kPackage, SORBECKWRITE)
REXX_ENTRY(sorbeck::kPackage, SORBECKDETECTCARRIER)
