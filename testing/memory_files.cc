#include "testing/memory_files.h"

#include <algorithm>
#include <utility>

#include "common/text.h"

namespace testing {

using common::IoError;
using common::posix_error;

namespace {

// "a/b/c" -> "a/b", "a" -> "", "/a" -> "/".
std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join(const std::string& dir, const std::string& part) {
  if (dir.empty()) return part;
  return dir == "/" ? "/" + part : dir + "/" + part;
}

// The parts of a name: either separator, empty and "." parts dropped, ".."
// taking back the part before it.
std::vector<std::string> split_name(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("\\/", start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else {
      parts.push_back(std::move(part));
    }
  }
  return parts;
}

bool is_absolute(const std::string& name) {
  return !name.empty() && (name[0] == '/' || name[0] == '\\');
}

// A file opened on MemoryFiles; unbuffered, so everything written is in
// the shared contents at once.
class MemoryFile : public common::File {
 public:
  MemoryFile(std::string name, std::shared_ptr<std::string> data, bool readable, bool writable,
             int64_t position)
      : name_(std::move(name)),
        data_(std::move(data)),
        readable_(readable),
        writable_(writable),
        position_(position) {}

  size_t read(char* data, size_t n) override {
    check_open();
    if (!readable_) throw posix_error(name_, EBADF);
    if (position_ >= static_cast<int64_t>(data_->size())) return 0;
    size_t count = std::min(n, data_->size() - static_cast<size_t>(position_));
    std::copy_n(data_->data() + position_, count, data);
    position_ += count;
    return count;
  }

  void write(std::string_view data) override {
    check_open();
    if (!writable_) throw posix_error(name_, EBADF);
    size_t end = static_cast<size_t>(position_) + data.size();
    if (data_->size() < end) data_->resize(end, '\0');
    std::copy(data.begin(), data.end(), data_->begin() + position_);
    position_ = static_cast<int64_t>(end);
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
    return static_cast<int64_t>(data_->size());
  }

  void sync() override { check_open(); }
  void flush() override { check_open(); }
  void truncate(int64_t size) override {
    check_open();
    if (!writable_ || size < 0) throw posix_error(name_, !writable_ ? EBADF : EINVAL);
    data_->resize(static_cast<size_t>(size), '\0');
  }
  void close() override { open_ = false; }

 private:
  void check_open() const {
    if (!open_) throw posix_error(name_, EBADF);
  }

  const std::string name_;
  std::shared_ptr<std::string> data_;
  const bool readable_;
  const bool writable_;
  int64_t position_;
  bool open_ = true;
};

}  // namespace

std::string MemoryFiles::resolve(const std::string& name) const {
  std::string path = is_absolute(name) ? "/" : "";
  for (const std::string& part : split_name(name)) {
    std::string candidate = join(path, part);
    if (find(candidate) == kNone) {
      const std::string wanted = common::to_lower(part);
      for (const Node& node : nodes_) {
        if (parent_of(node.path) == path && common::to_lower(base_name(node.path)) == wanted) {
          candidate = node.path;
          break;
        }
      }
    }
    path = std::move(candidate);
  }
  return path;
}

size_t MemoryFiles::find(const std::string& path) const {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].path == path) return i;
  }
  return kNone;
}

bool MemoryFiles::directory_exists(const std::string& path) const {
  if (path.empty() || path == "/") return true;
  size_t i = find(path);
  return i != kNone && nodes_[i].directory;
}

void MemoryFiles::check_parent(const std::string& path, const std::string& name) const {
  const std::string parent = parent_of(path);
  if (directory_exists(parent)) return;
  throw posix_error(name, find(parent) == kNone ? ENOENT : ENOTDIR);
}

size_t MemoryFiles::existing_file(const std::string& name) const {
  size_t i = find(resolve(name));
  if (i == kNone) throw posix_error(name, ENOENT);
  if (nodes_[i].directory) throw posix_error(name, EISDIR);
  return i;
}

void MemoryFiles::set(const std::string& name, std::string contents) {
  const std::string path = resolve(name);
  // The directories on the way, made as needed.
  std::vector<std::string> missing;
  for (std::string d = parent_of(path); !directory_exists(d); d = parent_of(d)) {
    if (find(d) != kNone) throw posix_error(name, ENOTDIR);
    missing.push_back(d);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    nodes_.push_back({*it, true, 0755, nullptr});
  }
  size_t i = find(path);
  if (i == kNone) {
    nodes_.push_back({path, false, 0644, std::make_shared<std::string>(std::move(contents))});
  } else if (nodes_[i].directory) {
    throw posix_error(name, EISDIR);
  } else {
    *nodes_[i].data = std::move(contents);
  }
}

std::string MemoryFiles::get(const std::string& name) const {
  return *nodes_[existing_file(name)].data;
}

std::map<std::string, std::string> MemoryFiles::files() const {
  std::map<std::string, std::string> all;
  for (const Node& node : nodes_) {
    if (!node.directory) all[node.path] = *node.data;
  }
  return all;
}

int MemoryFiles::mode(const std::string& name) const { return nodes_[existing_file(name)].mode; }

void MemoryFiles::set_mode(const std::string& name, int mode) {
  nodes_[existing_file(name)].mode = mode;
}

