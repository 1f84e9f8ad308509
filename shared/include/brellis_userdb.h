// The user database's vocabulary: every application and key of user.ini
// with its encoding, the rule for a usable account name, the ";"-separated
// user list, and the one way in: an access that holds Q_INI with user.ini
// open, and a transaction guard on it. The server, the tools and the REXX
// package go through this; only tests and benchmarks use the store directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brellis.h"
#include "platform/datetime.h"
#include "platform/profile_store.h"

namespace brellis::userdb {

// ---------------------------------------------------------------------------
// Applications and keys.

inline constexpr const char* kUserListApp = "UserList";  // application and key
inline constexpr const char* kUserListKey = "UserList";  // string, names separated by ";"
inline constexpr const char* kServerApp = "Vornel";
inline constexpr const char* kEncryptMaxSize = "EncryptMaxSize";  // integer, kilobytes

// Keys of the application named by the user.
inline constexpr const char* kUserPassword = "UserPassword";  // string, 13-character crypt hash
inline constexpr const char* kUserPasswordDate = "UserPasswordDate";
inline constexpr const char* kUserRealName = "UserRealName";
inline constexpr const char* kMailbox = "Mailbox";                // 8-byte records
inline constexpr const char* kMailboxInbound = "MailboxInbound";  // 8-byte records
// 8-byte records of messages a session deleted whose files are not yet all
// removed: listed nowhere else, removed at the next access of the maildrop.
inline constexpr const char* kMailboxDeleting = "MailboxDeleting";
inline constexpr const char* kPopFirstCheck = "POPFirstMailCheckDate";
inline constexpr const char* kPopLastCheck = "POPLastMailCheckDate";
inline constexpr const char* kModemFirstLogin = "ModemFirstLoginDate";
inline constexpr const char* kModemLastLogin = "ModemLastLoginDate";
inline constexpr const char* kModemMonthCount = "ModemLastMonthLoginCount";
inline constexpr const char* kModemMonthTime = "ModemLastMonthLoginTime";
inline constexpr const char* kModemTotalCount = "ModemTotalLoginCount";
inline constexpr const char* kModemTotalTime = "ModemTotalLoginTime";
inline constexpr const char* kForwardAddress = "ForwardAddress";
inline constexpr const char* kForwardActivated = "ForwardActivatedDate";
inline constexpr const char* kForwardCopy = "ForwardCopy";
inline constexpr const char* kNotificationSubject = "NotificationSubject";
inline constexpr const char* kNotificationActivated = "NotificationActivatedDate";

// Statistics that something outside the system keeps; setting or clearing
// forwarding or notification removes them.
inline constexpr const char* kForwardStatistics[] = {"ForwardFirstMailDate", "ForwardLastMailDate",
                                                     "ForwardMailCount"};
inline constexpr const char* kNotificationStatistics[] = {"NotificationFirstSentDate", "NotificationLastSentDate",
                                                          "NotificationSentCount"};

enum class Encoding {
  kSecret,        // the password hash: never shown
  kString,        // text without its NUL
  kInteger,       // 4 bytes, signed, little-endian
  kDateTime,      // the 12-byte date-time record
  kMaildropList,  // 8-byte records: file number, signed size
  kOpaque,        // written outside the system, not interpreted
};

struct KeyInfo {
  const char* key;
  Encoding encoding;
};

// Every key of a user's application, in the order the tools show them.
inline constexpr KeyInfo kUserKeys[] = {
    {kUserPassword, Encoding::kSecret},
    {kUserPasswordDate, Encoding::kDateTime},
    {kUserRealName, Encoding::kString},
    {kMailbox, Encoding::kMaildropList},
    {kMailboxInbound, Encoding::kMaildropList},
    {kMailboxDeleting, Encoding::kMaildropList},
    {kPopFirstCheck, Encoding::kDateTime},
    {kPopLastCheck, Encoding::kDateTime},
    {kModemFirstLogin, Encoding::kDateTime},
    {kModemLastLogin, Encoding::kDateTime},
    {kModemMonthCount, Encoding::kInteger},
    {kModemMonthTime, Encoding::kInteger},
    {kModemTotalCount, Encoding::kInteger},
    {kModemTotalTime, Encoding::kInteger},
    {kForwardAddress, Encoding::kString},
    {kForwardActivated, Encoding::kDateTime},
    {kForwardCopy, Encoding::kInteger},
    {kForwardStatistics[0], Encoding::kOpaque},
    {kForwardStatistics[1], Encoding::kOpaque},
    {kForwardStatistics[2], Encoding::kOpaque},
    {kNotificationSubject, Encoding::kString},
    {kNotificationActivated, Encoding::kDateTime},
    {kNotificationStatistics[0], Encoding::kOpaque},
    {kNotificationStatistics[1], Encoding::kOpaque},
    {kNotificationStatistics[2], Encoding::kOpaque},
};

inline constexpr std::size_t kPasswordHashLength = 13;
inline constexpr std::size_t kIntegerSize = 4;
static_assert(platform::kDateTimeSize == 12);
// What readers outside this suite read of a value; the user list and the
// maildrop lists may be longer (DESIGN.md, "Lists of any length").
inline constexpr std::size_t kClassicValueSize = 5120;

void PackInt32(std::int32_t value, std::uint8_t (&out)[kIntegerSize]) noexcept;
// The first 4 bytes of bytes (missing ones count as 0).
[[nodiscard]] std::int32_t UnpackInt32(const std::uint8_t* bytes, std::size_t length) noexcept;

// ---------------------------------------------------------------------------
// Account names. One rule for every program: a usable name has 1 to 21
// characters from "!" to "~" without ";", "/" or "\", does not begin with
// ".", is not an application of the system (UserList, Vornel), and gives a
// mail folder path MAILDIRPath "/" name that fits the server's 39
// characters (checked when MAILDIRPath is set). It then also serves as a
// lock name and as the server's session user name.

inline constexpr std::size_t kUserNameMax = 21;
inline constexpr std::size_t kMailFolderPathMax = 39;
// How long a program waits for a busy maildrop lock: a session at PASS,
// kelvoran, mailuser remove --purge.
inline constexpr int kMaildropLockWaitMs = 3000;

enum class NameProblem {
  kNone,
  kEmpty,
  kTooLong,
  kLeadingDot,
  kReserved,
  kUnprintable,
  kSeparator,
  kSlash,
  kFolderPathTooLong,
};

[[nodiscard]] NameProblem CheckUserName(std::string_view name) noexcept;
[[nodiscard]] inline bool IsUsableUserName(std::string_view name) noexcept {
  return CheckUserName(name) == NameProblem::kNone;
}
// Why a name is refused, for an administrator; "" for kNone.
[[nodiscard]] const char* DescribeNameProblem(NameProblem problem) noexcept;

// The case rule. The server lowers its command lines and maildeliver a
// recipient, so a login or a delivery reaches an account under its name in
// lower case. ASCII letters only; every other byte stays as it is.
[[nodiscard]] constexpr char LowerCase(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] constexpr bool HasUpperCase(std::string_view text) noexcept {
  for (const char c : text) {
    if (LowerCase(c) != c) return true;
  }
  return false;
}
[[nodiscard]] constexpr bool EqualIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerCase(a[i]) != LowerCase(b[i])) return false;
  }
  return true;
}

