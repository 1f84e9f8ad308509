// Message files: the stored forms read and written through text-mode files.
#include <fcntl.h>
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

namespace mailstore {

namespace {

using platform::TextReader;
using platform::TextWriter;

// Working buffers live on the heap: the server runs this on threads with
// small stacks.
constexpr std::size_t kChunk = 8192;
// Feed can hold bytes back for a later call, so one call may give more than it was fed; out has a
// block to spare for that.
struct Buffers {
  char in[kChunk];
  char out[kChunk + kBlockSize];
};

// Makes a T on the heap, under the one try of the allocation: false when
// there is no memory for it.
template <typename T>
bool Make(std::unique_ptr<T>& made) noexcept {
  try {
    made = std::make_unique_for_overwrite<T>();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// The result 0 of a form test whose *error (when given) gets rc: the
// source was not examined, so 0 does not tell its form.
int Unexamined(int* error, int rc) {
  if (error != nullptr) *error = rc;
  return 0;
}

// Deciphers the rest of source into the file target, opened only once a
// whole first block is there. 1 when that block and the rest were written,
// else 0; a target that could not be written (or memory that could not be
// had) also sets *target_error, and a source that could not be read
// *source_error, since the source was not examined then.
int DecipherToPath(TextReader& source, const char* target, const char* user, int* target_error,
                   int* source_error) {
  char first[kBlockSize];
  const long head = source.Read(first, kBlockSize);
  if (head < 0) return Unexamined(source_error, source.error());
  if (head != static_cast<long>(kBlockSize)) return 0;
  auto fail = [target_error](int rc) { return Unexamined(target_error, rc); };
  std::unique_ptr<Buffers> buffers;
  std::unique_ptr<TextWriter> writer;
  if (!Make(buffers) || !Make(writer)) return fail(platform::kErrorNotEnoughMemory);
  if (const int rc = writer->Open(target, O_TRUNC); rc != 0) return fail(rc);
  Decipherer decipherer(user);
  std::size_t n = decipherer.Feed(first, kBlockSize, buffers->out);
  if (const int rc = writer->Write(buffers->out, n); rc != 0) return fail(rc);
  while (!decipherer.done()) {
    const long got = source.Read(buffers->in, kChunk);
    if (got < 0) return Unexamined(source_error, source.error());
    if (got == 0) break;
    n = decipherer.Feed(buffers->in, static_cast<std::size_t>(got), buffers->out);
    if (const int rc = writer->Write(buffers->out, n); rc != 0) return fail(rc);
  }
  if (const int rc = writer->Close(); rc != 0) return fail(rc);
  return 1;
}

// The content must reach the disk before StoreMessage renames the file; otherwise a crash could
// leave the target's name on an incomplete message.
int SyncAndClose(platform::TempFile& file) {
  if (::fsync(file.fd()) != 0) return platform::ErrorFromErrno(errno);
  return file.Close();
}

// Makes a finished rename last through a crash. The new file is already in place by then, so a
// failure here is not reported.
void SyncDirectory(const char* dir) {
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

int CopyBytes(const char* source, int target_fd) {
  const int fd = ::open(source, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return platform::ErrorFromErrno(errno);
  std::unique_ptr<Buffers> buffers;
  int result = Make(buffers) ? platform::kNoError : platform::kErrorNotEnoughMemory;
  while (result == 0) {
    const ssize_t r = ::read(fd, buffers->in, kChunk);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) result = platform::ErrorFromErrno(errno);
    if (r <= 0) break;
    result = platform::WriteAll(target_fd, buffers->in, static_cast<std::size_t>(r));
  }
  ::close(fd);
  return result;
}

}  // namespace

// "mail/bob/1F.msg" gives "mail/bob", "1F.msg" gives "." and "/1F.msg" gives "/", where cutting at
// the slash would leave an empty name. A longer result is cut to fit dir.
void DirectoryOf(const char* path, char (&dir)[platform::kTempPathMax]) noexcept {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::snprintf(dir, sizeof dir, ".");
  } else if (slash == path) {
    std::snprintf(dir, sizeof dir, "/");
  } else {
    std::snprintf(dir, sizeof dir, "%.*s", static_cast<int>(slash - path), path);
  }
}

int EncipherStream(TextReader& source, TextWriter& target, const char* user,
                   std::uint64_t* deciphered_size) noexcept {
  std::unique_ptr<Buffers> buffers;
  if (!Make(buffers)) return platform::kErrorNotEnoughMemory;
  Encipherer encipherer(user);
  for (;;) {
    const long got = source.Read(buffers->in, kChunk);
    if (got < 0) return source.error();
    if (got == 0) break;
    const std::size_t n = encipherer.Feed(buffers->in, static_cast<std::size_t>(got), buffers->out);
    if (const int rc = target.Write(buffers->out, n); rc != 0) return rc;
  }
  const std::size_t n = encipherer.Finish(buffers->out);
  if (const int rc = target.Write(buffers->out, n); rc != 0) return rc;
  if (deciphered_size != nullptr) *deciphered_size = encipherer.deciphered_size();
  return target.Flush();
}

int DecipherStream(TextReader& source, TextWriter& target, const char* user,
                   std::uint64_t* text_bytes) noexcept {
  std::unique_ptr<Buffers> buffers;
  if (!Make(buffers)) return platform::kErrorNotEnoughMemory;
  Decipherer decipherer(user);
  std::uint64_t total = 0;
  while (!decipherer.done()) {
    const long got = source.Read(buffers->in, kChunk);
    if (got < 0) return source.error();
    if (got == 0) break;
    const std::size_t n = decipherer.Feed(buffers->in, static_cast<std::size_t>(got), buffers->out);
    if (const int rc = target.Write(buffers->out, n); rc != 0) return rc;
    total += n;
  }
  if (text_bytes != nullptr) *text_bytes = total;
  return target.Flush();
}

int DecipherFile(const char* source, int target_fd, const char* user,
                 std::uint64_t* text_bytes) noexcept {
  std::unique_ptr<TextReader> reader;
  std::unique_ptr<TextWriter> writer;
  if (!Make(reader) || !Make(writer)) return platform::kErrorNotEnoughMemory;
  if (const int rc = reader->Open(source); rc != 0) return rc;
  writer->Attach(target_fd);
  const int rc = DecipherStream(*reader, *writer, user, text_bytes);
  const int flushed = writer->Close();
  return rc != 0 ? rc : flushed;
}

int DecipherMarkedMessage(const char* source, const char* target, const char* user, int* target_error,
                          int* source_error) noexcept {
  brellis::Trace trace(8081);
  if (target_error != nullptr) *target_error = 0;
  if (source_error != nullptr) *source_error = 0;
  std::unique_ptr<TextReader> reader;
  if (!Make(reader)) return Unexamined(target_error, platform::kErrorNotEnoughMemory);
  if (const int rc = reader->Open(source); rc != 0) return Unexamined(source_error, rc);
  char line[kHeaderLineMax + 1];
  const long length = reader->ReadLine(line, kHeaderLineMax);
  if (length < 0) return Unexamined(source_error, reader->error());
  if (length == 0 || !IsMarkedHeader(line, static_cast<std::size_t>(length))) return 0;
  if (reader->ReadLine(line, kHeaderLineMax) < 0) return Unexamined(source_error, reader->error());
  return DecipherToPath(*reader, target, user, target_error, source_error);
}

int DecipherMessage(const char* source, const char* target, const char* user, int* target_error,
                    int* source_error) noexcept {
  brellis::Trace trace(8082);
  if (target_error != nullptr) *target_error = 0;
  if (source_error != nullptr) *source_error = 0;
  std::unique_ptr<TextReader> reader;
  if (!Make(reader)) return Unexamined(target_error, platform::kErrorNotEnoughMemory);
  if (const int rc = reader->Open(source); rc != 0) return Unexamined(source_error, rc);
  char line[kHeaderLineMax + 1];
  const long length = reader->ReadLine(line, kHeaderLineMax);
  if (length < 0) return Unexamined(source_error, reader->error());
  if (length == 0 || !LooksEnciphered(line, static_cast<std::size_t>(length))) return 0;
  if (const int rc = reader->Rewind(); rc != 0) return Unexamined(source_error, rc);
  return DecipherToPath(*reader, target, user, target_error, source_error);
}

int StoreMessage(const char* user, int encipher, const char* source, const char* target) noexcept {
  brellis::Trace trace(8001);
  char dir[platform::kTempPathMax];
  DirectoryOf(target, dir);
  // The new content goes into a file beside the target (a name that is not
  // "*.msg") and replaces the target in one rename.
  char prefix[40];
  TemporaryPrefix(kStoreTag, prefix);
  platform::TempFile temp;
  if (const int rc = temp.Create(dir, prefix, ".new"); rc != 0) return rc;
  int result = 0;
  if (encipher != 0) {
    std::unique_ptr<TextReader> reader;
    std::unique_ptr<TextWriter> writer;
    if (!Make(reader) || !Make(writer)) return platform::kErrorNotEnoughMemory;
    if (const int rc = reader->Open(source); rc != 0) return rc;
    writer->Attach(temp.fd());
    result = EncipherStream(*reader, *writer, user, nullptr);
  } else {
    result = CopyBytes(source, temp.fd());
  }
  if (result == 0) result = SyncAndClose(temp);
  if (result != 0) return result;
  if (::rename(temp.path(), target) != 0) return platform::ErrorFromErrno(errno);
  temp.Keep();
  SyncDirectory(dir);
  return 0;
}

}  // namespace mailstore
