// The LMTP session: one object owns the connection's descriptors, the input
// not yet taken, the replies not yet sent and the open transaction. Replies
// are collected and sent when the session is about to wait for input, so a
// client that pipelines its commands gets them together. Reply texts never
// name a path or an OS code; the error file gets the detail.
#include "lmtp.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "brellis.h"
#include "lmtp_text.h"
#include "mailstore.h"
#include "platform/errors.h"
#include "platform/text_file.h"

namespace maildeliver {

namespace {

using lmtp::kCommandLineMax;

constexpr std::size_t kRecipientsMax = 1000;
constexpr std::size_t kAddressMax = 255;
constexpr std::size_t kReplyMax = 512;
// The entry of a message keeps its size in a signed 32-bit field.
constexpr std::uint64_t kTextMax = 0x7FFFFFFF;

struct Recipient {
  char address[kAddressMax + 1];  // as given, for the replies
  char user[kAddressMax + 1];     // the account, lower case
  // The first accepted recipient of the same account (its own index when
  // none came before): that account gets one copy, and this reply is its.
  std::size_t first;
  // After the text: the delivery's status and file number.
  int status;
  std::uint32_t number;
};

enum class Next { kContinue, kClose };
enum class Input { kLine, kTooLong, kEnd };

class Session {
 public:
  // Keeps references to the options and settings and a bare pointer to recipients, so all three
  // must outlive the session. The array must hold kRecipientsMax entries, the only limit Rcpt
  // checks.
  Session(const Options& options, const LmtpSettings& settings, Recipient* recipients) noexcept
      : options_(options), settings_(settings), recipients_(recipients) {}

  const Options& options() const noexcept { return options_; }
  const char* hostname() const noexcept { return settings_.hostname; }
  const char* spool_dir() const noexcept { return settings_.spool_dir; }
  bool broken() const noexcept { return broken_; }

  Next Reply(const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));
  bool Flush() noexcept;
  // The next command line, without its line end.
  Input ReadLine(std::string_view* line) noexcept;
  // The text after DATA into fd (-1: read and drop it); false when the
  // connection ended first. *size gets its length; *write_error the error
  // of a write to fd that failed (the rest of the text is then dropped),
  // else 0.
  bool ReceiveText(int fd, std::uint64_t* size, int* write_error) noexcept;

  // The transaction.
  bool greeted = false;  // LHLO seen
  // A flag rather than an address, because the null sender "<>" opens a transaction too and the
  // sender's address is not kept.
  bool has_sender = false;
  std::size_t recipient_count = 0;
  Recipient& recipient(std::size_t i) noexcept { return recipients_[i]; }
  // Leaves greeted alone: after RSET or a finished message the client may send MAIL without
  // another LHLO.
  void ResetTransaction() noexcept {
    has_sender = false;
    recipient_count = 0;
  }

 private:
  // More input into in_; false at the end, on a time-out or an error.
  bool Fill() noexcept;

  const Options& options_;
  const LmtpSettings& settings_;
  Recipient* recipients_;
  bool broken_ = false;  // the connection failed or timed out
  char in_[8192];
  std::size_t in_pos_ = 0;
  std::size_t in_len_ = 0;
  char out_[8192];
  std::size_t out_len_ = 0;
};

// Formats one line and queues it in out_, writing only when the buffer would overflow. Handlers
// can return its result directly: kContinue, or kClose when that early flush failed.
Next Session::Reply(const char* format, ...) noexcept {
  char line[kReplyMax + 3];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, kReplyMax + 1, format, args);
  va_end(args);
  // vsnprintf returns the length the full text would have had: 700 for a 700-character reply, of
  // which line holds 512. The clamp leaves room for CR LF, which overwrites the NUL.
  std::size_t length = n < 0 ? 0 : static_cast<std::size_t>(n) > kReplyMax ? kReplyMax : static_cast<std::size_t>(n);
  if (settings_.log_protocol) {
    brellis::LogFormatted(brellis::kLogToLogFile, brellis::kLogSingle, "%d S: %.*s", static_cast<int>(getpid()),
                          static_cast<int>(length), line);
  }
  line[length++] = '\r';
  line[length++] = '\n';
  // A reply takes at most 514 bytes, so it fits once out_ is empty. Fifteen of that length fill
  // 7710 bytes; a sixteenth would need 8224 of the 8192 and forces a flush.
  if (out_len_ + length > sizeof out_ && !Flush()) return Next::kClose;
  std::memcpy(out_ + out_len_, line, length);
  out_len_ += length;
  return Next::kContinue;
}