// One account and the forms of its name. As listed, the name is the user
// list's entry, the application of the account's keys (the store derives
// its lock key on a shared database from it), the salt of its password hash
// and the maildrop lock's name (the lock service derives the host's lock
// files and the database's key from it). Its mail folder is MAILDIRPath "/"
// name. A name with upper-case letters has no folder of its own: a login or
// delivery to it reaches the lower-case account, whose folder that is. A
// name that breaks the name rule has no forms at all.
class Account {
 public:
  // The account listed as name.
  explicit Account(std::string_view name) noexcept;
  // The account a login or a delivery under name reaches: name lowered.
  [[nodiscard]] static Account Reached(std::string_view name) noexcept;

  NameProblem problem() const noexcept { return problem_; }
  bool usable() const noexcept { return problem_ == NameProblem::kNone; }
  // "" unless usable.
  const char* name() const noexcept { return name_; }
  const char* application() const noexcept { return name_; }
  const char* lock_name() const noexcept { return name_; }
  // "" when the account has no folder of its own, or MAILDIRPath is unset.
  const char* folder() const noexcept { return folder_; }
  bool has_folder() const noexcept { return folder_[0] != '\0'; }

 private:
  NameProblem problem_;
  char name_[kUserNameMax + 1] = {};
  char folder_[kMailFolderPathMax + 1] = {};
};

