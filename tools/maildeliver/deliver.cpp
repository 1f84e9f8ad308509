// Local delivery: spool the message as text into the user's folder, encipher
// it when asked, give it its final name with an exclusive link, and only
// then list it in MailboxInbound under Q_INI. Every file made on the way is
// removed again unless the delivery completes.
#include "deliver.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "brellis.h"
#include "brellis_userdb.h"
#include "mailstore.h"
#include "platform/errors.h"
#include "platform/text_file.h"

namespace maildeliver {

namespace {

std::uint32_t RandomFileNumber() {
  std::uint32_t value = 0;
  while (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    if (errno != EINTR) {
      value = static_cast<std::uint32_t>(getpid()) * 2654435761U ^ static_cast<std::uint32_t>(time(nullptr));
      break;
    }
  }
  // Eight hexadecimal digits without a leading zero: "%x" and the tool's
  // reading of the first eight characters name the same number.
  return value | 0x10000000U;
}

// A text-mode copy's reader, writer and buffer, kept off the stack.
struct TextCopy {
  platform::TextReader reader;
  platform::TextWriter writer;
  char buffer[8192];
};

// Copies the message as text (CR LF and LF both stored as CR LF), ending it
// with a line end when its last line has none. Throws only std::bad_alloc.
int Spool(int input_fd, int target_fd) {
  const auto copy = std::make_unique_for_overwrite<TextCopy>();
  copy->reader.Attach(input_fd);
  copy->writer.Attach(target_fd);
  char last = '\n';
  for (;;) {
    const long got = copy->reader.Read(copy->buffer, sizeof copy->buffer);
    if (got < 0) return copy->reader.error();
    if (got == 0) break;
    last = copy->buffer[static_cast<std::size_t>(got) - 1];
    if (const int rc = copy->writer.Write(copy->buffer, static_cast<std::size_t>(got)); rc != 0) return rc;
  }
  if (last != '\n') {
    if (const int rc = copy->writer.Write("\n", 1); rc != 0) return rc;
  }
  return copy->writer.Close();
}

// True when the maintenance tool's first-line test takes the file at fd for
// the unmarked enciphered form. Throws only std::bad_alloc.
bool ReadsAsEnciphered(int fd) {
  const auto reader = std::make_unique<platform::TextReader>();
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  reader->Attach(fd);
  char line[mailstore::kHeaderLineMax + 1];
  const long n = reader->ReadLine(line, mailstore::kHeaderLineMax);
  return n > 0 && mailstore::LooksEnciphered(line, static_cast<std::size_t>(n));
}

// The reason is cut to the buffer; a long path is no reason to fail twice.
int Fail(char (&detail)[256], int code, const char* format, const char* arg) {
  if (std::snprintf(detail, sizeof detail, format, arg) < 0) detail[0] = '\0';
  return code;
}

namespace userdb = brellis::userdb;

// The account the recipient reaches: its name in lower case, the form in
// which the server serves it and it names the folder.
userdb::Account AccountOf(const char* user_arg) noexcept {
  return userdb::Account::Reached(user_arg != nullptr ? user_arg : "");
}

// kDelivered when user is listed; kUnknownUser only when the list says
// so: a list that cannot be read is a temporary failure, never a bounce.
int Listed(userdb::Access& ini, const char* user, char (&detail)[256]) {
  if (!ini.locked()) return Fail(detail, kTemporary, "%s", "user database locked");
  if (!ini.ok()) return Fail(detail, kTemporary, "%s", "user database cannot be opened");
  const int listed = ini.UserExists(user);
  if (listed < 0) return Fail(detail, kTemporary, "%s", "cannot read the user list");
  if (listed != 0) return Fail(detail, kUnknownUser, "no such user: %s", user);
  return kDelivered;
}

// The user must be listed: the server serves no one else. kDelivered when
// listed, with EncryptMaxSize in *max_kb when asked for.
int LookUp(const char* user, const Options& options, std::int32_t* max_kb, char (&detail)[256]) {
  userdb::Access ini(0, 0, options.lock_timeout_ms);
  if (const int rc = Listed(ini, user, detail); rc != kDelivered) return rc;
  if (max_kb != nullptr && ini.ReadInt32(userdb::kServerApp, userdb::kEncryptMaxSize, max_kb) < 0) {
    return Fail(detail, kTemporary, "%s", "cannot read the user database");
  }
  return kDelivered;
}

}  // namespace

int CheckRecipient(const char* user_arg, const Options& options, char (&detail)[256]) noexcept {
  detail[0] = '\0';
  const userdb::Account account = AccountOf(user_arg);
  if (!account.usable()) return Fail(detail, kUnknownUser, "no such user: %s", user_arg ? user_arg : "");
  return LookUp(account.name(), options, nullptr, detail);
}

namespace {

// One delivery on its way: the recipient, the files made so far and what
// they hold. A file still temporary when it goes is removed with it.
struct Delivery {
  explicit Delivery(const char* user_arg) noexcept : account(AccountOf(user_arg)) {}
  const char* user() const noexcept { return account.name(); }
  const char* folder() const noexcept { return account.folder(); }

