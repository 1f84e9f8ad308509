// mailuser: the administrator's command for the accounts in user.ini. It
// writes what no program of the suite writes (the user list, real names,
// EncryptMaxSize), sets passwords, and shows a user's keys decoded.
//
// Every command runs inside one profile access under Q_INI, and the writes of
// a command form one transaction: the database is changed completely or not
// at all. Passwords come from standard input (one line) or, on a terminal,
// from a prompt with echo off; they are never taken from the command line,
// shown or logged, and their buffers are wiped after use.
//
// Exit status: 0 done; 1 refused (usage, bad input, unknown user, ...);
// 2 the user database could not be used (lock, open or write failed), or
// ETC or MAILDIR cannot be used (one line on standard error says which).
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account_text.h"
#include "folder_move.h"
#include "kelvoran.h"
#include "brellis.h"
#include "brellis_owner.h"
#include "brellis_sessions.h"
#include "brellis_settings.h"
#include "brellis_userdb.h"
#include "mailstore.h"
#include "platform/errors.h"
#include "platform/profile_store.h"

namespace {

constexpr int kDone = 0;
constexpr int kRefused = 1;
constexpr int kDatabaseFailed = 2;

namespace userdb = brellis::userdb;

const char kUsage[] =
    "usage: mailuser list\n"
    "       mailuser --help | --version\n"
    "       mailuser add NAME [--real-name TEXT]   (password on standard input)\n"
    "       mailuser remove NAME [--purge]\n"
    "       mailuser rename OLD NEW                (password on standard input unless OLD and NEW\n"
    "                                              begin with the same two characters)\n"
    "       mailuser passwd NAME                   (password on standard input)\n"
    "       mailuser realname NAME TEXT\n"
    "       mailuser encrypt-max-size [KILOBYTES]\n"
    "       mailuser backup FILE\n"
    "       mailuser restore FILE\n"
    "       mailuser show NAME\n"
    "       mailuser who                           (POP3 sessions in progress on every host)\n";

int Refuse(const std::string& why) {
  std::fprintf(stderr, "mailuser: %s\n", why.c_str());
  return kRefused;
}

int Usage() {
  std::fputs(kUsage, stderr);
  return kRefused;
}

int DatabaseFailed(const char* what, int rc) {
  std::fprintf(stderr, "mailuser: %s (rc=%d)\n", what, rc);
  return kDatabaseFailed;
}

// ---------------------------------------------------------------------------
// Password input.

class Secret {
 public:
  Secret() = default;
  ~Secret() { explicit_bzero(text_, sizeof text_); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  char* data() { return text_; }
  static constexpr std::size_t capacity() { return sizeof(text_); }
  std::string_view view() const { return std::string_view(text_, std::strlen(text_)); }

 private:
  char text_[mailuser::kPasswordMax + 2] = {};
};

termios g_saved_terminal;
volatile sig_atomic_t g_echo_off = 0;

void RestoreEcho(int sig) {
  if (g_echo_off) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_terminal);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Reads one line from standard input without stdio, so that no copy stays
// in a stream buffer. False when the line does not fit the secret.
bool ReadLine(Secret& secret) {
  std::size_t n = 0;
  char c;
  bool fits = true;
  while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
    if (n + 1 < Secret::capacity()) {
      secret.data()[n++] = c;
    } else {
      fits = false;
    }
  }
  c = 0;
  if (n > 0 && secret.data()[n - 1] == '\r') --n;
  secret.data()[n] = '\0';
  return fits;
}

// Echo goes off (and what was typed ahead is dropped) before the prompt
// appears, so nothing typed after the prompt can be echoed.
bool PromptLine(const char* prompt, Secret& secret) {
  termios quiet = g_saved_terminal;
  quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
  g_echo_off = 1;
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  const bool fits = ReadLine(secret);
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_terminal);
  g_echo_off = 0;
  std::fputs("\n", stderr);
  return fits;
}

// "" when a usable password was read into secret, else why not.
std::string ReadPassword(Secret& secret) {
  if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &g_saved_terminal) == 0) {
    for (const int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGTSTP}) signal(sig, RestoreEcho);
    Secret again;
    const bool fits = PromptLine("New password: ", secret) && PromptLine("Retype new password: ", again);
    if (!fits) return "the password is longer than 128 characters";
    if (secret.view() != again.view()) return "the passwords do not match";
  } else if (!ReadLine(secret)) {
    return "the password is longer than 128 characters";
  }
  const std::string why = mailuser::CheckPassword(secret.view());
  if (!why.empty()) return why;
  if (secret.view().size() > mailuser::kPasswordSignificant)
    std::fputs("mailuser: note: only the first 8 characters of a password count\n", stderr);
  return "";
}