// ---------------------------------------------------------------------------
// The user list: one ";"-separated string of any length; empty names count
// for nothing, and names match whole and case-sensitively.

[[nodiscard]] std::vector<std::string_view> ListNames(std::string_view list);
[[nodiscard]] bool ListHasName(std::string_view list, std::string_view name) noexcept;
// The list with name appended after a ";" (none when the list is empty or
// already ends with one).
[[nodiscard]] std::string AppendName(std::string_view list, std::string_view name);
// The same in place: a list read with room for the name is not copied.
void AppendNameInPlace(std::string& list, std::string_view name);
// The list without every occurrence of name, the other names joined by ";".
[[nodiscard]] std::string RemoveName(std::string_view list, std::string_view name);

// ---------------------------------------------------------------------------
// Access.

// Result of a read: found, missing (no key or application), or failed
// (negative: the lock was not granted, user.ini could not be opened or read).
inline constexpr int kFound = 0;
inline constexpr int kMissing = 1;

// crypt(password, user), made before an access so that Q_INI is not held
// while it is computed; the text is wiped when it goes out of scope.
class [[nodiscard]] PasswordHash {
 public:
  // A null password or user has no hash: it matches no stored password.
  [[nodiscard]] PasswordHash(const char* user, const char* password) noexcept;
  ~PasswordHash();
  PasswordHash(const PasswordHash&) = delete;
  PasswordHash& operator=(const PasswordHash&) = delete;

  // The 13 characters and a NUL; nullptr when there is none.
  const char* text() const noexcept { return valid_ ? text_ : nullptr; }

 private:
  char text_[kPasswordHashLength + 1] = {};
  bool valid_ = false;
};

// The size a buffer of Access::Read starts at. A buffer resized to it
// before the access has its memory allocated and touched (page faults
// included) before Q_INI is taken; the read then fills it in place unless
// the value is longer.
inline constexpr std::size_t kReadBufferSize = 8192;

// The profile access sequence for a scope: takes Q_INI (45000 ms, forced
// release allowed) and opens user.ini; the destructor closes it and then
// releases Q_INI. The call-site ids are recorded around the lock's request
// and release. On a store that several hosts share, the access takes the
// lock of each application it touches instead, waiting as long for each
// (platform::ProfileIntent::lock_wait_ms); a wait that runs out fails that
// read or write with kErrorTimeout.
class [[nodiscard]] Access {
 public:
  [[nodiscard]] Access(std::int16_t request_site, std::int16_t release_site) noexcept;
  // With the lock's time-out given (a delivery agent chooses its own).
  [[nodiscard]] Access(std::int16_t request_site, std::int16_t release_site, int timeout_ms) noexcept;
  // The user.ini at path (at most kUserIniPathMax characters) instead of
  // the one in ETCPath.
  [[nodiscard]] Access(std::int16_t request_site, std::int16_t release_site, const char* path) noexcept;
  // An access that will only read: on a database server its reads then
  // lock nothing for the rest of the access, and a read ahead goes with
  // the next read (platform::ProfileIntent::reads_only).
  // Given read_after_lock, the access's read ahead of the keys read after
  // that lock taken ahead gets their values from it (ProfileIntent::
  // read_after_lock).
  struct OnlyReads {
    platform::LockTakenAhead* read_after_lock = nullptr;
  };
  [[nodiscard]] Access(std::int16_t request_site, std::int16_t release_site, OnlyReads) noexcept;
  // An access opened while outer, an access of the same thread, is still
  // open (a nested one): it does not wait for what outer holds, which on a
  // store that several hosts share would be held on another connection
  // (platform::ProfileIntent::outer). outer stays open until this access
  // ends, and is not reopened meanwhile.
  [[nodiscard]] Access(std::int16_t request_site, std::int16_t release_site, const Access& outer) noexcept;
  // An access while the thread holds the named lock of lease
  // (NamedLock::lease): on a store that several hosts share it runs on
  // that lock's connection, so that its commit can release the lock in the
  // same round trip (Transaction::CommitReleasing). An access that only
  // reads after a lock claimed or requested with a LockTakenAhead
  // (OnlyReads::read_after_lock) gets that lock's lease from it.
  [[nodiscard]] Access(std::int16_t request_site, std::int16_t release_site, platform::LockLease lease) noexcept;
  ~Access();
  Access(const Access&) = delete;
  Access& operator=(const Access&) = delete;

