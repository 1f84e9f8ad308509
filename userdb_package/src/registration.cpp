// The package's table and its exported entry points. The table is in
// registration order: the load function registers all but itself (a script
// registers it first to call it), the drop function removes all.
#include "frame.h"

namespace brellis::tozik {

namespace {

using rexx::Kind;

constexpr rexx::Function kFunctions[] = {
    {"TozikLoadFuncs", 4000, 0, 0, Kind::kLoad, nullptr},
    {"TozikDropFuncs", 4001, 0, 0, Kind::kDrop, nullptr},
    {"TozikCheckPassword", 4002, 2, 2, Kind::kFunction, CheckPassword},
    {"TozikSetPassword", 4003, 2, 2, Kind::kFunction, SetPassword},
    {"TozikSetForwardAddress", 4004, 3, 3, Kind::kFunction, SetForwardAddress},
    {"TozikSetNotification", 4005, 2, 2, Kind::kFunction, SetNotification},
    {"TozikGetRealName", 4006, 1, 1, Kind::kFunction, GetRealName},
    {"TozikGetLastLoginDate", 4007, 1, 1, Kind::kFunction, GetLastLoginDate},
    {"TozikAddLoginTime", 4008, 2, 2, Kind::kOwnEtcPath, AddLoginTime},
    {"TozikGetDomain", 4009, 0, 0, Kind::kFunction, GetDomain},
};

}  // namespace

constexpr rexx::Package kPackage{
    "TOZIK",
    "tozik",
    {"Tozik.DLL - User Database Funtions for Vornel and Morvika ", "Feb  2 1997", nullptr, "tozik.err"},
    false,
    kFunctions,
};
static_assert(rexx::IdentityFits(kPackage.identity));

}  // namespace brellis::tozik

REXX_ENTRY(brellis::tozik::kPackage, TOZIKLOADFUNCS)
REXX_ENTRY(brellis::tozik::kPackage, TOZIKDROPFUNCS)
REXX_ENTRY(brellis::tozik::kPackage, TOZIKCHECKPASSWORD)
REXX_ENTRY(brellis::tozik::kPackage, TOZIKSETPASSWORD)
REXX_ENTRY(brellis::tozik::kPackage, TOZIKSETFORWARDADDRESS)
REXX_ENTRY(brellis::tozik::kPackage, TOZIKSETNOTIFICATION)
REXX_ENTRY(brellis::tozik::kPackage, TOZIKGETREALNAME)
REXX_ENTRY(brellis::tozik::kPackage, TOZIKGETLASTLOGINDATE)
REXX_ENTRY(brellis::tozik::kPackage, TOZIKADDLOGINTIME)
REXX_ENTRY(brellis::tozik::kPackage, TOZIKGETDOMAIN)