  const userdb::Account account;  // name in lower case, and folder
  std::int32_t max_kb = 0;        // EncryptMaxSize
  // Temporary names carry this process's id, so that a later run can tell
  // a killed delivery's files.
  char prefix[40];
  platform::TempFile plain;
  platform::TempFile enciphered;
  platform::TempFile* final_file = &plain;
  std::uint64_t size = 0;  // of the final file's text
  bool encipher = false;
  std::uint32_t number = 0;
  char path[platform::kTempPathMax + 16];  // the final name
};

// The recipient: a listed account, and its folder, made when it is missing.
int ResolveRecipient(const char* user_arg, const Options& options, Delivery& d, char (&detail)[256]) {
  const userdb::Account& account = d.account;
  if (!account.usable()) return Fail(detail, kUnknownUser, "no such user: %s", user_arg ? user_arg : "");
  if (options.maildir == nullptr || options.maildir[0] == '\0') {
    return Fail(detail, kTemporary, "%s", "MAILDIR not defined");
  }
  if (const int rc = LookUp(account.name(), options, &d.max_kb, detail); rc != kDelivered) return rc;
  // MAILDIRPath holds options.maildir when it fits.
  const char* folder = account.folder();
  if (!account.has_folder()) return Fail(detail, kTemporary, "%s", "mail folder path too long");
  if (::mkdir(folder, 0700) != 0 && errno != EEXIST) return Fail(detail, kTemporary, "cannot create %s", folder);
  return kDelivered;
}

// The message as the client will receive it, plain, in a temporary file of
// the folder.
int SpoolPlain(int input_fd, Delivery& d, char (&detail)[256]) {
  mailstore::TemporaryPrefix(mailstore::kDeliveryTag, d.prefix);
  if (d.plain.Create(d.folder(), d.prefix, ".tmp") != 0) {
    return Fail(detail, kTemporary, "cannot write in %s", d.folder());
  }
  if (Spool(input_fd, d.plain.fd()) != 0) return Fail(detail, kTemporary, "%s", "cannot spool the message");
  struct stat st {};
  if (::fstat(d.plain.fd(), &st) != 0) return Fail(detail, kTemporary, "%s", "cannot spool the message");
  d.size = static_cast<std::uint64_t>(st.st_size);
  return kDelivered;
}

// The form asked for, unless the maintenance tool would read the file back
// in the other form (it judges by the first line): a plain message whose
// first line looks enciphered is enciphered.
int ChooseForm(const Options& options, Delivery& d, char (&detail)[256]) {
  const std::uint64_t plain_size = d.size;
  const bool plain_misread = ReadsAsEnciphered(d.plain.fd());
  d.encipher = plain_misread || options.mode == Mode::kEncipher ||
               (options.mode == Mode::kByEncryptMaxSize && d.max_kb > 0 &&
                d.size > static_cast<std::uint64_t>(d.max_kb) * 1024U);
  if (!d.encipher) return kDelivered;
  if (d.enciphered.Create(d.folder(), d.prefix, ".tmp") != 0) {
    return Fail(detail, kTemporary, "cannot write in %s", d.folder());
  }
  const auto copy = std::make_unique_for_overwrite<TextCopy>();
  if (::lseek(d.plain.fd(), 0, SEEK_SET) != 0) return Fail(detail, kTemporary, "%s", "cannot encipher");
  copy->reader.Attach(d.plain.fd());
  copy->writer.Attach(d.enciphered.fd());
  if (mailstore::EncipherStream(copy->reader, copy->writer, d.user(), &d.size) != 0 || copy->writer.Close() != 0) {
    return Fail(detail, kTemporary, "%s", "cannot encipher");
  }
  // The stream ends the text at a NUL byte of its own, which would cut the
  // message short; and a stream whose first line looks plain would be
  // listed as plain by the tool. Either way the plain file is kept.
  if (d.size != plain_size || (!plain_misread && !ReadsAsEnciphered(d.enciphered.fd()))) {
    d.encipher = false;
    d.size = plain_size;
    d.enciphered.Remove();
  } else {
    d.plain.Remove();
    d.final_file = &d.enciphered;
  }
  return kDelivered;
}

// The final file's content on disk, and a size its entry can hold.
int SyncMessageFile(Delivery& d, char (&detail)[256]) {
  if (d.size > 0x7FFFFFFFULL) return Fail(detail, kTooLarge, "%s", "message too large");
  if (::fsync(d.final_file->fd()) != 0 || d.final_file->Close() != 0) {
    return Fail(detail, kTemporary, "%s", "cannot write the message file");
  }
  return kDelivered;
}

// The final name: a number no file of the folder uses, taken by an
// exclusive link, so the name appears only with the complete content. The
// temporary name stays until the entry is stored: a second name of a
// message file whose delivery was killed before listing it.
int LinkIntoPlace(Delivery& d, char (&detail)[256]) {
  bool named = false;
  for (int attempt = 0; attempt < 1000 && !named; ++attempt) {
    d.number = RandomFileNumber();
    char upper[platform::kTempPathMax + 16];
    std::snprintf(d.path, sizeof d.path, "%s/%x.msg", d.folder(), d.number);
    std::snprintf(upper, sizeof upper, "%s/%X.msg", d.folder(), d.number);
    struct stat other {};
    if (std::strcmp(d.path, upper) != 0 && ::lstat(upper, &other) == 0) continue;
    if (::link(d.final_file->path(), d.path) == 0) {
      named = true;
    } else if (errno != EEXIST) {
      return Fail(detail, kTemporary, "cannot name the message file in %s", d.folder());
    }
  }
  if (!named) return Fail(detail, kTemporary, "no free file number in %s", d.folder());
  return kDelivered;
}

// The new name on disk as far as the folder allows.
void SyncFolder(const char* folder) {
  const int dir_fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
}

// The entry, appended to whole entries of MailboxInbound (a stray partial
// entry would shift it), flushed before the delivery reports success: the
// agent deletes its copy once told of it.
int AppendEntry(const Options& options, const Delivery& d, const mailstore::MaildropEntry& entry,
                char (&detail)[256]) {
  userdb::Access ini(0, 0, options.lock_timeout_ms);
  if (const int rc = Listed(ini, d.user(), detail); rc != kDelivered) return rc;
  if (ini.MakeDurable() != 0) return Fail(detail, kTemporary, "%s", "user database cannot be opened");
  std::vector<std::uint8_t> list;
  if (ini.Read(d.user(), userdb::kMailboxInbound, list) < 0) {
    return Fail(detail, kTemporary, "%s", "cannot read MailboxInbound");
  }
  list.resize(list.size() - list.size() % mailstore::kEntrySize);
  unsigned char packed[mailstore::kEntrySize];
  mailstore::PackEntry(entry, packed);
  list.insert(list.end(), packed, packed + sizeof packed);
  if (ini.Write(d.user(), userdb::kMailboxInbound, list.data(), list.size()) != 0) {
    return Fail(detail, kTemporary, "%s", "cannot update MailboxInbound");
  }
  return kDelivered;
}

// Deliver, but throws std::bad_alloc (only) where memory runs out.
int DeliverMessage(const char* user_arg, int input_fd, const Options& options, Delivered* delivered,
                   char (&detail)[256]) {
  Delivery d(user_arg);
  int rc = ResolveRecipient(user_arg, options, d, detail);
  if (rc == kDelivered) rc = SpoolPlain(input_fd, d, detail);
  if (rc == kDelivered) rc = ChooseForm(options, d, detail);
  if (rc == kDelivered) rc = SyncMessageFile(d, detail);
  if (rc == kDelivered) rc = LinkIntoPlace(d, detail);
  if (rc != kDelivered) return rc;
  platform::FileRemover remover(d.path);
  SyncFolder(d.folder());
  const auto size = static_cast<std::int32_t>(d.size);
  const mailstore::MaildropEntry entry{d.number, d.encipher ? size : -size};
  if (const int listed = AppendEntry(options, d, entry, detail); listed != kDelivered) return listed;
  remover.Disarm();
  d.final_file->Remove();
  if (delivered != nullptr) *delivered = Delivered{entry.number, entry.size};
  return kDelivered;
}

}  // namespace

// Out of memory anywhere fails the delivery as a temporary failure; the
// guards remove what it made on the way out.
int Deliver(const char* user_arg, int input_fd, const Options& options, Delivered* delivered,
            char (&detail)[256]) noexcept {
  detail[0] = '\0';
  try {
    return DeliverMessage(user_arg, input_fd, options, delivered, detail);
  } catch (const std::bad_alloc&) {
    return Fail(detail, kTemporary, "%s", "out of memory");
  }
}

}  // namespace maildeliver