// ---------------------------------------------------------------------------
// The access of one command: Q_INI taken and user.ini open, or the reason
// why not as the exit status.
class Access : public userdb::Access {
 public:
  Access() : userdb::Access(0, 0) {
    // Q_INI lives in ETC as well: a missing ETC is not a busy database.
    const int rc = lock_result();
    if (!locked() && rc != platform::kErrorFileNotFound && rc != platform::kErrorPathNotFound) {
      status_ = DatabaseFailed("the user database is busy: Q_INI was not granted", lock_result());
    } else if (!userdb::Access::ok()) {
      char path[brellis::kUserIniPathMax + 1];
      (void)brellis::UserIniPath(path);
      std::fprintf(stderr, "mailuser: cannot open the user database %s\n", path);
      status_ = kDatabaseFailed;
    } else if (const int flushed = MakeDurable(); flushed != 0) {
      // An administrator's change is on disk when the command reports it.
      status_ = DatabaseFailed("cannot make the changes durable", flushed);
    }
    LastOfProcess();  // every command has this one access
  }
  bool ok() const { return status_ == kDone; }
  int status() const { return status_; }

  // The user list (with room for as many bytes more), or the exit status
  // when it cannot be read.
  int UserList(std::string& list, std::size_t room = 0) {
    const int rc = ReadString(userdb::kUserListApp, userdb::kUserListKey, list, room);
    return rc < 0 ? DatabaseFailed("cannot read the user list", rc) : kDone;
  }
  // A list that cannot be read lists nobody. One question of the process:
  // a plain search of the list, no parsed set of it.
  bool Listed(const std::string& name) {
    std::string list;
    return ReadString(userdb::kUserListApp, userdb::kUserListKey, list) == userdb::kFound &&
           userdb::ListHasName(list, name);
  }

  // Writes name's password hash and its date; 0 or the store's code.
  int WritePassword(const std::string& name, const Secret& password) {
    const char* hash = brellis::crypt(password.view().data(), name.c_str());
    if (hash == nullptr || std::strlen(hash) != userdb::kPasswordHashLength) return -1;
    const int rc = WriteString(name.c_str(), userdb::kUserPassword, hash);
    return rc != 0 ? rc : WriteNow(name.c_str(), userdb::kUserPasswordDate);
  }
  int WriteRealName(const std::string& name, const std::string& text) {
    return text.empty() ? Delete(name.c_str(), userdb::kUserRealName)
                        : WriteString(name.c_str(), userdb::kUserRealName, text.c_str());
  }

 private:
  int status_ = kDone;
};

// The writes of one command: stored together by Finish, or not at all.
class Change : public userdb::Transaction {
 public:
  explicit Change(Access& access) : userdb::Transaction(access) {}
  // The exit status of the command whose writes ended in rc.
  int Finish(int rc) {
    if (begin_result() != 0) return DatabaseFailed("cannot begin a change of the user database", begin_result());
    if (rc == 0) rc = Commit();
    return rc == 0 ? kDone : DatabaseFailed("cannot write the user database; nothing was changed", rc);
  }
};

// 1 when name's application holds any key of a user, 0 when none, or the
// store's negative code when it cannot be read.
int HasKeys(Access& access, const std::string& name) {
  std::vector<std::uint8_t> value;
  for (const userdb::KeyInfo& info : userdb::kUserKeys) {
    const int rc = access.Read(name.c_str(), info.key, value);
    if (rc != userdb::kMissing) return rc == userdb::kFound ? 1 : rc;
  }
  return 0;
}

// Where an account lives (userdb::Account): its keys and its list entry
// under the name as given, its maildrop lock under that name too (a session
// locks the name it logged in with), and its mail folder, which a name with
// upper-case letters does not have: that folder is the lower-case account's.
struct Place {
  std::string name;    // the maildrop lock's
  std::string folder;  // empty: none
};

Place PlaceOf(const std::string& name) {
  const userdb::Account account(name);
  return Place{account.lock_name(), account.folder()};
}