bool Session::Flush() noexcept {
  std::size_t sent = 0;
  while (sent < out_len_ && !broken_) {
    const ssize_t n = ::write(settings_.out_fd, out_ + sent, out_len_ - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      broken_ = true;
    }
  }
  out_len_ = 0;
  return !broken_;
}

bool Session::Fill() noexcept {
  // Moves the untaken bytes to the front to make room for the read. This invalidates the view
  // handed out by ReadLine, so a command's argument must not be used after a Fill.
  if (in_pos_ > 0) {
    std::memmove(in_, in_ + in_pos_, in_len_ - in_pos_);
    in_len_ -= in_pos_;
    in_pos_ = 0;
  }
  // Replies have to leave before the wait: a client that waits for them, as for the 354 of DATA,
  // would otherwise send nothing until the time-out.
  if (!Flush() || in_len_ == sizeof in_) return false;
  pollfd p{settings_.in_fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, settings_.timeout_ms);
  } while (ready < 0 && errno == EINTR);
  // The farewell must be flushed before broken_ is set, because Flush sends nothing on a broken
  // connection.
  if (ready == 0) {
    (void)Reply("421 4.4.2 %s no command for too long, closing", hostname());
    (void)Flush();
    broken_ = true;
    return false;
  }
  ssize_t n;
  do {
    n = ::read(settings_.in_fd, in_ + in_len_, sizeof in_ - in_len_);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    broken_ = true;
    return false;
  }
  in_len_ += static_cast<std::size_t>(n);
  return true;
}

// Searches the buffered bytes first and calls Fill only when they hold no line end. The returned
// view points into in_.
Input Session::ReadLine(std::string_view* line) noexcept {
  bool too_long = false;
  for (;;) {
    const char* start = in_ + in_pos_;
    const auto* nl = static_cast<const char*>(std::memchr(start, '\n', in_len_ - in_pos_));
    if (nl != nullptr) {
      std::size_t length = static_cast<std::size_t>(nl - start);
      // The line is taken before its length is judged, so a refused one is not read again. For
      // "QUIT\r\n" length is 5, in_pos_ moves by 6, and cutting the CR leaves 4.
      in_pos_ += length + 1;
      if (length > 0 && start[length - 1] == '\r') --length;
      if (too_long || length > kCommandLineMax) return Input::kTooLong;
      *line = std::string_view(start, length);
      return Input::kLine;
    }
    // An overlong line is dropped up to its end, which is then refused.
    if (in_len_ - in_pos_ > kCommandLineMax + 1) {
      too_long = true;
      in_pos_ = in_len_;
    }
    if (!Fill()) return Input::kEnd;
  }
}

bool Session::ReceiveText(int fd, std::uint64_t* size, int* write_error) noexcept {
  lmtp::DataDecoder decoder;
  char text[2 * sizeof in_ + 1];
  *size = 0;
  *write_error = 0;
  for (;;) {
    std::size_t made = 0;
    in_pos_ += decoder.Decode(in_ + in_pos_, in_len_ - in_pos_, text, &made);
    *size += made;
    // Past the largest size an entry holds the text is only read.
    if (fd >= 0 && *size <= kTextMax) {
      std::size_t written = 0;
      while (written < made) {
        const ssize_t n = ::write(fd, text + written, made - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          *write_error = platform::ErrorFromErrno(n < 0 ? errno : ENOSPC);
          fd = -1;
          break;
        }
        written += static_cast<std::size_t>(n);
      }
    }
    if (decoder.done()) return true;
    if (!Fill()) return false;
  }
}

// ---------------------------------------------------------------------------
// Commands. Each takes the argument text and answers with its reply.

Next Lhlo(Session& s, std::string_view argument) {
  if (argument.empty()) return s.Reply("501 5.5.4 LHLO needs the client's host name");
  s.ResetTransaction();
  s.greeted = true;
  (void)s.Reply("250-%s", s.hostname());
  (void)s.Reply("250-PIPELINING");
  (void)s.Reply("250-ENHANCEDSTATUSCODES");
  // The blank after the code, in place of a hyphen, marks the last line; a new extension goes
  // above it.
  return s.Reply("250 8BITMIME");
}

Next NotLmtp(Session& s, std::string_view) { return s.Reply("500 5.5.1 this is LMTP: say LHLO"); }

