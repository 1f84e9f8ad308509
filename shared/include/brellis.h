// brellis: the services every program and package of the suite links.
// Paths and identity from the environment, the log writer, the call-sequence
// trace, the named cross-process lock, the user database, DES and crypt.
// Everything lives in namespace brellis so that log, crypt, setkey and
// encrypt never stand in for the C library's functions of the same names.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/database_lock.h"
#include "platform/profile_store.h"

namespace brellis {

// ---------------------------------------------------------------------------
// Identity and paths, one copy per process, filled by the callers at start.

inline constexpr std::size_t kETCPathSize = 40;
inline constexpr std::size_t kTMPPathSize = 40;
inline constexpr std::size_t kMAILDIRPathSize = 48;
inline constexpr std::size_t kProgramNameSize = 80;
inline constexpr std::size_t kProgramDateSize = 12;
inline constexpr std::size_t kProgramLogFileSize = 40;
inline constexpr std::size_t kProgramErrFileSize = 44;

extern char ETCPath[kETCPathSize];
extern char TMPPath[kTMPPathSize];
extern char MAILDIRPath[kMAILDIRPathSize];
extern char program_name[kProgramNameSize];
extern char program_date[kProgramDateSize];
extern char program_log_file[kProgramLogFileSize];
extern char program_err_file[kProgramErrFileSize];

// Copies value into one of the variables above. Returns false, and leaves the
// variable empty, when the value does not fit (values that fit are all the
// system relies on).
template <std::size_t N>
[[nodiscard]] bool SetVariable(char (&variable)[N], const char* value) noexcept {
  std::size_t i = 0;
  for (; value != nullptr && value[i] != '\0'; ++i) {
    if (i + 1 >= N) {
      variable[0] = '\0';
      return false;
    }
    variable[i] = value[i];
  }
  variable[i] = '\0';
  return true;
}

// The lookups return the environment's value; a missing one is reported on
// standard output and in the error file and ends the process (-5 to -9).
const char* GetETCPath() noexcept;
const char* GetTMPPath() noexcept;
const char* GetMAILDIRPath() noexcept;
const char* GetHostname() noexcept;
// The resolver's default domain, in a 256-byte buffer of the calling thread.
const char* GetDomain() noexcept;
// The same, "" when the host has none: for libraries, which must not end
// the process that loaded them.
const char* FindDomain() noexcept;

// ---------------------------------------------------------------------------
// Call-sequence trace: ids of the active functions of this process, shared by
// its threads, for the lock's diagnostic dumps.

inline constexpr int kFuncStackSize = 20;
extern std::atomic<std::int16_t> FuncStack[kFuncStackSize];
extern std::atomic<std::int16_t> FuncIndex;

// Records a trace id for the life of a scope, and nothing at all when the
// trace is full. The index moves only by atomic read-modify-write, so threads
// that enter and leave at once never lose an entry's or an exit's step, and
// every exit undoes exactly its own entry.
class [[nodiscard]] Trace {
 public:
  [[nodiscard]] explicit Trace(std::int16_t id) noexcept {
    std::int16_t index = FuncIndex.load(std::memory_order_relaxed);
    while (index >= 0 && index < kFuncStackSize) {
      if (FuncIndex.compare_exchange_weak(index, static_cast<std::int16_t>(index + 1), std::memory_order_relaxed)) {
        FuncStack[index].store(id, std::memory_order_relaxed);
        stored_ = true;
        return;
      }
    }
  }
  ~Trace() {
    if (stored_) FuncIndex.fetch_sub(1, std::memory_order_relaxed);
  }
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // Entry points called from outside the system start a fresh trace.
  struct Fresh {};
  [[nodiscard]] Trace(std::int16_t id, Fresh) noexcept : stored_(true) {
    FuncStack[0].store(id, std::memory_order_relaxed);
    FuncIndex.store(1, std::memory_order_relaxed);
  }