// The listed name that differs from name only in case, or "" when none.
std::string CaseVariantListed(std::string_view list, std::string_view name) {
  for (const std::string_view listed : userdb::ListNames(list)) {
    if (listed != name && userdb::EqualIgnoringCase(listed, name)) return std::string(listed);
  }
  return "";
}

// True when the folder exists and holds anything: mail of a former account.
bool FolderHoldsMail(const std::string& folder) {
  std::error_code ec;
  return std::filesystem::is_directory(folder, ec) && !std::filesystem::is_empty(folder, ec);
}

// The store that the first account or a restore needs, made when missing
// or without its table: no program but this one makes a store (to the
// others a missing one is not an empty one).
int MakeStore() {
  char path[brellis::kUserIniPathMax + 1];
  if (!brellis::UserIniPath(path)) return kDone;  // main has refused it already
  const int rc = platform::ProfileCreate(path);
  return rc == 0 ? kDone : DatabaseFailed("cannot create the user database", rc);
}

// ---------------------------------------------------------------------------
// Commands.

int List() {
  Access access;
  if (!access.ok()) return access.status();
  std::string list;
  if (const int status = access.UserList(list); status != kDone) return status;
  for (const std::string_view name : userdb::ListNames(list)) std::printf("%.*s\n", static_cast<int>(name.size()), name.data());
  return kDone;
}

int Add(const std::string& name, const std::string* real_name) {
  Secret password;
  const std::string why = ReadPassword(password);
  if (!why.empty()) return Refuse(why);

  if (const int status = MakeStore(); status != kDone) return status;
  Access access;
  if (!access.ok()) return access.status();
  std::string list;
  if (const int status = access.UserList(list, 1 + name.size()); status != kDone) return status;
  if (userdb::ListHasName(list, name)) return Refuse("user " + name + " already exists");
  if (const std::string other = CaseVariantListed(list, name); !other.empty())
    return Refuse("user " + other + " differs from " + name + " only in case; both would have one mail folder");
  // A new account starts empty: what a former one of the name left would
  // otherwise become its mail (the server serves its lists, kelvoran lists
  // the files of its folder).
  const int keys = HasKeys(access, name);
  if (keys < 0) return DatabaseFailed("cannot read the user database", keys);
  if (keys > 0 || FolderHoldsMail(PlaceOf(name).folder)) {
    return Refuse("a former account " + name + " left keys or mail behind; 'mailuser remove " + name +
                  " --purge' deletes them");
  }
  const std::size_t before = list.size();
  userdb::AppendNameInPlace(list, name);
  if (before < userdb::kClassicValueSize && list.size() >= userdb::kClassicValueSize) {
    std::fputs("mailuser: note: the user list is now longer than 5119 bytes; readers outside this suite that read "
               "5120 bytes of it no longer see every user (see the README)\n",
               stderr);
  }

  Change change(access);
  int rc = access.Write(userdb::kUserListApp, userdb::kUserListKey, list.data(), list.size());
  if (rc == 0) rc = access.WritePassword(name, password);
  if (rc == 0 && real_name != nullptr) rc = access.WriteRealName(name, *real_name);
  return change.Finish(rc);
}

// Takes name off the list. --purge also deletes its keys and its mail
// folder, also for a name that is no longer listed; it waits for no POP3
// session of the user (the maildrop lock) and deletes the folder only once
// the keys are gone, so that no message stays listed without its file.
int Remove(const std::string& name, bool purge) {
  Access access;
  if (!access.ok()) return access.status();
  std::string list;
  if (const int status = access.UserList(list); status != kDone) return status;
  const bool found = userdb::ListHasName(list, name);
  const Place place = PlaceOf(name);
  const std::string& folder = place.folder;
  std::error_code ec;
  const bool has_folder =
      purge && !folder.empty() && std::filesystem::exists(std::filesystem::symlink_status(folder, ec));
  if (!found) {
    if (!purge) return Refuse("unknown user " + name);
    if (!has_folder) {
      const int keys = HasKeys(access, name);
      if (keys < 0) return DatabaseFailed("cannot read the user database", keys);
      if (keys == 0) return Refuse("unknown user " + name);
    }
  }

  std::optional<brellis::NamedLock> maildrop;
  if (purge) {
    maildrop.emplace(place.name.c_str(), userdb::kMaildropLockWaitMs, 0);
    if (!maildrop->held()) return Refuse("user " + name + " is logged in over POP3; try again later");
  }
  {
    Change change(access);
    int rc = found ? access.WriteString(userdb::kUserListApp, userdb::kUserListKey,
                                        userdb::RemoveName(list, name).c_str())
                   : 0;
    if (rc == 0 && purge) rc = access.DeleteApplication(name.c_str());
    if (const int status = change.Finish(rc); status != kDone) return status;
  }
  if (has_folder) {
    std::filesystem::remove_all(folder, ec);
    if (ec) {
      std::fprintf(stderr, "mailuser: the keys are deleted, but the mail folder %s was not: %s\n", folder.c_str(),
                   ec.message().c_str());
      return kDatabaseFailed;
    }
  }
  return kDone;
}

