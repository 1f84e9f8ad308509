// RETR and TOP. The message file is read in large pieces and sent as lines
// (retrieval_lines.h) through a buffer that leaves in large writes
// (retrieval_send.h). An enciphered message is deciphered in memory, piece
// by piece, as its lines are sent: no plain text of it is ever written to
// disk, and a session holds the same bounded buffers whatever the size of
// the message.
//
// Before "+OK" the message file is opened and read once to its end, so that
// a file that is missing or cannot be read is answered with "-ERR" and never
// with an empty or shortened message, which a client would store and then
// delete the real one.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>

#include "brellis.h"
#include "mailstore.h"
#include "platform/errors.h"
#include "platform/socket.h"
#include "platform/text_file.h"
#include "replies.h"
#include "retrieval_lines.h"
#include "retrieval_send.h"
#include "session.h"

namespace vornel {

namespace {

constexpr std::size_t kPiece = 65536;
constexpr std::size_t kThroughStep = 1 << 20;

// The text of one message as its lines are made: a plain message file as it
// is stored (its CR LF pairs are folded as the lines are made), an
// enciphered one through the text-mode reader and deciphered on the way.
// Kept off the session thread's small stack.
class MessageText {
 public:
  // Opens path; user is the key text's owner for an enciphered message,
  // nullptr for a plain one.
  [[nodiscard]] int Open(const char* path, const char* user) noexcept {
    if (user != nullptr) decipherer_.emplace(user);
    return file_.Open(path);
  }

  // How the bytes Next gives are to be made into lines.
  MessageLines::Bytes bytes() const noexcept {
    return decipherer_ ? MessageLines::Bytes::kText : MessageLines::Bytes::kStored;
  }

  // Reads the file once to its end before anything is answered: 0 or the
  // error of the first read that failed.
  [[nodiscard]] int ReadThrough() noexcept {
    // A plain message is read a piece first: one that ends within it is
    // read once, that piece being what Next gives. The rest of a longer one
    // is read through and the file read again from its start.
    if (!decipherer_) {
      const long n = ReadStored();
      if (n < 0) return error_;
      if (static_cast<std::size_t>(n) < kPiece) {
        first_ = n;
        return 0;
      }
    }
    // Into /dev/null inside the kernel: the pages are read (a read error
    // shows) but not copied out. Where that is not offered, read() them.
    static const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
      for (;;) {
        const ssize_t n = ::sendfile(null_fd, file_.fd(), nullptr, kThroughStep);
        if (n == 0) return file_.Rewind();
        if (n > 0 || errno == EINTR) continue;
        if (errno != EINVAL && errno != ENOSYS) return platform::ErrorFromErrno(errno);
        break;
      }
    }
    for (;;) {
      const ssize_t n = ::read(file_.fd(), cipher_, sizeof cipher_);
      if (n == 0) return file_.Rewind();
      if (n < 0 && errno != EINTR) return platform::ErrorFromErrno(errno);
    }
  }

  // The next piece of text: its length, 0 at the end of the text, -1 on a
  // read error (see error()).
  long Next() noexcept {
    if (first_ >= 0) {
      const long n = first_;
      first_ = 0;  // then the end
      return n;
    }
    if (!decipherer_) return ReadStored();
    while (!decipherer_->done()) {
      const long n = file_.Read(cipher_, sizeof cipher_);
      if (n <= 0) return n;
      const std::size_t plain = decipherer_->Feed(cipher_, static_cast<std::size_t>(n), text_);
      if (plain > 0) return static_cast<long>(plain);
    }
    return 0;
  }

  const char* text() const noexcept { return text_; }
  int error() const noexcept { return error_ != 0 ? error_ : file_.error(); }

 private:
  // A piece of the plain file as stored, in one read where it can.
  long ReadStored() noexcept {
    for (;;) {
      const ssize_t n = ::read(file_.fd(), text_, kPiece);
      if (n >= 0) return static_cast<long>(n);
      if (errno == EINTR) continue;
      error_ = platform::ErrorFromErrno(errno);
      return -1;
    }
  }

