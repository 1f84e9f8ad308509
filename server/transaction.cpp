// STAT, LIST, UIDL, DELE and RSET: the operations of the TRANSACTION state
// that work on the session's message table alone. Marked messages keep their
// numbers; they only drop out of the counts and listings. The unique id of
// a message is its file name in the mail store, stable across sessions.
// An empty mailbox lists as an empty listing; only the commands that name a
// message answer "no messages in mailbox".
#include <cinttypes>
#include <cstdio>

#include "brellis.h"
#include "retrieval_send.h"
#include "session.h"

namespace vornel {

namespace {

constexpr const char* kNoMessages = "-ERR no messages in mailbox";
constexpr const char* kOutOfRange = "-ERR invalid message; number out of range";

int Reply(int socket, const char* text) noexcept {
  const int rc = SendReply(socket, text);
  return rc != 0 ? rc : STATE_TRANSACTION;
}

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

// The checks LIST n and UIDL n share; nullptr when the reply is already made.
const MessageEntry* ListedMessage(int socket, int number, const MessageTable& table, int count,
                                  int& result) noexcept {
  if (count == 0) {
    result = Reply(socket, kNoMessages);
    return nullptr;
  }
  if (number < 1 || number > count) {
    result = Reply(socket, kOutOfRange);
    return nullptr;
  }
  const MessageEntry& entry = table[static_cast<std::size_t>(number) - 1];
  if (entry.marked) {
    char text[kReplyMax];
    std::snprintf(text, sizeof text, "-ERR message %ld has been marked for deletion",
                  static_cast<long>(number));
    result = Reply(socket, text);
    return nullptr;
  }
  return &entry;
}

// A whole listing: first line, one line per unmarked message, ".". Every
// line is logged like a reply of its own.
template <typename Format>
int SendListing(int socket, const char* first_line, const MessageTable& table, Format format) noexcept {
  AnswerBuffer answer(socket);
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

int fld_stat(int socket, MessageTable& table) noexcept {
  brellis::Trace trace(1056);
  (void)CountMessages(table);
  const Totals totals = CountUnmarked(table);
  char text[kReplyMax];
  std::snprintf(text, sizeof text, "+OK %ld %" PRId64, totals.count, totals.octets);
  return Reply(socket, text);
}

int fld_list(int socket, int number, MessageTable& table) noexcept {
  brellis::Trace trace(1052);
  const int count = CountMessages(table);
  char text[kReplyMax];
  if (number == -1) {
    const Totals totals = CountUnmarked(table);
    std::snprintf(text, sizeof text, "+OK %ld messages (%" PRId64 " octets)", totals.count,
                  totals.octets);
    return SendListing(socket, text, table,
                       [](char* out, std::size_t size, long n, const MessageEntry& entry) {
                         std::snprintf(out, size, "%ld %ld", n, static_cast<long>(entry.size));
                       });
  }
  int result = STATE_TRANSACTION;
  const MessageEntry* entry = ListedMessage(socket, number, table, count, result);
  if (entry == nullptr) return result;
  std::snprintf(text, sizeof text, "+OK %ld %ld", static_cast<long>(number),
                static_cast<long>(entry->size));
  return Reply(socket, text);
}

int fld_uidl(int socket, int number, MessageTable& table) noexcept {
  brellis::Trace trace(1053);
  const int count = CountMessages(table);
  if (number == -1) {
    return SendListing(socket, "+OK unique-id listing follows", table,
                       [](char* out, std::size_t size, long n, const MessageEntry& entry) {
                         std::snprintf(out, size, "%ld %s", n, entry.file_name);
                       });
  }
  int result = STATE_TRANSACTION;
  const MessageEntry* entry = ListedMessage(socket, number, table, count, result);
  if (entry == nullptr) return result;
  char text[kReplyMax];
  std::snprintf(text, sizeof text, "+OK %ld %s", static_cast<long>(number), entry->file_name);
  return Reply(socket, text);
}

int fld_dele(int socket, int number, MessageTable& table) noexcept {
  brellis::Trace trace(1051);
  const int count = CountMessages(table);
  if (count == 0) return Reply(socket, kNoMessages);
  if (number < 1 || number > count) return Reply(socket, kOutOfRange);
  MessageEntry& entry = table[static_cast<std::size_t>(number) - 1];
  char text[kReplyMax];
  if (entry.marked) {
    std::snprintf(text, sizeof text, "-ERR message %d already deleted", number);
    return Reply(socket, text);
  }
  entry.marked = true;  // the file goes when the session ends
  std::snprintf(text, sizeof text, "+OK message %d marked for deletion", number);
  return Reply(socket, text);
}

int fld_rset(int socket, const char* user, MessageTable& table) noexcept {
  brellis::Trace trace(1054);
  const int count = CountMessages(table);
  for (MessageEntry& entry : table) entry.marked = false;
  char text[kReplyMax];
  std::snprintf(text, sizeof text, "+OK %d messages ready for %s", count, user);
  return Reply(socket, text);
}

}  // namespace vornel
