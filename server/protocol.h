// The session's state machine: command tables, the dispatcher, the state
// handlers and the maildrop operations that frame a TRANSACTION.
#pragma once

#include <cstddef>
#include <cstdint>

#include "session.h"

namespace brellis::userdb {
class Access;
}  // namespace brellis::userdb

namespace vornel {

class SessionAdmission;

// One command of a state: the word that must begin the command line
// (blank included where one must follow) and the handler that gets the text
// after the word.
struct Command {
  const char* word;
  Handler handler;
};

struct CommandTable {
  const Command* commands;
  std::size_t count;
  const char* invalid_format;  // "%s" is the common invalid-command text
};

// Runs the first command of table that begins the session's command line;
// any other line gets the table's invalid-command reply and keeps the state.
[[nodiscard]] int Dispatch(Session& session, const CommandTable& table) noexcept;

// The handler of the session's state for its command line. A state that
// is none of the three ends the session: SESSION_FAULT after a logged line.
[[nodiscard]] int HandleState(Session& session) noexcept;
[[nodiscard]] int HandleUserState(Session& session) noexcept;
[[nodiscard]] int HandlePassState(Session& session) noexcept;
[[nodiscard]] int HandleTransactionState(Session& session) noexcept;

// The closing reply; SESSION_QUIT when sent, else the socket error code.
[[nodiscard]] int SendShutdown(Stream& stream) noexcept;

// A user name that can name a maildrop: the user database's account name
// rule (which keeps the mail directory path within its buffer).
[[nodiscard]] bool IsUsableUserName(const char* name) noexcept;

// The whole session on a connected socket: the TLS handshake first when the
// connection is implicit TLS (POP3S), greeting, dialogue, end with the
// maildrop update; the socket is closed when it returns. The client's
// address is the socket's peer, or client when given (a connection through
// a trusted balancer); a connection of any other peer that begins with a
// PROXY header is closed unanswered. admission, when given, gives its place
// back just before the socket closes.
void ServeConnection(platform::Socket connection, bool implicit_tls, const sockaddr_storage* client = nullptr,
                     SessionAdmission* admission = nullptr) noexcept;

// The TLS handshake as server with the context new sessions get now (a
// reload does not touch a session that has begun): Stream::StartTls.
[[nodiscard]] int StartTls(Stream& stream) noexcept;

// Commands of every state (CAPA) and of the USER state (STLS).
[[nodiscard]] int Capa(Session& session, const char* argument) noexcept;
[[nodiscard]] int Stls(Session& session, const char* argument) noexcept;
// True when USER and PASS must be refused on this connection (TLS is
// required and not on); the refusal has then been sent, its result in *rc.
[[nodiscard]] bool RefusePlaintextLogin(Session& session, int* rc) noexcept;

// Maildrop snapshot and update. LoadMaildrop takes Q_INI itself; it returns
// STATE_TRANSACTION after its reply, the socket error code of that reply,
// or STATE_PASS, with no reply sent, when the lists could not be read.
// Given ahead, the lists read with the password check (TryMaildropLockAhead)
// serve the snapshot's first read.
[[nodiscard]] int LoadMaildrop(Stream& stream, const char* user, MessageTable& table, StoredLists& stored,
                               brellis::userdb::LockTakenAhead* ahead = nullptr) noexcept;
// On a store that several hosts share, the next read of access (the
// password check) also tries the user's maildrop lock and reads what
// LoadMaildrop reads first (brellis::userdb::Access::TryLockAhead), into
// ahead.
void TryMaildropLockAhead(brellis::userdb::Access& access, const char* user,
                          brellis::userdb::LockTakenAhead& ahead) noexcept;
// Appends the whole 8-byte records of bytes to table; returns the sum of
// the sizes appended.
long long AppendMaildropEntries(MessageTable& table, const std::uint8_t* bytes, std::size_t count) noexcept;
// The caller releases the maildrop lock afterwards, if it is still held.
// False when the update was not stored: nothing was deleted.
bool CommitMaildrop(int socket, const char* user, const char* maildir_path, MessageTable& table,
                    const StoredLists& stored, brellis::NamedLock& maildrop_lock) noexcept;
// Removes the temporary files of the suite in dir whose maker is gone.
void RemoveStaleTemporaries(const char* dir) noexcept;

}  // namespace vornel
