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

#include "brellis.h"
#include "mailstore.h"
#include "platform/errors.h"
#include "platform/profile_store.h"
#include "platform/text_file.h"

namespace maildeliver {

namespace {

constexpr const char* kInboundKey = "MailboxInbound";
constexpr std::size_t kUserMax = 255;

// The user database open under Q_INI for one scope.
class IniAccess {
 public:
  explicit IniAccess(int timeout_ms) noexcept : lock_(brellis::kIniLock, timeout_ms, 1) {
    char path[brellis::kUserIniPathMax + 1];
    if (lock_.held() && brellis::UserIniPath(path)) profile_ = platform::ProfileOpen(path);
  }
  ~IniAccess() { platform::ProfileClose(profile_); }
  IniAccess(const IniAccess&) = delete;
  IniAccess& operator=(const IniAccess&) = delete;
  bool held() const noexcept { return lock_.held(); }
  platform::Profile* profile() const noexcept { return profile_; }

 private:
  brellis::NamedLock lock_;
  platform::Profile* profile_ = nullptr;
};

bool UsableName(const char* user) {
  const std::size_t n = user != nullptr ? std::strlen(user) : 0;
  if (n == 0 || n > kUserMax || user[0] == '.') return false;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(user[i]);
    if (c <= 0x20 || c >= 0x7F || c == '/' || c == ';') return false;
  }
  return true;
}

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

// Copies the message as text (CR LF and LF both stored as CR LF), ending it
// with a line end when its last line has none.
int Spool(int input_fd, int target_fd) {
  std::unique_ptr<platform::TextReader> reader(new (std::nothrow) platform::TextReader);
  std::unique_ptr<platform::TextWriter> writer(new (std::nothrow) platform::TextWriter);
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[8192]);
  if (!reader || !writer || !buffer) return platform::kErrorNotEnoughMemory;
  reader->Attach(input_fd);
  writer->Attach(target_fd);
  char last = '\n';
  for (;;) {
    const long got = reader->Read(buffer.get(), 8192);
    if (got < 0) return reader->error();
    if (got == 0) break;
    last = buffer[static_cast<std::size_t>(got) - 1];
    if (const int rc = writer->Write(buffer.get(), static_cast<std::size_t>(got)); rc != 0) return rc;
  }
  if (last != '\n') {
    if (const int rc = writer->Write("\n", 1); rc != 0) return rc;
  }
  return writer->Close();
}