std::unique_ptr<common::File> MemoryFiles::open(const std::string& name, Mode mode) {
  const std::string path = resolve(name);
  size_t i = find(path);
  if (i != kNone && nodes_[i].directory) throw posix_error(name, EISDIR);
  const bool creates = mode == Mode::kWrite || mode == Mode::kAppend || mode == Mode::kCreateNew;
  if (mode == Mode::kCreateNew && i != kNone) throw posix_error(name, EEXIST);
  if (i == kNone) {
    if (!creates) throw posix_error(name, ENOENT);
    check_parent(path, name);
    nodes_.push_back({path, false, 0644, std::make_shared<std::string>()});
    i = nodes_.size() - 1;
  }
  std::shared_ptr<std::string> data = nodes_[i].data;
  switch (mode) {
    case Mode::kRead:
      return std::make_unique<MemoryFile>(name, data, true, false, 0);
    case Mode::kWrite:
      data->clear();
      return std::make_unique<MemoryFile>(name, data, false, true, 0);
    case Mode::kAppend:
      return std::make_unique<MemoryFile>(name, data, true, true,
                                          static_cast<int64_t>(data->size()));
    case Mode::kUpdate:
    case Mode::kCreateNew:
      break;
  }
  return std::make_unique<MemoryFile>(name, data, true, true, 0);
}

int64_t MemoryFiles::file_size(const std::string& name) {
  size_t i = find(resolve(name));
  if (i == kNone || nodes_[i].directory) return -1;
  return static_cast<int64_t>(nodes_[i].data->size());
}

bool MemoryFiles::is_directory(const std::string& name) { return directory_exists(resolve(name)); }

void MemoryFiles::replace(const std::string& from, const std::string& to) {
  const std::string from_path = resolve(from);
  const std::string to_path = resolve(to);
  size_t source = find(from_path);
  if (source == kNone) throw posix_error(from, ENOENT);
  if (nodes_[source].directory) throw posix_error(from, EISDIR);  // files only here
  if (from_path == to_path) return;
  size_t target = find(to_path);
  if (target == kNone) {
    // The entry keeps its place in the directory order under the new name.
    check_parent(to_path, from);
    nodes_[source].path = to_path;
    return;
  }
  if (nodes_[target].directory) throw posix_error(from, EISDIR);
  // The replaced entry's place and permission bits stay; the contents move.
  nodes_[target].data = std::move(nodes_[source].data);
  nodes_.erase(nodes_.begin() + static_cast<std::ptrdiff_t>(source));
}

void MemoryFiles::remove(const std::string& name) {
  nodes_.erase(nodes_.begin() + static_cast<std::ptrdiff_t>(existing_file(name)));
}

bool MemoryFiles::make_directory(const std::string& name) {
  const std::string path = resolve(name);
  if (path.empty() || path == "/" || find(path) != kNone) return false;
  if (!directory_exists(parent_of(path))) return false;
  nodes_.push_back({path, true, 0755, nullptr});
  return true;
}

std::vector<common::DirEntry> MemoryFiles::list_directory(const std::string& dir) {
  const std::string path = resolve(dir);
  if (!directory_exists(path)) throw posix_error(dir, find(path) == kNone ? ENOENT : ENOTDIR);
  std::vector<common::DirEntry> entries;
  for (const Node& node : nodes_) {
    if (node.directory || parent_of(node.path) != path) continue;
    std::string name = base_name(node.path);
    if (name[0] == '.') continue;
    entries.push_back({name, static_cast<int64_t>(node.data->size())});
  }
  return entries;
}

namespace {

// Counts the operations on one file opened through FaultyFiles.
class FaultyFile : public common::File {
 public:
  FaultyFile(FaultyFiles& files, std::string name, std::unique_ptr<common::File> base)
      : files_(files), name_(std::move(name)), base_(std::move(base)) {}

  size_t read(char* data, size_t n) override {
    files_.count(name_);
    return base_->read(data, n);
  }
  void write(std::string_view data) override {
    files_.count(name_);
    base_->write(data);
  }
  void seek(int64_t offset) override { base_->seek(offset); }
  int64_t position() override { return base_->position(); }
  int64_t size() override {
    files_.count(name_);
    return base_->size();
  }
  void truncate(int64_t size) override {
    files_.count(name_);
    base_->truncate(size);
  }
  void sync() override {
    files_.count(name_);
    base_->sync();
  }
  void flush() override {
    files_.count(name_);
    base_->flush();
  }
  void close() override {
    if (closed_) return;
    closed_ = true;
    base_->close();
    files_.count(name_);
  }

 private:
  FaultyFiles& files_;
  const std::string name_;
  std::unique_ptr<common::File> base_;
  bool closed_ = false;
};

}  // namespace

void FaultyFiles::count(const std::string& name) {
  if (++operations_ == fail_at_) throw posix_error(name, error_number_);
}

std::unique_ptr<common::File> FaultyFiles::open(const std::string& name, Mode mode) {
  count(name);
  return std::make_unique<FaultyFile>(*this, name, base_.open(name, mode));
}

void FaultyFiles::replace(const std::string& from, const std::string& to) {
  count(from);
  base_.replace(from, to);
}

void FaultyFiles::remove(const std::string& name) {
  count(name);
  base_.remove(name);
}

}  // namespace testing
