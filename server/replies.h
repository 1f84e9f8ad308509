// Every reply text of the server, in one place: clients and scripts match
// these words, so they change only here and only on purpose. A format's
// arguments are named beside it; message numbers are the client's (from 1).
#pragma once

#include <cinttypes>

namespace vornel::replies {

// Session frame: host name, program name, version, program date.
inline constexpr char kGreeting[] = "+OK %s %s - v%s/%s ready.";
inline constexpr char kGreetingSet[] = "+OK %s";  // the administrator's text (VORNEL_GREETING)
inline constexpr char kShutdown[] = "+OK %s %s - v%s/%s shutdown.";
// QUIT whose update could not be stored: nothing was deleted.
inline constexpr char kNotRemoved[] = "-ERR some deleted messages not removed";

// A line no command of the state begins: the common text, then the
// commands the state names (CAPA and STLS are not named).
inline constexpr char kInvalidCommand[] = "-ERR Invalid command; valid commands:";
inline constexpr char kUserStateCommands[] = "%s  USER, QUIT";
inline constexpr char kPassStateCommands[] = "%s  PASS, QUIT";
inline constexpr char kTransactionStateCommands[] = "%s DELE, LIST, NOOP, RETR, RSET, STAT, TOP, QUIT, UIDL";

// Authorization.
inline constexpr char kSendPass[] = "+OK please send PASS command";
inline constexpr char kBadLogin[] = "-ERR invalid usercode or password";
inline constexpr char kUserDatabaseBusy[] = "-ERR user database not available; try again later";
inline constexpr char kMaildropLocked[] = "-ERR mailbox already locked";
inline constexpr char kMaildropLoaded[] = "+OK %s's mailbox has %d message(s) (%lld octets)";  // user, count, octets

// CAPA and TLS.
inline constexpr char kCapabilities[] = "+OK Capability list follows";
// Optional "USER\r\n", optional "STLS\r\n", version.
inline constexpr char kCapabilityLines[] = "%sTOP\r\nUIDL\r\nPIPELINING\r\n%sIMPLEMENTATION vornel-%s\r\n.\r\n";
inline constexpr char kNeedTls[] = "-ERR USER and PASS need an encrypted connection; send STLS first";
inline constexpr char kTlsNotAvailable[] = "-ERR TLS not available";
inline constexpr char kTlsActive[] = "-ERR TLS already active";
inline constexpr char kBeginTls[] = "+OK Begin TLS negotiation";

// Arguments of the TRANSACTION commands.
inline constexpr char kDeleNeedsNumber[] = "-ERR message number required (e.g. DELE 1)";
inline constexpr char kRetrNeedsNumber[] = "-ERR message number required (e.g.  RETR 1)";
inline constexpr char kTopNeedsArguments[] = "-ERR message number and line count required (e.g.  TOP 1 7)";
inline constexpr char kTopNeedsLines[] = "-ERR line count required (e.g.  TOP 1 7)";

// A message number that names no message to work on.
inline constexpr char kNoMessages[] = "-ERR no messages in mailbox";
inline constexpr char kOutOfRange[] = "-ERR invalid message; number out of range";
inline constexpr char kMarkedForDeletion[] = "-ERR message %d has been marked for deletion";  // number
inline constexpr char kAlreadyDeleted[] = "-ERR message %d already deleted";                 // number

// The TRANSACTION operations.
inline constexpr char kNoop[] = "+OK";
inline constexpr char kStat[] = "+OK %ld %" PRId64;                             // count, octets
inline constexpr char kListFirst[] = "+OK %ld messages (%" PRId64 " octets)";  // count, octets
inline constexpr char kListLine[] = "%ld %ld";                                  // number, size
inline constexpr char kListOne[] = "+OK %ld %ld";                               // number, size
inline constexpr char kUidlFirst[] = "+OK unique-id listing follows";
inline constexpr char kUidlLine[] = "%ld %s";     // number, file name
inline constexpr char kUidlOne[] = "+OK %ld %s";  // number, file name
inline constexpr char kMarked[] = "+OK message %d marked for deletion";  // number
inline constexpr char kReset[] = "+OK %d messages ready for %s";         // count, user
inline constexpr char kRetrFirst[] = "+OK %ld octets";                   // size
inline constexpr char kTopFirst[] = "+OK top of message follows";
inline constexpr char kCannotRead[] = "-ERR message %d cannot be read now";  // number

}  // namespace vornel::replies