  bool locked() const noexcept { return !lock_ || lock_->held(); }
  int lock_result() const noexcept { return lock_ ? lock_->result() : 0; }
  // Locked and user.ini open.
  bool ok() const noexcept { return profile_ != nullptr; }
  // The open store, for tests and benchmarks; nullptr unless ok().
  platform::Profile* profile() const noexcept { return profile_; }

  // Whether what the access read stays locked until it ends, so that a
  // write of the same access may rely on it; not for an access that only
  // reads on a store that several hosts share (each read locks for itself
  // alone). Such an access can also try a lock ahead (TryLockAhead).
  bool ReadsStayLocked() const noexcept { return lock_.has_value() || !reads_only_; }
  // Reads up to four values of app ahead for the reads of them that
  // follow: on a database server one round trip for all (see
  // platform::ProfilePrefetch). A failure shows in those reads.
  void Prefetch(const char* app, std::initializer_list<const char*> keys) noexcept;
  // On a store that several hosts share, the next read also tries the
  // named lock lock_name without waiting, and reads up to four values of
  // app after it, in the same round trip (platform::ProfileTryLockAhead).
  // Granted, into holds the lock and the values: a NamedLock of that name
  // given into claims the lock at once, and an access given into
  // (OnlyReads::read_after_lock) that reads those keys ahead gets their
  // values. into gives up a lock still unclaimed at its end (or Drop). For
  // an access that only reads, of a thread that holds no named lock yet;
  // into must outlive the next read. Elsewhere nothing happens.
  void TryLockAhead(const char* lock_name, const char* app, std::initializer_list<const char*> keys,
                    platform::LockTakenAhead& into) noexcept;
  // The whole value, whatever its length. kFound, kMissing or negative;
  // value is empty unless found.
  [[nodiscard]] int Read(const char* app, const char* key, std::vector<std::uint8_t>& value) noexcept;
  // A string value up to its first NUL; text has room for as many bytes
  // more, to append to it without a copy.
  [[nodiscard]] int ReadString(const char* app, const char* key, std::string& text, std::size_t room = 0) noexcept;
  // At most size bytes into buffer (a NUL follows when fewer were copied);
  // *length gets the number copied.
  [[nodiscard]] int ReadInto(const char* app, const char* key, void* buffer, int size, int* length) noexcept;
  // An integer (0 unless found).
  [[nodiscard]] int ReadInt32(const char* app, const char* key, std::int32_t* value) noexcept;

  // Writes return 0 or the store's error code.
  [[nodiscard]] int Write(const char* app, const char* key, const void* data, std::size_t length) noexcept;
  [[nodiscard]] int WriteString(const char* app, const char* key, const char* text) noexcept;
  [[nodiscard]] int WriteInt32(const char* app, const char* key, std::int32_t value) noexcept;
  // The date-time record of now.
  [[nodiscard]] int WriteNow(const char* app, const char* key) noexcept;
  [[nodiscard]] int Delete(const char* app, const char* key) noexcept;
  [[nodiscard]] int DeleteApplication(const char* app) noexcept;

