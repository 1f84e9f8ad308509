// The profile store's PostgreSQL driver. Names and values reach SQL only as
// bound parameters of prepared statements, all as raw bytes. A write outside
// a transaction is one committed statement, flushed as the server's
// synchronous_commit says (on by default); a transaction of an access that
// is not durable skips the wait for the flush, like the file's write-ahead
// log with normal sync: a crash of the database host may take the last such
// commits, never part of one. BEGIN waits for the first statement of the
// transaction and goes to the server with it.
//
// Locks (ProfileIntent::lock_wait_ms): hosts that share the database cannot
// serialise every access on one lock without serialising on the database's
// round trips, so an access locks what it touches instead: the store's lock
// shared, and the application of each operation ("<store's lock>/
// <application>") exclusive, or shared for a read that many take at once
// (ReadShared). Each lock goes to the server with the operation it guards
// and is held, by the access, until the profile is closed, or, taken in a
// transaction, until the transaction ends (an access nested in it, given
// it as ProfileIntent::outer, does not wait for them); the store's lock taken
// exclusively by its holder thus still excludes every access. An access past
// kApplicationLocksMax applications takes the store's lock exclusively
// instead, which keeps a bulk change from filling the server's lock table.
// An access that only reads takes the store's lock for each read alone and
// holds nothing between reads.
//
// Round trips: values read ahead (Prefetch) serve the reads that follow;
// a transaction's writes, with the locks they need, wait for its next
// statement or its COMMIT. An access given the lease of a named lock its
// thread holds (ProfileIntent::lock_lease) runs on that lock's connection
// (LendLockConnection), so that a commit can release the lock in its own
// round trip (Commit's release).
#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "pg_connection.h"
#include "pg_lock_lease.h"
#include "platform/errors.h"
#include "platform/named_lock.h"
#include "platform/profile_store.h"
#include "profile_store_driver.h"

namespace platform::pg {

// An application's lock an access holds. A lock taken in a transaction is
// the transaction's: its end releases it (no round trip of its own).
struct HeldLock {
  std::string application;
  bool exclusive;
  bool until_commit;
};

struct PgProfile final : Profile {
  void Close() noexcept override;
  int Read(const char* app, const char* key, ProfileValueSink sink, void* context) noexcept override;
  int ReadShared(const char* app, const char* key, std::optional<ProfileStamp>& stamp, ProfileValueSink sink,
                 void* context) noexcept override;
  int Prefetch(const char* app, const char* const* keys, int count) noexcept override;
  int TryLockAhead(const char* lock_name, const std::uint8_t* record, std::size_t length, const char* app,
                   const char* const* keys, int count, LockTakenAhead* into) noexcept override;
  int Write(ProfileChange change, const char* app, const char* key, const void* data, int length) noexcept override;
  // A failed statement aborts the whole transaction on the server.
  bool TransactionLost() noexcept override {
    return !begin_pending && PQtransactionStatus(conn) != PQTRANS_INTRANS;
  }
  int Begin() noexcept override;
  int Commit(const char* release, bool* released, int* release_rc) noexcept override;
  int MakeDurable() noexcept override {
    durable = true;
    return kNoError;
  }
  // Stamps come with ReadShared, as the row's version.
  bool Stamp(const char*, const char*, ProfileStamp*) noexcept override { return false; }
  // The server's own tools copy and restore its tables.
  int Backup(const char*) noexcept override { return kErrorInvalidFunction; }
  int Restore(const char*) noexcept override { return kErrorInvalidFunction; }
  int ForEach(ProfileVisit visit, void* context) noexcept override;

