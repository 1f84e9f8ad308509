// kelvoran: one pass over every user of the user database. Converts message
// files in the marked enciphered form into the forms the server reads, and
// writes each user's Mailbox list anew from the message files on disk. The
// site keeps running: each user is done under that user's maildrop lock (no
// session is open on the maildrop meanwhile), and Q_INI is held only while
// the user's keys are read and written, so entries delivered while the files
// are converted are merged, not lost.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "brellis.h"
#include "brellis_userdb.h"
#include "kelvoran.h"
#include "mailstore.h"
#include "platform/errors.h"
#include "platform/text_file.h"

namespace kelvoran {

namespace {

namespace userdb = brellis::userdb;

constexpr const char* kTitle = "Kelvoran - convert/rescan user mailboxes for Vornel 1.12+";
constexpr const char* kDate = "Feb  2 1997";
constexpr double kVersion = 1.2;
// Exit status when a user was skipped because the maildrop stayed busy or
// the user database could not be used (EX_TEMPFAIL: run it again later).
constexpr int kUsersSkipped = 75;
// Exit status when a folder or message file could not be read, or could
// not be examined for want of a temporary file (EX_IOERR): what could not
// be read kept its place in the lists.
constexpr int kUnreadable = 74;

// How one user's visit ended.
enum class Visit { kDone, kBusy, kReadFailed };

// At most three significant digits, filled up with "0" to four characters.
void VersionText(char (&out)[16]) {
  std::snprintf(out, sizeof out, "%.3g", kVersion);
  std::size_t n = std::strlen(out);
  while (n < 4) out[n++] = '0';
  out[n] = '\0';
}

struct FoundFile {
  std::string name;
  std::uint32_t number;
  long long size;
};

// A file of the folder that the rescan left alone: its name, and the error
// of reading it (0 for a name the server does not open).
struct Trouble {
  std::string name;
  int rc;
};

// The message files of a folder, in the order the directory gives them:
// ordinary files named "*.msg" (not hidden) whose name is the one the server
// opens for their number ("%x.msg"); others named "*.msg" go to misnamed,
// and are left alone. Read completely before any file is rewritten, so
// that a rename inside the folder cannot make the listing skip or repeat a
// file. 0, or the error that kept the folder from being read whole (a
// folder that does not exist holds no message).
int ListMessageFiles(const std::string& folder, std::vector<FoundFile>& found, std::vector<Trouble>& misnamed) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return errno == ENOENT ? 0 : platform::ErrorFromErrno(errno);
  int rc = 0;
  for (;;) {
    errno = 0;
    const dirent* e = readdir(dir);
    if (e == nullptr) {
      if (errno != 0) rc = platform::ErrorFromErrno(errno);
      break;
    }
    const std::size_t n = std::strlen(e->d_name);
    if (n <= 4 || e->d_name[0] == '.' || std::strcmp(e->d_name + n - 4, ".msg") != 0) continue;
    struct stat st {};
    const std::string path = folder + "/" + e->d_name;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::uint32_t number = 0;
    char name[32];
    if (!mailstore::FileNumberOfName(e->d_name, &number) ||
        (std::snprintf(name, sizeof name, "%x.msg", static_cast<unsigned>(number)), std::strcmp(name, e->d_name) != 0)) {
      misnamed.push_back(Trouble{e->d_name, 0});
      continue;
    }
    found.push_back(FoundFile{e->d_name, number, static_cast<long long>(st.st_size)});
  }
  closedir(dir);
  return rc;
}

long long FileSize(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

void AppendEntry(std::vector<unsigned char>& list, const mailstore::MaildropEntry& entry) {
  unsigned char packed[mailstore::kEntrySize];
  mailstore::PackEntry(entry, packed);
  list.insert(list.end(), packed, packed + sizeof packed);
}

// The file numbers of the whole records of a list.
std::unordered_set<std::uint32_t> NumbersOf(const std::vector<std::uint8_t>& records) {
  std::unordered_set<std::uint32_t> numbers;
  for (std::size_t at = 0; at + mailstore::kEntrySize <= records.size(); at += mailstore::kEntrySize) {
    numbers.insert(mailstore::UnpackEntry(records.data() + at).number);
  }
  return numbers;
}

// Mailbox with MailboxInbound, and MailboxDeleting, read under Q_INI.
bool ReadLists(const std::string& user, std::vector<std::uint8_t>& listed, std::vector<std::uint8_t>& deleting) {
  userdb::Access access(8501, 8505);
  std::vector<std::uint8_t> inbound;
  if (!access.ok() || access.Read(user.c_str(), userdb::kMailbox, listed) < 0 ||
      access.Read(user.c_str(), userdb::kMailboxInbound, inbound) < 0 ||
      access.Read(user.c_str(), userdb::kMailboxDeleting, deleting) < 0) {
    return false;
  }
  listed.insert(listed.end(), inbound.begin(), inbound.end());
  return true;
}

// What the files on disk gave for one user.
struct Rescan {
  std::vector<unsigned char> mailbox;  // every file is listed, however many there are
  std::unordered_set<std::uint32_t> numbers;
  long count = 0;
  // False once a file could not be examined for want of a temporary file:
  // its form and size are unknown, so the user's lists are left as they are
  // rather than written without it.
  bool complete = true;
  // 0, or the error that kept the folder from being read: nothing is stored.
  int folder_error = 0;
  std::vector<Trouble> misnamed;    // left alone, not listed
  std::vector<Trouble> unreadable;  // listed as before, if they were
};

// Converts and lists the message files of folder, except those of the
// numbers in skipped (pending deletions). A file that cannot be read keeps
// the entry listed (its form and size are not known anew).
void RescanFolder(const std::string& user, const std::string& folder, const std::unordered_set<std::uint32_t>& skipped,
                  const std::vector<std::uint8_t>& listed, std::int32_t max_kb, const std::string& tmpdir,
                  Rescan& result) {
  char prefix[40];
  mailstore::TemporaryPrefix(mailstore::kConvertTag, prefix);
  // A listed name without a folder of its own (userdb::Account) has no
  // files: one that breaks the account name rule may lead out of the mail
  // directory, one with upper-case letters names the lower-case account's.
  std::vector<FoundFile> files;
  if (!folder.empty()) result.folder_error = ListMessageFiles(folder, files, result.misnamed);
  if (result.folder_error != 0) return;
  const auto keep_as_listed = [&](const FoundFile& file, int rc) {
    result.unreadable.push_back(Trouble{file.name, rc});
    for (std::size_t at = 0; at + mailstore::kEntrySize <= listed.size(); at += mailstore::kEntrySize) {
      const mailstore::MaildropEntry entry = mailstore::UnpackEntry(listed.data() + at);
      if (entry.number != file.number) continue;
      AppendEntry(result.mailbox, entry);
      result.numbers.insert(entry.number);
      ++result.count;
      return;
    }
  };
  for (const FoundFile& file : files) {
    const std::uint32_t number = file.number;
    // A second file of one number could not be served apart from the first.
    if (skipped.count(number) != 0 || result.numbers.count(number) != 0) continue;
    const std::string s = folder + "/" + file.name;
    platform::TempFile t;
    if (t.Create(tmpdir.c_str(), (prefix + file.name.substr(0, 32) + ".").c_str(), "") != 0) {
      result.complete = false;
      continue;
    }
    bool enciphered = false;
    long long size = 0;
    int marked = 0;
    int target_error = 0;
    int source_error = 0;
    {
      brellis::Trace site(8502);
      marked = mailstore::DecipherMarkedMessage(s.c_str(), t.path(), user.c_str(), &target_error, &source_error);
    }
    if (target_error != 0) {
      result.complete = false;
      continue;
    }
    if (source_error != 0) {
      keep_as_listed(file, source_error);
      continue;
    }
    if (marked == 1) {
      const long long t_size = FileSize(t.fd());
      const int encipher = max_kb > 0 && t_size > static_cast<long long>(max_kb) * 1024 ? 1 : 0;
      int stored = 0;
      {
        brellis::Trace site(8503);
        stored = mailstore::StoreMessage(user.c_str(), encipher, t.path(), s.c_str());
      }
      // Not stored: the marked file is still there, unlisted, for the next run.
      if (stored != 0) continue;
      enciphered = encipher == 1;
      size = enciphered ? t_size : -t_size;
    } else {
      int deciphered = 0;
      {
        brellis::Trace site(8504);
        deciphered = mailstore::DecipherMessage(s.c_str(), t.path(), user.c_str(), &target_error, &source_error);
      }
      if (target_error != 0) {
        result.complete = false;
        continue;
      }
      if (source_error != 0) {
        keep_as_listed(file, source_error);
        continue;
      }
      enciphered = deciphered == 1;
      size = enciphered ? FileSize(t.fd()) : -file.size;
    }
    t.Remove();
    AppendEntry(result.mailbox, mailstore::MaildropEntry{number, static_cast<std::int32_t>(size)});
    result.numbers.insert(number);
    ++result.count;
  }
}

// Stores the rescan under Q_INI, with the entries that deliveries appended
// to MailboxInbound meanwhile for files the rescan did not see; MailboxDeleting
// becomes what is still pending. Both lists change together or not at all.
bool StoreLists(const std::string& user, const std::string& folder, Rescan& rescan,
                const std::vector<std::uint8_t>& pending, bool pending_changed) {
  userdb::Access access(8501, 8505);
  std::vector<std::uint8_t> inbound;
  if (!access.ok() || access.Read(user.c_str(), userdb::kMailboxInbound, inbound) < 0) return false;
  const std::unordered_set<std::uint32_t> skipped = NumbersOf(pending);
  for (std::size_t at = 0; at + mailstore::kEntrySize <= inbound.size(); at += mailstore::kEntrySize) {
    const mailstore::MaildropEntry entry = mailstore::UnpackEntry(inbound.data() + at);
    if (skipped.count(entry.number) != 0 || !rescan.numbers.insert(entry.number).second) continue;
    char name[16];
    std::snprintf(name, sizeof name, "/%x.msg", static_cast<unsigned>(entry.number));
    struct stat st {};
    if (folder.empty() || lstat((folder + name).c_str(), &st) != 0) continue;
    AppendEntry(rescan.mailbox, entry);
  }
  userdb::Transaction transaction(access);
  int rc = transaction.begin_result();
  if (rc == 0 && rescan.complete) {
    const std::vector<unsigned char>& mailbox = rescan.mailbox;
    rc = mailbox.empty() ? access.Delete(user.c_str(), userdb::kMailbox)
                         : access.Write(user.c_str(), userdb::kMailbox, mailbox.data(), mailbox.size());
    if (rc == 0) rc = access.Delete(user.c_str(), userdb::kMailboxInbound);
  }
  if (rc == 0 && pending_changed) {
    rc = pending.empty() ? access.Delete(user.c_str(), userdb::kMailboxDeleting)
                         : access.Write(user.c_str(), userdb::kMailboxDeleting, pending.data(), pending.size());
  }
  if (rc == 0) rc = transaction.Commit();
  return rc == 0;
}

// The console lines of what the rescan left alone, and the error file's.
void Report(const std::string& user, const Rescan& rescan) {
  for (const Trouble& file : rescan.misnamed) {
    std::uint32_t number = 0;
    if (mailstore::FileNumberOfName(file.name.c_str(), &number)) {
      std::printf("    %s is no message name (%x.msg would be) - left alone.\n", file.name.c_str(),
                  static_cast<unsigned>(number));
    } else {
      std::printf("    %s is no message name - left alone.\n", file.name.c_str());
    }
  }
  for (const Trouble& file : rescan.unreadable) {
    std::printf("    %s cannot be read (rc=%d) - kept as listed.\n", file.name.c_str(), file.rc);
    brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle, "kelvoran:%s/%s cannot be read rc=%d",
                          user.c_str(), file.name.c_str(), file.rc);
  }
  if (!rescan.complete) std::printf("    no temporary file in TMP - lists left as they were.\n");
  std::fflush(stdout);
}

// One user under the user's maildrop lock.
Visit ProcessUser(const std::string& user, std::int32_t max_kb, const std::string& tmpdir, const Hooks& hooks) {
  std::printf("Processing User %-30s: ", user.c_str());
  std::fflush(stdout);
  const userdb::Account account(user);
  const std::string folder = account.folder();
  const bool usable = account.usable();
  // An unusable name names no lock and no folder.
  std::optional<brellis::NamedLock> maildrop;
  if (usable) {
    maildrop.emplace(account.lock_name(), userdb::kMaildropLockWaitMs, 0, 8506, 8507);
    if (!maildrop->held()) {
      std::printf("mailbox locked - skipped.\n");
      std::fflush(stdout);
      return Visit::kBusy;
    }
  }
  // The leftovers are looked for before the lists are read: a delivery
  // that lists its message and ends before giving up the temporary name
  // looks like one that never listed it, and only lists read afterwards
  // show that it did.
  mailstore::Leftovers leftovers;
  if (account.has_folder()) leftovers = mailstore::FindLeftovers(folder, mailstore::Place::kUserFolder);
  if (hooks.between_looks) hooks.between_looks(user);
  std::vector<std::uint8_t> listed;
  std::vector<std::uint8_t> pending;
  if (usable && !ReadLists(user, listed, pending)) {
    std::printf("user database busy - skipped.\n");
    std::fflush(stdout);
    return Visit::kBusy;
  }
  const std::size_t pending_size = pending.size();
  if (account.has_folder()) {
    const std::unordered_set<std::uint32_t> known = NumbersOf(listed);
    mailstore::RemoveLeftovers(folder, leftovers,
                               [&known](std::uint32_t number) { return known.count(number) != 0; });
    if (!pending.empty()) {
      pending.resize(mailstore::RemoveListedFiles(folder.c_str(), pending.data(), pending.size(), "kelvoran"));
    }
  }
  Rescan rescan;
  RescanFolder(user, folder, NumbersOf(pending), listed, max_kb, tmpdir, rescan);
  if (rescan.folder_error != 0) {
    // An empty list stored for it would drop the user's mail.
    std::printf("folder cannot be read (rc=%d) - skipped.\n", rescan.folder_error);
    std::fflush(stdout);
    brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle, "kelvoran:folder %s cannot be read rc=%d",
                          folder.c_str(), rescan.folder_error);
    return Visit::kReadFailed;
  }
  std::printf("%03ld Mails found.\n", rescan.count);
  Report(user, rescan);
  if (hooks.before_store) hooks.before_store(user);
  if (!StoreLists(user, folder, rescan, pending, pending.size() != pending_size)) {
    brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle, "kelvoran:lists of %s not stored",
                          user.c_str());
    return Visit::kBusy;
  }
  return rescan.complete && rescan.unreadable.empty() ? Visit::kDone : Visit::kReadFailed;
}

}  // namespace

