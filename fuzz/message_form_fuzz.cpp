// The first-line tests that tell the stored forms of a message file apart,
// on lines of any bytes (NUL included) read exactly to their length, and the
// two file readers of the maintenance tool on whole files of any bytes.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mailstore.h"

namespace {

std::string g_dir;

bool Unprintable(unsigned char c) { return !mailstore::IsPrintable(c); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/message-form-fuzz.XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  g_dir = dir;
  std::atexit([] {
    unlink((g_dir + "/1.msg").c_str());
    unlink((g_dir + "/1.out").c_str());
    rmdir(g_dir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* line = reinterpret_cast<const char*>(data);
  const bool marked = size >= 5 && std::memcmp(line, "CRYPT", 5) == 0;
  if (mailstore::IsMarkedHeader(line, size) != marked) std::abort();
  bool unprintable_inside = false;
  for (std::size_t i = 0; i + 1 < size; ++i) unprintable_inside |= Unprintable(data[i]);
  if (mailstore::LooksEnciphered(line, size) != unprintable_inside) std::abort();

  // The same bytes as a message file: whatever form they are taken for, a
  // result 1 leaves a deciphered copy and 0 leaves none.
  const std::string source = g_dir + "/1.msg";
  const std::string target = g_dir + "/1.out";
  const int fd = open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  close(fd);
  for (int pass = 0; pass < 2; ++pass) {
    unlink(target.c_str());
    const int result = pass == 0 ? mailstore::DecipherMarkedMessage(source.c_str(), target.c_str(), "fuzzuser")
                                 : mailstore::DecipherMessage(source.c_str(), target.c_str(), "fuzzuser");
    if (result != 0 && result != 1) std::abort();
    if ((access(target.c_str(), F_OK) == 0) != (result == 1)) std::abort();
    if (pass == 0 && result == 1 && !marked) std::abort();
  }
  unlink(target.c_str());
  return 0;
}
