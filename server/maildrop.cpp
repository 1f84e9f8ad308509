// The maildrop snapshot of a session and its write-back. The user database
// keeps, in the application named by the user: Mailbox and MailboxInbound,
// runs of 8-byte records (file number, signed size; little-endian), and the
// 12-byte date-time records POPFirstMailCheckDate and POPLastMailCheckDate,
// and MailboxDeleting, the 8-byte records of deletions whose files are not
// yet all removed.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "brellis.h"
#include "brellis_userdb.h"
#include "protocol.h"
#include "replies.h"
#include "settings.h"

namespace vornel {

namespace {

void PackTable(const MessageTable& table, std::vector<std::uint8_t>& out, bool kept_only) {
  out.clear();
  for (const MessageEntry& entry : table) {
    if (kept_only && entry.marked) continue;
    unsigned char record[kMaildropEntrySize];
    mailstore::PackEntry({entry.file_number, entry.enciphered ? entry.size : -entry.size}, record);
    out.insert(out.end(), record, record + kMaildropEntrySize);
  }
}

}  // namespace

int CountMessages(const MessageTable& table) noexcept {
  const brellis::Trace trace(1058);
  return static_cast<int>(table.size());
}

FileName MessageEntry::file_name() const noexcept {
  FileName name;
  std::snprintf(name.text, sizeof name.text, "%x.msg", static_cast<unsigned>(file_number));
  return name;
}

long long AppendMaildropEntries(MessageTable& table, const std::uint8_t* bytes, std::size_t count) noexcept {
  long long sum = 0;
  for (std::size_t at = 0; at + kMaildropEntrySize <= count; at += kMaildropEntrySize) {
    const MaildropEntry stored = mailstore::UnpackEntry(bytes + at);
    MessageEntry entry;
    entry.file_number = stored.number;
    entry.enciphered = stored.size >= 0;
    // The most negative size has no positive counterpart; it is taken as
    // the largest size.
    entry.size = stored.size >= 0 ? stored.size : (stored.size == INT32_MIN ? INT32_MAX : -stored.size);
    table.push_back(entry);
    sum += entry.size;
  }
  return sum;
}

namespace {

// What a login reads first of the user's application.
const std::initializer_list<const char*> kSnapshotKeys = {brellis::userdb::kMailbox, brellis::userdb::kMailboxInbound,
                                                          brellis::userdb::kMailboxDeleting,
                                                          brellis::userdb::kPopFirstCheck};

// The stored lists of a user, and whether the first check is dated.
struct ReadLists {
  std::vector<std::uint8_t> listed = std::vector<std::uint8_t>(brellis::userdb::kReadBufferSize);
  std::vector<std::uint8_t> inbound = std::vector<std::uint8_t>(brellis::userdb::kReadBufferSize);
  std::vector<std::uint8_t> deleting = std::vector<std::uint8_t>(brellis::userdb::kReadBufferSize);
  int inbound_rc = 0;
  bool first_check_dated = false;

  // 0, or the code of the first read that failed (negative), logged.
  int Read(brellis::userdb::Access& access, int socket, const char* user) noexcept {
    namespace userdb = brellis::userdb;
    access.Prefetch(user, kSnapshotKeys);
    std::uint8_t first[platform::kDateTimeSize + 1];
    int length = 0;
    int rc = access.ok() ? access.Read(user, userdb::kMailbox, listed) : -1;
    if (rc >= 0) rc = inbound_rc = access.Read(user, userdb::kMailboxInbound, inbound);
    if (rc >= 0) rc = access.Read(user, userdb::kMailboxDeleting, deleting);
    if (rc >= 0) rc = access.ReadInto(user, userdb::kPopFirstCheck, first, sizeof first, &length);
    if (rc < 0) {
      // A failed read is no empty list: nothing is rewritten from half of it.
      brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle,
                            "%05d LoadMaildrop():user database read failed rc=%d", socket, rc);
      return rc;
    }
    first_check_dated = rc == userdb::kFound;
    return 0;
  }

  // Nothing to store back: Mailbox alone lists the maildrop, in whole
  // records, each file number once. listed then holds the maildrop.
  bool Settled() {
    if (inbound_rc == brellis::userdb::kFound || !deleting.empty() || listed.size() % kMaildropEntrySize != 0)
      return false;
    const std::size_t size = listed.size();
    listed.resize(mailstore::KeepFirstOfEachNumber(listed.data(), size, nullptr, 0));
    return listed.size() == size;
  }
};

}  // namespace

