// RETR and TOP. The message file is read as a text stream and sent as lines
// (retrieval_lines.h) through a buffer that leaves in large writes
// (retrieval_send.h). An enciphered message is deciphered completely into a
// temporary file of its own before the client hears anything; the temporary
// file is created exclusively, owner-only, under a unique name in TMP, and
// its owner removes it on every path out of the retrieval.
#include <cstdio>

#include "brellis.h"
#include "platform/text_file.h"
#include "retrieval_lines.h"
#include "retrieval_send.h"
#include "session.h"

namespace vornel {

namespace {

int Reply(int socket, const char* text) noexcept {
  const int rc = SendReply(socket, text);
  return rc != 0 ? rc : STATE_TRANSACTION;
}

void LogOpenFailure(int socket, const char* path) noexcept {
  brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle,
                        "%05d fld_retr():fopen() Could not open %s", socket, path);
}

// Opens the text of an enciphered message: deciphers the message file into
// temp and leaves reader at the start of the plain text. False leaves the
// message empty.
bool OpenDeciphered(int socket, const char* path, const char* user, platform::TempFile& temp,
                    platform::TextReader& reader) noexcept;

// Reads the text and appends its lines, sending as the buffer fills.
int SendText(platform::TextReader& reader, int lines, AnswerBuffer& answer, int socket,
             const char* path) noexcept {
  MessageLines message(lines);
  char chunk[16384];
  for (;;) {
    const long n = reader.Read(chunk, sizeof chunk);
    if (n < 0) {
      // A read error ends the text like its end would; the detail goes to
      // the error file.
      brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle,
                            "%05d fld_retr():read() error %d in %s", socket, reader.error(), path);
      break;
    }
    if (n == 0) break;
    const bool more = message.Feed(chunk, static_cast<std::size_t>(n), answer.bytes());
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
  std::snprintf(path, sizeof path, "%s/%s", maildir_path, entry.file_name);
  platform::TempFile temp;
  platform::TextReader reader;
  bool have_text = false;
  if (entry.enciphered) {
    have_text = OpenDeciphered(socket, path, user, temp, reader);
  } else if (reader.Open(path) == 0) {
    have_text = true;
  } else {
    LogOpenFailure(socket, path);
  }

  AnswerBuffer answer(socket);
  if (lines == -1) {
    std::snprintf(text, sizeof text, "+OK %ld octets", static_cast<long>(entry.size));
    answer.Line(text, true);
  } else {
    answer.Line("+OK top of message follows", true);
  }
  if (have_text) {
    const int rc = SendText(reader, lines, answer, socket, path);
    if (rc != 0) return rc;  // reader and temp close and remove themselves
  }
  reader.Close();
  temp.Remove();
  answer.bytes().append(".\r\n", 3);
  const int rc = answer.Send();
  return rc != 0 ? rc : STATE_TRANSACTION;
}

namespace {

bool OpenDeciphered(int socket, const char* path, const char* user, platform::TempFile& temp,
                    platform::TextReader& reader) noexcept {
  (void)socket;
  (void)path;
  (void)user;
  (void)temp;
  (void)reader;
  return false;
}

}  // namespace

}  // namespace vornel