// ---------------------------------------------------------------------------
// Rename: keys, list entry, mail folder and maildrop lock move together.
//
// Under one access, with the maildrop locks of both names held: the journal
// is written, the new folder is built beside the old one (messages
// enciphered under the old name's key enciphered again, the others linked)
// and moved into place, and then one transaction moves the keys and
// replaces the name in the user list. Only then does the old folder go. A
// run killed before the commit leaves the old account whole (the new
// folder is unlisted); after it, the new one. The next run of the tool
// finishes or undoes what the journal names.

std::string JournalPath() { return std::string(brellis::GetETCPath()) + "/mailuser-rename.journal"; }
std::string StagingFolder(const std::string& new_name) {
  return std::string(brellis::GetMAILDIRPath()) + "/.rename." + new_name;
}

// For tests: the run ends at once (as by kill -9) after the named step.
void KillPointForTests(const char* step) {
  const char* at = std::getenv("MAILUSER_TEST_KILL_AT");
  if (at != nullptr && std::strcmp(at, step) == 0) raise(SIGKILL);
}

// The list with old replaced by new_name where old stood.
std::string RenamedList(std::string_view list, std::string_view old, std::string_view new_name) {
  std::string renamed;
  for (const std::string_view name : userdb::ListNames(list)) {
    if (!renamed.empty()) renamed += ';';
    renamed += name == old ? new_name : name;
  }
  return renamed;
}

// Removes a folder this tool made or left; false (said on stderr) when it
// could not.
bool RemoveFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) std::fprintf(stderr, "mailuser: cannot remove %s: %s\n", folder.c_str(), ec.message().c_str());
  return !ec;
}

// Finishes or undoes the rename the journal names (one that a killed run
// left, said so when left). kDone, or the exit status.
int FinishRename(Access& access, bool left) {
  const std::string journal = JournalPath();
  std::string old_name, new_name;
  if (!mailuser::ReadJournal(journal, &old_name, &new_name)) {
    std::error_code ec;
    if (std::filesystem::exists(journal, ec)) {
      std::fprintf(stderr, "mailuser: %s cannot be read; look at it and remove it\n", journal.c_str());
      return kDatabaseFailed;
    }
    return kDone;
  }
  std::string list;
  if (const int status = access.UserList(list); status != kDone) return status;
  const bool finished = userdb::ListHasName(list, new_name) && !userdb::ListHasName(list, old_name);
  const Place old_place = PlaceOf(old_name);
  const Place new_place = PlaceOf(new_name);
  bool removed = RemoveFolder(StagingFolder(new_name));
  if (finished && !old_place.folder.empty() && old_place.folder != new_place.folder) {
    removed = RemoveFolder(old_place.folder) && removed;
  } else if (!finished && !new_place.folder.empty() && new_place.folder != old_place.folder) {
    removed = RemoveFolder(new_place.folder) && removed;
  }
  if (!removed) return kDatabaseFailed;
  if (left) {
    std::fprintf(stderr, "mailuser: the rename of %s to %s that was cut short is %s\n", old_name.c_str(),
                 new_name.c_str(), finished ? "finished" : "undone");
  }
  if (unlink(journal.c_str()) != 0) return DatabaseFailed("cannot remove the rename journal", errno);
  return kDone;
}

// The file numbers a user's lists name enciphered (size 0 or more) and plain.
void ListedForms(const std::vector<std::uint8_t>& records, std::set<std::uint32_t>& enciphered,
                 std::set<std::uint32_t>& plain) {
  for (std::size_t at = 0; at + mailstore::kEntrySize <= records.size(); at += mailstore::kEntrySize) {
    const mailstore::MaildropEntry entry = mailstore::UnpackEntry(records.data() + at);
    (entry.size >= 0 ? enciphered : plain).insert(entry.number);
  }
}

