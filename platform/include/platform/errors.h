// Result codes of the host layer. The system reports the numeric codes of
// the platform it was first written for; this is the one table that turns
// host errors into them, used by every folder.
#pragma once

namespace platform {

enum ErrorCode : int {
  kNoError = 0,
  kErrorInvalidFunction = 1,
  kErrorFileNotFound = 2,
  kErrorPathNotFound = 3,
  kErrorTooManyOpenFiles = 4,
  kErrorAccessDenied = 5,
  kErrorInvalidHandle = 6,
  kErrorNotEnoughMemory = 8,
  kErrorNotReady = 21,
  kErrorGenFailure = 31,
  kErrorSharingViolation = 32,
  kErrorInvalidParameter = 87,
  kErrorInterrupt = 95,
  kErrorSemOwnerDied = 105,
  kErrorBrokenPipe = 109,
  kErrorOpenFailed = 110,
  kErrorDiskFull = 112,
  kErrorInsufficientBuffer = 122,
  kErrorInvalidName = 123,
  kErrorAlreadyExists = 183,
  kErrorSemNotFound = 187,
  kErrorFilenameExceedsRange = 206,
  kErrorMoreData = 234,
  kErrorNotOwner = 288,
  kErrorTimeout = 640,
};

// Maps an errno value to the code above; unknown errors become kErrorGenFailure.
[[nodiscard]] int ErrorFromErrno(int errnum) noexcept;

// Socket failures are numbered 10000 plus the BSD error number (the
// numbering the documents and existing scripts know: 10048 for an address
// in use, 10054 for a reset connection). Maps an errno value to that BSD
// number; an error without a BSD counterpart, or none, becomes EIO (5).
[[nodiscard]] int BsdErrorNumber(int errnum) noexcept;

}  // namespace platform
