// The two authorization states: USER names the maildrop, PASS checks the
// password against the user database, takes the maildrop lock and loads
// the snapshot.
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "brellis.h"
#include "brellis_userdb.h"
#include "line_rules.h"
#include "platform/socket.h"
#include "protocol.h"
#include "replies.h"
#include "settings.h"

namespace vornel {

namespace {

int QuitFromUser(Session& session, const char*) noexcept {
  const brellis::Trace site(1101);
  const int rc = SendShutdown(session.stream);
  session.shutdown_sent = rc == SESSION_QUIT;
  return rc;
}

int QuitFromPass(Session& session, const char*) noexcept {
  const brellis::Trace site(1102);
  const int rc = SendShutdown(session.stream);
  session.shutdown_sent = rc == SESSION_QUIT;
  return rc;
}

// The session holds an account's folder path as it is.
static_assert(kMailDirPathSize == brellis::userdb::kMailFolderPathMax + 1);

// The name is kept only when it can name a maildrop; otherwise PASS refuses
// the login like an unknown user, so that no buffer or lock name is overrun.
int User(Session& session, const char* argument) noexcept {
  if (int rc = 0; RefusePlaintextLogin(session, &rc)) return rc;
  const char* name = SkipBlanks(argument);
  session.user_refused = !IsUsableUserName(name);
  std::snprintf(session.user, sizeof session.user, "%s", session.user_refused ? "" : name);
  return Reply(session.stream, replies::kSendPass, STATE_PASS);
}

// Why a login was refused goes to the error file, with the peer's address;
// the password never does.
void LogRefusal(const Session& session, const char* reason) noexcept {
  char address[INET6_ADDRSTRLEN] = "";
  platform::FormatAddress(session.peer, address, sizeof address);
  brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle, "login refused: user=%s address=%s reason=%s",
                        session.user, address, reason);
}

// A refused password is answered after the failed-login delay, so that
// guessing costs the guesser time. The wait holds neither Q_INI nor a
// maildrop lock and blocks only this session's thread. Unknown users wait
// as long, so that the time does not tell which names exist.
int RefuseLogin(Session& session, const char* reason) noexcept {
  LogRefusal(session, reason);
  const int delay_ms = ServerSettings().failed_login_delay_ms;
  timespec left{delay_ms / 1000, static_cast<long>(delay_ms % 1000) * 1000000L};
  while (delay_ms > 0 && nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  return Reply(session.stream, replies::kBadLogin, SESSION_BAD_LOGIN);
}

// The user database could not tell whether the login is right: no refusal
// (the reason is none that the fail2ban filter bans on), the client may try
// again in this state.
int DatabaseUnavailable(Session& session) noexcept {
  LogRefusal(session, "user database not available");
  return Reply(session.stream, replies::kUserDatabaseBusy, STATE_PASS);
}

// The password is hashed first and checked under Q_INI, which is then
// released: the wait of up to 3 s for a busy maildrop holds nothing that
// other logins need. LoadMaildrop takes Q_INI again for the snapshot. On a
// store that several hosts share, the check's round trip also tries the
// maildrop lock and reads the lists: given the lock, the login needs no
// other round trip; else it waits as usual, and a refused login gives the
// lock up before its delay.
int Pass(Session& session, const char* argument) noexcept {
  if (int rc = 0; RefusePlaintextLogin(session, &rc)) return rc;
  const char* password = SkipBlanks(argument);
  if (session.user_refused || session.user[0] == '\0') {
    return RefuseLogin(session, session.user_refused ? "unusable name" : "unknown user");
  }
  int checked;
  bool locked = false;
  // The maildrop lock tried ahead and the lists read with it, for the
  // maildrop lock and the snapshot.
  brellis::userdb::LockTakenAhead ahead;
  {
    const brellis::userdb::PasswordHash hash(session.user, password);
    brellis::userdb::Access access(1103, 1107, brellis::userdb::Access::OnlyReads{});
    if (!access.ok()) return DatabaseUnavailable(session);
    access.Prefetch(session.user, {brellis::userdb::kUserPassword});
    TryMaildropLockAhead(access, session.user, ahead);
    const brellis::Trace site(1104);
    checked = access.CheckPassword(session.user, hash);
  }
  if (checked == 0) {
    locked =
        session.maildrop_lock.emplace(ahead, session.user, brellis::userdb::kMaildropLockWaitMs, 0, 1105).held();
  } else {
    ahead.Drop();
  }
  if (checked < 0) return DatabaseUnavailable(session);
  if (checked != 0) {
    return RefuseLogin(session, checked == 2 ? "unknown user" : "wrong password");
  }

  if (!locked) {
    session.maildrop_lock.reset();
    LogRefusal(session, "maildrop busy");
    return Reply(session.stream, replies::kMaildropLocked, SESSION_LOCKED);
  }
  const brellis::userdb::Account account(session.user);
  std::memcpy(session.maildir_path, account.folder(), std::strlen(account.folder()) + 1);  // 39 at most

  int loaded;
  {
    const brellis::Trace site(1106);
    loaded = LoadMaildrop(session.stream, session.user, session.table, session.stored, &ahead);
  }
  if (loaded != STATE_PASS) return loaded;
  session.maildrop_lock.reset();
  return Reply(session.stream, replies::kUserDatabaseBusy, STATE_PASS);
}

// CAPA and STLS are not named in the invalid-command replies, whose texts
// clients and scripts already know.
constexpr Command kUserCommands[] = {
    {"quit", QuitFromUser},
    {"user ", User},
    {"capa", Capa},
    {"stls", Stls},
};
constexpr Command kPassCommands[] = {
    {"quit", QuitFromPass},
    {"pass ", Pass},
    {"capa", Capa},
};
constexpr CommandTable kUserTable{kUserCommands, std::size(kUserCommands), replies::kUserStateCommands};
constexpr CommandTable kPassTable{kPassCommands, std::size(kPassCommands), replies::kPassStateCommands};

}  // namespace

// The account name rule of the user database, and a name that fits the
// session's buffer.
bool IsUsableUserName(const char* name) noexcept {
  return std::strlen(name) < kUserNameSize && brellis::userdb::IsUsableUserName(name);
}

int HandleUserState(Session& session) noexcept {
  const brellis::Trace trace(1004);
  return Dispatch(session, kUserTable);
}

int HandlePassState(Session& session) noexcept {
  const brellis::Trace trace(1005);
  const int result = Dispatch(session, kPassTable);
  // The command line held the password.
  explicit_bzero(session.command, sizeof session.command);
  return result;
}

}  // namespace vornel
