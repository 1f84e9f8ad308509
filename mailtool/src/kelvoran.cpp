// kelvoran: one pass over every user of the user database, under Q_INI for
// the whole run. Converts message files in the marked enciphered form into
// the forms the server reads, and writes each user's Mailbox list anew from
// the message files on disk.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "brellis.h"
#include "brellis_owner.h"
#include "brellis_userdb.h"
#include "mailstore.h"
#include "platform/text_file.h"

namespace {

constexpr const char* kTitle = "Kelvoran - convert/rescan user mailboxes for Vornel 1.12+";
constexpr const char* kDate = "Feb  2 1997";
constexpr double kVersion = 1.2;

// At most three significant digits, filled up with "0" to four characters.
void VersionText(char (&out)[16]) {
  std::snprintf(out, sizeof out, "%.3g", kVersion);
  std::size_t n = std::strlen(out);
  while (n < 4) out[n++] = '0';
  out[n] = '\0';
}

struct FoundFile {
  std::string name;
  long long size;
};

// The message files of a folder, in the order the directory gives them:
// ordinary files named "*.msg" (not hidden) whose name gives a file number.
// Read completely before any file is rewritten, so that a rename inside the
// folder cannot make the listing skip or repeat a file.
std::vector<FoundFile> ListMessageFiles(const std::string& folder) {
  std::vector<FoundFile> found;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return found;
  while (const dirent* e = readdir(dir)) {
    const std::size_t n = std::strlen(e->d_name);
    if (n <= 4 || e->d_name[0] == '.' || std::strcmp(e->d_name + n - 4, ".msg") != 0) continue;
    std::uint32_t number = 0;
    if (!mailstore::FileNumberOfName(e->d_name, &number)) continue;
    struct stat st {};
    const std::string path = folder + "/" + e->d_name;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    found.push_back(FoundFile{e->d_name, static_cast<long long>(st.st_size)});
  }
  closedir(dir);
  return found;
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

void ProcessUser(brellis::userdb::Access& access, const std::string& user, std::int32_t max_kb,
                 const std::string& maildir, const std::string& tmpdir) {
  namespace userdb = brellis::userdb;
  std::printf("Processing User %-30s: ", user.c_str());
  std::fflush(stdout);
  long count = 0;
  // Every file is listed in Mailbox, however many there are.
  std::vector<unsigned char> mailbox;
  const std::string folder = maildir + "/" + user;
  // A listed name that breaks the account name rule may lead out of the
  // mail directory: it has no folder.
  const std::vector<FoundFile> files =
      userdb::IsUsableUserName(user) ? ListMessageFiles(folder) : std::vector<FoundFile>{};
  // False once a file could not be examined for want of a temporary file:
  // its form and size are unknown, so the user's lists are left as they are
  // rather than written without it.
  bool complete = true;
  for (const FoundFile& file : files) {
    const std::string s = folder + "/" + file.name;
    platform::TempFile t;
    if (t.Create(tmpdir.c_str(), (file.name.substr(0, 32) + ".").c_str(), "") != 0) {
      complete = false;
      continue;
    }
    bool enciphered = false;
    long long size = 0;
    int marked = 0;
    int target_error = 0;
    {
      brellis::Trace site(8502);
      marked = mailstore::DecipherMarkedMessage(s.c_str(), t.path(), user.c_str(), &target_error);
    }
    if (target_error != 0) {
      complete = false;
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
        deciphered = mailstore::DecipherMessage(s.c_str(), t.path(), user.c_str(), &target_error);
      }
      if (target_error != 0) {
        complete = false;
        continue;
      }
      enciphered = deciphered == 1;
      size = enciphered ? FileSize(t.fd()) : -file.size;
    }
    t.Remove();
    std::uint32_t number = 0;
    (void)mailstore::FileNumberOfName(file.name.c_str(), &number);
    const mailstore::MaildropEntry entry{number, static_cast<std::int32_t>(size)};
    AppendEntry(mailbox, entry);
    ++count;
  }
  std::printf("%03ld Mails found.\n", count);
  std::fflush(stdout);
  if (!complete) return;

  // Both keys change together or not at all.
  userdb::Transaction transaction(access);
  int rc = mailbox.empty() ? access.Delete(user.c_str(), userdb::kMailbox)
                           : access.Write(user.c_str(), userdb::kMailbox, mailbox.data(), mailbox.size());
  if (rc == 0) rc = access.Delete(user.c_str(), userdb::kMailboxInbound);
  if (rc == 0) (void)transaction.Commit();
}

int Run() {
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

  // Q_INI (call sites 8501, 8505) and user.ini for the whole run.
  namespace userdb = brellis::userdb;
  userdb::Access access(8501, 8505);
  if (!access.ok()) return 0;

  std::int32_t max_kb = 0;
  (void)access.ReadInt32(userdb::kServerApp, userdb::kEncryptMaxSize, &max_kb);
  std::string list;
  (void)access.ReadString(userdb::kUserListApp, userdb::kUserListKey, list);
  if (list.empty()) return 0;

  std::printf("*** Processing of all users starts ...\n");
  for (const std::string_view user : userdb::ListNames(list)) ProcessUser(access, std::string(user), max_kb, maildir, tmpdir);
  std::printf("*** ... Processing of all users finished.\n\n");
  std::fflush(stdout);
  return 0;
}
}  // namespace

int main() {
  if (!brellis::ActAsEtcOwner("kelvoran")) return 77;  // EX_NOPERM
  try {
    return Run();
  } catch (...) {
    // Only a failed reservation of memory gets here; the guards have released
    // the user database and the lock on the way out.
    return 1;
  }
}