  PGconn* conn = nullptr;
  bool lent = false;  // the thread's lock connection (LendLockConnection)
  std::string url;
  bool begin_pending = false;  // in_transaction, BEGIN not yet sent
  bool durable = false;
  std::string lock_wait;  // the wait's limit in ms as text; empty: takes no locks
  std::string store_lock;  // the qualified name of the store's lock, when it locks
  int applications_locked = 0;
  bool store_shared = false;                 // the store's lock held shared
  bool holds_store = false;                  // the store's lock held exclusively
  bool store_held_until_commit = false;      // that, taken in the transaction
  bool store_shared_in_transaction = false;  // the same, until the transaction ends
  bool maybe_holds = false;  // a lock outside a transaction was asked for: free them all at the close
  bool reads_only = false;   // reads take no application lock
  std::vector<HeldLock> held;
  // The access of the thread open around this one (ProfileIntent::outer):
  // what it holds, this one does not wait for, on its own thread.
  const PgProfile* outer = nullptr;
  // Values read ahead (Prefetch) under the application's lock, until a
  // write of theirs, the end of the transaction or the close.
  using Cached = LockTakenAhead::Value;
  std::vector<Cached> cache;
  // A read ahead that goes with the next read of an access that only reads.
  std::string ahead_app;
  std::string ahead_keys[kProfilePrefetchMax];
  int ahead_count = 0;
  // Writes of the open transaction not yet sent: they go with the next
  // statement or the COMMIT.
  struct Queued {
    const char* statement;
    int count;
    std::string values[3];
  };
  std::vector<Queued> queued;
  // A named lock to try with the next read (TryLockAhead), the keys to
  // read after it, and where the lock and the values go when granted.
  struct LockAhead {
    LockTakenAhead* into = nullptr;
    QualifiedName qualified;
    KeyParameter key;
    std::string record;
    std::string app;
    std::string keys[kProfilePrefetchMax];
    int count = 0;
  };
  std::optional<LockAhead> lock_ahead;
  // What an earlier access read after a lock it took ahead
  // (ProfileIntent::read_after_lock), for this access's read ahead of the
  // same keys.
  std::vector<Cached> after_lock;
};

namespace {

constexpr int kApplicationLocksMax = 16;

// An access that only reads, outside a transaction, of a profile that
// locks: its reads lock nothing beyond themselves.
bool ReadsUnlocked(const PgProfile* profile) {
  return profile->reads_only && !profile->in_transaction && !profile->lock_wait.empty();
}

// Whether profile or an access open around it holds the whole store.
bool HoldsStore(const PgProfile* profile) {
  for (const PgProfile* p = profile; p != nullptr; p = p->outer)
    if (p->holds_store) return true;
  return false;
}

// Whether profile or an access open around it holds what an operation on
// app needs: the whole store, or app's lock, exclusive unless shared does.
bool Holds(const PgProfile* profile, const char* app, bool exclusive) {
  for (const PgProfile* p = profile; p != nullptr; p = p->outer) {
    if (p->holds_store) return true;
    if (std::any_of(p->held.begin(), p->held.end(), [&](const HeldLock& held) {
          return held.application == app && (held.exclusive || !exclusive);
        }))
      return true;
  }
  return false;
}

// The transaction of profile ended: so did the locks it took.
void ForgetTransactionLocksOf(PgProfile* profile) {
  std::erase_if(profile->held, [](const HeldLock& held) { return held.until_commit; });
  if (profile->store_held_until_commit) profile->holds_store = profile->store_held_until_commit = false;
  profile->store_shared_in_transaction = false;
}

// Whether an operation of profile on app must first take app's lock.
bool NeedsLock(const PgProfile* profile, const char* app, bool exclusive) {
  return !profile->lock_wait.empty() && app != nullptr && !Holds(profile, app, exclusive);
}

// Lock statements by [taken in a transaction][the store's and an
// application's, the same shared, one key, one key shared].
constexpr const char* kLockStatements[2][4] = {
    {"store_app_lock", "store_app_lock_shared", "app_lock", "app_lock_shared"},
    {"store_app_xlock", "store_app_xlock_shared", "app_xlock", "app_xlock_shared"}};

// The keys of the store's lock (its qualified name, as a named lock's) and
// an application's ("<store's lock>/<application>").
std::uint64_t StoreKey(const PgProfile* profile) { return LockKey({profile->store_lock}); }
std::uint64_t ApplicationKey(const PgProfile* profile, const char* app) {
  return LockKey({profile->store_lock, "/", app});
}

// The lock statement an operation on app needs first, with its parameters;
// empty when the thread already holds what it needs.
struct LockRequest {
  const char* statement = nullptr;
  int count = 0;
  KeyParameter first{0};
  KeyParameter second{0};
  const char* values[3] = {};
  int lengths[3] = {};
  bool whole_store = false;
  bool in_transaction = false;

