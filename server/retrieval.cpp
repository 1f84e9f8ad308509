// RETR and TOP. The message file is read as a text stream and sent as lines
// (retrieval_lines.h) through a buffer that leaves in large writes
// (retrieval_send.h). An enciphered message is deciphered completely into a
// temporary file of its own before the client hears anything; the temporary
// file is created exclusively, owner-only, under a unique name in TMP, and
// its owner removes it on every path out of the retrieval.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "brellis.h"
#include "mailstore.h"
#include "platform/text_file.h"
#include "retrieval_lines.h"
#include "retrieval_send.h"
#include "session.h"

namespace vornel {

namespace {

// What one retrieval reads and writes through, kept off the session
// thread's small stack.
struct Work {
  platform::TextReader text;  // the text that is sent
  char chunk[16384];
};

// Deciphering an enciphered message file into the temporary file.
struct Deciphering {
  platform::TextReader source;
  platform::TextWriter plain;
};

int Reply(int socket, const char* text) noexcept {
  const int rc = SendReply(socket, text);
  return rc != 0 ? rc : STATE_TRANSACTION;
}

void LogOpenFailure(int socket, const char* path) noexcept {
  brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle,
                        "%05d fld_retr():fopen() Could not open %s", socket, path);
}

enum class Opened { kText, kNoFile, kFailed };

// The text of an enciphered message: the message file deciphered completely
// into temp, read back from its start. kNoFile when the message file cannot
// be opened; kFailed when the plain text could not be made (the temporary
// file could not be created or written, the message file not read).
Opened OpenDeciphered(int socket, const char* path, const char* file_name, const char* user,
                      platform::TempFile& temp, Work& work) noexcept {
  std::unique_ptr<Deciphering> step(new (std::nothrow) Deciphering);
  if (step == nullptr) {
    brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle, "%05d fld_retr() out of memory for %s",
                          socket, path);
    return Opened::kFailed;
  }
  if (step->source.Open(path) != 0) {
    LogOpenFailure(socket, path);
    return Opened::kNoFile;
  }
  // "<file number>-<6 random characters>.tmp": a name of its own for every
  // retrieval, so that equal file numbers of two users never meet.
  char prefix[kFileNameSize + 1];
  std::snprintf(prefix, sizeof prefix, "%.*s-", static_cast<int>(std::strcspn(file_name, ".")), file_name);
  int rc = temp.Create(brellis::TMPPath, prefix, ".tmp");
  if (rc == 0) {
    step->plain.Attach(temp.fd());
    rc = mailstore::DecipherStream(step->source, step->plain, user, nullptr);
    if (rc == 0) rc = step->plain.Flush();
  }
  step.reset();
  if (rc == 0) {
    work.text.Attach(temp.fd());
    rc = work.text.Rewind();
  }
  if (rc != 0) {
    brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle,
                          "%05d fld_retr() could not decipher %s into %s, rc=%d", socket, path,
                          temp.path()[0] != '\0' ? temp.path() : brellis::TMPPath, rc);
    temp.Remove();
    return Opened::kFailed;
  }
  return Opened::kText;
}

// Reads the text and appends its lines, sending as the buffer fills.
int SendText(Work& work, int lines, AnswerBuffer& answer, int socket, const char* path) noexcept {
  MessageLines message(lines);
  for (;;) {
    const long n = work.text.Read(work.chunk, sizeof work.chunk);
    if (n < 0) {
      // The "+OK" may be out already: the text ends here, the detail goes to
      // the error file.
      brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle,
                            "%05d fld_retr() read error %d in %s", socket, work.text.error(), path);
      break;
    }
    if (n == 0) break;
    const bool more = message.Feed(work.chunk, static_cast<std::size_t>(n), answer.bytes());
    const int rc = answer.SendIfFull();
    if (rc != 0) return rc;
    if (!more) break;
  }
  message.Finish(answer.bytes());
  return 0;
}

}  // namespace

int fld_retr(int socket, const char* user, int number, int lines, const char* maildir_path,
             MessageTable& table) noexcept {
  brellis::Trace trace(1055);
  const int count = CountMessages(table);
  if (count == 0) return Reply(socket, "-ERR no messages in mailbox");
  if (number < 1 || number > count) return Reply(socket, "-ERR invalid message; number out of range");
  const MessageEntry& entry = table[static_cast<std::size_t>(number) - 1];
  char text[kReplyMax];
  if (entry.marked) {
    std::snprintf(text, sizeof text, "-ERR message %d has been marked for deletion", number);
    return Reply(socket, text);
  }

  char path[kMailDirPathSize + kFileNameSize + 1];
  std::snprintf(path, sizeof path, "%s/%s", maildir_path, entry.file_name().c_str());
  std::unique_ptr<Work> work(new (std::nothrow) Work);
  platform::TempFile temp;  // removed on every way out
  Opened opened = Opened::kFailed;
  if (work == nullptr) {
    brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle,
                          "%05d fld_retr() out of memory for %s", socket, path);
  } else if (entry.enciphered) {
    opened = OpenDeciphered(socket, path, entry.file_name().c_str(), user, temp, *work);
  } else if (work->text.Open(path) == 0) {
    opened = Opened::kText;
  } else {
    LogOpenFailure(socket, path);
    opened = Opened::kNoFile;
  }
  if (opened == Opened::kFailed) {
    // Nothing has been sent: say so, rather than pass an empty message off
    // as the real one.
    std::snprintf(text, sizeof text, "-ERR message %d cannot be read now", number);
    return Reply(socket, text);
  }

  AnswerBuffer answer(socket);
  if (lines == -1) {
    std::snprintf(text, sizeof text, "+OK %ld octets", static_cast<long>(entry.size));
    answer.Line(text, true);
  } else {
    answer.Line("+OK top of message follows", true);
  }
  if (opened == Opened::kText) {
    const int rc = SendText(*work, lines, answer, socket, path);
    if (rc != 0) return rc;  // the text and the temporary file go with their owners
    work->text.Close();
    temp.Remove();
  }
  answer.bytes().append(".\r\n", 3);
  const int rc = answer.Send();
  return rc != 0 ? rc : STATE_TRANSACTION;
}

}  // namespace vornel
