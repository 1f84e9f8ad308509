// One request for a named lock, as the request's flow (semaphore.cpp) sees
// it whichever kind of lock it is: the host's mutex and record, or a lock
// and record held in the shared database (semaphore_db.cpp).
#pragma once

#include "lock_record.h"
#include "lock_report.h"

namespace brellis {

// How taking the lock ended.
struct Taking {
  int result = 0;           // 0: held
  bool timed_out = false;   // the wait ran out (or failed): a forced release may follow
  bool owner_died = false;  // held all the same, from an owner that ended
};

class LockAttempt {
 public:
  LockAttempt(const char* name, const lock_report::Names& names) : name_(name), names_(names) {}
  LockAttempt(const LockAttempt&) = delete;
  LockAttempt& operator=(const LockAttempt&) = delete;

  // Takes the lock within timeout_ms and, when it is held, writes its
  // holder record; reports what failed on the way in the error file.
  virtual Taking Take(int timeout_ms) = 0;
  // The stored holder record; false after reporting why it could not be
  // read (with this call's time and trace when with_this_call).
  virtual bool ReadHolder(bool with_this_call, lock_record::Holder* holder) = 0;
  // After a forced release that succeeded: waits again.
  virtual int WaitAgain(int timeout_ms) = 0;

  // Whether a forced release is still tried when the holder record could
  // not be shown, and whether the record is read once more before it.
  virtual bool ForcesUnseenHolder() const = 0;
  virtual bool RereadsBeforeForcing() const = 0;

  const char* name() const { return name_; }
  const lock_report::Names& names() const { return names_; }

 protected:
  ~LockAttempt() = default;

 private:
  const char* name_;
  const lock_report::Names& names_;
};

}  // namespace brellis