  LockRequest(PgProfile* profile, const char* app, bool exclusive) {
    if (!NeedsLock(profile, app, exclusive)) return;
    in_transaction = profile->in_transaction;
    const char* const* names = kLockStatements[in_transaction ? 1 : 0];
    const char* limit = profile->lock_wait.c_str();
    const int limit_length = static_cast<int>(profile->lock_wait.size());
    if (profile->applications_locked >= kApplicationLocksMax) {
      whole_store = true;
      first = KeyParameter(StoreKey(profile));
      Set(names[2], {first.bytes, limit}, {8, limit_length});
    } else if (!profile->store_shared && !profile->store_shared_in_transaction) {
      first = KeyParameter(StoreKey(profile));
      second = KeyParameter(ApplicationKey(profile, app));
      Set(names[exclusive ? 0 : 1], {first.bytes, second.bytes, limit}, {8, 8, limit_length});
    } else {
      first = KeyParameter(ApplicationKey(profile, app));
      Set(names[exclusive ? 2 : 3], {first.bytes, limit}, {8, limit_length});
    }
  }
  template <std::size_t N>
  void Set(const char* name, const char* const (&v)[N], const int (&l)[N]) {
    statement = name;
    count = static_cast<int>(N);
    for (std::size_t i = 0; i < N; ++i) {
      values[i] = v[i];
      lengths[i] = l[i];
    }
  }
};

// Records what a granted request holds; the keys, not the names, went to
// the server, so the name is kept here.
void NoteGranted(PgProfile* profile, const LockRequest& request, const char* app, bool exclusive) {
  if (request.whole_store) {
    profile->holds_store = true;
    profile->store_held_until_commit = request.in_transaction;
  } else {
    (request.in_transaction ? profile->store_shared_in_transaction : profile->store_shared) = true;
    ++profile->applications_locked;
  }
  if (request.whole_store) return;
  try {
    profile->held.push_back({app, exclusive, request.in_transaction});
  } catch (...) {
    // Not remembered: a nested access would wait for it until its
    // time-out, never deadlock silently.
  }
}

Pool& ProfilePool() {
  static Pool* pool = new Pool;  // outlives every thread that may give back
  return *pool;
}

int Length(const char* text) { return static_cast<int>(std::strlen(text)); }

// A statement kept to go with the transaction's next one; may throw.
PgProfile::Queued Queue(const char* statement, int count, const char* const* values, const int* lengths) {
  PgProfile::Queued q{statement, count, {}};
  for (int i = 0; i < count; ++i) q.values[i].assign(values[i], static_cast<std::size_t>(lengths[i]));
  return q;
}

int RunCommand(PgProfile* profile, const char* command) {
  const Result result(PQexec(profile->conn, command));
  if (!result.Is(PGRES_COMMAND_OK)) return ErrorOf(profile->conn, result.get());
  return kNoError;
}

// Queued writes sent at once, each pipeline short enough that its results
// fit the socket's buffers while the statements are still being sent.
constexpr std::size_t kQueuedMax = 32;

// Keeps what a read ahead of keys of app found (result of profile_get_some).
void KeepAhead(std::vector<PgProfile::Cached>& cache, const char* app, const char* const* keys, int count,
               const PGresult* result) {
  try {
    for (int i = 0; i < count; ++i) {
      std::erase_if(cache, [&](const PgProfile::Cached& c) { return c.app == app && c.key == keys[i]; });
      PgProfile::Cached ahead{app, keys[i], {}, false};
      const auto key_length = static_cast<int>(std::strlen(keys[i]));
      for (int row = 0; row < PQntuples(result); ++row) {
        if (PQgetlength(result, row, 0) == key_length &&
            std::memcmp(PQgetvalue(result, row, 0), keys[i], static_cast<std::size_t>(key_length)) == 0) {
          ahead.value.assign(PQgetvalue(result, row, 1), static_cast<std::size_t>(PQgetlength(result, row, 1)));
          ahead.found = true;
        }
      }
      cache.push_back(std::move(ahead));
    }
  } catch (...) {
    cache.clear();  // each read then asks the server
  }
}

// The parameters of profile_get_some for keys of app (the last key again
// for the places left).
struct AheadParameters {
  const char* values[1 + kProfilePrefetchMax];
  int lengths[1 + kProfilePrefetchMax];
  AheadParameters(const char* app, const char* const* keys, int count) {
    values[0] = app;
    lengths[0] = Length(app);
    for (int i = 0; i < kProfilePrefetchMax; ++i) {
      values[1 + i] = keys[i < count ? i : count - 1];
      lengths[1 + i] = Length(values[1 + i]);
    }
  }
};

// The statements of one operation's round trip, in the order they are
// added: first what the profile has waiting (Pending: the BEGIN of a
// transaction not yet sent and its queued writes), then the lock the
// operation needs (Lock, or ReadLock for a read of an access that only
// reads), the operation's own statement (Statement), and what goes along
// after it (After, ReadAhead, TryLockAhead). Send sends them all at once
// (one statement alone as itself) and returns the result that counts for
// the operation: the first failure before its statement, else the
// statement's. Each part keeps its parameters here until the send.
class RoundTrip {
 public:
  explicit RoundTrip(PgProfile* profile) noexcept : profile_(profile) {}
  ~RoundTrip() {
    for (int i = 0; i < n_; ++i) PQclear(results_[i]);
  }
  RoundTrip(const RoundTrip&) = delete;
  RoundTrip& operator=(const RoundTrip&) = delete;

  void Pending() noexcept {
    PgProfile* profile = profile_;
    if (profile->begin_pending) {
      profile->begin_pending = false;
      Add(kBegin, 0, nullptr, nullptr);
      if (!profile->durable) Add(kNoFlushWait, 0, nullptr, nullptr);
    }
    for (std::size_t i = 0; i < profile->queued.size(); ++i) {
      const PgProfile::Queued& q = profile->queued[i];
      for (int v = 0; v < q.count; ++v) {
        queued_values_[i][v] = q.values[v].data();
        queued_lengths_[i][v] = static_cast<int>(q.values[v].size());
      }
      Add(q.statement, q.count, queued_values_[i], queued_lengths_[i]);
    }
    sent_queued_ = !profile->queued.empty();
  }

