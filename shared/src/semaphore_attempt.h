// One request for a named lock, as the request's flow (semaphore.cpp) sees
// it whichever kind of lock it is: the host's mutex and record, or a lock
// and record held in the shared database (semaphore_db.cpp).
#pragma once

#include <concepts>

#include "lock_record.h"
#include "lock_report.h"
#include "platform/named_lock.h"

namespace brellis {

// How taking the lock ended.
struct Taking {
  int result = 0;           // 0: held
  bool timed_out = false;   // the wait ran out (or failed): a forced release may follow
  bool owner_died = false;  // held all the same, from an owner that ended
};

// What every kind of attempt knows: the lock's name, its identity resolved
// once for the request (each call of the platform is given it), and its
// report names.
class AttemptBase {
 public:
  AttemptBase(const platform::LockIdentity& identity, const char* name, const lock_report::Names& names)
      : identity_(identity), name_(name), names_(names) {}
  AttemptBase(const AttemptBase&) = delete;
  AttemptBase& operator=(const AttemptBase&) = delete;
  const platform::LockIdentity& identity() const { return identity_; }
  const char* name() const { return name_; }
  const lock_report::Names& names() const { return names_; }

 private:
  const platform::LockIdentity& identity_;
  const char* name_;
  const lock_report::Names& names_;
};

// An attempt of one kind:
// - Take(timeout_ms) takes the lock and, when it is held, writes its holder
//   record; reports what failed on the way in the error file.
// - ReadHolder(with_this_call, holder): the stored holder record; false
//   after reporting why it could not be read (with this call's time and
//   trace when with_this_call).
// - WaitAgain(timeout_ms): the renewed wait after a forced release that
//   succeeded.
// - kForcesUnseenHolder: a forced release is still tried when the holder
//   record could not be shown; kRereadsBeforeForcing: the record is read
//   once more before it.
template <class A>
concept LockAttempt = std::derived_from<A, AttemptBase> && requires(A a, int ms, bool b, lock_record::Holder* h) {
  { a.Take(ms) } -> std::same_as<Taking>;
  { a.ReadHolder(b, h) } -> std::same_as<bool>;
  { a.WaitAgain(ms) } -> std::same_as<int>;
  { A::kForcesUnseenHolder } -> std::convertible_to<bool>;
  { A::kRereadsBeforeForcing } -> std::convertible_to<bool>;
};

}  // namespace brellis
