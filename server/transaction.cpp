// STAT, LIST, UIDL, DELE and RSET: the operations of the TRANSACTION state
// that work on the session's message table alone. Marked messages keep their
// numbers; they only drop out of the counts and listings. The unique id of
// a message is its file name in the mail store, stable across sessions.
// An empty mailbox lists as an empty listing; only the commands that name a
// message answer "no messages in mailbox".
#include <cinttypes>
#include <cstdio>

#include "brellis.h"
#include "replies.h"
#include "retrieval_send.h"
#include "session.h"

namespace vornel {

namespace {

// Number and octets of the messages not marked for deletion.
struct Totals {
  long count = 0;
  std::int64_t octets = 0;
};

Totals CountUnmarked(const MessageTable& table) noexcept {
  Totals totals;
  for (const MessageEntry& entry : table) {
    if (entry.marked) continue;
    ++totals.count;
    totals.octets += entry.size;
  }
  return totals;
}

// A whole listing: first line, one line per unmarked message, ".". Every
// line is logged like a reply of its own.
template <typename Format>
int SendListing(Stream& stream, const char* first_line, const MessageTable& table, Format format) noexcept {
  AnswerBuffer answer(stream);
  answer.Line(first_line, true);
  char text[kReplyMax];
  long number = 0;
  for (const MessageEntry& entry : table) {
    ++number;
    if (entry.marked) continue;
    format(text, sizeof text, number, entry);
    answer.Line(text, true);
    const int rc = answer.SendIfFull();
    if (rc != 0) return rc;
  }
  answer.Line(".", true);
  const int rc = answer.Send();
  return rc != 0 ? rc : STATE_TRANSACTION;
}

}  // namespace

MessageEntry* CheckMessageNumber(Stream& stream, int number, MessageTable& table, const char* marked_format,
                                 int* result) noexcept {
  const int count = CountMessages(table);
  if (count == 0) {
    *result = Reply(stream, replies::kNoMessages, STATE_TRANSACTION);
    return nullptr;
  }
  if (number < 1 || number > count) {
    *result = Reply(stream, replies::kOutOfRange, STATE_TRANSACTION);
    return nullptr;
  }
  MessageEntry& entry = table[static_cast<std::size_t>(number) - 1];
  if (entry.marked) {
    char text[kReplyMax];
    std::snprintf(text, sizeof text, marked_format, number);
    *result = Reply(stream, text, STATE_TRANSACTION);
    return nullptr;
  }
  return &entry;
}

int fld_stat(Stream& stream, MessageTable& table) noexcept {
  brellis::Trace trace(1056);
  (void)CountMessages(table);
  const Totals totals = CountUnmarked(table);
  char text[kReplyMax];
  std::snprintf(text, sizeof text, replies::kStat, totals.count, totals.octets);
  return Reply(stream, text, STATE_TRANSACTION);
}

int fld_list(Stream& stream, int number, MessageTable& table) noexcept {
  brellis::Trace trace(1052);
  char text[kReplyMax];
  if (number == -1) {
    (void)CountMessages(table);
    const Totals totals = CountUnmarked(table);
    std::snprintf(text, sizeof text, replies::kListFirst, totals.count, totals.octets);
    return SendListing(stream, text, table,
                       [](char* out, std::size_t size, long n, const MessageEntry& entry) {
                         std::snprintf(out, size, replies::kListLine, n, static_cast<long>(entry.size));
                       });
  }
  int result = STATE_TRANSACTION;
  const MessageEntry* entry = CheckMessageNumber(stream, number, table, replies::kMarkedForDeletion, &result);
  if (entry == nullptr) return result;
  std::snprintf(text, sizeof text, replies::kListOne, static_cast<long>(number), static_cast<long>(entry->size));
  return Reply(stream, text, STATE_TRANSACTION);
}

int fld_uidl(Stream& stream, int number, MessageTable& table) noexcept {
  brellis::Trace trace(1053);
  if (number == -1) {
    (void)CountMessages(table);
    return SendListing(stream, replies::kUidlFirst, table,
                       [](char* out, std::size_t size, long n, const MessageEntry& entry) {
                         std::snprintf(out, size, replies::kUidlLine, n, entry.file_name().c_str());
                       });
  }
  int result = STATE_TRANSACTION;
  const MessageEntry* entry = CheckMessageNumber(stream, number, table, replies::kMarkedForDeletion, &result);
  if (entry == nullptr) return result;
  char text[kReplyMax];
  std::snprintf(text, sizeof text, replies::kUidlOne, static_cast<long>(number), entry->file_name().c_str());
  return Reply(stream, text, STATE_TRANSACTION);
}

int fld_dele(Stream& stream, int number, MessageTable& table) noexcept {
  brellis::Trace trace(1051);
  int result = STATE_TRANSACTION;
  MessageEntry* entry = CheckMessageNumber(stream, number, table, replies::kAlreadyDeleted, &result);
  if (entry == nullptr) return result;
  entry->marked = true;  // the file goes when the session ends
  char text[kReplyMax];
  std::snprintf(text, sizeof text, replies::kMarked, number);
  return Reply(stream, text, STATE_TRANSACTION);
}

int fld_rset(Stream& stream, const char* user, MessageTable& table) noexcept {
  brellis::Trace trace(1054);
  const int count = CountMessages(table);
  for (MessageEntry& entry : table) entry.marked = false;
  char text[kReplyMax];
  std::snprintf(text, sizeof text, replies::kReset, count, user);
  return Reply(stream, text, STATE_TRANSACTION);
}

}  // namespace vornel