  // The lock of app (exclusive unless shared) when the profile locks
  // applications and the thread does not hold it yet.
  void Lock(const char* app, bool exclusive) noexcept {
    lock_.emplace(profile_, app, exclusive);
    if (lock_->statement == nullptr) return;
    lock_app_ = app;
    lock_exclusive_ = exclusive;
    if (!lock_->in_transaction) profile_->maybe_holds = true;
    lock_index_ = Add(lock_->statement, lock_->count, lock_->values, lock_->lengths);
  }

  // The store's lock shared for this read alone: the round trip is one
  // implicit transaction, which releases it.
  void ReadLock() noexcept {
    if (HoldsStore(profile_)) return;
    store_ = KeyParameter(StoreKey(profile_));
    store_values_[0] = store_.bytes;
    store_values_[1] = profile_->lock_wait.c_str();
    store_lengths_[0] = 8;
    store_lengths_[1] = static_cast<int>(profile_->lock_wait.size());
    Add("app_xlock_shared", 2, store_values_, store_lengths_);
  }

  // A count below 0 marks a statement of plain text.
  void Statement(const char* statement, int count, const char* const* values, const int* lengths) noexcept {
    statement_index_ = Add(statement, count, values, lengths);
  }

  // A statement after the operation's, whose result the caller takes
  // (TakeAfter).
  void After(const Prepared& statement) noexcept {
    after_index_ = Add(statement.name, statement.count, statement.values, statement.lengths);
  }

  // A read ahead that waited for this read (Prefetch of an access that
  // only reads).
  void ReadAhead() noexcept {
    PgProfile* profile = profile_;
    if (profile->ahead_count == 0) return;
    for (int i = 0; i < profile->ahead_count; ++i) ahead_keys_[i] = profile->ahead_keys[i].c_str();
    ahead_parameters_.emplace(profile->ahead_app.c_str(), ahead_keys_, profile->ahead_count);
    ahead_index_ =
        Add("profile_get_some", 1 + kProfilePrefetchMax, ahead_parameters_->values, ahead_parameters_->lengths);
  }

  // The lock tried ahead (TryLockAhead), its record, and the reads after it.
  void TryLockAhead() noexcept {
    if (!profile_->lock_ahead.has_value()) return;
    tried_ = std::exchange(profile_->lock_ahead, std::nullopt);
    try_values_[0] = tried_->key.bytes;
    try_values_[1] = tried_->qualified.text;
    try_lengths_[0] = 8;
    try_lengths_[1] = static_cast<int>(tried_->qualified.length);
    try_values_[2] = tried_->record.data();
    try_lengths_[2] = static_cast<int>(tried_->record.size());
    try_index_ = Add("lock_try_put", 3, try_values_, try_lengths_);
    for (int i = 0; i < tried_->count; ++i) after_keys_[i] = tried_->keys[i].c_str();
    after_parameters_.emplace(tried_->app.c_str(), after_keys_, tried_->count);
    Add("profile_get_some", 1 + kProfilePrefetchMax, after_parameters_->values, after_parameters_->lengths);
  }

  // Sends everything and settles what went along; the caller clears the
  // result returned.
  PGresult* Send() noexcept {
    PgProfile* profile = profile_;
    if (n_ == 1) {
      const Prepared& only = sent_[0];
      results_[0] = only.count < 0 ? PQexec(profile->conn, only.name)
                                   : RunPrepared(profile->conn, only.name, only.count, only.values, only.lengths);
    } else {
      (void)RunPipelined(profile->conn, sent_, n_, results_);
    }
    if (sent_queued_) profile->queued.clear();
    int chosen = statement_index_;
    for (int i = 0; i < statement_index_; ++i) {
      const ExecStatusType status = results_[i] != nullptr ? PQresultStatus(results_[i]) : PGRES_FATAL_ERROR;
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        chosen = i;
        break;
      }
    }
    if (lock_index_ >= 0 && chosen > lock_index_) NoteGranted(profile, *lock_, lock_app_, lock_exclusive_);
    if (chosen < statement_index_) profile->cache.clear();  // the transaction failed: read nothing ahead of it
    if (ahead_index_ >= 0) {
      const PGresult* fetched = results_[ahead_index_];
      if (fetched != nullptr && PQresultStatus(fetched) == PGRES_TUPLES_OK)
        KeepAhead(profile->cache, profile->ahead_app.c_str(), ahead_keys_, profile->ahead_count, fetched);
      profile->ahead_count = 0;
    }
    if (try_index_ >= 0 && TriedAhead(profile->conn, tried_->qualified, results_[try_index_], tried_->into)) {
      const PGresult* values_read = results_[try_index_ + 1];
      if (values_read != nullptr && PQresultStatus(values_read) == PGRES_TUPLES_OK)
        KeepAhead(tried_->into->read_after, tried_->app.c_str(), after_keys_, tried_->count, values_read);
    }
    return std::exchange(results_[chosen], nullptr);
  }