int Run(const Hooks& hooks) {
  brellis::Trace trace(8080, brellis::Trace::Fresh{});
  (void)brellis::SetVariable(brellis::program_name, kTitle);
  (void)brellis::SetVariable(brellis::program_date, kDate);
  char version[16];
  VersionText(version);
  std::printf("\n%s   v%s/%s\n", brellis::program_name, version, brellis::program_date);
  std::printf("\n");
  std::fflush(stdout);
  const std::string etc = brellis::GetETCPath();
  const std::string maildir = brellis::GetMAILDIRPath();
  const std::string tmpdir = brellis::GetTMPPath();
  // A path that does not fit the system's buffers is refused, as the
  // server refuses it, rather than cut.
  const struct {
    bool fits;
    const char* name;
    int status;
  } paths[] = {{brellis::SetVariable(brellis::ETCPath, etc.c_str()), "ETC", -5},
               {brellis::SetVariable(brellis::MAILDIRPath, maildir.c_str()), "MAILDIR", -7},
               {brellis::SetVariable(brellis::TMPPath, tmpdir.c_str()), "TMP", -6}};
  for (const auto& path : paths) {
    if (!path.fits) {
      std::printf("%s is too long.\n", path.name);
      return path.status;
    }
  }
  (void)brellis::SetVariable(brellis::program_err_file, "Kelvoran.err");
  // What a killed run left in TMP.
  mailstore::RemoveStaleTmpFiles(tmpdir);

  std::int32_t max_kb = 0;
  std::string list;
  {
    // Q_INI (call sites 8501, 8505) only while the settings are read.
    userdb::Access access(8501, 8505);
    int rc = access.ok() ? access.ReadInt32(userdb::kServerApp, userdb::kEncryptMaxSize, &max_kb) : -1;
    if (rc >= 0) rc = access.ReadString(userdb::kUserListApp, userdb::kUserListKey, list);
    if (rc < 0) {
      // Nothing done: no user's list can be read or written.
      std::printf("user database not available (%s) - nothing done.\n",
                  !access.locked() ? "Q_INI not granted" : access.ok() ? "read failed" : "cannot be opened");
      std::fflush(stdout);
      brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle, "kelvoran:user database not available rc=%d",
                            access.ok() ? rc : -access.lock_result());
      return kUsersSkipped;
    }
  }
  if (list.empty()) return 0;

  std::printf("*** Processing of all users starts ...\n");
  bool busy = false;
  bool read_failed = false;
  for (const std::string_view user : userdb::ListNames(list)) {
    const Visit visit = ProcessUser(std::string(user), max_kb, tmpdir, hooks);
    busy = busy || visit == Visit::kBusy;
    read_failed = read_failed || visit == Visit::kReadFailed;
  }
  std::printf("*** ... Processing of all users finished.\n\n");
  std::fflush(stdout);
  return read_failed ? kUnreadable : busy ? kUsersSkipped : 0;
}

}  // namespace kelvoran
