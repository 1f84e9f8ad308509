// The maildrop snapshot of a session and its write-back. The user database
// keeps, in the application named by the user: Mailbox and MailboxInbound,
// runs of 8-byte records (file number, signed size; little-endian), and the
// 12-byte date-time records POPFirstMailCheckDate and POPLastMailCheckDate,
// and MailboxDeleting, the 8-byte records of deletions whose files are not
// yet all removed.
#include <algorithm>
#include <cstdio>
#include <cstring>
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

// Mailbox followed by MailboxInbound becomes the table, each file number
// once and none that MailboxDeleting names. Left over from a session cut
// short, the files of MailboxDeleting are removed first, and the stale
// temporary files of the folder with them. The snapshot is stored back at
// once when MailboxInbound exists (whatever its length, so that stray bytes
// never shift an entry appended later), Mailbox holds a partial record or a
// repeated entry, or MailboxDeleting changed: Mailbox lists the table and
// MailboxInbound goes, so that no message drops out of every list when the
// session never commits. Takes Q_INI itself; the caller holds the maildrop
// lock.
int LoadMaildrop(int socket, const char* user, MessageTable& table) noexcept {
  const brellis::Trace trace(1050);
  namespace userdb = brellis::userdb;
  long long octets = 0;
  try {
    const std::string folder = std::string(brellis::MAILDIRPath) + "/" + user;
    const mailstore::Leftovers leftovers = mailstore::FindLeftovers(folder, mailstore::Place::kUserFolder);
    std::vector<std::uint8_t> listed(userdb::kReadBufferSize);
    std::vector<std::uint8_t> inbound(userdb::kReadBufferSize);
    std::vector<std::uint8_t> deleting(userdb::kReadBufferSize);
    userdb::Access access(1103, 1107);
    access.Prefetch(user, {userdb::kMailbox, userdb::kMailboxInbound, userdb::kMailboxDeleting});
    int rc = access.ok() ? access.Read(user, userdb::kMailbox, listed) : -1;
    const int inbound_rc = rc >= 0 ? access.Read(user, userdb::kMailboxInbound, inbound) : rc;
    const int deleting_rc = inbound_rc >= 0 ? access.Read(user, userdb::kMailboxDeleting, deleting) : inbound_rc;
    if (rc < 0 || inbound_rc < 0 || deleting_rc < 0) {
      // A failed read is no empty list: nothing is rewritten from half of it.
      brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle,
                            "%05d LoadMaildrop():user database read failed rc=%d", socket,
                            rc < 0 ? rc : (inbound_rc < 0 ? inbound_rc : deleting_rc));
      return STATE_PASS;
    }
    const bool partial = listed.size() % kMaildropEntrySize != 0;
    listed.resize(listed.size() - listed.size() % kMaildropEntrySize);
    listed.insert(listed.end(), inbound.begin(),
                  inbound.end() - static_cast<std::ptrdiff_t>(inbound.size() % kMaildropEntrySize));
    const std::size_t deleting_size = deleting.size();
    if (!deleting.empty()) {
      char prefix[32];
      std::snprintf(prefix, sizeof prefix, "%05d LoadMaildrop()", socket);
      deleting.resize(mailstore::RemoveListedFiles(folder.c_str(), deleting.data(), deleting.size(), prefix));
    }
    const std::size_t merged = listed.size();
    listed.resize(mailstore::KeepFirstOfEachNumber(listed.data(), listed.size(), deleting.data(), deleting.size()));
    table.reserve(listed.size() / kMaildropEntrySize);
    octets = AppendMaildropEntries(table, listed.data(), listed.size());
    mailstore::RemoveLeftovers(folder, leftovers, [&table](std::uint32_t number) {
      return std::any_of(table.begin(), table.end(),
                         [number](const MessageEntry& entry) { return entry.file_number == number; });
    });
    if (inbound_rc == userdb::kFound || partial || merged != listed.size() || deleting.size() != deleting_size) {
      // The lists change together: a message is never listed twice or nowhere.
      userdb::Transaction transaction(access);
      rc = transaction.begin_result();
      if (rc == 0) rc = access.Write(user, userdb::kMailbox, listed.data(), listed.size());
      if (rc == 0) rc = access.Delete(user, userdb::kMailboxInbound);
      if (rc == 0 && deleting.size() != deleting_size) {
        rc = deleting.empty() ? access.Delete(user, userdb::kMailboxDeleting)
                              : access.Write(user, userdb::kMailboxDeleting, deleting.data(), deleting.size());
      }
      if (rc == 0) rc = transaction.Commit();
      if (rc != 0) {
        brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle,
                              "%05d LoadMaildrop():list update failed rc=%d", socket, rc);
      }
    }
  } catch (...) {
    // A table cut short would be committed as the whole maildrop.
    brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle, "%05d LoadMaildrop():out of memory", socket);
    table.clear();
    return STATE_PASS;
  }
  char text[kReplyMax];
  std::snprintf(text, sizeof text, replies::kMaildropLoaded, user, CountMessages(table), octets);
  return Reply(socket, text, STATE_TRANSACTION);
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

