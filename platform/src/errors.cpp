/*
 * Translates Linux errno values into the platform's error codes or into BSD error numbers, by
 * linear search of two constant tables. Both lookups give a result for any input, but only the
 * platform one maps zero to success.
 */
#include "platform/errors.h"

#include <cerrno>

namespace platform {

namespace {

// code holds a platform code in one table and a BSD number in the other, so an entry has meaning
// only within its table.
struct ErrnoMapping {
  int errnum;
  int code;
};

// Several errno values share a code, so the mapping cannot be reversed: EACCES, EPERM and EROFS
// all become kErrorAccessDenied.
constexpr ErrnoMapping kErrnoTable[] = {
    {0, kNoError},
    {ENOENT, kErrorFileNotFound},
    {ENOTDIR, kErrorPathNotFound},
    {EMFILE, kErrorTooManyOpenFiles},
    {ENFILE, kErrorTooManyOpenFiles},
    {EACCES, kErrorAccessDenied},
    {EPERM, kErrorAccessDenied},
    {EROFS, kErrorAccessDenied},
    {EBADF, kErrorInvalidHandle},
    {ENOMEM, kErrorNotEnoughMemory},
    {ENXIO, kErrorNotReady},
    {ENODEV, kErrorNotReady},
    {EIO, kErrorGenFailure},
    {EBUSY, kErrorSharingViolation},
    {EINVAL, kErrorInvalidParameter},
    {ENOTTY, kErrorInvalidFunction},
    {ENOSYS, kErrorInvalidFunction},
    {EINTR, kErrorInterrupt},
    {EOWNERDEAD, kErrorSemOwnerDied},
    {EPIPE, kErrorBrokenPipe},
    {ENOSPC, kErrorDiskFull},
    {ENAMETOOLONG, kErrorFilenameExceedsRange},
    {EEXIST, kErrorAlreadyExists},
    {ETIMEDOUT, kErrorTimeout},
    {EAGAIN, kErrorTimeout},
};

// Linux errno -> BSD error number, where the two differ. Below 35 the two
// numberings agree but for EAGAIN, 11 here and 35 there, whose place EDEADLK
// takes.
constexpr ErrnoMapping kBsdTable[] = {
    {EAGAIN, 35},          {EDEADLK, 11},         {EINPROGRESS, 36},     {EALREADY, 37},
    {ENOTSOCK, 38},        {EDESTADDRREQ, 39},    {EMSGSIZE, 40},        {EPROTOTYPE, 41},
    {ENOPROTOOPT, 42},     {EPROTONOSUPPORT, 43}, {ESOCKTNOSUPPORT, 44}, {EOPNOTSUPP, 45},
    {EPFNOSUPPORT, 46},    {EAFNOSUPPORT, 47},    {EADDRINUSE, 48},      {EADDRNOTAVAIL, 49},
    {ENETDOWN, 50},        {ENETUNREACH, 51},     {ENETRESET, 52},       {ECONNABORTED, 53},
    {ECONNRESET, 54},      {ENOBUFS, 55},         {EISCONN, 56},         {ENOTCONN, 57},
    {ESHUTDOWN, 58},       {ETOOMANYREFS, 59},    {ETIMEDOUT, 60},       {ECONNREFUSED, 61},
    {ELOOP, 62},           {ENAMETOOLONG, 63},    {EHOSTDOWN, 64},       {EHOSTUNREACH, 65},
    {ENOTEMPTY, 66},       {EUSERS, 68},          {EDQUOT, 69},          {ESTALE, 70},
    {EREMOTE, 71},         {ENOLCK, 77},          {ENOSYS, 78},          {EOVERFLOW, 84},
    {ECANCELED, 85},       {EILSEQ, 86},          {EBADMSG, 89},         {EMULTIHOP, 90},
    {ENOLINK, 91},         {EPROTO, 92},
};

}  // namespace

int BsdErrorNumber(int errnum) noexcept {
  for (const auto& m : kBsdTable) {
    if (m.errnum == errnum) return m.code;
  }
  // The table has to be searched first, or EAGAIN (11) would pass through unchanged instead of
  // becoming 35. Unlisted values from 1 to 34 stand as they are, such as ENOENT (2); zero,
  // negatives and unlisted higher ones become EIO.
  return errnum > 0 && errnum < 35 ? errnum : EIO;
}

int ErrorFromErrno(int errnum) noexcept {
  for (const auto& m : kErrnoTable) {
    if (m.errnum == errnum) return m.code;
  }
  // An unlisted errno gets the same code as EIO, so the caller cannot tell the two apart.
  return kErrorGenFailure;
}

}  // namespace platform