  // 0 when user is in the user list; 2 when not (or there is no list);
  // negative (minus an error code) when it cannot be told: the access is
  // not usable or the list cannot be read. Kept fast for long lists by a
  // parsed copy per process.
  [[nodiscard]] int UserExists(const char* user) noexcept;
  // 0 the password is right; 1 it is wrong (or the user has none); 2 the
  // user is not in the user list; negative when it cannot be told, as for
  // UserExists (the password cannot be read either). A caller never takes
  // a negative result for a refusal.
  [[nodiscard]] int CheckPassword(const char* user, const char* password) noexcept;
  // The same with the password's hash made beforehand (for user).
  [[nodiscard]] int CheckPassword(const char* user, const PasswordHash& hash) noexcept;

  // Every commit from now on is on disk before it returns, so that it
  // survives a power loss too: for what a caller confirms to someone outside
  // (a delivery, an administrator's change). 0 or the store's code.
  [[nodiscard]] int MakeDurable() noexcept;

  // Replaces the whole user database with the copy at source (made by
  // Backup), in one write. 0; kErrorInvalidFunction on a store that several
  // hosts share (restore its tables with the database server's tools);
  // else the store's code.
  [[nodiscard]] int Restore(const char* source) noexcept;

  // Discards a transaction left open (closes and reopens user.ini). 0 when
  // the access is usable again.
  int Reopen() noexcept;
  // Closes user.ini and releases Q_INI now: the release's result, 0 when
  // the access holds no lock. The access is not usable afterwards.
  int Close() noexcept;

  // The process ends soon after this access (a tool's command): a
  // checkpoint that its commits make due also empties the log, so that the
  // next process does not read all of it first.
  void LastOfProcess() noexcept { last_of_process_ = true; }

 private:
  friend class Transaction;  // its commit fails as a write whose lock's wait ran out
  void Lock(std::int16_t request_site, std::int16_t release_site) noexcept;
  void Open() noexcept;
  // The lines of a lock wait that ran out when rc is its failure.
  int Noted(int rc) const noexcept;
  // The negative result of a call on an access that is not usable.
  int Unusable() const noexcept;

  int timeout_ms_;
  std::optional<NamedLock> lock_;  // none on a store that locks applications
  char path_[kUserIniPathMax + 1] = {};
  bool durable_ = false;
  bool reads_only_ = false;
  platform::LockTakenAhead* read_after_lock_ = nullptr;
  const Access* outer_ = nullptr;
  platform::LockLease lock_lease_;
  bool last_of_process_ = false;
  platform::Profile* profile_ = nullptr;
};

// A lock taken ahead and the values read after it (Access::TryLockAhead).
using LockTakenAhead = platform::LockTakenAhead;

// Writes between construction and Commit take effect together or not at
// all; a guard that goes out of scope uncommitted rolls them back.
class [[nodiscard]] Transaction {
 public:
  [[nodiscard]] explicit Transaction(Access& access) noexcept;
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // 0 when the transaction began.
  int begin_result() const noexcept { return begin_result_; }
  // 0 when every write is stored; else nothing of them is.
  [[nodiscard]] int Commit() noexcept;
  // Commit, and with it the release of lock (held by this thread) when the
  // store can make both one round trip (a database server that holds the
  // lock); otherwise lock stays held, for its owner to release after the
  // access ends, as the lock order wants.
  [[nodiscard]] int CommitReleasing(NamedLock& lock) noexcept;

 private:
  Access& access_;
  int begin_result_;
  bool open_;
};

// A consistent copy of the user database in ETCPath at target (one file,
// owner-only), made while servers run: it takes no lock. 0;
// kErrorInvalidFunction on a store that several hosts share (copy its
// tables with the database server's tools); else the store's code.
[[nodiscard]] int Backup(const char* target) noexcept;

// 0 when user is one of the names of list (the raw UserList value); a
// parsed set of the names is kept per process and rebuilt only when the
// value differs from the one it was built from.
[[nodiscard]] int FindInUserList(const std::uint8_t* list, std::size_t length, const char* user) noexcept;

}  // namespace brellis::userdb

namespace brellis {
// The same access under the name the benchmarks use.
using ProfileAccess = userdb::Access;
}  // namespace brellis