// Why old_name may not become new_name in list, or "" when it may.
std::string RenameRefusal(Access& access, const std::string& list, const std::string& old_name,
                          const std::string& new_name, int* status) {
  *status = kRefused;
  if (!userdb::ListHasName(list, old_name)) return "unknown user " + old_name;
  if (userdb::ListHasName(list, new_name)) return "user " + new_name + " already exists";
  if (const std::string other = CaseVariantListed(list, new_name); !other.empty() && other != old_name)
    return "user " + other + " differs from " + new_name + " only in case; both would have one mail folder";
  const int keys = HasKeys(access, new_name);
  if (keys < 0) {
    *status = DatabaseFailed("cannot read the user database", keys);
    return "";
  }
  const std::string& old_folder = PlaceOf(old_name).folder;
  const std::string& new_folder = PlaceOf(new_name).folder;
  if (keys > 0 || (new_folder != old_folder && FolderHoldsMail(new_folder)))
    return "a former account " + new_name + " left keys or mail behind; 'mailuser remove " + new_name +
           " --purge' deletes them";
  *status = kDone;
  return "";
}

// Builds the new folder beside the old one and moves it into place, still
// unlisted. "" when done (or when there is no folder), else what failed.
std::string MoveFolder(const std::string& old_name, const std::string& new_name, const std::string& tmp,
                       const std::set<std::uint32_t>& enciphered, const std::set<std::uint32_t>& plain) {
  const std::string old_folder = PlaceOf(old_name).folder;
  const std::string new_folder = PlaceOf(new_name).folder;
  std::error_code ec;
  if (old_folder.empty() || old_folder == new_folder || !std::filesystem::is_directory(old_folder, ec)) return "";
  const std::string staging = StagingFolder(new_name);
  if (!RemoveFolder(staging)) return "cannot clear " + staging;
  std::string why = mailuser::StageFolder(old_folder, staging, tmp, old_name.c_str(), new_name.c_str(), enciphered, plain);
  KillPointForTests("staged");
  // An empty folder of the new name gives way; one with mail was refused.
  if (why.empty() && rmdir(new_folder.c_str()) != 0 && errno != ENOENT) why = "cannot replace " + new_folder;
  if (why.empty() && rename(staging.c_str(), new_folder.c_str()) != 0)
    why = std::string("cannot move the new folder into place: ") + std::strerror(errno);
  return why;
}

int Rename(const std::string& old_name, const std::string& new_name) {
  if (userdb::HasUpperCase(new_name)) return Refuse("a user name with upper-case letters can never log in over POP3");
  if (old_name == new_name) return Refuse("the names are the same");
  // The password hash is salted with the name's first two characters: a
  // hash of another salt cannot be moved, the password is needed again.
  const bool same_salt = old_name.substr(0, 2) == new_name.substr(0, 2);
  Secret password;
  if (!same_salt) {
    if (const std::string why = ReadPassword(password); !why.empty()) return Refuse(why);
  }
  Access access;
  if (!access.ok()) return access.status();
  if (const int status = FinishRename(access, true); status != kDone) return status;
  const std::string tmp = brellis::GetTMPPath();
  std::string list;
  if (const int status = access.UserList(list, new_name.size()); status != kDone) return status;
  int status = kDone;
  if (const std::string why = RenameRefusal(access, list, old_name, new_name, &status); !why.empty())
    return Refuse(why);
  if (status != kDone) return status;
  // No session of either name while the mail moves (as for a purge: one
  // try of a session's wait, under Q_INI).
  brellis::NamedLock old_lock(PlaceOf(old_name).name.c_str(), userdb::kMaildropLockWaitMs, 0);
  if (!old_lock.held()) return Refuse("user " + old_name + " is logged in over POP3; try again later");
  brellis::NamedLock new_lock(PlaceOf(new_name).name.c_str(), userdb::kMaildropLockWaitMs, 0);
  if (!new_lock.held()) return Refuse("user " + new_name + " is logged in over POP3; try again later");

  std::vector<std::pair<const char*, std::vector<std::uint8_t>>> values;
  std::set<std::uint32_t> enciphered, plain;
  for (const userdb::KeyInfo& info : userdb::kUserKeys) {
    std::vector<std::uint8_t> value;
    const int rc = access.Read(old_name.c_str(), info.key, value);
    if (rc < 0) return DatabaseFailed("cannot read the user database", rc);
    if (rc != userdb::kFound) continue;
    if (info.encoding == userdb::Encoding::kMaildropList) ListedForms(value, enciphered, plain);
    values.emplace_back(info.key, std::move(value));
  }

  if (const std::string why = mailuser::WriteJournal(JournalPath(), old_name, new_name); !why.empty()) {
    std::fprintf(stderr, "mailuser: %s; nothing was renamed\n", why.c_str());
    return kDatabaseFailed;
  }
  if (const std::string why = MoveFolder(old_name, new_name, tmp, enciphered, plain); !why.empty()) {
    std::fprintf(stderr, "mailuser: %s; nothing was renamed\n", why.c_str());
    (void)FinishRename(access, false);  // undoes the folder; a failure is said on stderr
    return kDatabaseFailed;
  }
  KillPointForTests("moved");
  int committed = kDone;
  {
    Change change(access);
    int rc = 0;
    for (const auto& [key, value] : values) {
      if (rc == 0) rc = access.Write(new_name.c_str(), key, value.data(), value.size());
    }
    if (rc == 0 && !same_salt) rc = access.WritePassword(new_name, password);
    if (rc == 0) rc = access.DeleteApplication(old_name.c_str());
    if (rc == 0) {
      rc = access.WriteString(userdb::kUserListApp, userdb::kUserListKey,
                              RenamedList(list, old_name, new_name).c_str());
    }
    committed = change.Finish(rc);
  }
  if (committed != kDone) {
    (void)FinishRename(access, false);  // undoes the folder; the keys were not changed
    return committed;
  }
  KillPointForTests("committed");
  return FinishRename(access, false);
}

