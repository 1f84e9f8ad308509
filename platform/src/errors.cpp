#include "platform/errors.h"

#include <cerrno>

namespace platform {

namespace {

struct ErrnoMapping {
  int errnum;
  int code;
};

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

}  // namespace

int ErrorFromErrno(int errnum) noexcept {
  for (const auto& m : kErrnoTable) {
    if (m.errnum == errnum) return m.code;
  }
  return kErrorGenFailure;
}

}  // namespace platform