 private:
  bool stored_ = false;
};

inline constexpr std::size_t kCallSequenceSize = 160;
// "* Call sequence: " and "%d " for each entry (at most 20 are taken).
void FormatCallSequence(char (&out)[kCallSequenceSize], const std::int16_t* entries,
                        int count) noexcept;
// Copies the current trace of this process; returns the count (0 to 20).
int SnapshotTrace(std::int16_t (&entries)[kFuncStackSize]) noexcept;

// ---------------------------------------------------------------------------
// Log writer.

inline constexpr int kLogToLogFile = 0x01;
inline constexpr int kLogToErrFile = 0x04;
inline constexpr int kLogEcho = 0x80;
inline constexpr int kLogGroupFirst = 1;
inline constexpr int kLogGroupMiddle = 2;
inline constexpr int kLogGroupLast = 3;
inline constexpr int kLogSingle = 4;
// Longest line written, prefix and line end included; longer texts are cut.
inline constexpr std::size_t kLogLineMax = 255;
// Longest target path; a longer one is not opened and the line is lost.
inline constexpr std::size_t kLogPathMax = 39;

int log(int flags, const char* text, int mode) noexcept;
// Formats into a line of at most kLogLineMax characters and calls log.
int LogFormatted(int flags, int mode, const char* format, ...) noexcept
    __attribute__((format(printf, 3, 4)));

// ---------------------------------------------------------------------------
// Named cross-process lock.

inline constexpr const char* kIniLock = "Q_INI";
inline constexpr const char* kLogLock = "Q_LOG";
inline constexpr int kIniLockTimeout = 45000;
inline constexpr int kLogLockTimeout = 45000;

[[nodiscard]] int RequestSemaphore(const char* name, int timeout_ms, int force, int unused) noexcept;
int ReleaseSemaphore(const char* name) noexcept;

// Holds a named lock for a scope; releases it exactly once if it was granted.
// The optional call-site ids are recorded around the request and the release.
// The name is copied, so the caller's buffer may go before the lock does.
namespace userdb {
class Transaction;
}  // namespace userdb

class [[nodiscard]] NamedLock {
 public:
  [[nodiscard]] NamedLock(const char* name, int timeout_ms, int force, std::int16_t request_site = 0,
                          std::int16_t release_site = 0) noexcept;
  // The same, but a lock that ahead holds (taken ahead with the password
  // check's read, userdb::Access::TryLockAhead) is claimed instead of
  // requested. ahead then tells the lock's lease (LockTakenAhead::lease),
  // and keeps the values read after it only when claimed.
  [[nodiscard]] NamedLock(platform::LockTakenAhead& ahead, const char* name, int timeout_ms, int force,
                          std::int16_t request_site = 0, std::int16_t release_site = 0) noexcept;
  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  bool held() const noexcept { return result_ == 0; }
  int result() const noexcept { return result_; }
  // Held in the shared database: the connection it is held on, for the
  // accesses that are to commit with its release (userdb::Access given it).
  platform::LockLease lease() const noexcept { return held() ? lease_ : platform::LockLease{}; }
  // Releases now; returns the release's result (0 when nothing was held).
  int Release() noexcept;

 private:
  friend class userdb::Transaction;  // may release the lock with a commit
  void Request(const char* name, int timeout_ms, int force, std::int16_t request_site) noexcept;
  // Release() that a commit carried out, with the database's result.
  int ReleasedAlong(int result) noexcept;

  static constexpr std::size_t kNameSize = 22;  // a lock name's 21 characters and the NUL
  char name_[kNameSize] = {};
  std::int16_t release_site_;
  int result_;
  platform::LockLease lease_;
};

// ---------------------------------------------------------------------------
// User database user.ini in ETCPath, every access under Q_INI.

inline constexpr const char* kUserIniName = "user.ini";
inline constexpr std::size_t kUserIniPathMax = 39;

enum PrfWriteKind : int {
  kPrfDeleteKey = 1,
  kPrfDeleteApplication = 2,
  kPrfWriteString = 3,
  kPrfWriteBinary = 4,
  kPrfWriteDateTime = 5,
};

// The access to user.ini, its transaction guard and the vocabulary of its
// applications and keys are in brellis_userdb.h (included at the end).

// Builds ETCPath "/" user.ini; false when it would not fit kUserIniPathMax.
[[nodiscard]] bool UserIniPath(char (&path)[kUserIniPathMax + 1]) noexcept;

int PrfRead(const char* app, const char* key, void* buffer, int size) noexcept;
int PrfWrite(const char* app, const char* key, const void* data, int length, int kind) noexcept;
[[nodiscard]] int PrfUserExist(const char* user, platform::Profile* open_profile) noexcept;
[[nodiscard]] int PrfCheckPassword(const char* user, const char* password,
                                   platform::Profile* open_profile) noexcept;

// nullptr when a POP3 client can log in with the password (length bytes);
// else why not, for the person who chose it. Every tool that sets a
// password applies it.
[[nodiscard]] const char* PasswordRefusal(const char* password, std::size_t length) noexcept;

// ---------------------------------------------------------------------------
// DES and crypt. Key state and crypt's result belong to the calling thread.

char* crypt(const char* key, const char* salt) noexcept;
void setkey(const char* key) noexcept;
void encrypt(char* block, int flag) noexcept;
void get8(char* buffer) noexcept;
void put8(char* buffer) noexcept;

}  // namespace brellis

#include "brellis_userdb.h"