// True when the maintenance tool's first-line test takes the file at fd for
// the unmarked enciphered form.
bool ReadsAsEnciphered(int fd) {
  std::unique_ptr<platform::TextReader> reader(new (std::nothrow) platform::TextReader);
  if (!reader || ::lseek(fd, 0, SEEK_SET) != 0) return false;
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

// The user's name in lower case, the form in which it names the folder and
// is listed; false when it cannot name a folder.
bool AccountName(const char* user_arg, char (&user)[kUserMax + 1]) {
  if (!UsableName(user_arg)) return false;
  std::size_t n = 0;
  for (; user_arg[n] != '\0'; ++n) {
    const char c = user_arg[n];
    user[n] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  user[n] = '\0';
  return true;
}

// The user must be listed: the server serves no one else. kDelivered when
// listed, with EncryptMaxSize in *max_kb when asked for.
int LookUp(const char* user, const Options& options, std::int32_t* max_kb, char (&detail)[256]) {
  IniAccess ini(options.lock_timeout_ms);
  if (!ini.held()) return Fail(detail, kTemporary, "%s", "user database locked");
  if (ini.profile() == nullptr) return Fail(detail, kTemporary, "%s", "user database cannot be opened");
  if (brellis::PrfUserExist(user, ini.profile()) != 0) return Fail(detail, kUnknownUser, "no such user: %s", user);
  unsigned char value[5] = {};
  if (max_kb != nullptr && platform::ProfileQuery(ini.profile(), "Vornel", "EncryptMaxSize", value, 4) > 0) {
    *max_kb = static_cast<std::int32_t>(static_cast<std::uint32_t>(value[0]) | static_cast<std::uint32_t>(value[1]) << 8 |
                                        static_cast<std::uint32_t>(value[2]) << 16 |
                                        static_cast<std::uint32_t>(value[3]) << 24);
  }
  return kDelivered;
}

}  // namespace

int CheckRecipient(const char* user_arg, const Options& options, char (&detail)[256]) noexcept {
  detail[0] = '\0';
  char user[kUserMax + 1];
  if (!AccountName(user_arg, user)) return Fail(detail, kUnknownUser, "no such user: %s", user_arg ? user_arg : "");
  return LookUp(user, options, nullptr, detail);
}

int Deliver(const char* user_arg, int input_fd, const Options& options, Delivered* delivered,
            char (&detail)[256]) noexcept {
  detail[0] = '\0';
  char user[kUserMax + 1];
  if (!AccountName(user_arg, user)) return Fail(detail, kUnknownUser, "no such user: %s", user_arg ? user_arg : "");
  if (options.maildir == nullptr || options.maildir[0] == '\0') {
    return Fail(detail, kTemporary, "%s", "MAILDIR not defined");
  }
  std::int32_t max_kb = 0;
  if (const int rc = LookUp(user, options, &max_kb, detail); rc != kDelivered) return rc;

  char folder[platform::kTempPathMax];
  if (std::snprintf(folder, sizeof folder, "%s/%s", options.maildir, user) >= static_cast<int>(sizeof folder)) {
    return Fail(detail, kTemporary, "%s", "mail folder path too long");
  }
  if (::mkdir(folder, 0700) != 0 && errno != EEXIST) return Fail(detail, kTemporary, "cannot create %s", folder);

  // The message as the client will receive it, plain.
  platform::TempFile plain;
  if (plain.Create(folder, ".deliver.", ".tmp") != 0) return Fail(detail, kTemporary, "cannot write in %s", folder);
  if (Spool(input_fd, plain.fd()) != 0) return Fail(detail, kTemporary, "%s", "cannot spool the message");
  struct stat st {};
  if (::fstat(plain.fd(), &st) != 0) return Fail(detail, kTemporary, "%s", "cannot spool the message");
  const auto plain_size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t size = plain_size;

  // The form asked for, unless the maintenance tool would read the file back
  // in the other form (it judges by the first line): a plain message whose
  // first line looks enciphered is enciphered.
  const bool plain_misread = ReadsAsEnciphered(plain.fd());
  bool encipher = plain_misread || options.mode == Mode::kEncipher ||
                  (options.mode == Mode::kByEncryptMaxSize && max_kb > 0 &&
                   size > static_cast<std::uint64_t>(max_kb) * 1024U);
  platform::TempFile enciphered;
  platform::TempFile* final_file = &plain;
  if (encipher) {
    if (enciphered.Create(folder, ".deliver.", ".tmp") != 0) return Fail(detail, kTemporary, "cannot write in %s", folder);
    std::unique_ptr<platform::TextReader> reader(new (std::nothrow) platform::TextReader);
    std::unique_ptr<platform::TextWriter> writer(new (std::nothrow) platform::TextWriter);
    if (!reader || !writer || ::lseek(plain.fd(), 0, SEEK_SET) != 0) return Fail(detail, kTemporary, "%s", "cannot encipher");
    reader->Attach(plain.fd());
    writer->Attach(enciphered.fd());
    if (mailstore::EncipherStream(*reader, *writer, user, &size) != 0 || writer->Close() != 0) {
      return Fail(detail, kTemporary, "%s", "cannot encipher");
    }
    // The stream ends the text at a NUL byte of its own, which would cut the
    // message short; and a stream whose first line looks plain would be
    // listed as plain by the tool. Either way the plain file is kept.
    if (size != plain_size || (!plain_misread && !ReadsAsEnciphered(enciphered.fd()))) {
      encipher = false;
      size = plain_size;
      enciphered.Remove();
    } else {
      plain.Remove();
      final_file = &enciphered;
    }
  }
  if (size > 0x7FFFFFFFULL) return Fail(detail, kTooLarge, "%s", "message too large");
  if (::fsync(final_file->fd()) != 0 || final_file->Close() != 0) {
    return Fail(detail, kTemporary, "%s", "cannot write the message file");
  }

  // The final name: a number no file of the folder uses, taken by an
  // exclusive link, so the name appears only with the complete content.
  std::uint32_t number = 0;
  char path[platform::kTempPathMax + 16];
  bool named = false;
  for (int attempt = 0; attempt < 1000 && !named; ++attempt) {
    number = RandomFileNumber();
    char upper[platform::kTempPathMax + 16];
    std::snprintf(path, sizeof path, "%s/%x.msg", folder, number);
    std::snprintf(upper, sizeof upper, "%s/%X.msg", folder, number);
    struct stat other {};
    if (std::strcmp(path, upper) != 0 && ::lstat(upper, &other) == 0) continue;
    if (::link(final_file->path(), path) == 0) {
      named = true;
    } else if (errno != EEXIST) {
      return Fail(detail, kTemporary, "cannot name the message file in %s", folder);
    }
  }
  if (!named) return Fail(detail, kTemporary, "no free file number in %s", folder);
  platform::FileRemover remover(path);
  final_file->Remove();
  {
    const int dir_fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
      (void)::fsync(dir_fd);
      ::close(dir_fd);
    }
  }

  // Now the entry. The list holds 640 entries; a full one waits for the
  // user's next login rather than losing an entry.
  const mailstore::MaildropEntry entry{number, encipher ? static_cast<std::int32_t>(size)
                                                        : -static_cast<std::int32_t>(size)};
  {
    IniAccess ini(options.lock_timeout_ms);
    if (!ini.held()) return Fail(detail, kTemporary, "%s", "user database locked");
    if (ini.profile() == nullptr) return Fail(detail, kTemporary, "%s", "user database cannot be opened");
    if (brellis::PrfUserExist(user, ini.profile()) != 0) return Fail(detail, kUnknownUser, "no such user: %s", user);
    unsigned char list[mailstore::kListBytes + mailstore::kEntrySize];
    int length = platform::ProfileQuery(ini.profile(), user, kInboundKey, list, static_cast<int>(sizeof list));
    if (length < 0) length = 0;
    if (static_cast<std::size_t>(length) >= mailstore::kListBytes) {
      return Fail(detail, kTemporary, "%s", "MailboxInbound is full");
    }
    length -= length % static_cast<int>(mailstore::kEntrySize);  // whole entries only
    unsigned char packed[mailstore::kEntrySize];
    mailstore::PackEntry(entry, packed);
    std::memcpy(list + length, packed, sizeof packed);
    if (platform::ProfileWriteData(ini.profile(), user, kInboundKey, list,
                                   length + static_cast<int>(mailstore::kEntrySize)) != 0) {
      return Fail(detail, kTemporary, "%s", "cannot update MailboxInbound");
    }
  }
  remover.Disarm();
  if (delivered != nullptr) *delivered = Delivered{entry.number, entry.size};
  return kDelivered;
}

}  // namespace maildeliver