// ---------------------------------------------------------------------------
// Backup and restore.

constexpr const char* kOnDatabaseServer =
    "the user database is on a database server: copy its tables brellis_profile and brellis_lock_holder with "
    "pg_dump (see the README)";

// A consistent copy while servers run: the store's own snapshot, no lock.
int Backup(const std::string& file) {
  const int rc = userdb::Backup(file.c_str());
  if (rc == platform::kErrorInvalidFunction) return Refuse(kOnDatabaseServer);
  return rc == 0 ? kDone : DatabaseFailed(("cannot write the copy " + file).c_str(), rc);
}

// The copy replaces the database in one write under Q_INI, the database as
// it was kept beside it first (ETC/user.ini.before-restore). Then every
// user's list is rebuilt from the folder, as kelvoran does: mail delivered
// since the copy is listed again, mail deleted since is not.
int Restore(const std::string& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return Refuse("no copy of the user database at " + file);
  if (const int status = MakeStore(); status != kDone) return status;
  {
    Access access;
    if (!access.ok()) return access.status();
    const std::string before = std::string(brellis::GetETCPath()) + "/user.ini.before-restore";
    int rc = userdb::Backup(before.c_str());
    if (rc == platform::kErrorInvalidFunction) return Refuse(kOnDatabaseServer);
    if (rc != 0) return DatabaseFailed(("cannot keep the database as it was in " + before).c_str(), rc);
    rc = access.Restore(file.c_str());
    if (rc == platform::kErrorOpenFailed) return Refuse(file + " is no copy of the user database");
    if (rc != 0) return DatabaseFailed("cannot restore the copy; nothing was changed", rc);
  }
  const int rescan = kelvoran::Run();
  if (rescan == 0) return kDone;
  std::fprintf(stderr, "mailuser: the copy is restored, but some users' lists could not be rebuilt yet (status %d): "
               "run kelvoran again later\n", rescan);
  return kDatabaseFailed;
}

int Passwd(const std::string& name) {
  Secret password;
  const std::string why = ReadPassword(password);
  if (!why.empty()) return Refuse(why);

  Access access;
  if (!access.ok()) return access.status();
  if (!access.Listed(name)) return Refuse("unknown user " + name);
  Change change(access);
  return change.Finish(access.WritePassword(name, password));
}

int RealName(const std::string& name, const std::string& text) {
  Access access;
  if (!access.ok()) return access.status();
  if (!access.Listed(name)) return Refuse("unknown user " + name);
  const int rc = access.WriteRealName(name, text);
  return rc == 0 ? kDone : DatabaseFailed("cannot write the user database; nothing was changed", rc);
}

