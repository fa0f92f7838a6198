#include "common/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/files.h"
#include "common/text.h"

namespace common {

namespace {

// "tavrin 1234" in the file becomes "tavrin, process 1234".
std::string holder_of(int fd) {
  char buffer[128];
  ssize_t n = pread(fd, buffer, sizeof buffer - 1, 0);
  if (n <= 0) return "another run";
  std::string text(buffer, static_cast<size_t>(n));
  text = trim(text.substr(0, text.find_first_of("\r\n")));
  size_t blank = text.find(' ');
  if (text.empty() || blank == std::string::npos) return "another run";
  return visible(text.substr(0, blank)) + ", process " + visible(trim(text.substr(blank + 1)));
}

}  // namespace

FileRunLock::~FileRunLock() {
  if (fd_ < 0) return;
  // The file goes while it is still locked: a run that opened it meanwhile
  // finds, once it has the lock, that its file is no longer the one of
  // that name, and starts again with a new one.
  unlink(path_.c_str());
  close(fd_);
}

bool FileRunLock::take(const std::string& program, std::string* holder) {
  if (fd_ >= 0) return true;
  int fd = -1;
  for (;;) {
    fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw IoError(path_, std::strerror(errno), errno);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error == EINTR) {
        close(fd);
        continue;
      }
      if (error == EWOULDBLOCK) {
        *holder = holder_of(fd);
        close(fd);
        return false;
      }
      close(fd);
      throw IoError(path_, std::strerror(error), error);
    }
    struct stat held, named;
    if (fstat(fd, &held) == 0 && stat(path_.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      break;
    }
    close(fd);  // the run before removed it as it ended
  }
  // Who holds it, for a run that finds it held. The file is only ever
  // written under the lock.
  const std::string text = program + " " + std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) < 0) {
    const int error = errno;
    close(fd);
    throw IoError(path_, std::strerror(error), error);
  }
  fd_ = fd;
  return true;
}

std::string lock_held_message(const std::string& holder) {
  return std::string("This directory is in use by ") + holder + " (" + kRunLockFile +
         " is locked): nothing was changed; try again when that run has ended";
}

}  // namespace common
