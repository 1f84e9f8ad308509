// The TRANSACTION state: reads each command's argument and calls the
// operation on the session's message table. Words are tested in this order
// and the first match decides.
#include <algorithm>

#include "brellis.h"
#include "line_rules.h"
#include "protocol.h"
#include "replies.h"

namespace vornel {

namespace {

// The update is stored before the closing reply promises it. When it
// cannot be, the deletions stay undone and the reply says so (RFC 1939) in
// place of the closing reply.
int Quit(Session& s, const char*) noexcept {
  const int marked = CountMarked(s.table);
  const bool deleting = marked > 0;
  const bool stored = CommitMaildrop(s.socket(), s.user, s.maildir_path, s.table, s.stored, *s.maildrop_lock);
  s.tally.deleted = stored ? marked : 0;
  s.maildrop_lock.reset();
  if (stored || !deleting) return SESSION_QUIT;
  const int rc = Reply(s.stream, replies::kNotRemoved, SESSION_QUIT);
  s.shutdown_sent = rc == SESSION_QUIT;
  return rc;
}

int Dele(Session& s, const char* argument) noexcept {
  bool present = false;
  const int number = ReadNumberArgument(argument, &present);
  if (!present) return Reply(s.stream, replies::kDeleNeedsNumber, STATE_TRANSACTION);
  const brellis::Trace site(1108);
  return fld_dele(s.stream, number, s.table);
}

int List(Session& s, const char* argument) noexcept {
  bool present = false;
  const int number = ReadNumberArgument(argument, &present);
  const brellis::Trace site(present ? 1110 : 1109);
  return fld_list(s.stream, present ? number : -1, s.table);
}

int Noop(Session& s, const char*) noexcept { return Reply(s.stream, replies::kNoop, STATE_TRANSACTION); }

int Retr(Session& s, const char* argument) noexcept {
  bool present = false;
  const int number = ReadNumberArgument(argument, &present);
  if (!present) return Reply(s.stream, replies::kRetrNeedsNumber, STATE_TRANSACTION);
  const brellis::Trace site(1111);
  bool answered = false;
  const int rc = fld_retr(s.stream, s.user, number, -1, s.maildir_path, s.table, &answered);
  s.tally.retrieved += answered ? 1 : 0;
  return rc;
}

int Rset(Session& s, const char*) noexcept {
  const brellis::Trace site(1112);
  return fld_rset(s.stream, s.user, s.table);
}

int Stat(Session& s, const char*) noexcept {
  const brellis::Trace site(1113);
  return fld_stat(s.stream, s.table);
}

int Top(Session& s, const char* argument) noexcept {
  const TopArguments top = ReadTopArguments(argument);
  if (!top.has_number) {
    return Reply(s.stream, replies::kTopNeedsArguments, STATE_TRANSACTION);
  }
  if (!top.has_lines) return Reply(s.stream, replies::kTopNeedsLines, STATE_TRANSACTION);
  const brellis::Trace site(1114);
  bool answered = false;
  const int rc = fld_retr(s.stream, s.user, top.number, top.lines, s.maildir_path, s.table, &answered);
  s.tally.topped += answered ? 1 : 0;
  return rc;
}

int Uidl(Session& s, const char* argument) noexcept {
  bool present = false;
  const int number = ReadNumberArgument(argument, &present);
  const brellis::Trace site(present ? 1116 : 1115);
  return fld_uidl(s.stream, present ? number : -1, s.table);
}

constexpr Command kTransactionCommands[] = {
    {"quit", Quit}, {"dele", Dele}, {"list", List}, {"noop", Noop}, {"retr", Retr},
    {"rset", Rset}, {"stat", Stat}, {"top", Top},   {"uidl", Uidl}, {"capa", Capa},
};
// The length is taken from the array, so a command added there needs no change here.
constexpr CommandTable kTransactionTable{kTransactionCommands, std::size(kTransactionCommands),
                                         replies::kTransactionStateCommands};

}  // namespace

int HandleTransactionState(Session& session) noexcept {
  const brellis::Trace trace(1006);
  return Dispatch(session, kTransactionTable);
}

}  // namespace vornel
