// The maildrop snapshot of a session and its write-back. The user database
// keeps, in the application named by the user: Mailbox and MailboxInbound,
// runs of 8-byte records (file number, signed size; little-endian), and the
// 12-byte date-time records POPFirstMailCheckDate and POPLastMailCheckDate.
#include <cstdio>
#include <cstring>
#include <vector>

#include "brellis.h"
#include "brellis_userdb.h"
#include "protocol.h"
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

// Mailbox followed by MailboxInbound becomes the table. The snapshot is
// stored back at once when MailboxInbound exists (whatever its length, so
// that stray bytes never shift an entry appended later) or Mailbox holds a
// partial record: Mailbox lists the table and MailboxInbound goes, so that
// no message drops out of every list when the session never commits.
// Takes Q_INI itself; the caller holds the maildrop lock.
int LoadMaildrop(int socket, const char* user, MessageTable& table) noexcept {
  const brellis::Trace trace(1050);
  namespace userdb = brellis::userdb;
  long long octets = 0;
  try {
    userdb::Access access(1103, 1107);
    std::vector<std::uint8_t> mailbox;
    std::vector<std::uint8_t> inbound;
    int rc = access.ok() ? access.Read(user, userdb::kMailbox, mailbox) : -1;
    const int inbound_rc = rc >= 0 ? access.Read(user, userdb::kMailboxInbound, inbound) : rc;
    if (rc < 0 || inbound_rc < 0) {
      // A failed read is no empty list: nothing is rewritten from half of it.
      brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle,
                            "%05d LoadMaildrop():user database read failed rc=%d", socket, rc < 0 ? rc : inbound_rc);
      return STATE_PASS;
    }
    table.reserve((mailbox.size() + inbound.size()) / kMaildropEntrySize);
    octets = AppendMaildropEntries(table, mailbox.data(), mailbox.size());
    octets += AppendMaildropEntries(table, inbound.data(), inbound.size());
    if (inbound_rc == userdb::kFound || mailbox.size() % kMaildropEntrySize != 0) {
      std::vector<std::uint8_t> listed;
      PackTable(table, listed, false);
      // Both lists change together: a message is never listed twice or nowhere.
      userdb::Transaction transaction(access);
      rc = transaction.begin_result();
      if (rc == 0) rc = access.Write(user, userdb::kMailbox, listed.data(), listed.size());
      if (rc == 0) rc = access.Delete(user, userdb::kMailboxInbound);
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
  std::snprintf(text, sizeof text, "+OK %s's mailbox has %d message(s) (%lld octets)", user,
                CountMessages(table), octets);
  const int rc = SendReply(socket, text);
  return rc != 0 ? rc : STATE_TRANSACTION;
}

// The list is written first and the marked files are deleted only after it
// was stored: when Q_INI is not granted (or user.ini cannot be written),
// nothing is deleted and the stored list, which still holds every message of
// the snapshot, stays as it is.
void CommitMaildrop(int socket, const char* user, const char* maildir_path, MessageTable& table) noexcept {
  const brellis::Trace trace(1057);
  int deleted = 0;
  bool stored = false;
  try {
    std::vector<std::uint8_t> kept;
    PackTable(table, kept, true);
    namespace userdb = brellis::userdb;
    userdb::Access access(1201, 1202);
    if (access.ok()) {
      // The list and the dates are stored in one transaction: one flush to
      // disk while Q_INI is held. An empty value, not a deleted key, when
      // no message remains.
      userdb::Transaction transaction(access);
      int rc = transaction.begin_result();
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
      stored = rc == 0;
    }
  } catch (...) {
    stored = false;
  }
  if (stored) {
    for (const MessageEntry& entry : table) {
      if (!entry.marked) continue;
      char path[kMailDirPathSize + kFileNameSize + 1];
      std::snprintf(path, sizeof path, "%s/%s", maildir_path, entry.file_name().c_str());
      std::remove(path);
      ++deleted;
    }
    if (ServerSettings().debug) {
      brellis::LogFormatted(brellis::kLogToLogFile, brellis::kLogSingle, "%05d S   mailbox update: %d message(s) deleted",
                            socket, deleted);
    }
  } else {
    brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle,
                          "%05d mailbox update failed; no message deleted", socket);
  }
  table.clear();
  table.shrink_to_fit();
}

}  // namespace vornel
