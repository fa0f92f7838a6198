#ifndef TESTING_MEMORY_FILES_H_
#define TESTING_MEMORY_FILES_H_

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/files.h"

namespace testing {

// A file system in memory that behaves like PosixFiles: "\" and "/" both
// separate, an existing name is found without regard to case, errors are
// the IoErrors PosixFiles would throw ("<name>: No such file or directory").
// Directories exist once set() put a file below them or make_directory()
// made them; "" (the working directory) and "/" always exist. As on a disk,
// opening a file for writing in a missing directory fails.
// Everything is kept in creation order, which is the order list_directory
// gives, so tests of directory searches are deterministic. An open file
// keeps its contents when the name is removed or replaced, as on POSIX.
class MemoryFiles : public common::Files {
 public:
  // Creates or overwrites the file, and the directories it lies in.
  void set(const std::string& name, std::string contents);
  // The contents of an existing file; throws IoError otherwise.
  std::string get(const std::string& name) const;
  // Every file as normalized path ("spool/n0001.msg") -> contents.
  std::map<std::string, std::string> files() const;
  // The permission bits of a file (0644 when created), for replace().
  int mode(const std::string& name) const;
  void set_mode(const std::string& name, int mode);

  std::unique_ptr<common::File> open(const std::string& name, Mode mode) override;
  int64_t file_size(const std::string& name) override;
  bool is_directory(const std::string& name) override;
  void replace(const std::string& from, const std::string& to) override;
  void remove(const std::string& name) override;
  bool make_directory(const std::string& name) override;
  void make_private(const std::string& name) override { set_mode(name, 0600); }
  std::vector<common::DirEntry> list_directory(const std::string& dir) override;

 private:
  struct Node {
    std::string path;  // normalized: "/" between parts, no "." or ".." parts
    bool directory = false;
    int mode = 0644;
    std::shared_ptr<std::string> data;  // files only; shared with open files
  };
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // The normalized path of an existing entry for name, found part by part
  // without regard to case; parts that are not found are kept as written.
  std::string resolve(const std::string& name) const;
  size_t find(const std::string& path) const;  // index into nodes_ or kNone
  bool directory_exists(const std::string& path) const;
  // Checks that the entry path could be created; throws IoError for name.
  void check_parent(const std::string& path, const std::string& name) const;
  // The index of the file name stands for; throws IoError when there is
  // no such file or it is a directory.
  size_t existing_file(const std::string& name) const;

  std::vector<Node> nodes_;
};

// Wraps another Files and makes one chosen operation fail, to test every
// failure path of a procedure: run it once to learn operations(), then run
// it again for each k from 1 to that count with fail_at(k).
// Counted operations: open, replace, remove, make_private, list_directory,
// and read, write, size, truncate, sync and close on the files it opened
// (a second close of a file is not counted).
// The failing operation throws IoError naming the file with the chosen
// errno and does not reach the wrapped Files, except close, which closes
// the wrapped file before it reports the failure.
class FaultyFiles : public common::Files {
 public:
  explicit FaultyFiles(common::Files& base) : base_(base) {}

  // Operation number k (counted from 1 since construction) fails; 0: none.
  void fail_at(int k, int error_number = EIO) {
    fail_at_ = k;
    error_number_ = error_number;
  }
  int operations() const { return operations_; }
  // Counts one operation and throws when it is the chosen one (the files
  // it opened call this too).
  void count(const std::string& name);

  std::unique_ptr<common::File> open(const std::string& name, Mode mode) override;
  int64_t file_size(const std::string& name) override { return base_.file_size(name); }
  bool is_directory(const std::string& name) override { return base_.is_directory(name); }
  void replace(const std::string& from, const std::string& to) override;
  void remove(const std::string& name) override;
  bool make_directory(const std::string& name) override { return base_.make_directory(name); }
  void make_private(const std::string& name) override {
    count(name);
    base_.make_private(name);
  }
  std::vector<common::DirEntry> list_directory(const std::string& dir) override {
    count(dir.empty() ? "." : dir);
    return base_.list_directory(dir);
  }

 private:
  common::Files& base_;
  int operations_ = 0;
  int fail_at_ = 0;
  int error_number_ = EIO;
};

}  // namespace testing

#endif  // TESTING_MEMORY_FILES_H_