  // The result of the statement added by After, for the caller to clear.
  PGresult* TakeAfter() noexcept {
    return after_index_ >= 0 ? std::exchange(results_[after_index_], nullptr) : nullptr;
  }

 private:
  static constexpr int kMost = static_cast<int>(kQueuedMax) + 8;

  int Add(const char* name, int count, const char* const* values, const int* lengths) noexcept {
    sent_[n_] = {name, count, values, lengths};
    return n_++;
  }

  PgProfile* profile_;
  Prepared sent_[kMost];
  PGresult* results_[kMost] = {};
  int n_ = 0;
  int statement_index_ = 0;
  const char* queued_values_[kQueuedMax][3] = {};
  int queued_lengths_[kQueuedMax][3] = {};
  bool sent_queued_ = false;
  std::optional<LockRequest> lock_;
  const char* lock_app_ = nullptr;
  bool lock_exclusive_ = true;
  int lock_index_ = -1;
  KeyParameter store_;
  const char* store_values_[2] = {};
  int store_lengths_[2] = {};
  int after_index_ = -1;
  const char* ahead_keys_[kProfilePrefetchMax] = {};
  std::optional<AheadParameters> ahead_parameters_;
  int ahead_index_ = -1;
  std::optional<PgProfile::LockAhead> tried_;
  const char* try_values_[3] = {};
  int try_lengths_[3] = {};
  const char* after_keys_[kProfilePrefetchMax] = {};
  std::optional<AheadParameters> after_parameters_;
  int try_index_ = -1;
};

// A read of app: under its lock (exclusive unless shared), or, in an access
// that only reads, under the store's lock for itself alone and with what
// waited to go along with the next read.
PGresult* RunRead(PgProfile* profile, const char* statement, int count, const char* const* values,
                  const int* lengths, const char* app, bool exclusive) {
  RoundTrip trip(profile);
  trip.Pending();
  const bool unlocked = ReadsUnlocked(profile);
  if (unlocked) {
    trip.ReadLock();
  } else {
    trip.Lock(app, exclusive);
  }
  trip.Statement(statement, count, values, lengths);
  if (unlocked) {
    trip.ReadAhead();
    trip.TryLockAhead();
  }
  return trip.Send();
}

// Frees the locks profile took outside a transaction, one by one, on a
// connection that holds other locks too (one round trip). When that fails,
// the connection's owner finds it broken and gives it up.
void FreeOwnLocks(PgProfile* profile) {
  constexpr int kMost = kApplicationLocksMax + 2;
  Prepared sent[kMost];
  KeyParameter keys[kMost];
  const char* values[kMost];
  static constexpr int kLength = 8;
  int n = 0;
  const auto add = [&](std::uint64_t key, bool shared) {
    if (n == kMost) return;
    keys[n] = KeyParameter(key);
    values[n] = keys[n].bytes;
    sent[n] = {shared ? "lock_free_shared" : "lock_free", 1, &values[n], &kLength};
    ++n;
  };
  for (const HeldLock& held : profile->held)
    if (!held.until_commit)
      add(ApplicationKey(profile, held.application.c_str()), !held.exclusive);
  if (profile->store_shared) add(StoreKey(profile), true);
  if (profile->holds_store && !profile->store_held_until_commit) add(StoreKey(profile), false);
  if (n == 0) return;
  PGresult* results[kMost] = {};
  (void)RunPipelined(profile->conn, sent, n, results);
  for (int i = 0; i < n; ++i) PQclear(results[i]);
}

// Reads keys of app ahead now, under app's lock unless the profile reads
// unlocked.
int FetchAhead(PgProfile* profile, const char* app, const char* const* keys, int count) {
  const AheadParameters parameters(app, keys, count);
  const Result result(
      RunRead(profile, "profile_get_some", 1 + kProfilePrefetchMax, parameters.values, parameters.lengths, app, true));
  if (!result.Is(PGRES_TUPLES_OK)) return ErrorOf(profile->conn, result.get());
  KeepAhead(profile->cache, app, keys, count, result.get());
  return kNoError;
}

// A read ahead still to be sent that holds app and key is sent now, by
// itself: it then serves this read too, instead of going along with it.
int SendAheadHolding(PgProfile* profile, const char* app, const char* key) {
  if (profile->ahead_count == 0 || profile->ahead_app != app) return kNoError;
  const auto end = profile->ahead_keys + profile->ahead_count;
  if (std::find(profile->ahead_keys, end, key) == end) return kNoError;
  const char* keys[kProfilePrefetchMax] = {};
  for (int i = 0; i < profile->ahead_count; ++i) keys[i] = profile->ahead_keys[i].c_str();
  const int count = std::exchange(profile->ahead_count, 0);
  return FetchAhead(profile, app, keys, count);
}

// The values an earlier access read after taking a lock ahead, when they
// are those of app and keys: they serve the reads that follow.
bool TakeReadAfterLock(PgProfile* profile, const char* app, const char* const* keys, int count) {
  std::vector<PgProfile::Cached> read = std::exchange(profile->after_lock, {});
  if (read.size() != static_cast<std::size_t>(count)) return false;
  for (int i = 0; i < count; ++i)
    if (read[static_cast<std::size_t>(i)].app != app || read[static_cast<std::size_t>(i)].key != keys[i]) return false;
  try {
    profile->cache.insert(profile->cache.end(), std::make_move_iterator(read.begin()),
                          std::make_move_iterator(read.end()));
  } catch (...) {
    return false;  // read anew
  }
  return true;
}

// The stamps of row versions: no connection of the file's has this serial.
constexpr std::uint64_t kRowVersion = ~0ULL;

// A big-endian unsigned field of width bytes of a result, 0 when it has
// another width.
std::uint64_t Unsigned(const PGresult* result, int column, int width) {
  if (PQgetlength(result, 0, column) != width) return 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(PQgetvalue(result, 0, column));
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) value = value << 8 | bytes[i];
  return value;
}

