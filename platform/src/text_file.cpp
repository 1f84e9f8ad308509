// Text-mode files: CR LF on disk, LF in memory.
#include "platform/text_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/errors.h"

namespace platform {

std::size_t TextDecoder::Decode(const char* in, std::size_t n, char* out) noexcept {
  std::size_t o = 0;
  std::size_t i = 0;
  if (n == 0) return 0;
  if (pending_cr_) {
    pending_cr_ = false;
    if (in[0] == '\n') {
      out[o++] = '\n';
      i = 1;
    } else {
      out[o++] = '\r';
    }
  }
  // Runs without CR are copied whole: RETR reads every message through here.
  while (i < n) {
    const void* cr = std::memchr(in + i, '\r', n - i);
    const std::size_t run = cr != nullptr ? static_cast<std::size_t>(static_cast<const char*>(cr) - (in + i)) : n - i;
    std::memcpy(out + o, in + i, run);
    o += run;
    i += run;
    if (i == n) break;
    if (i + 1 == n) {
      pending_cr_ = true;
      ++i;
    } else if (in[i + 1] == '\n') {
      out[o++] = '\n';
      i += 2;
    } else {
      out[o++] = '\r';
      ++i;
    }
  }
  return o;
}

// Called at end of input: a CR still held has no LF to follow and is delivered as it stands.
std::size_t TextDecoder::Finish(char* out) noexcept {
  if (!pending_cr_) return 0;
  pending_cr_ = false;
  out[0] = '\r';
  return 1;
}

std::size_t EncodeText(const char* in, std::size_t n, char* out) noexcept {
  std::size_t o = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Each LF becomes two bytes, so out needs up to 2 * n. A CR already before an LF is kept:
    // "a\r\n" becomes "a\r\r\n".
    if (in[i] == '\n') out[o++] = '\r';
    out[o++] = in[i];
  }
  return o;
}

// A write may accept only part of the data, so the loop moves on by what was taken. On an error,
// earlier parts may already be in the file.
int WriteAll(int fd, const char* data, std::size_t n) noexcept {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return ErrorFromErrno(errno);
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return kNoError;
}

// ---------------------------------------------------------------------------

TextReader::~TextReader() { Close(); }

int TextReader::Open(const char* path) noexcept {
  Close();
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ErrorFromErrno(errno);
  Attach(fd);
  // Must follow Attach, which marks the descriptor as borrowed.
  owned_ = true;
  return kNoError;
}

void TextReader::Attach(int fd) noexcept {
  Close();
  fd_ = fd;
  owned_ = false;
  eof_ = false;
  error_ = 0;
  pos_ = len_ = 0;
  decoder_.Reset();
}

int TextReader::Close() noexcept {
  int result = kNoError;
  if (fd_ >= 0 && owned_ && ::close(fd_) != 0) result = ErrorFromErrno(errno);
  fd_ = -1;
  owned_ = false;
  return result;
}

bool TextReader::Fill() noexcept {
  pos_ = len_ = 0;
  // A block can decode to nothing, as when read returns a single CR, so an empty result alone does
  // not mean the end; the loop goes on until there is text, end of file or an error.
  while (len_ == 0 && !eof_ && error_ == 0) {
    const ssize_t r = ::read(fd_, raw_, sizeof raw_);
    if (r < 0) {
      if (errno == EINTR) continue;
      error_ = ErrorFromErrno(errno);
    } else if (r == 0) {
      eof_ = true;
      len_ = decoder_.Finish(text_);
    } else {
      len_ = decoder_.Decode(raw_, static_cast<std::size_t>(r), text_);
    }
  }
  return len_ > 0;
}

long TextReader::Read(char* buffer, std::size_t n) noexcept {
  std::size_t got = 0;
  while (got < n) {
    // Room for a whole translated piece: decoded straight into the
    // caller's buffer, one copy fewer (RETR reads messages this way).
    if (pos_ == len_ && n - got > sizeof raw_ && !eof_ && error_ == 0) {
      const ssize_t r = ::read(fd_, raw_, sizeof raw_);
      if (r > 0) {
        got += decoder_.Decode(raw_, static_cast<std::size_t>(r), buffer + got);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        error_ = ErrorFromErrno(errno);
        break;
      }
      eof_ = true;
      pos_ = 0;
      len_ = decoder_.Finish(text_);
    }
    if (pos_ == len_ && !Fill()) break;
    std::size_t take = len_ - pos_;
    if (take > n - got) take = n - got;
    std::memcpy(buffer + got, text_ + pos_, take);
    pos_ += take;
    got += take;
  }
  if (got == 0 && error_ != 0) return -1;
  return static_cast<long>(got);
}

// Stops after an LF, which is kept, or after limit characters. The NUL comes on top, so buffer
// must hold limit + 1 bytes. A longer line continues in the next call.
long TextReader::ReadLine(char* buffer, std::size_t limit) noexcept {
  std::size_t got = 0;
  while (got < limit) {
    if (pos_ == len_ && !Fill()) break;
    const char c = text_[pos_++];
    buffer[got++] = c;
    if (c == '\n') break;
  }
  buffer[got] = '\0';
  if (got == 0 && error_ != 0) return -1;
  return static_cast<long>(got);
}