void TryMaildropLockAhead(brellis::userdb::Access& access, const char* user,
                          brellis::userdb::LockTakenAhead& ahead) noexcept {
  if (access.ReadsStayLocked()) return;
  const brellis::Trace site(1105);  // the holder record shows the site of the lock's request
  access.TryLockAhead(user, user, kSnapshotKeys, ahead);
}

namespace {

// What merging the lists changed.
struct Merged {
  bool store_back = false;        // the lists are to be stored back
  bool deleting_changed = false;  // some pending deletions were done
};

// Mailbox followed by MailboxInbound, in whole records, becomes listed,
// each file number once and none that MailboxDeleting names; the files of
// MailboxDeleting are removed, and deleting keeps those whose removal
// failed.
Merged MergeLists(ReadLists& lists, const char* folder, int socket) {
  std::vector<std::uint8_t>& listed = lists.listed;
  std::vector<std::uint8_t>& deleting = lists.deleting;
  const bool partial = listed.size() % kMaildropEntrySize != 0;
  listed.resize(listed.size() - listed.size() % kMaildropEntrySize);
  listed.insert(listed.end(), lists.inbound.begin(),
                lists.inbound.end() - static_cast<std::ptrdiff_t>(lists.inbound.size() % kMaildropEntrySize));
  const std::size_t deleting_size = deleting.size();
  // Every pending deletion leaves the table, also one whose file stays
  // for a later removal: the list as read, not what is left of it.
  const std::size_t merged = listed.size();
  listed.resize(mailstore::KeepFirstOfEachNumber(listed.data(), listed.size(), deleting.data(), deleting.size()));
  if (!deleting.empty()) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%05d LoadMaildrop()", socket);
    deleting.resize(mailstore::RemoveListedFiles(folder, deleting.data(), deleting.size(), prefix));
  }
  const bool deleting_changed = deleting.size() != deleting_size;
  return {lists.inbound_rc == brellis::userdb::kFound || partial || merged != listed.size() || deleting_changed,
          deleting_changed};
}

// Mailbox lists the table, MailboxInbound goes, and MailboxDeleting keeps
// what is left of it, in one transaction: a message is never listed twice
// or nowhere. 0 or the store's code, logged.
int StoreMergedLists(brellis::userdb::Access& access, int socket, const char* user, const ReadLists& lists,
                     bool deleting_changed) noexcept {
  namespace userdb = brellis::userdb;
  const std::vector<std::uint8_t>& deleting = lists.deleting;
  userdb::Transaction transaction(access);
  int rc = transaction.begin_result();
  if (rc == 0) rc = access.Write(user, userdb::kMailbox, lists.listed.data(), lists.listed.size());
  if (rc == 0) rc = access.Delete(user, userdb::kMailboxInbound);
  if (rc == 0 && deleting_changed) {
    rc = deleting.empty() ? access.Delete(user, userdb::kMailboxDeleting)
                          : access.Write(user, userdb::kMailboxDeleting, deleting.data(), deleting.size());
  }
  if (rc == 0) rc = transaction.Commit();
  if (rc != 0) {
    brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle, "%05d LoadMaildrop():list update failed rc=%d",
                          socket, rc);
  }
  return rc;
}

// listed becomes the table; the leftovers of the folder that it does not
// name are removed. The sum of the sizes.
long long TakeSnapshot(MessageTable& table, const std::vector<std::uint8_t>& listed, const std::string& folder,
                       const mailstore::Leftovers& leftovers) {
  table.reserve(listed.size() / kMaildropEntrySize);
  const long long octets = AppendMaildropEntries(table, listed.data(), listed.size());
  mailstore::RemoveLeftovers(folder, leftovers, [&table](std::uint32_t number) {
    return std::any_of(table.begin(), table.end(),
                       [number](const MessageEntry& entry) { return entry.file_number == number; });
  });
  return octets;
}

}  // namespace