// A row version in the binary forms of xid (4 bytes) and tid (block, 4
// bytes, and line, 2), as parameters or read from a result: the stamp's
// data_version is the xid, its last_write block << 16 | line.
struct RowVersion {
  char xid[4];
  char tid[6];
  explicit RowVersion(const ProfileStamp& stamp) noexcept {
    const auto x = static_cast<std::uint32_t>(stamp.data_version);
    const std::uint64_t place = stamp.last_write;
    for (int i = 0; i < 4; ++i) xid[i] = static_cast<char>(x >> (24 - 8 * i));
    for (int i = 0; i < 6; ++i) tid[i] = static_cast<char>(place >> (40 - 8 * i));
  }
  static ProfileStamp Of(const PGresult* result) noexcept {
    return {kRowVersion, static_cast<std::int64_t>(Unsigned(result, 0, 4)), Unsigned(result, 1, 6)};
  }
};

// The value read ahead for app and key, or nullptr.
const PgProfile::Cached* Ahead(const PgProfile* profile, const char* app, const char* key) {
  for (const PgProfile::Cached& c : profile->cache)
    if (c.app == app && c.key == key) return &c;
  return nullptr;
}

// Forgets what was read ahead of app (and key, unless nullptr).
void Forget(PgProfile* profile, const char* app, const char* key) {
  std::erase_if(profile->cache,
                [&](const PgProfile::Cached& c) { return c.app == app && (key == nullptr || c.key == key); });
}

}  // namespace

}  // namespace platform::pg

namespace platform {

Profile* OpenPgProfile(const char* url, const ProfileIntent& intent, int* error) noexcept {
  using pg::PgProfile;
  *error = kErrorNotReady;
  // The locks' keys are those of the named locks of the namespace.
  if (LockNamespace() == nullptr) return nullptr;
  auto* profile = new (std::nothrow) PgProfile;
  if (profile == nullptr) return nullptr;
  try {
    profile->url = url;
    profile->durable = intent.durable;
    profile->reads_only = intent.reads_only;
    // Locks are the database's: an outer access on another one holds none
    // of this one's.
    if (const auto* outer = dynamic_cast<const PgProfile*>(intent.outer); outer != nullptr && outer->url == url)
      profile->outer = outer;
    if (intent.lock_wait_ms > 0) {
      pg::QualifiedName store_lock;
      if (!pg::Qualify(intent.store_lock, &store_lock)) {
        delete profile;
        *error = kErrorInvalidName;
        return nullptr;
      }
      profile->store_lock = store_lock.view();
      profile->lock_wait = std::to_string(intent.lock_wait_ms);
    }
  } catch (...) {
    delete profile;
    *error = kErrorNotEnoughMemory;
    return nullptr;
  }
  // What was read after a lock taken ahead serves this access alone, and
  // only while the thread holds that lock on the connection it was taken
  // on.
  if (LockTakenAhead* ahead = intent.read_after_lock; ahead != nullptr && ahead->lease != 0) {
    if (ahead->lease == pg::LeaseNumber()) profile->after_lock = std::exchange(ahead->read_after, {});
    ahead->read_after.clear();
  }
  profile->conn = pg::LendLockConnection(url, intent.lock_lease);
  profile->lent = profile->conn != nullptr;
  if (!profile->lent) profile->conn = pg::ProfilePool().Take(url);
  if (profile->conn == nullptr) {
    delete profile;
    return nullptr;
  }
  *error = kNoError;
  return profile;
}

}  // namespace platform

