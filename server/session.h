// The POP3 session of vornel: the one object that owns everything of a
// connection, the state and outcome codes, the handler shape, the line I/O
// and the operations of the TRANSACTION state.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "brellis.h"
#include "mailstore.h"
#include "platform/socket_owner.h"
#include "stream.h"

namespace vornel {

// ---------------------------------------------------------------------------
// Results. Handlers return the state of the next command, an outcome that
// ends the session, or a socket error code (always above kSocketErrorBase).

enum SessionState : int {
  STATE_USER = 2,
  STATE_PASS = 3,
  STATE_TRANSACTION = 4,
};

enum SessionOutcome : int {
  SESSION_QUIT = -2,
  SESSION_BAD_LOGIN = -3,  // password refused; ends like SESSION_QUIT
  SESSION_LOCKED = -4,     // maildrop lock not granted
  SESSION_FAULT = -5,      // the session's own state is broken: no reply, no update
};

inline constexpr int RECEIVE_TIMEOUT = -31;
// Socket error codes are 10000 plus the BSD error number (platform/errors.h).
inline constexpr int kSocketErrorBase = 10000;

// ---------------------------------------------------------------------------
// Sizes of the session's buffers.

inline constexpr std::size_t kLineMax = 512;          // received characters per line
inline constexpr std::size_t kReplyMax = 512;         // reply text and log entry buffers
inline constexpr std::size_t kSendBufferSize = 8192;  // SendFormatted: 8191 characters
inline constexpr std::size_t kUserNameSize = 32;      // 31 characters and NUL
inline constexpr std::size_t kMailDirPathSize = 40;   // 39 characters and NUL
inline constexpr std::size_t kFileNameSize = 16;      // "%x.msg"

// The mail store's list record (Mailbox, MailboxInbound) is the one of the
// message file library.
using mailstore::MaildropEntry;
inline constexpr std::size_t kMaildropEntrySize = mailstore::kEntrySize;

// "%x.msg" of a file number, made when it is needed rather than kept per
// message.
struct FileName {
  char text[kFileNameSize];
  const char* c_str() const noexcept { return text; }
};

// One message of a session's table: 12 bytes, so that a maildrop of any
// size costs little memory.
struct MessageEntry {
  std::uint32_t file_number = 0;
  std::int32_t size = 0;    // octets, 0 or more
  bool enciphered = false;  // stored size was 0 or more
  bool marked = false;      // DELE sets it, RSET clears it

  FileName file_name() const noexcept;
};
static_assert(sizeof(MessageEntry) <= 12);

// The maildrop snapshot in message order. Message numbers of the protocol
// count from 1; positions in this table count from 0, so message n is
// table[n - 1]. Entries are only marked, never removed, during a session.
using MessageTable = std::vector<MessageEntry>;

// What the login left stored: whether the user's lists match the table
// (Mailbox lists exactly it, MailboxInbound none of it, MailboxDeleting
// nothing), and whether the first check's date exists. When both hold, a
// commit that deletes nothing has only the dates to store.
struct StoredLists {
  bool match_table = false;
  bool first_check_dated = false;
};

// What the login and logout lines of Vornel.log tell about a session.
struct SessionTally {
  bool logged_in = false;  // from the accepted PASS on
  int retrieved = 0;       // RETR answered with the message
  int topped = 0;          // TOP answered with the lines
  int deleted = 0;         // marked for deletion and stored by the update (0 when it failed)
  int record_slot = -1;    // the session's slot in the record of sessions in progress
};

// ---------------------------------------------------------------------------
// The session: everything of one connection, owned by its thread.

struct Session {
  [[nodiscard]] explicit Session(platform::Socket connection) noexcept
      : owned_socket(std::move(connection)), stream(owned_socket.get()) {}

  int socket() const noexcept { return owned_socket.get(); }

  platform::Socket owned_socket;                 // closed when the session goes
  Stream stream;                                 // the socket's bytes, plain or TLS, and the receive buffer
  int state = STATE_USER;
  sockaddr_storage peer{};                       // IPv4 or IPv6
  char command[kLineMax + 1] = {};               // last command line, prepared
  char user[kUserNameSize] = {};                 // lower case; empty until USER
  bool user_refused = false;                     // USER named no possible user
  char maildir_path[kMailDirPathSize] = {};      // MAILDIRPath "/" user, once locked
  std::optional<brellis::NamedLock> maildrop_lock;  // the lock named by user, while held
  bool shutdown_sent = false;                    // the closing reply went out
  MessageTable table;                            // from the accepted PASS on
  StoredLists stored;                            // as the login left the lists
  char text[kReplyMax] = {};                     // reply work buffer
  char log_text[kReplyMax] = {};                 // protocol log work buffer
  bool implicit_tls = false;                     // POP3S: TLS from the first byte
  SessionTally tally;                            // for the login and logout lines
};

// A state handler: the session and the argument text (the command line
// after the command word); returns a state, an outcome or a socket error.
using Handler = int (*)(Session& session, const char* argument);

// ---------------------------------------------------------------------------
// Line I/O of a session's stream. Results: 0, RECEIVE_TIMEOUT, or a socket
// error code.

// One raw line: CRs dropped, LF ends it, at most capacity bytes taken.
[[nodiscard]] int ReceiveRawLine(Stream& stream, char* buffer, int capacity) noexcept;
// One command line into destination (kLineMax + 1 bytes): cut at the first
// unprintable character and lowered. mode is always 1.
[[nodiscard]] int ReceiveLine(Stream& stream, char* destination, int mode) noexcept;
[[nodiscard]] int SendAll(Stream& stream, const char* bytes, int count) noexcept;
[[nodiscard]] int SendFormatted(Stream& stream, const char* format, ...) noexcept
    __attribute__((format(printf, 2, 3)));
// Sends text and CR LF; in debug mode logs "%05d S > %s".
[[nodiscard]] int SendReply(Stream& stream, const char* text) noexcept;
// SendReply, then result when it was sent, else the socket error code.
[[nodiscard]] int Reply(Stream& stream, const char* text, int result) noexcept;

// ---------------------------------------------------------------------------
// Operations of the TRANSACTION state. Each returns STATE_TRANSACTION after
// its reply, or the socket error code of the first line that failed.
// number -1 means "no argument" for fld_list and fld_uidl; lines -1 means
// the whole message for fld_retr (RETR), otherwise TOP's line count.

[[nodiscard]] int CountMessages(const MessageTable& table) noexcept;

// The message that number names, or nullptr after the reply that refuses
// it, whose result is then in *result: an empty maildrop, a number out of
// range, or a marked message (marked_format, "%d" the number).
[[nodiscard]] MessageEntry* CheckMessageNumber(Stream& stream, int number, MessageTable& table,
                                               const char* marked_format, int* result) noexcept;

[[nodiscard]] int fld_stat(Stream& stream, MessageTable& table) noexcept;
[[nodiscard]] int fld_list(Stream& stream, int number, MessageTable& table) noexcept;
[[nodiscard]] int fld_uidl(Stream& stream, int number, MessageTable& table) noexcept;
[[nodiscard]] int fld_dele(Stream& stream, int number, MessageTable& table) noexcept;
[[nodiscard]] int fld_rset(Stream& stream, const char* user, MessageTable& table) noexcept;
// *answered, when given, becomes true once the message (or its top) went out.
[[nodiscard]] int fld_retr(Stream& stream, const char* user, int number, int lines,
                           const char* maildir_path, MessageTable& table, bool* answered = nullptr) noexcept;
// The messages of table marked for deletion.
[[nodiscard]] int CountMarked(const MessageTable& table) noexcept;

}  // namespace vornel