int EncryptMaxSize(const char* text) {
  std::int32_t kilobytes = 0;
  if (text != nullptr && !mailuser::ParseKilobytes(text, &kilobytes))
    return Refuse("EncryptMaxSize must be a number of kilobytes from 0 to 2147483647");
  Access access;
  if (!access.ok()) return access.status();
  if (text == nullptr) {
    std::vector<std::uint8_t> value;
    const int rc = access.Read(userdb::kServerApp, userdb::kEncryptMaxSize, value);
    if (rc < 0) return DatabaseFailed("cannot read the user database", rc);
    if (rc == userdb::kMissing) {
      std::printf("EncryptMaxSize: not set\n");
    } else {
      std::printf("EncryptMaxSize: %s\n", mailuser::FormatInteger(value.data(), value.size()).c_str());
    }
    return kDone;
  }
  const int rc = access.WriteInt32(userdb::kServerApp, userdb::kEncryptMaxSize, kilobytes);
  return rc == 0 ? kDone : DatabaseFailed("cannot write the user database; nothing was changed", rc);
}

using userdb::Encoding;
using userdb::KeyInfo;

void ShowValue(const KeyInfo& info, const std::vector<std::uint8_t>& value) {
  const std::uint8_t* bytes = value.data();
  const std::size_t length = value.size();
  switch (info.encoding) {
    case Encoding::kSecret:
      // The hash is as good as the password to whoever can run crypt.
      std::printf("%s: set\n", info.key);
      break;
    case Encoding::kString:
      std::printf("%s: %s\n", info.key, mailuser::FormatText(bytes, length).c_str());
      break;
    case Encoding::kInteger:
      std::printf("%s: %s\n", info.key, mailuser::FormatInteger(bytes, length).c_str());
      break;
    case Encoding::kDateTime:
      std::printf("%s: %s\n", info.key, mailuser::FormatDateTime(bytes, length).c_str());
      break;
    case Encoding::kMaildropList: {
      std::printf("%s: %zu entries\n", info.key, length / 8);
      for (const std::string& line : mailuser::FormatMaildropList(bytes, length)) std::printf("  %s\n", line.c_str());
      break;
    }
    case Encoding::kOpaque:
      std::printf("%s: %s\n", info.key, mailuser::FormatBytes(bytes, length).c_str());
      break;
  }
}

int Show(const std::string& name) {
  Access access;
  if (!access.ok()) return access.status();
  const bool listed = access.Listed(name);
  std::vector<std::pair<const KeyInfo*, std::vector<std::uint8_t>>> present;
  for (const KeyInfo& info : userdb::kUserKeys) {
    std::vector<std::uint8_t> value;
    const int rc = access.Read(name.c_str(), info.key, value);
    if (rc < 0) return DatabaseFailed("cannot read the user database", rc);
    if (!value.empty()) present.emplace_back(&info, std::move(value));
  }
  if (!listed && present.empty()) return Refuse("unknown user " + name);
  std::printf("User: %s\n", name.c_str());
  std::printf("Listed: %s\n", listed ? "yes" : "no (cannot log in)");
  for (const auto& [info, value] : present) ShowValue(*info, value);
  return kDone;
}

