// The lines of a RETR or TOP answer, made from the stored text of a message.
//
// The text, as a text stream delivers it (a CR LF pair of the file is one
// LF, see platform/text_file.h), goes out line by line, each line whole
// whatever its length and ended with CR LF; a last line without an LF gets
// one too, since the answer's "." must stand on a line of its own. A line
// that begins with "." gets one more "." in front, so that no line of the
// text can end the answer. Every other byte (NUL, a CR not before an LF,
// 8-bit characters) passes unchanged, so a message stored with CR LF line
// ends arrives as it was stored.
//
// A plain message file may be given as it is stored (Bytes::kStored): the
// CR LF pairs are then folded in the same pass, exactly as the text stream
// would have done, a CR at the end of one piece waiting for the next.
//
// TOP sends the header (every line up to and including the first empty
// line) and then at most line_count further lines of the message; RETR
// (line count -1) sends every line. The class moves bytes only: the caller
// reads the file and sends what it writes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vornel {

class MessageLines {
 public:
  enum class Bytes { kText, kStored };

  // Room Feed needs for count bytes, and Finish.
  static constexpr std::size_t Room(std::size_t count) noexcept { return 2 * count + 1; }
  static constexpr std::size_t kFinishRoom = 3;

  // line_count: -1 for the whole message (RETR), else the TOP line count.
  explicit MessageLines(std::int32_t line_count, Bytes bytes = Bytes::kText) noexcept;

  // Takes the next bytes of the text and writes their wire bytes to out
  // (Room(count) bytes): every line they complete and the start of the
  // current one. Returns the number written; once TOP has sent all it may,
  // later input is ignored (see done()).
  std::size_t Feed(const char* data, std::size_t count, char* out) noexcept;

  // The end of the text: completes the last line when it has no LF; writes
  // at most kFinishRoom bytes and returns their number.
  std::size_t Finish(char* out) noexcept;

  // True once TOP has sent its header and its body lines.
  bool done() const noexcept { return done_; }

 private:
  char* EndLine(char* out) noexcept;

  bool whole_;                   // RETR: no limit
  bool stored_;                  // CR LF pairs still to fold
  bool in_header_ = true;        // TOP: the empty line has not come yet
  std::int32_t body_left_;       // TOP: body lines still to send
  bool at_line_start_ = true;    // nothing of the current line sent yet
  bool held_cr_ = false;         // stored: a CR ended the last piece
  bool done_ = false;
};

}  // namespace vornel
