#ifndef TESTING_MEMORY_FILES_H_
#define TESTING_MEMORY_FILES_H_

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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
//
// A power-loss model: once power_loss_at() was called, MemoryFiles keeps
// what a disk would have after the machine lost its power. A file's
// contents are durable up to its last sync(); a directory's entries (files
// created, renamed, removed in it, and directories made) up to its last
// sync_directory(). At the chosen operation the disk becomes what the
// model says survives, with an arbitrary prefix of each file's unsynced
// data, and PowerLoss is thrown; every later operation of the run finds a
// dead machine (it throws PowerLoss again, or does nothing for a close).
//
// A quota makes the disk full: a write or truncate that would make the
// files take more bytes than that fails with ENOSPC, as a full disk does.
//
// Several threads may use it at once (the connections of one run): each
// operation, on the file system or on a file opened here, is carried out
// whole under one lock, so that the operations fall in one order and the
// power goes at the k-th of them whichever thread makes it.
class MemoryFiles : public common::Files {
 public:
  // Thrown at the simulated power loss; deliberately no std::exception, so
  // that no handler of the program takes it for a failure it can handle.
  struct PowerLoss {};

  // Starts the model from what the disk holds now (all of it durable): the
  // power goes at the k-th operation that changes the disk from here on
  // (open for writing, write, truncate, sync, replace, remove,
  // make_directory, sync_directory); 0: never, only counting. seed picks
  // how much of the unsynced data survives (0: none of it; 1: all; other
  // values: a pseudo-random prefix of each file's); kKilled keeps all of
  // it and every name, as when only the process was killed.
  static constexpr uint32_t kKilled = 0xffffffff;
  void power_loss_at(int k, uint32_t seed = 0);
  // The operations counted since power_loss_at.
  int operations() const {
    const auto held = hold();
    return operations_;
  }
  bool power_lost() const {
    const auto held = hold();
    return crashed_;
  }
  // The most bytes all files may take; -1: no limit.
  void set_quota(int64_t bytes) {
    const auto held = hold();
    quota_ = bytes;
  }

  // Creates or overwrites the file, and the directories it lies in.
  void set(const std::string& name, std::string contents);
  // The contents of an existing file; throws IoError otherwise.
  std::string get(const std::string& name) const;
  // Every file as normalized path ("spool/n0001.msg") -> contents.
  std::map<std::string, std::string> files() const;
  // What open_replacement takes from a new file's mode, as a umask of 022.
  static constexpr int kUmask = 022;
  // The permission bits of a file (0644 when created).
  int mode(const std::string& name) const;
  void set_mode(const std::string& name, int mode);

  std::unique_ptr<common::File> open(const std::string& name, Mode mode) override;
  int64_t file_size(const std::string& name) override;
  bool is_directory(const std::string& name) override;
  void replace(const std::string& from, const std::string& to) override;
  void remove(const std::string& name) override;
  bool make_directory(const std::string& name) override;
  // No symbolic links here: a rewrite goes to the name itself.
  std::unique_ptr<common::File> open_replacement(const std::string& name,
                                                 const std::string& target,
                                                 int new_mode) override;
  std::string rewrite_path(const std::string& name) override { return name; }
  std::string spelling(const std::string& name) override { return resolve(name); }
  std::vector<common::DirEntry> list_directory(const std::string& dir) override;
  void sync_directory(const std::string& dir) override;
  // A hard link: both names share the data.
  void link(const std::string& from, const std::string& to) override;

  // Called by the files opened here. change() counts an operation that
  // changes the disk (and may be the one at which the power goes);
  // check_alive() throws PowerLoss once the power went.
  void change();
  void check_alive() const;
  void file_synced(const std::shared_ptr<std::string>& data);
  // Throws ENOSPC for name when growing the files by bytes would pass the
  // quota.
  void take_space(const std::string& name, int64_t bytes) const;
  // The lock every operation holds while it runs; the files opened here
  // take it too.
  std::unique_lock<std::recursive_mutex> hold() const {
    return std::unique_lock<std::recursive_mutex>(lock_.mutex);
  }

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

  // The disk as it would be after a power loss now.
  std::vector<Node> surviving() const;

  // A copy of the disk (a test's snapshot, made while no run uses it)
  // gets a lock of its own.
  struct Lock {
    Lock() = default;
    Lock(const Lock&) {}
    Lock& operator=(const Lock&) { return *this; }
    mutable std::recursive_mutex mutex;
  };
  Lock lock_;
  std::vector<Node> nodes_;
  // The power-loss model.
  bool modelled_ = false;
  int operations_ = 0;
  int loss_at_ = 0;
  uint32_t seed_ = 0;
  bool crashed_ = false;
  std::vector<Node> durable_;  // the entries as the last directory syncs left them
  std::map<std::shared_ptr<std::string>, std::string> synced_;  // contents at the last sync
  int64_t quota_ = -1;
};

// Wraps another Files and makes one chosen operation fail, to test every
// failure path of a procedure: run it once to learn operations(), then run
// it again for each k from 1 to that count with fail_at(k).
// Counted operations: open, open_replacement, replace, remove, list_directory,
// sync_directory,
// and read, write, size, truncate, sync and close on the files it opened
// (a second close of a file is not counted). Operations of several
// threads are counted in the order they reach it.
// The failing operation throws IoError naming the file with the chosen
// errno and does not reach the wrapped Files, except close, which closes
// the wrapped file before it reports the failure.
class FaultyFiles : public common::Files {
 public:
  explicit FaultyFiles(common::Files& base) : base_(base) {}

  // Operation number k (counted from 1 since construction) fails; 0: none.
  void fail_at(int k, int error_number = EIO) {
    std::lock_guard<std::mutex> counting(lock_);
    fail_at_ = k;
    error_number_ = error_number;
  }
  int operations() const {
    std::lock_guard<std::mutex> counting(lock_);
    return operations_;
  }
  // Counts one operation and throws when it is the chosen one (the files
  // it opened call this too).
  void count(const std::string& name);

  std::unique_ptr<common::File> open(const std::string& name, Mode mode) override;
  int64_t file_size(const std::string& name) override { return base_.file_size(name); }
  bool is_directory(const std::string& name) override { return base_.is_directory(name); }
  void replace(const std::string& from, const std::string& to) override;
  void remove(const std::string& name) override;
  bool make_directory(const std::string& name) override { return base_.make_directory(name); }
  std::unique_ptr<common::File> open_replacement(const std::string& name,
                                                 const std::string& target,
                                                 int new_mode) override;
  std::string rewrite_path(const std::string& name) override { return base_.rewrite_path(name); }
  std::string spelling(const std::string& name) override { return base_.spelling(name); }
  std::vector<common::DirEntry> list_directory(const std::string& dir) override {
    count(dir.empty() ? "." : dir);
    return base_.list_directory(dir);
  }
  void sync_directory(const std::string& dir) override {
    count(dir.empty() ? "." : dir);
    base_.sync_directory(dir);
  }
  void link(const std::string& from, const std::string& to) override {
    count(to);
    base_.link(from, to);
  }

 private:
  common::Files& base_;
  mutable std::mutex lock_;  // guards the count
  int operations_ = 0;
  int fail_at_ = 0;
  int error_number_ = EIO;
};

}  // namespace testing

#endif  // TESTING_MEMORY_FILES_H_
