// The maildrop snapshot of a session and its write-back. The user database
// keeps, in the application named by the user: Mailbox and MailboxInbound,
// runs of 8-byte records (file number, signed size; little-endian), and the
// 12-byte date-time records POPFirstMailCheckDate and POPLastMailCheckDate.
#include <cstdio>
#include <cstring>
#include <vector>

#include "brellis.h"
#include "platform/datetime.h"
#include "platform/profile_store.h"
#include "protocol.h"
#include "settings.h"

namespace vornel {

namespace {

constexpr const char* kMailboxKey = "Mailbox";
constexpr const char* kInboundKey = "MailboxInbound";
constexpr const char* kFirstCheckKey = "POPFirstMailCheckDate";
constexpr const char* kLastCheckKey = "POPLastMailCheckDate";

// Reads a whole list value. The stored list holds at most 640 records, but
// a delivery may have appended more to MailboxInbound, and those must not be
// lost, so the buffer grows until the value fits (up to a sanity limit).
std::vector<std::uint8_t> ReadList(platform::Profile* profile, const char* user, const char* key) {
  constexpr std::size_t kReadLimit = std::size_t{1} << 24;
  std::size_t size = kMaildropMaxBytes;
  std::vector<std::uint8_t> value;
  while (true) {
    value.resize(size);
    const int n = platform::ProfileQuery(profile, user, key, value.data(), static_cast<int>(size));
    if (n < 0) {
      value.clear();
      return value;
    }
    if (static_cast<std::size_t>(n) < size || size >= kReadLimit) {
      value.resize(static_cast<std::size_t>(n) / kMaildropEntrySize * kMaildropEntrySize);
      return value;
    }
    size *= 2;
  }
}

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

long long AppendMaildropEntries(MessageTable& table, const std::uint8_t* bytes, std::size_t count,
                                std::size_t* taken) noexcept {
  long long sum = 0;
  std::size_t appended = 0;
  for (std::size_t at = 0; at + kMaildropEntrySize <= count && table.size() < kMaildropMaxEntries;
       at += kMaildropEntrySize) {
    const MaildropEntry stored = mailstore::UnpackEntry(bytes + at);
    MessageEntry entry;
    entry.file_number = stored.number;
    std::snprintf(entry.file_name, sizeof entry.file_name, "%x.msg", static_cast<unsigned>(stored.number));
    entry.enciphered = stored.size >= 0;
    // The most negative size has no positive counterpart; it is taken as
    // the largest size.
    entry.size = stored.size >= 0 ? stored.size : (stored.size == INT32_MIN ? INT32_MAX : -stored.size);
    table.push_back(entry);
    sum += entry.size;
    ++appended;
  }
  if (taken != nullptr) *taken = appended;
  return sum;
}

// Mailbox followed by MailboxInbound becomes the table, at most 640
// messages. The snapshot is stored back at once: Mailbox lists the table and
// MailboxInbound keeps only what did not fit, so that no message drops out of
// every list, neither beyond the 640th nor when the session never commits.
int LoadMaildrop(int socket, const char* user, MessageTable& table, platform::Profile* profile) noexcept {
  const brellis::Trace trace(1050);
  long long octets = 0;
  try {
    const std::vector<std::uint8_t> mailbox = ReadList(profile, user, kMailboxKey);
    const std::vector<std::uint8_t> inbound = ReadList(profile, user, kInboundKey);
    std::vector<std::uint8_t> all(mailbox);
    all.insert(all.end(), inbound.begin(), inbound.end());
    std::size_t taken = 0;
    octets = AppendMaildropEntries(table, all.data(), all.size(), &taken);
    const std::size_t rest = all.size() - taken * kMaildropEntrySize;
    if (!inbound.empty() || rest > 0) {
      std::vector<std::uint8_t> listed;
      PackTable(table, listed, false);
      // Both lists change together: a message is never listed twice or nowhere.
      int rc = platform::ProfileBeginTransaction(profile);
      if (rc == 0) {
        rc = platform::ProfileWriteData(profile, user, kMailboxKey, listed.data(), static_cast<int>(listed.size()));
      }
      if (rc == 0) {
        rc = rest > 0 ? platform::ProfileWriteData(profile, user, kInboundKey, all.data() + all.size() - rest,
                                                   static_cast<int>(rest))
                      : platform::ProfileWriteData(profile, user, kInboundKey, nullptr, 0);
      }
      if (rc == 0) rc = platform::ProfileCommitTransaction(profile);
      if (rc != 0) {
        brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle,
                              "%05d LoadMaildrop():list update failed rc=%d", socket, rc);
      }
    }
  } catch (...) {
    brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle, "%05d LoadMaildrop():out of memory", socket);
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
    {
      const brellis::ProfileAccess access(1201, 1202);
      if (access.locked() && access.profile() != nullptr) {
        platform::Profile* profile = access.profile();
        // The list and the dates are stored in one transaction: one flush to
        // disk while Q_INI is held. An empty value, not a deleted key, when
        // no message remains.
        static const std::uint8_t kNothing = 0;
        int rc = platform::ProfileBeginTransaction(profile);
        if (rc == 0) {
          rc = platform::ProfileWriteData(profile, user, kMailboxKey, kept.empty() ? &kNothing : kept.data(),
                                          static_cast<int>(kept.size()));
        }
        std::uint8_t now[platform::kDateTimeSize];
        platform::PackDateTime(platform::CurrentDateTime(), now);
        std::uint8_t first[platform::kDateTimeSize + 1];
        if (rc == 0 && platform::ProfileQuery(profile, user, kFirstCheckKey, first, sizeof first) <= 0) {
          rc = platform::ProfileWriteData(profile, user, kFirstCheckKey, now, sizeof now);
        }
        if (rc == 0) rc = platform::ProfileWriteData(profile, user, kLastCheckKey, now, sizeof now);
        if (rc == 0) rc = platform::ProfileCommitTransaction(profile);
        stored = rc == 0;
      }
    }
  } catch (...) {
    stored = false;
  }
  if (stored) {
    for (const MessageEntry& entry : table) {
      if (!entry.marked) continue;
      char path[kMailDirPathSize + kFileNameSize + 1];
      std::snprintf(path, sizeof path, "%s/%s", maildir_path, entry.file_name);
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
