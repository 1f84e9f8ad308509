// Text-mode files over plain POSIX file access: reading delivers each CR LF
// pair of the file as one LF, writing stores each LF as CR LF; every other
// byte, a CR not followed by LF included, passes unchanged. The translation
// cores work on bytes only; the reader and writer move file bytes through
// them. Also: temporary files created exclusively and owner-only, with an
// owner that closes and removes them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// ---------------------------------------------------------------------------
// Translation cores.

// Reading direction. A CR at the end of one piece is held back until the
// next piece shows whether an LF follows it.
class TextDecoder {
 public:
  // Translates n bytes of the file into out, which must hold n + 1 bytes;
  // returns the number of bytes written.
  std::size_t Decode(const char* in, std::size_t n, char* out) noexcept;
  // End of the file: writes a held-back CR (0 or 1 bytes) into out.
  std::size_t Finish(char* out) noexcept;
  void Reset() noexcept { pending_cr_ = false; }

 private:
  bool pending_cr_ = false;
};

// Writing direction: each LF of in becomes CR LF in out, which must hold
// 2 * n bytes; returns the number of bytes written.
std::size_t EncodeText(const char* in, std::size_t n, char* out) noexcept;

// ---------------------------------------------------------------------------
// Streams. Results are 0 or the codes of platform/errors.h.

// Reads a file through the decoder, buffered.
class TextReader {
 public:
  TextReader() = default;
  ~TextReader();
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // Opens path for reading (never through a final symbolic link).
  [[nodiscard]] int Open(const char* path) noexcept;
  // Reads from fd, which stays the caller's (not closed by the reader).
  void Attach(int fd) noexcept;
  int Close() noexcept;

  // Reads up to n translated bytes; returns the count (0 at the end of the
  // file) or -1 on a read error (see error()).
  long Read(char* buffer, std::size_t n) noexcept;
  // Like fgets with a buffer of limit + 1 bytes: reads at most limit bytes,
  // stopping after an LF; NUL-terminates; returns the count, 0 at the end of
  // the file, -1 on a read error.
  long ReadLine(char* buffer, std::size_t limit) noexcept;
  // Goes back to the start of the file.
  [[nodiscard]] int Rewind() noexcept;

  int fd() const noexcept { return fd_; }
  int error() const noexcept { return error_; }

 private:
  bool Fill() noexcept;

  int fd_ = -1;
  bool owned_ = false;
  bool eof_ = false;
  int error_ = 0;
  TextDecoder decoder_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  char raw_[8192];
  char text_[8193];
};

// Writes a file through the encoder, buffered.
class TextWriter {
 public:
  TextWriter() = default;
  ~TextWriter();
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  // Opens path for writing (O_WRONLY | O_CREAT | O_NOFOLLOW plus extra_flags
  // such as O_TRUNC, O_APPEND or O_EXCL; new files get mode 0600).
  [[nodiscard]] int Open(const char* path, int extra_flags) noexcept;
  // Writes to fd, which stays the caller's (flushed but not closed).
  void Attach(int fd) noexcept;
  // Flushes, and closes a file the writer opened; 0 or the first error.
  [[nodiscard]] int Close() noexcept;
  // Writes n bytes of text; 0 or the error of a failed write. After an
  // error every later call returns it again.
  [[nodiscard]] int Write(const char* data, std::size_t n) noexcept;
  [[nodiscard]] int Flush() noexcept;
  // Bytes handed to the file so far, translation included.
  std::uint64_t stored() const noexcept { return stored_; }

 private:
  int fd_ = -1;
  bool owned_ = false;
  int error_ = 0;
  std::size_t len_ = 0;
  std::uint64_t stored_ = 0;
  char out_[16384];
};

// Writes all n bytes to fd, retrying short writes; 0 or an error code.
[[nodiscard]] int WriteAll(int fd, const char* data, std::size_t n) noexcept;

// ---------------------------------------------------------------------------
// Temporary files.

inline constexpr std::size_t kTempPathMax = 4096;

// A file created exclusively (never through a planted link), mode 0600, under
// a unique name "<dir>/<prefix><6 random characters><suffix>". The owner
// closes the descriptor and removes the file when it goes, unless Keep() was
// called (after the file was renamed to its final name, say).
class [[nodiscard]] TempFile {
 public:
  [[nodiscard]] TempFile() = default;
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // 0, or the error of the last attempt. Gives up after 100 name clashes.
  [[nodiscard]] int Create(const char* dir, const char* prefix, const char* suffix) noexcept;
  int fd() const noexcept { return fd_; }
  const char* path() const noexcept { return path_; }
  // Closes the descriptor (the file stays until the owner goes); 0 or the
  // error of close.
  int Close() noexcept;
  // The file is no longer removed by the owner.
  void Keep() noexcept { armed_ = false; }
  // Closes and removes now.
  void Remove() noexcept;

 private:
  int fd_ = -1;
  bool armed_ = false;
  char path_[kTempPathMax] = {};
};

// Removes a path when it goes, unless disarmed: for files made under a final
// name that must not survive a failure before they are complete.
class [[nodiscard]] FileRemover {
 public:
  [[nodiscard]] explicit FileRemover(const char* path) noexcept;
  ~FileRemover();
  FileRemover(const FileRemover&) = delete;
  FileRemover& operator=(const FileRemover&) = delete;
  void Disarm() noexcept { armed_ = false; }

 private:
  bool armed_ = true;
  char path_[kTempPathMax] = {};
};

// Six characters of [0-9a-z] from the system's random source.
void RandomNameChars(char (&out)[7]) noexcept;

}  // namespace platform