// Mailbox followed by MailboxInbound becomes the table, each file number
// once and none that MailboxDeleting names. Left over from a session cut
// short, the files of MailboxDeleting are removed first, and the stale
// temporary files of the folder with them. The snapshot is stored back at
// once when MailboxInbound exists (whatever its length, so that stray bytes
// never shift an entry appended later), Mailbox holds a partial record or a
// repeated entry, or MailboxDeleting changed: Mailbox lists the table and
// MailboxInbound goes, so that no message drops out of every list when the
// session never commits. Takes Q_INI itself; the caller holds the maildrop
// lock, so only deliveries change the lists meanwhile, each in one commit.
// When nothing is to be stored back, the table is made and the leftovers
// removed after Q_INI is released. On a store that several hosts share, the
// lists are first read without the user's lock (one round trip, with the
// dates): all a login needs when nothing is to be stored back; else they
// are read again under it.
int LoadMaildrop(Stream& stream, const char* user, MessageTable& table, StoredLists& stored,
                 brellis::userdb::LockTakenAhead* ahead) noexcept {
  const brellis::Trace trace(1050);
  namespace userdb = brellis::userdb;
  const int socket = stream.socket();
  long long octets = 0;
  stored = {};
  try {
    // The folder is looked at before the lists are read: a message
    // delivered meanwhile is never taken for an orphan.
    const std::string folder = userdb::Account(user).folder();
    const mailstore::Leftovers leftovers = mailstore::FindLeftovers(folder, mailstore::Place::kUserFolder);
    ReadLists lists;
    // Read again only when they are to be stored back: Settled() may have
    // changed them.
    std::optional<userdb::Access> access(std::in_place, 1103, 1107, userdb::Access::OnlyReads{ahead});
    if (lists.Read(*access, socket, user) < 0) return STATE_PASS;
    const bool settled = lists.Settled();
    if (settled || !access->ReadsStayLocked()) access.reset();
    if (settled) {
      octets = TakeSnapshot(table, lists.listed, folder, leftovers);
      stored = {true, lists.first_check_dated};
    } else {
      if (!access) access.emplace(1103, 1107, platform::LockLease{ahead != nullptr ? ahead->lease : 0});
      if (lists.Read(*access, socket, user) < 0) return STATE_PASS;
      const Merged merged = MergeLists(lists, folder.c_str(), socket);
      octets = TakeSnapshot(table, lists.listed, folder, leftovers);
      const int rc = merged.store_back ? StoreMergedLists(*access, socket, user, lists, merged.deleting_changed) : 0;
      stored = {rc == 0 && lists.deleting.empty(), lists.first_check_dated};
    }
  } catch (...) {
    // A table cut short would be committed as the whole maildrop.
    brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle, "%05d LoadMaildrop():out of memory", socket);
    table.clear();
    stored = {};
    return STATE_PASS;
  }
  char text[kReplyMax];
  std::snprintf(text, sizeof text, replies::kMaildropLoaded, user, CountMessages(table), octets);
  return Reply(stream, text, STATE_TRANSACTION);
}

namespace {

// The table as stored records, packed before Q_INI is taken: the kept
// messages, all of them, and the ones marked deleted.
struct PackedTable {
  std::vector<std::uint8_t> kept;
  std::vector<std::uint8_t> all;
  std::vector<std::uint8_t> marked;

  explicit PackedTable(const MessageTable& table) {
    PackTable(table, kept, true);
    PackTable(table, all, false);
    for (const MessageEntry& entry : table) {
      if (entry.marked) {
        unsigned char record[kMaildropEntrySize];
        mailstore::PackEntry({entry.file_number, entry.enciphered ? entry.size : -entry.size}, record);
        marked.insert(marked.end(), record, record + kMaildropEntrySize);
      }
    }
  }
};

// The list and the deleted messages as pending deletions; MailboxInbound
// keeps only entries the snapshot did not take (after a failed update at
// login it still holds those it took). *first_dated tells whether the first
// check's date exists. 0 or the store's code.
int StoreLists(brellis::userdb::Access& access, const char* user, const PackedTable& packed,
               std::vector<std::uint8_t>& deleting, bool* first_dated) {
  namespace userdb = brellis::userdb;
  std::vector<std::uint8_t> inbound(userdb::kReadBufferSize);
  access.Prefetch(user, {userdb::kMailboxInbound, userdb::kMailboxDeleting, userdb::kPopFirstCheck});
  const int inbound_rc = access.Read(user, userdb::kMailboxInbound, inbound);
  if (inbound_rc < 0) return -inbound_rc;
  int rc = 0;
  if (inbound_rc == userdb::kFound) {
    inbound.resize(
        mailstore::KeepFirstOfEachNumber(inbound.data(), inbound.size(), packed.all.data(), packed.all.size()));
    rc = inbound.empty() ? access.Delete(user, userdb::kMailboxInbound)
                         : access.Write(user, userdb::kMailboxInbound, inbound.data(), inbound.size());
  }
  const int deleting_rc = rc == 0 ? access.Read(user, userdb::kMailboxDeleting, deleting) : 0;
  if (deleting_rc < 0) rc = -deleting_rc;
  if (rc == 0 && !packed.marked.empty()) {
    deleting.resize(deleting.size() - deleting.size() % kMaildropEntrySize);
    deleting.insert(deleting.end(), packed.marked.begin(), packed.marked.end());
    rc = access.Write(user, userdb::kMailboxDeleting, deleting.data(), deleting.size());
  }
  // An empty value, not a deleted key, when no message remains.
  if (rc == 0) rc = access.Write(user, userdb::kMailbox, packed.kept.data(), packed.kept.size());
  std::uint8_t first[platform::kDateTimeSize + 1];
  int length = 0;
  if (rc == 0) {
    const int found = access.ReadInto(user, userdb::kPopFirstCheck, first, sizeof first, &length);
    if (found < 0) rc = -found;
    *first_dated = found == userdb::kFound;
  }
  return rc;
}

// The session's update in one transaction: the lists, unless nothing of
// them changed since the login, and the dates. In that case the maildrop
// lock goes with the commit (a database server then has one round trip to
// make for both). The commit is on disk before it returns when it deletes
// anything, so that the closing reply that follows can promise the
// deletion.
int StoreCommit(brellis::userdb::Access& access, const char* user, const PackedTable& packed,
                const StoredLists& stored, std::vector<std::uint8_t>& deleting, brellis::NamedLock& maildrop_lock) {
  namespace userdb = brellis::userdb;
  if (!packed.marked.empty()) {
    if (const int rc = access.MakeDurable(); rc != 0) return rc;
  }
  const bool lists_changed = !stored.match_table || !packed.marked.empty();
  if (!lists_changed) deleting.clear();  // nothing pending to remove
  bool first_dated = stored.first_check_dated;
  userdb::Transaction transaction(access);
  int rc = transaction.begin_result();
  if (rc == 0 && lists_changed) rc = StoreLists(access, user, packed, deleting, &first_dated);
  if (rc == 0 && !first_dated) rc = access.WriteNow(user, userdb::kPopFirstCheck);
  if (rc == 0) rc = access.WriteNow(user, userdb::kPopLastCheck);
  if (rc == 0) rc = lists_changed ? transaction.Commit() : transaction.CommitReleasing(maildrop_lock);
  return rc;
}

}  // namespace