// The list, the dates and the deleted messages as pending deletions, in one
// transaction; MailboxInbound keeps only entries the snapshot did not take
// (after a failed update at login it still holds those it took). The commit
// is on disk before it returns when it deletes anything, so that the
// closing reply that follows can promise the deletion.
int StoreCommit(brellis::userdb::Access& access, const char* user, const PackedTable& packed,
                std::vector<std::uint8_t>& deleting) {
  namespace userdb = brellis::userdb;
  const std::vector<std::uint8_t>& kept = packed.kept;
  const std::vector<std::uint8_t>& all = packed.all;
  const std::vector<std::uint8_t>& marked = packed.marked;
  std::vector<std::uint8_t> inbound(userdb::kReadBufferSize);
  if (!marked.empty()) {
    if (const int rc = access.MakeDurable(); rc != 0) return rc;
  }
  userdb::Transaction transaction(access);
  access.Prefetch(user, {userdb::kMailboxInbound, userdb::kMailboxDeleting, userdb::kPopFirstCheck});
  int rc = transaction.begin_result();
  const int inbound_rc = rc == 0 ? access.Read(user, userdb::kMailboxInbound, inbound) : 0;
  if (inbound_rc < 0) rc = -inbound_rc;
  if (rc == 0 && inbound_rc == userdb::kFound) {
    inbound.resize(mailstore::KeepFirstOfEachNumber(inbound.data(), inbound.size(), all.data(), all.size()));
    rc = inbound.empty() ? access.Delete(user, userdb::kMailboxInbound)
                         : access.Write(user, userdb::kMailboxInbound, inbound.data(), inbound.size());
  }
  const int deleting_rc = rc == 0 ? access.Read(user, userdb::kMailboxDeleting, deleting) : 0;
  if (deleting_rc < 0) rc = -deleting_rc;
  if (rc == 0 && !marked.empty()) {
    deleting.resize(deleting.size() - deleting.size() % kMaildropEntrySize);
    deleting.insert(deleting.end(), marked.begin(), marked.end());
    rc = access.Write(user, userdb::kMailboxDeleting, deleting.data(), deleting.size());
  }
  // An empty value, not a deleted key, when no message remains.
  if (rc == 0) rc = access.Write(user, userdb::kMailbox, kept.data(), kept.size());
  std::uint8_t first[platform::kDateTimeSize + 1];
  int length = 0;
  if (rc == 0) {
    const int found = access.ReadInto(user, userdb::kPopFirstCheck, first, sizeof first, &length);
    if (found < 0) rc = -found;
    if (found == userdb::kMissing) rc = access.WriteNow(user, userdb::kPopFirstCheck);
  }
  if (rc == 0) rc = access.WriteNow(user, userdb::kPopLastCheck);
  if (rc == 0) rc = transaction.Commit();
  return rc;
}

}  // namespace

// The list is stored first, with the deleted messages in MailboxDeleting;
// their files are removed only after that, and MailboxDeleting then keeps
// only those whose removal failed (logged). When Q_INI is not granted (or
// user.ini cannot be written), nothing is deleted and the stored list, which
// still holds every message of the snapshot, stays as it is. A kill at any
// point leaves MailboxDeleting for the next access to finish.
void CommitMaildrop(int socket, const char* user, const char* maildir_path, MessageTable& table) noexcept {
  const brellis::Trace trace(1057);
  namespace userdb = brellis::userdb;
  std::size_t deleted = 0;
  bool stored = false;
  try {
    std::vector<std::uint8_t> deleting(userdb::kReadBufferSize);
    const PackedTable packed(table);
    {
      userdb::Access access(1201, 1202);
      stored = access.ok() && StoreCommit(access, user, packed, deleting) == 0;
    }
    if (stored && !deleting.empty()) {
      char prefix[32];
      std::snprintf(prefix, sizeof prefix, "%05d CommitMaildrop()", socket);
      const std::size_t left = mailstore::RemoveListedFiles(maildir_path, deleting.data(), deleting.size(), prefix);
      deleted = (deleting.size() - left) / kMaildropEntrySize;
      // Still pending when this fails: the next login removes them again.
      userdb::Access access(1201, 1202);
      if (access.ok()) {
        (void)(left == 0 ? access.Delete(user, userdb::kMailboxDeleting)
                         : access.Write(user, userdb::kMailboxDeleting, deleting.data(), left));
      }
    }
  } catch (...) {
    brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle, "%05d CommitMaildrop():out of memory", socket);
  }
  if (stored) {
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
}

void RemoveStaleTemporaries(const char* dir) noexcept {
  try {
    mailstore::RemoveStaleTmpFiles(dir);
  } catch (...) {
    // Out of memory at start: the files stay for the next start.
  }
}

}  // namespace vornel
