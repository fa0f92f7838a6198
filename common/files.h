#ifndef COMMON_FILES_H_
#define COMMON_FILES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// A file-system failure: what() is "<path>: <the system's reason>".
class IoError : public std::runtime_error {
 public:
  IoError(const std::string& path, const std::string& reason, int error_number = 0)
      : std::runtime_error(path + ": " + reason),
        path_(path),
        reason_(reason),
        error_number_(error_number) {}
  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }
  // The errno behind it; 0 when none.
  int error_number() const { return error_number_; }

 private:
  std::string path_;
  std::string reason_;
  int error_number_;
};

// Builds the IoError for errno (LevelDB's PosixError).
IoError posix_error(const std::string& path, int error_number);

// A file opened for byte access through a buffer of its own. Positions are
// offsets from 0. Every failure throws IoError naming the file.
class File {
 public:
  virtual ~File() = default;
  // Reads up to n bytes; returns the number read, 0 at the end of the file.
  virtual size_t read(char* data, size_t n) = 0;
  virtual void write(std::string_view data) = 0;
  virtual void seek(int64_t offset) = 0;
  virtual int64_t position() = 0;
  virtual int64_t size() = 0;
  // Writes out the buffer and makes the data durable (fsync).
  virtual void sync() = 0;
  // Writes out the buffer (no fsync): the bytes reach the file even if
  // the process ends without closing it.
  virtual void flush() = 0;
  // Cuts the file to size bytes (or extends it with zero bytes, like
  // ftruncate). Bytes written before and lying below size are kept; the
  // position stays where it was.
  virtual void truncate(int64_t size) = 0;
  // Writes out the buffer and closes; a failure to write surfaces here.
  // The destructor closes too but swallows errors: call close() on paths
  // where the data matters.
  virtual void close() = 0;
};

// One regular file of a directory listing.
struct DirEntry {
  std::string name;  // without directory part
  int64_t size = 0;
};

// The file-system seam. Names may use "\" or "/" as separator; an existing
// file is found without regard to case (SPOOL\N0001.MSG opens
// spool/n0001.msg). Implementations: PosixFiles, testing::MemoryFiles and
// the fault-injecting wrapper.
class Files {
 public:
  enum class Mode {
    kRead,    // existing file, read only
    kWrite,   // created or truncated, write only
    kAppend,  // created when missing, positioned at the end, read and write
    kUpdate,  // existing file, read and write, position 0
    // A file the caller knows is not there in any spelling: created under
    // the name as written, read and write; fails when it exists. Skips the
    // search for another spelling of the name, which costs a directory
    // listing per new file.
    kCreateNew,
  };
  virtual ~Files() = default;
  // Throws IoError when the file cannot be opened.
  virtual std::unique_ptr<File> open(const std::string& name, Mode mode) = 0;
  // Size of the regular file, or -1 when there is none by that name.
  virtual int64_t file_size(const std::string& name) = 0;
  virtual bool is_directory(const std::string& name) = 0;
  // Renames from over to in one step. When to is a symbolic link, the file
  // it leads to is replaced and the link stays. The permission bits, owner
  // and group are from's: open_replacement gave it to's. Throws IoError
  // (also for a link that leads nowhere).
  virtual void replace(const std::string& from, const std::string& to) = 0;
  virtual void remove(const std::string& name) = 0;  // throws IoError
  // Creates a directory; false when it could not be made (also when it exists).
  virtual bool make_directory(const std::string& name) = 0;
  // Opens name for writing as a new file that is to take the place of
  // target (replace(name, target) puts it there). A file already called
  // name is removed first, so that no one holds it open from before. From
  // its first byte the new file has the permission bits of the file target
  // leads to and, as far as the system lets this user give them, its owner
  // and group; a group it cannot keep gets none of the group's bits. With
  // no such file (or target empty) it gets new_mode less the umask: 0600
  // for a file that may hold a password. Throws IoError.
  virtual std::unique_ptr<File> open_replacement(const std::string& name,
                                                 const std::string& target, int new_mode) = 0;
  // The file a rewrite of name goes to: name itself, or for a symbolic link
  // the file it leads to (through every link on the way). A name that does
  // not exist is returned as it is; a link that leads nowhere throws
  // IoError.
  virtual std::string rewrite_path(const std::string& name) = 0;
  // The regular files of a directory ("" is the working directory), in the
  // order the directory holds them; no directories, no names beginning with
  // ".". Throws IoError when the directory cannot be read.
  virtual std::vector<DirEntry> list_directory(const std::string& dir) = 0;
  // Makes the entries of a directory durable ("" is the working
  // directory): the names created, renamed or removed in it survive a
  // power loss once this returns. Throws IoError.
  virtual void sync_directory(const std::string& dir) = 0;
  // Gives the file from a second name, to, which must not exist: a hard
  // link, so both names hold the same data. Where the file system allows
  // none, to becomes a copy of from, written under to + "~" and renamed
  // (this default), so that it is there whole or not at all. Throws
  // IoError.
  virtual void link(const std::string& from, const std::string& to);
  // The name as the file system holds it: each part that exists in
  // another spelling as it is spelled there, the others as written (this
  // default gives name as it is). Throws nothing.
  virtual std::string spelling(const std::string& name) { return name; }
  // Makes what was written to each of the files durable, as sync() on
  // each would (this default opens and syncs them one by one); for many
  // files at once, where one sync of the whole file system costs less
  // than one per file. Throws IoError.
  virtual void sync_files(const std::vector<std::string>& names);