// The maildrop lock is held until the files are removed: it may end with
// the commit that follows their removal, or with the update when nothing
// was deleted. The list is stored first, with
// the deleted messages in MailboxDeleting;
// their files are removed only after that, and MailboxDeleting then keeps
// only those whose removal failed (logged). When Q_INI is not granted (or
// user.ini cannot be written), nothing is deleted and the stored list, which
// still holds every message of the snapshot, stays as it is. A kill at any
// point leaves MailboxDeleting for the next access to finish.
bool CommitMaildrop(int socket, const char* user, const char* maildir_path, MessageTable& table,
                    const StoredLists& stored, brellis::NamedLock& maildrop_lock) noexcept {
  const brellis::Trace trace(1057);
  namespace userdb = brellis::userdb;
  std::size_t deleted = 0;
  bool committed = false;
  try {
    std::vector<std::uint8_t> deleting(userdb::kReadBufferSize);
    const PackedTable packed(table);
    {
      userdb::Access access(1201, 1202, maildrop_lock.lease());
      committed = access.ok() && StoreCommit(access, user, packed, stored, deleting, maildrop_lock) == 0;
    }
    if (committed && !deleting.empty()) {
      char prefix[32];
      std::snprintf(prefix, sizeof prefix, "%05d CommitMaildrop()", socket);
      const std::size_t left = mailstore::RemoveListedFiles(maildir_path, deleting.data(), deleting.size(), prefix);
      deleted = (deleting.size() - left) / kMaildropEntrySize;
      // Still pending when this fails: the next login removes them again.
      // A transaction of one write: on a database server its lock, and the
      // maildrop lock after it, end with it, in the same round trip.
      userdb::Access access(1201, 1202, maildrop_lock.lease());
      userdb::Transaction transaction(access);
      if (access.ok() && transaction.begin_result() == 0 &&
          (left == 0 ? access.Delete(user, userdb::kMailboxDeleting)
                     : access.Write(user, userdb::kMailboxDeleting, deleting.data(), left)) == 0) {
        (void)transaction.CommitReleasing(maildrop_lock);
      }
    }
  } catch (...) {
    brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle, "%05d CommitMaildrop():out of memory", socket);
  }
  if (committed) {
    if (ServerSettings().debug) {
      brellis::LogFormatted(brellis::kLogToLogFile, brellis::kLogSingle, "%05d S   mailbox update: %d message(s) deleted",
                            socket, static_cast<int>(deleted));
    }
  } else {
    brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle,
                          "%05d mailbox update failed; no message deleted", socket);
  }
  table.clear();
  table.shrink_to_fit();
  return committed;
}

void RemoveStaleTemporaries(const char* dir) noexcept {
  try {
    mailstore::RemoveStaleTmpFiles(dir);
  } catch (...) {
    // Out of memory at start: the files stay for the next start.
  }
}

}  // namespace vornel
