#include "folder_move.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mailstore.h"

namespace mailuser {
namespace {

// Flushes the directory path, so that a rename or a new name in it lasts.
void FlushDirectory(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);  // a failed flush leaves the name as durable as the system makes it anyway
  close(fd);
}

std::string Failure(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// A temporary file in tmp for plain text, removed at the end of its scope.
class PlainText {
 public:
  explicit PlainText(const std::string& tmp) : path_(tmp + "/mailuser.XXXXXX") { fd_ = mkstemp(path_.data()); }
  ~PlainText() {
    if (fd_ >= 0) close(fd_);
    if (fd_ >= 0 || made_) unlink(path_.c_str());
  }
  PlainText(const PlainText&) = delete;
  PlainText& operator=(const PlainText&) = delete;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the descriptor, keeping the file until the end of the scope.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    made_ = true;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool made_ = false;
};

// Deciphers source with old_user's key and stores it at target under
// new_user's; 1 done, 0 source is not enciphered, negative on a failure.
int Reencipher(const std::string& source, const std::string& target, const std::string& tmp, const char* old_user,
               const char* new_user, bool listed_enciphered) {
  PlainText plain(tmp);
  if (plain.fd() < 0) return -errno;
  int result = 1;
  if (listed_enciphered) {
    const int rc = mailstore::DecipherFile(source.c_str(), plain.fd(), old_user, nullptr);
    plain.Close();
    if (rc != 0) return -rc;
  } else {
    plain.Close();
    int target_error = 0;
    result = mailstore::DecipherMarkedMessage(source.c_str(), plain.path().c_str(), old_user, &target_error);
    if (result != 1 && target_error == 0) {
      result = mailstore::DecipherMessage(source.c_str(), plain.path().c_str(), old_user, &target_error);
    }
    if (target_error != 0) return -target_error;
    if (result != 1) return 0;
  }
  const int rc = mailstore::StoreMessage(new_user, 1, plain.path().c_str(), target.c_str());
  return rc == 0 ? result : -rc;
}

}  // namespace

std::string StageFolder(const std::string& from, const std::string& staging, const std::string& tmp,
                        const char* old_user, const char* new_user, const std::set<std::uint32_t>& enciphered,
                        const std::set<std::uint32_t>& plain) {
  if (mkdir(staging.c_str(), 0700) != 0) return Failure("cannot make " + staging, errno);
  DIR* dir = opendir(from.c_str());
  if (dir == nullptr) return Failure("cannot read " + from, errno);
  std::string failed;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    std::uint32_t number = 0;
    char expected[16];
    if (!name.ends_with(".msg") || !mailstore::FileNumberOfName(name.c_str(), &number)) continue;
    std::snprintf(expected, sizeof expected, "%x.msg", number);
    if (name != expected) continue;  // no list entry can name it
    const std::string source = from + "/" + name;
    const std::string target = staging + "/" + name;
    int done = 0;
    if (!plain.contains(number)) {
      done = Reencipher(source, target, tmp, old_user, new_user, enciphered.contains(number));
      if (done < 0) {
        failed = Failure("cannot encipher " + source + " again", -done);
        break;
      }
    }
    if (done == 0 && link(source.c_str(), target.c_str()) != 0) {
      failed = Failure("cannot link " + source, errno);
      break;
    }
  }
  closedir(dir);
  if (failed.empty()) FlushDirectory(staging);
  return failed;
}

std::string WriteJournal(const std::string& path, const std::string& old_name, const std::string& new_name) {
  const std::string temporary = path + ".new";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Failure("cannot write " + temporary, errno);
  const std::string line = old_name + " " + new_name + "\n";
  const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && fsync(fd) == 0;
  const int error = errno;
  close(fd);
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return Failure("cannot write " + path, written ? errno : error);
  }
  FlushDirectory(path.substr(0, path.rfind('/')));
  return "";
}

bool ReadJournal(const std::string& path, std::string* old_name, std::string* new_name) {
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return false;
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, file) != nullptr;
  std::fclose(file);
  const char* blank = read ? std::strchr(line, ' ') : nullptr;
  const char* end = read ? std::strchr(line, '\n') : nullptr;
  if (blank == nullptr || end == nullptr || end < blank) return false;
  old_name->assign(line, static_cast<std::size_t>(blank - line));
  new_name->assign(blank + 1, static_cast<std::size_t>(end - blank - 1));
  return !old_name->empty() && !new_name->empty();
}

}  // namespace mailuser