// The POP3 sessions in progress, oldest first: user, client address, login
// time (local), how the connection is protected, and the server's host and
// process. Read from the servers' record in ETC and from the lists that
// the standalone servers of every host sharing the user database publish
// there (an access of the user database; stale lists are removed).
int Who() {
  std::vector<brellis::sessions::Session> found;
  int published = 0;
  if (const int rc = brellis::sessions::ListEverywhere(brellis::ETCPath, found, &published); rc != 0) {
    std::fprintf(stderr, "mailuser: cannot read the record of sessions in %s/%s: %s\n", brellis::ETCPath,
                 brellis::sessions::kDirectoryName, std::strerror(rc));
    return kDatabaseFailed;
  }
  std::printf("%-21s %-39s %-19s %-5s %s\n", "USER", "ADDRESS", "SINCE", "TLS", "HOST");
  for (const auto& session : found) {
    const std::time_t since = static_cast<std::time_t>(session.since);
    std::tm local{};
    char when[32] = "?";
    if (localtime_r(&since, &local) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    std::printf("%-21s %-39s %-19s %-5s %s (pid %ld)\n", session.user.c_str(), session.address.c_str(), when,
                session.via.c_str(), session.host.c_str(), session.pid);
  }
  if (published != 0) {
    std::fprintf(stderr, "mailuser: the sessions of other hosts cannot be read from the user database (rc=%d)\n",
                 -published);
    return kDatabaseFailed;
  }
  return kDone;
}

// ---------------------------------------------------------------------------

int Run(const std::vector<std::string>& args) {
  if (args.empty()) return Usage();
  const std::string& command = args[0];
  const std::size_t extra = args.size() - 1;
  // A rename that a killed run left is finished or undone first.
  if (command != "rename" && std::filesystem::exists(JournalPath())) {
    Access access;
    if (!access.ok()) return access.status();
    if (const int status = FinishRename(access, true); status != kDone) return status;
  }

  if (command == "list") return extra == 0 ? List() : Usage();
  if (command == "backup") return extra == 1 ? Backup(args[1]) : Usage();
  if (command == "restore") return extra == 1 ? Restore(args[1]) : Usage();
  if (command == "who") return extra == 0 ? Who() : Usage();
  if (command == "encrypt-max-size") {
    if (extra > 1) return Usage();
    return EncryptMaxSize(extra == 1 ? args[1].c_str() : nullptr);
  }

  if (extra < 1) return Usage();
  const std::string& name = args[1];
  if (const userdb::NameProblem problem = userdb::CheckUserName(name); problem != userdb::NameProblem::kNone) {
    return Refuse(userdb::DescribeNameProblem(problem));
  }

  if (command == "add") {
    // The server lowers command lines: such a user could never log in.
    if (userdb::HasUpperCase(name)) return Refuse("a user name with upper-case letters can never log in over POP3");
    if (extra == 1) return Add(name, nullptr);
    if (extra == 3 && args[2] == "--real-name") {
      if (const std::string why = mailuser::CheckRealName(args[3]); !why.empty()) return Refuse(why);
      return Add(name, &args[3]);
    }
    return Usage();
  }
  if (command == "remove") {
    if (extra == 1) return Remove(name, false);
    if (extra == 2 && args[2] == "--purge") return Remove(name, true);
    return Usage();
  }
  if (command == "rename") {
    if (extra != 2) return Usage();
    if (const userdb::NameProblem problem = userdb::CheckUserName(args[2]); problem != userdb::NameProblem::kNone)
      return Refuse(userdb::DescribeNameProblem(problem));
    return Rename(name, args[2]);
  }
  if (command == "passwd") return extra == 1 ? Passwd(name) : Usage();
  if (command == "realname") {
    if (extra != 2) return Usage();
    if (const std::string why = mailuser::CheckRealName(args[2]); !why.empty()) return Refuse(why);
    return RealName(name, args[2]);
  }
  if (command == "show") return extra == 1 ? Show(name) : Usage();
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // What needs no environment, and does nothing else.
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    std::fputs(kUsage, stdout);
    return kDone;
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("mailuser %s\n", brellis::kSuiteVersion);
    return kDone;
  }
  if (!brellis::ActAsEtcOwner("mailuser")) return kDatabaseFailed;
  (void)brellis::SetVariable(brellis::program_name, "mailuser");
  (void)brellis::SetVariable(brellis::program_err_file, "mailuser.err");
  (void)brellis::SetVariable(brellis::program_log_file, "mailuser.log");
  // ETC holds user.ini and mailuser's log files; MAILDIR the folders whose
  // length the account name rule checks and that add and remove look at.
  // Nothing is read or changed with either unusable.
  static constexpr brellis::DirectoryNeed kDirectories[] = {
      {"ETC", sizeof "mailuser.err" - 1, brellis::kETCPathSize},
      {"MAILDIR", brellis::kMailFolderEntry, brellis::kMAILDIRPathSize},
  };
  brellis::SettingProblem problem;
  if (brellis::FirstDirectoryProblem(kDirectories, std::size(kDirectories), &problem) != nullptr) {
    brellis::ReportStartProblem("mailuser", problem.text);
    return kDatabaseFailed;
  }
  (void)brellis::SetVariable(brellis::ETCPath, brellis::GetETCPath());
  (void)brellis::SetVariable(brellis::MAILDIRPath, brellis::GetMAILDIRPath());
  try {
    return Run(args);
  } catch (...) {
    std::fputs("mailuser: out of memory\n", stderr);
    return kDatabaseFailed;
  }
}