namespace platform::pg {

void PgProfile::Close() noexcept {
  PgProfile* profile = this;
  // Queued writes of a transaction never committed are dropped unsent.
  if (profile->in_transaction && !profile->begin_pending) (void)RunCommand(profile, "ROLLBACK");
  if (profile->maybe_holds && !profile->lent) {
    // A connection that cannot free them is closed by the pool, which
    // frees them as well.
    const Result freed(RunPrepared(profile->conn, "locks_free", 0, nullptr, nullptr));
    if (!freed.Is(PGRES_TUPLES_OK)) PQfinish(std::exchange(profile->conn, nullptr));
  } else if (profile->maybe_holds) {
    FreeOwnLocks(profile);  // the thread's named locks stay
  }
  if (profile->lent) {
    ReturnLockConnection();
  } else {
    ProfilePool().Give(profile->conn, profile->url.c_str());
  }
  delete profile;
}

namespace {

// A read through sink; given stamp, a shared read (ProfileReadShared).
int ReadValue(PgProfile* profile, const char* app, const char* key, ProfileValueSink sink, void* context,
              std::optional<ProfileStamp>* stamp) noexcept {
  const bool shared = stamp != nullptr;
  const auto take = [&](const char* value, int bytes) {
    return sink(context, bytes > 0 ? value : nullptr, bytes) ? 0 : -kErrorNotEnoughMemory;
  };
  // A stamp is the row version's, the same for every connection: the
  // transaction that wrote it (xmin, as data_version) and its place (ctid,
  // as last_write). None is known of a value read ahead.
  // A row version no row has (block 0xFFFFFFFF is no block) asks for the
  // value whatever it is.
  const ProfileStamp known = shared && stamp->has_value() ? **stamp : ProfileStamp{kRowVersion, -1, ~0ULL};
  if (shared) stamp->reset();
  // Without the application's lock a value read ahead serves one read, and
  // a value read afresh replaces it.
  const bool once = ReadsUnlocked(profile);
  if (once) {
    if (const int rc = SendAheadHolding(profile, app, key); rc != kNoError) return -rc;
  }
  if (const PgProfile::Cached* ahead = Ahead(profile, app, key)) {
    const int rc = ahead->found ? take(ahead->value.data(), static_cast<int>(ahead->value.size())) : kProfileMissing;
    if (once) Forget(profile, app, key);
    return rc;
  }
  const RowVersion version(known);
  const char* values[4] = {app, key, version.xid, version.tid};
  const int lengths[4] = {Length(app), Length(key), 4, 6};
  const Result result(
      RunRead(profile, shared ? "profile_get_stamped" : "profile_get", shared ? 4 : 2, values, lengths, app, !shared));
  if (once) Forget(profile, app, key);
  if (!result.Is(PGRES_TUPLES_OK)) return -ErrorOf(profile->conn, result.get());
  if (PQntuples(result.get()) == 0) return kProfileMissing;
  if (!shared) return take(PQgetvalue(result.get(), 0, 0), PQgetlength(result.get(), 0, 0));
  const ProfileStamp now = RowVersion::Of(result.get());
  if (PQgetisnull(result.get(), 0, 2)) {
    *stamp = now;
    return kProfileUnchanged;
  }
  const int rc = take(PQgetvalue(result.get(), 0, 2), PQgetlength(result.get(), 0, 2));
  if (rc == 0) *stamp = now;
  return rc;
}

}  // namespace

int PgProfile::Read(const char* app, const char* key, ProfileValueSink sink, void* context) noexcept {
  return ReadValue(this, app, key, sink, context, nullptr);
}

int PgProfile::ReadShared(const char* app, const char* key, std::optional<ProfileStamp>& stamp,
                          ProfileValueSink sink, void* context) noexcept {
  return ReadValue(this, app, key, sink, context, &stamp);
}

int PgProfile::Prefetch(const char* app, const char* const* keys, int count) noexcept {
  PgProfile* profile = this;
  if (ReadsUnlocked(profile)) {
    if (TakeReadAfterLock(profile, app, keys, count)) return kNoError;
    try {
      profile->ahead_app = app;
      for (int i = 0; i < count; ++i) profile->ahead_keys[i] = keys[i];
      profile->ahead_count = count;
    } catch (...) {
      profile->ahead_count = 0;  // each read then asks the server
    }
    return kNoError;
  }
  return FetchAhead(profile, app, keys, count);
}

int PgProfile::TryLockAhead(const char* lock_name, const std::uint8_t* record, std::size_t length,
                            const char* app, const char* const* keys, int count, LockTakenAhead* into) noexcept {
  PgProfile* profile = this;
  // A lent connection holds a lock of the thread already.
  if (!ReadsUnlocked(profile) || profile->maybe_holds || profile->lent || profile->lock_ahead.has_value())
    return kErrorInvalidFunction;
  try {
    PgProfile::LockAhead ahead;
    ahead.into = into;
    if (!Qualify(lock_name, &ahead.qualified)) return kErrorInvalidName;
    ahead.key = KeyParameter(KeyOf(ahead.qualified));
    ahead.record.assign(reinterpret_cast<const char*>(record), length);
    ahead.app = app;
    for (int i = 0; i < count; ++i) ahead.keys[i] = keys[i];
    ahead.count = count;
    // The try must go on the connection the thread's locks are held on.
    PGconn* lock_conn = LendLockConnectionToTry(profile->url.c_str());
    if (lock_conn == nullptr) return kErrorInvalidFunction;
    ProfilePool().Give(std::exchange(profile->conn, lock_conn), profile->url.c_str());
    profile->lent = true;
    profile->lock_ahead = std::move(ahead);
  } catch (...) {
    return kErrorNotEnoughMemory;
  }
  return kNoError;
}

int PgProfile::Write(ProfileChange change, const char* app, const char* key, const void* data,
                     int length) noexcept {
  PgProfile* profile = this;
  Forget(profile, app, key);
  const char* statement = "profile_put";
  int count = 3;
  if (change == ProfileChange::kDeleteApplication) {
    statement = "profile_delete_application";
    count = 1;
  } else if (change == ProfileChange::kDeleteKey) {
    statement = "profile_delete_key";
    count = 2;
  }
  const char* values[3] = {app, key, static_cast<const char*>(data)};
  const int lengths[3] = {Length(app), count > 1 ? Length(key) : 0, count > 2 ? length : 0};
  // In a transaction, a write waits for the next statement or the COMMIT,
  // and so does the lock it needs: a failure of either fails the
  // transaction all the same. The lock is noted as held at once; the end of
  // the transaction forgets it, granted or not.
  if (profile->in_transaction && profile->queued.size() + 2 <= kQueuedMax) {
    try {
      const LockRequest lock(profile, app, true);
      if (lock.statement != nullptr)
        profile->queued.push_back(Queue(lock.statement, lock.count, lock.values, lock.lengths));
      profile->queued.push_back(Queue(statement, count, values, lengths));
      if (lock.statement != nullptr) NoteGranted(profile, lock, app, true);
      return kNoError;
    } catch (...) {
      // Sent now instead; a lock queued before the failure is asked twice,
      // which the server allows.
    }
  }
  RoundTrip trip(profile);
  trip.Pending();
  trip.Lock(app, true);
  trip.Statement(statement, count, values, lengths);
  const Result result(trip.Send());
  if (!result.Is(PGRES_COMMAND_OK)) return ErrorOf(profile->conn, result.get());
  return kNoError;
}

int PgProfile::Begin() noexcept {
  begin_pending = true;
  return kNoError;
}

int PgProfile::Commit(const char* release, bool* released, int* release_rc) noexcept {
  PgProfile* profile = this;
  profile->cache.clear();
  if (profile->begin_pending && profile->queued.empty()) {  // nothing was sent: nothing to commit
    profile->in_transaction = false;
    profile->begin_pending = false;
    return kNoError;
  }
  // The release of a named lock held on this connection goes after the
  // COMMIT, in its round trip.
  KeyParameter key;
  const char* key_value = key.bytes;
  static constexpr int kKeyLength = 8;
  const Prepared free_lock{"lock_free", 1, &key_value, &kKeyLength};
  const bool along = release != nullptr && profile->lent && ReleaseAlongStatement(profile->conn, release, &key);
  RoundTrip trip(profile);
  trip.Pending();
  trip.Statement(kCommit, 0, nullptr, nullptr);
  if (along) trip.After(free_lock);
  const Result result(trip.Send());
  PGresult* freed = trip.TakeAfter();
  if (along) {
    *released = ReleasedAlong(freed, release_rc);
    PQclear(freed);
  }
  profile->in_transaction = false;
  ForgetTransactionLocksOf(profile);
  // A COMMIT that failed, or that a failed statement of its pipeline
  // skipped, leaves the transaction open in its failed state: end it, so
  // that the connection's next statement (the maildrop lock's release) runs.
  if (profile->conn != nullptr && PQstatus(profile->conn) == CONNECTION_OK &&
      PQtransactionStatus(profile->conn) != PQTRANS_IDLE)
    (void)RunCommand(profile, "ROLLBACK");  // a failure here is the commit's: its error is returned below
  if (!result.Is(PGRES_COMMAND_OK)) return ErrorOf(profile->conn, result.get());
  // COMMIT of an aborted transaction succeeds as a statement but rolls back.
  if (std::strcmp(PQcmdStatus(result.get()), "COMMIT") != 0) return kErrorGenFailure;
  return kNoError;
}

int PgProfile::ForEach(ProfileVisit visit, void* context) noexcept {
  PgProfile* profile = this;
  RoundTrip trip(profile);
  trip.Pending();
  trip.Statement("profile_all", 0, nullptr, nullptr);
  const Result result(trip.Send());
  if (!result.Is(PGRES_TUPLES_OK)) return ErrorOf(profile->conn, result.get());
  try {
    const auto field = [&](int row, int column) {
      return std::string(PQgetvalue(result.get(), row, column),
                         static_cast<std::size_t>(PQgetlength(result.get(), row, column)));
    };
    for (int row = 0; row < PQntuples(result.get()); ++row) visit(context, field(row, 0), field(row, 1), field(row, 2));
  } catch (...) {
    return kErrorNotEnoughMemory;
  }
  return kNoError;
}

}  // namespace platform::pg
