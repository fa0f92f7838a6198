#include "common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "common/text.h"

namespace common {

IoError posix_error(const std::string& path, int error_number) {
  return IoError(path, std::strerror(error_number), error_number);
}

std::string read_whole_file(Files& files, const std::string& name) {
  std::unique_ptr<File> file = files.open(name, Files::Mode::kRead);
  std::string contents;
  char block[16384];
  for (;;) {
    size_t n = file->read(block, sizeof block);
    if (n == 0) break;
    contents.append(block, n);
  }
  file->close();
  return contents;
}

namespace {

// The entry of dir whose name equals component without regard to case,
// first in directory order; empty when there is none or dir cannot be read.
std::string find_nocase(const std::string& dir, const std::string& component) {
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return "";
  const std::string wanted = to_lower(component);
  std::string found;
  while (dirent* e = readdir(d)) {
    if (to_lower(e->d_name) == wanted) {
      found = e->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

// A file descriptor behind one buffer of kBufferSize bytes, used either for
// bytes read ahead or for bytes not yet written, never both at once. All
// transfers use pread/pwrite at explicit offsets, so the descriptor's own
// offset plays no part and switching between reading and writing needs no
// lseek.
class PosixFile : public File {
 public:
  static constexpr size_t kBufferSize = 64 * 1024;

  PosixFile(std::string name, int fd, bool readable, bool writable, int64_t position)
      : name_(std::move(name)),
        fd_(fd),
        readable_(readable),
        writable_(writable),
        position_(position),
        buffer_(new char[kBufferSize]) {}

  ~PosixFile() override {
    if (fd_ < 0) return;
    try {
      flush();
    } catch (const IoError&) {
      // Callers that care about the data call close().
    }
    ::close(fd_);
  }

  size_t read(char* data, size_t n) override {
    check_open();
    if (!readable_) throw posix_error(name_, EBADF);
    flush();
    size_t done = 0;
    while (done < n) {
      if (state_ == State::kReading && position_ >= buffer_offset_ &&
          position_ < buffer_offset_ + static_cast<int64_t>(buffer_length_)) {
        size_t at = static_cast<size_t>(position_ - buffer_offset_);
        size_t count = std::min(n - done, buffer_length_ - at);
        std::memcpy(data + done, buffer_.get() + at, count);
        done += count;
        position_ += count;
        continue;
      }
      if (n - done >= kBufferSize) {
        // A large read goes straight to the caller's memory.
        size_t got = pread_some(data + done, n - done, position_);
        if (got == 0) break;
        done += got;
        position_ += got;
        continue;
      }
      size_t got = pread_some(buffer_.get(), kBufferSize, position_);
      state_ = got > 0 ? State::kReading : State::kEmpty;
      buffer_offset_ = position_;
      buffer_length_ = got;
      if (got == 0) break;
    }
    return done;
  }

  void write(std::string_view data) override {
    check_open();
    if (!writable_) throw posix_error(name_, EBADF);
    if (state_ == State::kReading) state_ = State::kEmpty;
    if (state_ == State::kWriting &&
        position_ != buffer_offset_ + static_cast<int64_t>(buffer_length_)) {
      flush();
    }
    if (state_ == State::kEmpty) {
      state_ = State::kWriting;
      buffer_offset_ = position_;
      buffer_length_ = 0;
    }
    if (buffer_length_ + data.size() > kBufferSize) {
      flush();
      if (data.size() >= kBufferSize) {
        pwrite_all(data.data(), data.size(), position_);
        position_ += data.size();
        return;
      }
      state_ = State::kWriting;
      buffer_offset_ = position_;
      buffer_length_ = 0;
    }
    std::memcpy(buffer_.get() + buffer_length_, data.data(), data.size());
    buffer_length_ += data.size();
    position_ += data.size();
  }

  void seek(int64_t offset) override {
    check_open();
    if (offset < 0) throw posix_error(name_, EINVAL);
    position_ = offset;
  }

  int64_t position() override {
    check_open();
    return position_;
  }

  int64_t size() override {
    check_open();
    struct stat st;
    if (fstat(fd_, &st) != 0) throw posix_error(name_, errno);
    int64_t size = st.st_size;
    if (state_ == State::kWriting) {
      size = std::max(size, buffer_offset_ + static_cast<int64_t>(buffer_length_));
    }
    return size;
  }

  void sync() override {
    check_open();
    flush();
    if (fsync(fd_) != 0) throw posix_error(name_, errno);
  }

  void flush() override {
    check_open();
    flush_fd(fd_);
  }

  void truncate(int64_t size) override {
    check_open();
    if (!writable_) throw posix_error(name_, EBADF);
    if (size < 0) throw posix_error(name_, EINVAL);
    if (state_ == State::kWriting) {
      // Pending bytes at or beyond the new end would only be cut again:
      // they are dropped unwritten, which also lets a full disk be cut back.
      if (buffer_offset_ >= size) {
        state_ = State::kEmpty;
        buffer_length_ = 0;
      } else if (buffer_offset_ + static_cast<int64_t>(buffer_length_) > size) {
        buffer_length_ = static_cast<size_t>(size - buffer_offset_);
      }
    }
    flush();
    state_ = State::kEmpty;  // bytes read ahead may lie beyond the new end
    int result;
    do {
      result = ftruncate(fd_, static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    if (result != 0) throw posix_error(name_, errno);
  }

  void close() override {
    if (fd_ < 0) return;
    int fd = std::exchange(fd_, -1);
    int error = 0;
    try {
      flush_fd(fd);
    } catch (const IoError&) {
      ::close(fd);
      throw;
    }
    if (::close(fd) != 0) error = errno;
    if (error != 0) throw posix_error(name_, error);
  }

 private:
  enum class State { kEmpty, kReading, kWriting };

  void check_open() {
    if (fd_ < 0) throw posix_error(name_, EBADF);
  }

  // Writes out pending bytes. On failure the bytes are dropped, so that a
  // later close() or the destructor does not try them again.
  void flush_fd(int fd) {
    if (state_ != State::kWriting) return;
    state_ = State::kEmpty;
    size_t length = std::exchange(buffer_length_, 0);
    pwrite_all(fd, buffer_.get(), length, buffer_offset_);
  }

  size_t pread_some(char* data, size_t n, int64_t offset) {
    for (;;) {
      ssize_t got = pread(fd_, data, n, offset);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) throw posix_error(name_, errno);
    }
  }

  void pwrite_all(const char* data, size_t n, int64_t offset) { pwrite_all(fd_, data, n, offset); }

  void pwrite_all(int fd, const char* data, size_t n, int64_t offset) {
    while (n > 0) {
      ssize_t put = pwrite(fd, data, n, offset);
      if (put < 0) {
        if (errno == EINTR) continue;
        throw posix_error(name_, errno);
      }
      data += put;
      n -= static_cast<size_t>(put);
      offset += put;
    }
  }

  const std::string name_;
  int fd_;
  const bool readable_;
  const bool writable_;
  int64_t position_;
  std::unique_ptr<char[]> buffer_;
  State state_ = State::kEmpty;
  int64_t buffer_offset_ = 0;  // file offset of buffer_[0]
  size_t buffer_length_ = 0;   // bytes valid (reading) or pending (writing)
};

}  // namespace

std::string host_path(const std::string& name) {
  if (name.empty()) return ".";
  std::string path = name;
  std::replace(path.begin(), path.end(), '\\', '/');

  // A name that is there as written needs no lookup part by part.
  struct stat whole;
  if (lstat(path.c_str(), &whole) == 0) return path;

  std::string result;
  if (path[0] == '/') result = "/";
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string component = path.substr(start, end - start);
    start = end + 1;
    if (component.empty()) continue;  // "//" or a leading or trailing "/"

    const std::string dir = result;
    std::string candidate = dir + component;
    struct stat st;
    // A name without letters has no other spelling to look for (the
    // article files of a news spool: a search per new name would cost a
    // listing of a directory of thousands).
    const bool has_letter = std::any_of(component.begin(), component.end(), [](char ch) {
      return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
    });
    if (has_letter && component != "." && component != ".." &&
        lstat(candidate.c_str(), &st) != 0) {
      std::string found = find_nocase(dir, component);
      if (!found.empty()) candidate = dir + found;
    }
    result = candidate;
    if (end < path.size()) result += '/';
  }
  return result.empty() ? "." : result;
}

std::unique_ptr<File> PosixFiles::open(const std::string& name, Mode mode) {
  std::string path;
  // kCreateNew: the name is tried as written first, which costs nothing
  // beyond the open itself (a news spool writes its article files so);
  // only when its directory is not there as written is the directory
  // looked up as usual, the new name still taken as written.
  if (mode == Mode::kCreateNew) {
    path = name;
    std::replace(path.begin(), path.end(), '\\', '/');
  } else {
    path = host_path(name);
  }
  int flags = O_CLOEXEC;
  bool readable = false;
  bool writable = false;
  switch (mode) {
    case Mode::kRead:
      flags |= O_RDONLY;
      readable = true;
      break;
    case Mode::kWrite:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      writable = true;
      break;
    case Mode::kAppend:
      // Not O_APPEND: the file starts at its end but seek() still decides
      // where the next write goes.
      flags |= O_RDWR | O_CREAT;
      readable = writable = true;
      break;
    case Mode::kUpdate:
      flags |= O_RDWR;
      readable = writable = true;
      break;
    case Mode::kCreateNew:
      flags |= O_RDWR | O_CREAT | O_EXCL;
      readable = writable = true;
      break;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ENOENT && mode == Mode::kCreateNew) {
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash != 0) {
      path = host_path(path.substr(0, slash)) + path.substr(slash);
      do {
        fd = ::open(path.c_str(), flags, 0666);
      } while (fd < 0 && errno == EINTR);
    }
  }
  if (fd < 0) throw posix_error(name, errno);
  // O_EXCL made a new regular file: nothing to check.
  if (mode == Mode::kCreateNew) return std::make_unique<PosixFile>(name, fd, true, true, 0);

  struct stat st;
  if (fstat(fd, &st) != 0) {
    int error = errno;
    ::close(fd);
    throw posix_error(name, error);
  }
  // Reading a directory would open fine and fail at the first read.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw posix_error(name, EISDIR);
  }
  int64_t position = mode == Mode::kAppend ? static_cast<int64_t>(st.st_size) : 0;
  return std::make_unique<PosixFile>(name, fd, readable, writable, position);
}

int64_t PosixFiles::file_size(const std::string& name) {
  struct stat st;
  if (stat(host_path(name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

bool PosixFiles::is_directory(const std::string& name) {
  struct stat st;
  return stat(host_path(name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void PosixFiles::replace(const std::string& from, const std::string& to) {
  const std::string from_path = host_path(from);
  const std::string to_path = host_path(rewrite_path(to));
  if (rename(from_path.c_str(), to_path.c_str()) != 0) throw posix_error(from, errno);
}

void Files::link(const std::string& from, const std::string& to) {
  const std::string copy = to + "~";
  std::unique_ptr<File> source = open(from, Mode::kRead);
  std::unique_ptr<File> target = open(copy, Mode::kWrite);
  char block[65536];
  for (size_t n; (n = source->read(block, sizeof block)) > 0;) {
    target->write(std::string_view(block, n));
  }
  source->close();
  target->close();
  replace(copy, to);
}

void Files::sync_files(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    std::unique_ptr<File> file = open(name, Mode::kUpdate);
    file->sync();
    file->close();
  }
}

namespace {

// Hands the names to Files::sync_files in groups, so that only a group's
// worth is held.
class GroupedSyncList : public Files::SyncList {
 public:
  explicit GroupedSyncList(Files& files) : files_(files) {}
  void add(const std::string& name) override {
    names_.push_back(name);
    if (names_.size() >= kGroup) finish();
  }
  void finish() override {
    files_.sync_files(names_);
    names_.clear();
  }

 private:
  static constexpr size_t kGroup = 256;
  Files& files_;
  std::vector<std::string> names_;
};

// A descriptor of dir ("" for the working directory), to sync it or the
// file system it is on; what fails is told under the name reported.
int open_directory(const std::string& dir, const std::string& reported) {
  const std::string path = dir.empty() ? "." : host_path(dir);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw posix_error(reported, errno);
  return fd;
}

// One syncfs of the first name's file system covers every name. While the
// names come, a thread of its own syncs that file system after every
// kEarlyEvery of them, so that writing the data out overlaps the writing,
// and the syncfs of finish(), the one that counts, finds little left to
// do. Every syncfs goes through one descriptor: an error the file system
// reported to an early one is reported by finish() too.
class FileSystemSyncList : public Files::SyncList {
 public:
  ~FileSystemSyncList() override {
    if (worker_.joinable()) worker_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  void add(const std::string& name) override {
    if (fd_ < 0) open_file_system(name);
    if (++added_ % kEarlyEvery != 0 || busy_.load()) return;
    if (worker_.joinable()) worker_.join();
    busy_.store(true);
    worker_ = std::thread([this] {
      if (syncfs(fd_) != 0) error_.store(errno);
      busy_.store(false);
    });
  }
  void finish() override {
    if (worker_.joinable()) worker_.join();
    if (fd_ < 0) return;
    if (syncfs(fd_) != 0 && error_.load() == 0) error_.store(errno);
    if (error_.load() != 0) throw posix_error(first_, error_.load());
  }

 private:
  static constexpr size_t kEarlyEvery = 1024;
  void open_file_system(const std::string& name) {
    fd_ = open_directory(directory_of(name), name);
    first_ = name;
  }
  std::string first_;
  int fd_ = -1;
  size_t added_ = 0;
  std::thread worker_;
  std::atomic<bool> busy_{false};
  std::atomic<int> error_{0};
};

}  // namespace

std::string PosixFiles::spelling(const std::string& name) {
  return name.empty() ? name : host_path(name);
}

std::unique_ptr<Files::SyncList> Files::start_sync() {
  return std::make_unique<GroupedSyncList>(*this);
}

std::unique_ptr<Files::SyncList> PosixFiles::start_sync() {
  return std::make_unique<FileSystemSyncList>();
}

void PosixFiles::sync_files(const std::vector<std::string>& names) {
  if (names.empty()) return;
  const int fd = open_directory(directory_of(names.front()), names.front());
  const int result = syncfs(fd);
  const int error = errno;
  ::close(fd);
  if (result != 0) throw posix_error(names.front(), error);
}

void PosixFiles::link(const std::string& from, const std::string& to) {
  if (::link(host_path(from).c_str(), host_path(to).c_str()) == 0) return;
  const int error = errno;
  // A file system without hard links (or one that does not allow more of
  // them) gets a copy.
  if (error == EPERM || error == EXDEV || error == EMLINK || error == EOPNOTSUPP) {
    Files::link(from, to);
    return;
  }
  throw posix_error(from, error);
}

void PosixFiles::remove(const std::string& name) {
  if (unlink(host_path(name).c_str()) != 0) throw posix_error(name, errno);
}

bool PosixFiles::make_directory(const std::string& name) {
  return mkdir(host_path(name).c_str(), 0777) == 0;
}

std::unique_ptr<File> PosixFiles::open_replacement(const std::string& name,
                                                   const std::string& target, int new_mode) {
  const std::string path = host_path(name);
  struct stat original;
  const bool have_original = !target.empty() && stat(host_path(target).c_str(), &original) == 0 &&
                             S_ISREG(original.st_mode);
  // A file left by an earlier run may be open in someone else's hands,
  // with wider bits: it goes, and the new one is made with O_EXCL.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) throw posix_error(name, errno);
  int fd;
  do {
    // The bits that may be wider than the owner's come only after the
    // owner and group are right.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                have_original ? 0600 : static_cast<mode_t>(new_mode & 07777));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw posix_error(name, errno);
  auto fail = [&](int error) {
    ::close(fd);
    unlink(path.c_str());
    return posix_error(name, error);
  };
  if (have_original) {
    struct stat made;
    if (fstat(fd, &made) != 0) throw fail(errno);
    mode_t bits = original.st_mode & 07777;
    if (made.st_uid != original.st_uid || made.st_gid != original.st_gid) {
      if (fchown(fd, original.st_uid, original.st_gid) != 0) {
        // Only the super-user gives a file away; the group may still be
        // one this user belongs to.
        if (errno != EPERM) throw fail(errno);
        bits &= ~static_cast<mode_t>(S_ISUID);
        if (made.st_gid != original.st_gid &&
            fchown(fd, static_cast<uid_t>(-1), original.st_gid) != 0) {
          if (errno != EPERM) throw fail(errno);
          // Another group than the original's gets none of its rights.
          bits &= ~static_cast<mode_t>(S_ISGID | 070);
        }
      }
    }
    // After fchown, which may clear the set-id bits.
    if (fchmod(fd, bits) != 0) throw fail(errno);
  }
  return std::make_unique<PosixFile>(name, fd, false, true, 0);
}

std::string PosixFiles::rewrite_path(const std::string& name) {
  std::string path = host_path(name);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return name;
  // As the kernel does: a bounded number of links on the way.
  for (int hops = 0; hops < 40; ++hops) {
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) throw posix_error(name, errno);
    target[n] = '\0';
    if (target[0] == '/') {
      path = target;
    } else {
      size_t slash = path.find_last_of('/');
      path = slash == std::string::npos ? std::string(target) : path.substr(0, slash + 1) + target;
    }
    if (lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        throw IoError(name, "a symbolic link to " + path + ", which does not exist", ENOENT);
      }
      throw posix_error(name, errno);
    }
    if (!S_ISLNK(st.st_mode)) return path;
  }
  throw posix_error(name, ELOOP);
}

std::vector<DirEntry> PosixFiles::list_directory(const std::string& dir) {
  const std::string path = host_path(dir);
  DIR* d = opendir(path.c_str());
  if (d == nullptr) throw posix_error(dir, errno);
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    dirent* e = readdir(d);
    if (e == nullptr) {
      int error = errno;
      closedir(d);
      if (error != 0) throw posix_error(dir, error);
      break;
    }
    if (e->d_name[0] == '.') continue;
    // fstatat follows symbolic links: a link counts as what it points to,
    // and a dangling link is no file at all.
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    entries.push_back({e->d_name, static_cast<int64_t>(st.st_size)});
  }
  return entries;
}

void PosixFiles::sync_directory(const std::string& dir) {
  const int fd = open_directory(dir, dir.empty() ? "." : dir);
  int result = fsync(fd);
  int error = errno;
  ::close(fd);
  // A file system that cannot sync directories (EINVAL) keeps its entries
  // by its own rules; there is nothing more to be done for them.
  if (result != 0 && error != EINVAL) throw posix_error(dir.empty() ? "." : dir, error);
}

std::string temporary_beside(Files& files, const std::string& target,
                             const std::string& temporary) {
  const std::string real = files.rewrite_path(target);
  const size_t separator = temporary.find_last_of("\\/");
  const std::string file =
      separator == std::string::npos ? temporary : temporary.substr(separator + 1);
  const std::string dir = directory_of(real);
  if (dir.empty()) return file;
  // The target's own separator, so that messages name the file as it did.
  if (dir.size() == 1 && (dir[0] == '/' || dir[0] == '\\')) return dir + file;
  return dir + real[dir.size()] + file;
}

std::string directory_of(const std::string& name) {
  size_t separator = name.find_last_of("\\/");
  if (separator == std::string::npos) return "";
  return separator == 0 ? name.substr(0, 1) : name.substr(0, separator);
}

}  // namespace common
