// Preloaded into a program under test: opendir and open of the paths that
// IO_ERROR_PATHS lists (separated by ":") fail with EIO, as a failing disk
// or an NFS server can make them. Every other call goes to the C library.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

bool Failing(const char* path) {
  const char* list = std::getenv("IO_ERROR_PATHS");
  if (list == nullptr || path == nullptr) return false;
  const std::size_t n = std::strlen(path);
  for (const char* at = list;;) {
    const char* end = std::strchr(at, ':');
    const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - at) : std::strlen(at);
    if (length == n && std::strncmp(at, path, n) == 0) return true;
    if (end == nullptr) return false;
    at = end + 1;
  }
}

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

mode_t ModeOf(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, unsigned)) : 0;
}

}  // namespace

extern "C" DIR* opendir(const char* path) {
  static const auto real = Next<DIR* (*)(const char*)>("opendir");
  if (Failing(path)) {
    errno = EIO;
    return nullptr;
  }
  return real(path);
}

extern "C" int open(const char* path, int flags, ...) {
  static const auto real = Next<int (*)(const char*, int, ...)>("open");
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  if (Failing(path)) {
    errno = EIO;
    return -1;
  }
  return real(path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
  static const auto real = Next<int (*)(const char*, int, ...)>("open64");
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  if (Failing(path)) {
    errno = EIO;
    return -1;
  }
  return real(path, flags, mode);
}