// MAIL parameters: the body type announced by 8BITMIME, and a size (which
// only a later, too large text would refuse).
bool KnownMailParameters(std::string_view parameters) {
  // Only the part before "=" is compared: "BODY=8BITMIME SIZE=100" passes as BODY, then SIZE, with
  // the values ignored. One unknown name refuses the whole list.
  while (!parameters.empty()) {
    const std::size_t blank = parameters.find(' ');
    const std::string_view one = parameters.substr(0, blank);
    const std::string_view name = one.substr(0, one.find('='));
    if (!lmtp::SameWord(name, "BODY") && !lmtp::SameWord(name, "SIZE")) return false;
    parameters = blank == std::string_view::npos ? std::string_view() : parameters.substr(blank + 1);
    while (!parameters.empty() && parameters.front() == ' ') parameters.remove_prefix(1);
  }
  return true;
}

Next Mail(Session& s, std::string_view argument) {
  if (!s.greeted) return s.Reply("503 5.5.1 LHLO first");
  if (s.has_sender) return s.Reply("503 5.5.1 a transaction is open already");
  std::string_view sender, parameters;
  if (!lmtp::ParsePath(argument, "FROM:", &sender, &parameters)) return s.Reply("501 5.5.4 syntax: MAIL FROM:<address>");
  if (!KnownMailParameters(parameters)) return s.Reply("555 5.5.4 unsupported MAIL parameter");
  s.has_sender = true;
  return s.Reply("250 2.1.0 sender OK");
}

Next Rcpt(Session& s, std::string_view argument) {
  if (!s.has_sender) return s.Reply("503 5.5.1 MAIL first");
  std::string_view address, parameters;
  if (!lmtp::ParsePath(argument, "TO:", &address, &parameters)) return s.Reply("501 5.5.4 syntax: RCPT TO:<address>");
  if (!parameters.empty()) return s.Reply("555 5.5.4 unsupported RCPT parameter");
  if (s.recipient_count >= kRecipientsMax) return s.Reply("452 4.5.3 too many recipients");
  Recipient& r = s.recipient(s.recipient_count);
  std::snprintf(r.address, sizeof r.address, "%.*s", static_cast<int>(address.size()), address.data());
  if (!lmtp::AccountOf(address, r.user, sizeof r.user)) return s.Reply("501 5.1.3 <%s> bad recipient address", r.address);
  r.first = s.recipient_count;
  for (std::size_t i = 0; i < s.recipient_count; ++i) {
    if (std::strcmp(s.recipient(i).user, r.user) == 0) {
      r.first = i;
      ++s.recipient_count;
      return s.Reply("250 2.1.5 <%s> OK", r.address);
    }
  }
  char detail[256];
  switch (CheckRecipient(r.user, s.options(), detail)) {
    case kDelivered:
      ++s.recipient_count;
      return s.Reply("250 2.1.5 <%s> OK", r.address);
    case kUnknownUser:
      return s.Reply("550 5.1.1 <%s> no such user here", r.address);
    default:
      brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle, "RCPT %s: %s", r.address, detail);
      return s.Reply("451 4.3.0 <%s> user database not available, try again later", r.address);
  }
}

// One reply for each accepted recipient, in the order of their RCPT; an
// account named again gets the reply of its one delivery.
void DeliverToEach(Session& s, int text_fd, bool too_large) {
  for (std::size_t i = 0; i < s.recipient_count; ++i) {
    Recipient& r = s.recipient(i);
    if (r.first != i) {
      r.status = s.recipient(r.first).status;
      r.number = s.recipient(r.first).number;
    } else {
      char detail[256] = "";
      Delivered delivered;
      r.status = kTooLarge;
      if (!too_large) {
        r.status = text_fd >= 0 && ::lseek(text_fd, 0, SEEK_SET) == 0
                       ? Deliver(r.user, text_fd, s.options(), &delivered, detail)
                       : kTemporary;
      }
      r.number = delivered.number;
      if (r.status != kDelivered && r.status != kTooLarge && detail[0] != '\0') {
        brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle, "DATA %s: %s", r.address, detail);
      }
    }
    const int status = r.status;
    if (status == kDelivered) {
      (void)s.Reply("250 2.0.0 <%s> delivered as %x.msg", r.address, r.number);
      continue;
    }
    if (status == kTooLarge) {
      (void)s.Reply("552 5.3.4 <%s> message too large", r.address);
    } else if (status == kUnknownUser) {
      (void)s.Reply("550 5.1.1 <%s> no such user here", r.address);
    } else {
      (void)s.Reply("451 4.3.0 <%s> cannot store the message now, try again later", r.address);
    }
  }
}