int TextReader::Rewind() noexcept {
  if (fd_ < 0) return kErrorInvalidHandle;
  if (::lseek(fd_, 0, SEEK_SET) < 0) return ErrorFromErrno(errno);
  eof_ = false;
  error_ = 0;
  pos_ = len_ = 0;
  // A CR held from the old position must not be joined to the first byte of the file.
  decoder_.Reset();
  return kNoError;
}

// ---------------------------------------------------------------------------

TextWriter::~TextWriter() { (void)Close(); }

// Without O_TRUNC or O_APPEND in extra_flags, an existing file is overwritten from its start and
// keeps any longer tail. The mode applies only when the file is created.
int TextWriter::Open(const char* path, int extra_flags) noexcept {
  (void)Close();
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | extra_flags, 0600);
  if (fd < 0) return ErrorFromErrno(errno);
  Attach(fd);
  owned_ = true;
  return kNoError;
}

void TextWriter::Attach(int fd) noexcept {
  (void)Close();
  fd_ = fd;
  owned_ = false;
  error_ = 0;
  len_ = 0;
  stored_ = 0;
}

int TextWriter::Write(const char* data, std::size_t n) noexcept {
  if (error_ != 0) return error_;
  if (fd_ < 0) return error_ = kErrorInvalidHandle;
  // Each piece of input at most doubles; keep pieces small enough to fit.
  constexpr std::size_t kPiece = sizeof out_ / 4;
  while (n > 0) {
    const std::size_t take = n < kPiece ? n : kPiece;
    // A piece is at most a quarter of out_ and encodes to at most half of it, so it fits once the
    // buffer has been flushed.
    if (len_ + 2 * take > sizeof out_ && Flush() != 0) return error_;
    len_ += EncodeText(data, take, out_ + len_);
    data += take;
    n -= take;
  }
  return kNoError;
}

int TextWriter::Flush() noexcept {
  if (error_ != 0) return error_;
  if (len_ > 0) {
    error_ = WriteAll(fd_, out_, len_);
    if (error_ == 0) stored_ += len_;
    // The buffer is dropped even on failure, since part of it may already be written and a second
    // attempt would repeat it. stored_ counts encoded bytes, CRs included, of complete flushes.
    len_ = 0;
  }
  return error_;
}

int TextWriter::Close() noexcept {
  if (fd_ < 0) return kNoError;
  int result = Flush();
  // A flush error takes precedence over a close error, but the descriptor is closed either way.
  if (owned_ && ::close(fd_) != 0 && result == 0) result = ErrorFromErrno(errno);
  fd_ = -1;
  owned_ = false;
  return result;
}

// ---------------------------------------------------------------------------

void RandomNameChars(char (&out)[7]) noexcept {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  unsigned char bytes[6];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t r = getrandom(bytes + got, sizeof bytes - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // No random source: fall back to the clock and the process id; the
      // exclusive creation still refuses any clash.
      const unsigned long v = static_cast<unsigned long>(getpid()) * 2654435761UL ^
                              static_cast<unsigned long>(time(nullptr));
      for (std::size_t i = got; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(v >> (i * 5));
      break;
    }
    got += static_cast<std::size_t>(r);
  }
  // Each byte is reduced to one of the 36 characters, for example 75 % 36 = 3 gives '3'.
  for (std::size_t i = 0; i < 6; ++i) out[i] = kAlphabet[bytes[i] % 36];
  out[6] = '\0';
}

TempFile::~TempFile() { Remove(); }

int TempFile::Create(const char* dir, const char* prefix, const char* suffix) noexcept {
  Remove();
  int result = kErrorAlreadyExists;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char random[7];
    RandomNameChars(random);
    const int n = std::snprintf(path_, sizeof path_, "%s/%s%s%s", dir, prefix, random, suffix);
    // snprintf returns the full length even when it cuts the text, so a path that does not fit is
    // refused before anything is created under a shortened name.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof path_) {
      path_[0] = '\0';
      return kErrorFilenameExceedsRange;
    }
    // O_EXCL with O_CREAT never follows a link, dangling or not.
    fd_ = ::open(path_, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      armed_ = true;
      return kNoError;
    }
    result = ErrorFromErrno(errno);
    // Only a name clash is worth another random name; other errors would recur.
    if (errno != EEXIST) break;
  }
  path_[0] = '\0';
  return result;
}

// Closes the descriptor but leaves armed_ set, so the file stays usable by path until Remove or
// the destructor deletes it.
int TempFile::Close() noexcept {
  int result = kNoError;
  if (fd_ >= 0 && ::close(fd_) != 0) result = ErrorFromErrno(errno);
  fd_ = -1;
  return result;
}

void TempFile::Remove() noexcept {
  (void)Close();
  // armed_ is set only after a successful exclusive creation, so a file that belonged to someone
  // else is not deleted.
  if (armed_ && path_[0] != '\0') ::unlink(path_);
  armed_ = false;
  path_[0] = '\0';
}

FileRemover::FileRemover(const char* path) noexcept {
  // A path that was cut short could name a different file, so the remover is disarmed.
  if (path == nullptr || std::snprintf(path_, sizeof path_, "%s", path) >= static_cast<int>(sizeof path_)) {
    armed_ = false;
  }
}

FileRemover::~FileRemover() {
  if (armed_) ::unlink(path_);
}

}  // namespace platform
