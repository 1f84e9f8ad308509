// The lines of a RETR or TOP answer, made from the stored text of a message.
//
// The text, as a text stream delivers it (a CR LF pair of the file is one
// LF, see platform/text_file.h), is cut into chunks: a run of characters that ends with its LF, or after 254
// characters, or at the end of the text. Each chunk goes out as one line with
// CR LF; a chunk that begins with "." gets one more "." in front, so that no
// line of the text can end the answer. A line longer than 254 characters thus
// goes out as several lines.
//
// Two choices where a chunk holds one character:
//  - a chunk of one character that is not an LF (the last character of a
//    text without a final LF, or the one left over after 254) goes out as a
//    line holding that character, never as an empty line in its place;
//  - the LF that ends a line cut after a multiple of 254 characters closes
//    that line; it does not add an empty line of its own.
// Both keep the message's characters and lines as they were stored, and an
// empty line on the wire is always an empty line of the message (TOP relies
// on that to find the end of the header).
//
// TOP sends the header (every chunk up to and including the first empty
// line) and then at most line_count further chunks; RETR (line count -1)
// sends every chunk. The class moves bytes only: the caller reads the file
// and sends what it appends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vornel {

inline constexpr std::size_t kChunkMax = 254;

class MessageLines {
 public:
  // line_count: -1 for the whole message (RETR), else the TOP line count.
  explicit MessageLines(std::int32_t line_count) noexcept;

  // Takes the next bytes of the text and appends the wire bytes of
  // every line they complete (and the start of the current one) to out.
  // Returns false once TOP has sent all it may; later input is ignored.
  bool Feed(const char* data, std::size_t count, std::string& out);

  // The end of the text: completes the last line when it has no LF.
  void Finish(std::string& out);

  // True once TOP has sent its header and its body lines.
  bool done() const noexcept { return done_; }

 private:
  void EndLine(std::string& out);
  void EndChunk(bool empty_line, std::string& out);

  bool whole_;                  // RETR: no limit
  bool in_header_ = true;       // TOP: the empty line has not come yet
  std::int32_t body_left_;      // TOP: body chunks still to send
  std::size_t chunk_length_ = 0;  // characters of the current chunk so far
  bool after_cut_ = false;      // the last chunk ended after 254 characters
  bool done_ = false;
};

}  // namespace vornel