Next Data(Session& s, std::string_view argument) {
  if (!s.has_sender) return s.Reply("503 5.5.1 MAIL first");
  if (s.recipient_count == 0) return s.Reply("503 5.5.1 no valid recipients");
  if (!argument.empty()) return s.Reply("501 5.5.4 DATA takes no argument");
  (void)s.Reply("354 end the text with a line holding only \".\"");
  // Named with this process's id and host, so that the cleanup of TMP can
  // tell the spool of a killed delivery.
  char prefix[40];
  mailstore::TemporaryPrefix(mailstore::kLmtpTag, prefix);
  platform::TempFile spool;
  const char* dir = s.spool_dir();
  bool spooled = dir != nullptr && spool.Create(dir, prefix, ".tmp") == 0;
  if (!spooled) brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle, "cannot spool a message in %s", dir ? dir : "");
  std::uint64_t size = 0;
  int write_error = 0;
  if (!s.ReceiveText(spooled ? spool.fd() : -1, &size, &write_error)) return Next::kClose;
  // A spool cut short (a full file system) holds no message to deliver.
  if (write_error != 0) {
    brellis::LogFormatted(brellis::kLogToErrFile, brellis::kLogSingle, "cannot spool a message in %s rc=%d", dir,
                          write_error);
    spooled = false;
  }
  DeliverToEach(s, spooled ? spool.fd() : -1, size > kTextMax);
  s.ResetTransaction();
  return Next::kContinue;
}

Next Rset(Session& s, std::string_view) {
  s.ResetTransaction();
  return s.Reply("250 2.0.0 OK");
}

Next Noop(Session& s, std::string_view) { return s.Reply("250 2.0.0 OK"); }

Next Quit(Session& s, std::string_view) {
  (void)s.Reply("221 2.0.0 %s closing", s.hostname());
  // The farewell is still in out_; ServeLmtp flushes it after leaving its loop.
  return Next::kClose;
}

struct Command {
  const char* word;
  Next (*handler)(Session&, std::string_view);
};

// Dispatch searches this without regard to case, so a new command needs only a handler and a row
// here.
constexpr Command kCommands[] = {
    {"LHLO", Lhlo}, {"MAIL", Mail}, {"RCPT", Rcpt},       {"DATA", Data},       {"RSET", Rset},
    {"NOOP", Noop}, {"QUIT", Quit}, {"HELO", NotLmtp}, {"EHLO", NotLmtp},
};

Next Dispatch(Session& s, std::string_view line) {
  const lmtp::CommandLine command = lmtp::SplitCommand(line);
  for (const Command& c : kCommands) {
    if (lmtp::SameWord(command.word, c.word)) return c.handler(s, command.argument);
  }
  return s.Reply("500 5.5.2 unknown command");
}

}  // namespace

int ServeLmtp(const Options& options, const LmtpSettings& settings) noexcept {
  // A client that goes away while we answer ends the session, not the process.
  (void)::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<Recipient[]> recipients;
  std::unique_ptr<Session> session;
  try {
    recipients = std::make_unique_for_overwrite<Recipient[]>(kRecipientsMax);
    session = std::make_unique<Session>(options, settings, recipients.get());
  } catch (const std::bad_alloc&) {
    return kTemporary;  // the connection closes unanswered; the agent tries again
  }
  Session& s = *session;
  (void)s.Reply("220 %s LMTP maildeliver ready", settings.hostname);
  for (;;) {
    std::string_view line;
    const Input input = s.ReadLine(&line);
    if (input == Input::kEnd) break;
    if (input == Input::kTooLong) {
      (void)s.Reply("500 5.5.2 line too long");
      continue;
    }
    if (settings.log_protocol) {
      brellis::LogFormatted(brellis::kLogToLogFile, brellis::kLogSingle, "%d C: %.*s", static_cast<int>(getpid()),
                            static_cast<int>(line.size() > 200 ? 200 : line.size()), line.data());
    }
    if (Dispatch(s, line) == Next::kClose || s.broken()) break;
  }
  (void)s.Flush();
  return kDelivered;
}

}  // namespace maildeliver