  // The names of files to be made durable as sync_files makes them, given
  // one at a time, for more files than are worth holding in a list: add()
  // each name once its file is written, then finish(). Throws IoError.
  class SyncList {
   public:
    virtual ~SyncList() = default;
    virtual void add(const std::string& name) = 0;
    virtual void finish() = 0;
  };
  // This default hands the names to sync_files in groups of a few hundred;
  // PosixFiles keeps only the first and syncs its file system at finish().
  virtual std::unique_ptr<SyncList> start_sync();
};

// Reads a whole file into a string (for small files: settings, fixtures).
std::string read_whole_file(Files& files, const std::string& name);

class PosixFiles : public Files {
 public:
  std::unique_ptr<File> open(const std::string& name, Mode mode) override;
  int64_t file_size(const std::string& name) override;
  bool is_directory(const std::string& name) override;
  void replace(const std::string& from, const std::string& to) override;
  void remove(const std::string& name) override;
  bool make_directory(const std::string& name) override;
  std::unique_ptr<File> open_replacement(const std::string& name, const std::string& target,
                                         int new_mode) override;
  std::string rewrite_path(const std::string& name) override;
  std::vector<DirEntry> list_directory(const std::string& dir) override;
  void sync_directory(const std::string& dir) override;
  void link(const std::string& from, const std::string& to) override;
  // One syncfs(2) of the file system that holds the first file's
  // directory.
  void sync_files(const std::vector<std::string>& names) override;
  std::unique_ptr<SyncList> start_sync() override;
  std::string spelling(const std::string& name) override;
};

// The directory part of a file name ("spool\n0001.msg" -> "spool",
// "tavrin.rc" -> ""), for sync_directory.
std::string directory_of(const std::string& name);

// The name for the new copy of target that replace() later puts in
// place: the file name of temporary in the directory of the file target
// leads to (rewrite_path), so that the rename stays on one file system.
std::string temporary_beside(Files& files, const std::string& target,
                             const std::string& temporary);

// The host path for a program name: "\" becomes "/", and each component
// that does not exist as written is looked up without regard to case. A
// component that is not found at all is kept as written.
std::string host_path(const std::string& name);

}  // namespace common

#endif  // COMMON_FILES_H_