  platform::TextReader file_;
  std::optional<mailstore::Decipherer> decipherer_;
  int error_ = 0;
  long first_ = -1;  // the whole text already in text_, or -1
  // Not zeroed when made: every byte is written before it is read.
  char cipher_[kPiece];
  char text_[kPiece + mailstore::kBlockSize];  // Feed writes up to n + 8 bytes
};

void LogFailure(const char* format, int socket, const char* path, int rc) noexcept {
  brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle, format, socket, path, rc);
}

// The text of the message file at path in *message, read through once:
// 0, or the error (logged) of making, opening or reading it.
int OpenText(int socket, const char* path, const char* user, std::unique_ptr<MessageText>& message) noexcept {
  int rc = 0;
  try {
    message = std::make_unique_for_overwrite<MessageText>();
  } catch (const std::bad_alloc&) {
    rc = platform::kErrorNotEnoughMemory;
    LogFailure("%05d fld_retr() out of memory for %s, rc=%d", socket, path, rc);
    return rc;
  }
  if ((rc = message->Open(path, user)) != 0) {
    LogFailure("%05d fld_retr():fopen() Could not open %s, rc=%d", socket, path, rc);
  } else if ((rc = message->ReadThrough()) != 0) {
    LogFailure("%05d fld_retr() read error in %s, rc=%d", socket, path, rc);
  }
  return rc;
}

// Writes the lines of the text into the answer and sends as it fills; 0 or
// the code that ends the session.
int SendText(MessageText& text, int lines, AnswerBuffer& answer, int socket, const char* path) noexcept {
  MessageLines message(lines, text.bytes());
  while (!message.done()) {
    const long n = text.Next();
    if (n < 0) {
      // The file was read through before "+OK", so this is rare; the answer
      // is abandoned without its ".", and the session ends, so that the
      // client cannot take a shortened message for the whole one.
      LogFailure("%05d fld_retr() read error in %s, rc=%d", socket, path, text.error());
      return platform::SocketErrorCode(ECONNABORTED);
    }
    if (n == 0) break;
    const std::size_t count = static_cast<std::size_t>(n);
    char* room = answer.Room(MessageLines::Room(count));
    if (room == nullptr) return answer.Send();  // out of memory: its code
    answer.Commit(message.Feed(text.text(), count, room));
    const int rc = answer.SendIfFull();
    if (rc != 0) return rc;
  }
  char* room = answer.Room(MessageLines::kFinishRoom);
  if (room == nullptr) return answer.Send();
  answer.Commit(message.Finish(room));
  return 0;
}

}  // namespace

int fld_retr(Stream& stream, const char* user, int number, int lines, const char* maildir_path,
             MessageTable& table, bool* answered) noexcept {
  brellis::Trace trace(1055);
  int refused = STATE_TRANSACTION;
  const MessageEntry* checked = CheckMessageNumber(stream, number, table, replies::kMarkedForDeletion, &refused);
  if (checked == nullptr) return refused;
  const MessageEntry& entry = *checked;
  char text[kReplyMax];

  char path[kMailDirPathSize + kFileNameSize + 1];
  std::snprintf(path, sizeof path, "%s/%s", maildir_path, entry.file_name().c_str());
  std::unique_ptr<MessageText> message;
  int rc = OpenText(stream.socket(), path, entry.enciphered ? user : nullptr, message);
  if (rc != 0) {
    std::snprintf(text, sizeof text, replies::kCannotRead, number);
    return Reply(stream, text, STATE_TRANSACTION);
  }

  // An answer of several writes leaves in full segments, its end as soon
  // as it is written; a shorter one is a single write already.
  struct Held {
    Stream& stream;
    bool on;
    ~Held() {
      if (on) stream.HoldSegments(false);
    }
  } held{stream, entry.size > static_cast<std::int32_t>(kAnswerFlushSize)};
  if (held.on) stream.HoldSegments(true);
  AnswerBuffer answer(stream);
  if (lines == -1) {
    std::snprintf(text, sizeof text, replies::kRetrFirst, static_cast<long>(entry.size));
    answer.Line(text, true);
  } else {
    answer.Line(replies::kTopFirst, true);
  }
  rc = SendText(*message, lines, answer, stream.socket(), path);
  if (rc != 0) return rc;
  answer.Line(".", false);
  rc = answer.Send();
  if (rc == 0 && answered != nullptr) *answered = true;
  return rc != 0 ? rc : STATE_TRANSACTION;
}

}  // namespace vornel
