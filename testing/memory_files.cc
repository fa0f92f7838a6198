/*
 * Keeps a file system in memory as one flat list of entries, each under its whole path, and can
 * cut the power or fail an operation on demand. Names pass through resolve() to a stored path,
 * which find() turns into an index. Open handles share their contents with the entry, so a write
 * shows at once to other handles and lookups. Altering calls, apart from the direct setters, pass
 * through change(), which counts them and at the chosen one swaps the list for what surviving()
 * works out. A wrapper over another set of files throws one error at a chosen count.
 */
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
  // An empty directory adds no slash, so a relative name stays relative: "" and "a" give "a", not
  // "/a".
  if (dir.empty()) return part;
  return dir == "/" ? "/" + part : dir + "/" + part;
}

// The parts of a name: either separator, empty and "." parts dropped, ".."
// taking back the part before it.
std::vector<std::string> split_name(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The bound is inclusive: the last part sets start to size + 1, which ends the loop, and an
  // empty tail after a final separator is dropped below.
  while (start <= name.size()) {
    size_t end = name.find_first_of("\\/", start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    // A ".." with nothing to take back is kept, so "a/../b" gives "b" but "../b" stays as two
    // parts.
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
  MemoryFile(MemoryFiles& owner, std::string name, std::shared_ptr<std::string> data,
             bool readable, bool writable, int64_t position)
      : owner_(owner),
        name_(std::move(name)),
        data_(std::move(data)),
        readable_(readable),
        writable_(writable),
        position_(position) {}

  size_t read(char* data, size_t n) override {
    const auto held = owner_.hold();
    check_open();
    if (!readable_) throw posix_error(name_, EBADF);
    // At or past the end nothing is read; this also keeps the subtraction below from wrapping
    // round when a seek went beyond the contents.
    if (position_ >= static_cast<int64_t>(data_->size())) return 0;
    size_t count = std::min(n, data_->size() - static_cast<size_t>(position_));
    std::copy_n(data_->data() + position_, count, data);
    position_ += count;
    return count;
  }

  void write(std::string_view data) override {
    const auto held = owner_.hold();
    check_open();
    if (!writable_) throw posix_error(name_, EBADF);
    // Counted before anything is altered, so a power loss at this write leaves none of its bytes
    // in the contents.
    owner_.change();
    size_t end = static_cast<size_t>(position_) + data.size();
    // Only growth takes space, and it is checked before the resize, so a full disk leaves contents
    // and position as they were.
    if (end > data_->size()) owner_.take_space(name_, static_cast<int64_t>(end - data_->size()));
    // A gap left by a seek is filled with zeros: with 3 bytes held and position 5, writing 2 bytes
    // makes end 7, and bytes 3 and 4 are zero.
    if (data_->size() < end) data_->resize(end, '\0');
    std::copy(data.begin(), data.end(), data_->begin() + position_);
    position_ = static_cast<int64_t>(end);
  }

  void seek(int64_t offset) override {
    const auto held = owner_.hold();
    check_open();
    if (offset < 0) throw posix_error(name_, EINVAL);
    position_ = offset;
  }

  int64_t position() override {
    const auto held = owner_.hold();
    check_open();
    return position_;
  }

  int64_t size() override {
    const auto held = owner_.hold();
    check_open();
    return static_cast<int64_t>(data_->size());
  }

  void sync() override {
    const auto held = owner_.hold();
    check_open();
    // The loss comes before the contents are recorded, so a sync that is itself the chosen
    // operation makes nothing durable.
    owner_.change();
    owner_.file_synced(data_);
  }
  void flush() override {
    // Nothing is buffered, so only the state of the handle is checked; unlike sync(), this makes
    // nothing durable and is not counted as a change.
    const auto held = owner_.hold();
    check_open();
  }
  void truncate(int64_t size) override {
    const auto held = owner_.hold();
    check_open();
    if (!writable_ || size < 0) throw posix_error(name_, !writable_ ? EBADF : EINVAL);
    // The position is left alone when the size changes; a later write beyond a shortened end fills
    // the gap with zeros.
    owner_.change();
    if (static_cast<size_t>(size) > data_->size()) {
      owner_.take_space(name_, size - static_cast<int64_t>(data_->size()));
    }
    data_->resize(static_cast<size_t>(size), '\0');
  }
  // Asks nothing of the owner, so a handle can still be closed after a power loss without
  // throwing, and closed twice without harm.
  void close() override { open_ = false; }

 private:
  void check_open() const {
    // Comes first, so after a power loss even a closed handle reports the loss and not EBADF.
    owner_.check_alive();
    if (!open_) throw posix_error(name_, EBADF);
  }

  // Held by reference: the MemoryFiles must outlive its open handles.
  MemoryFiles& owner_;
  const std::string name_;
  // Shared with the entry, so the contents live on for this handle when the entry is removed or
  // replaced.
  std::shared_ptr<std::string> data_;
  const bool readable_;
  const bool writable_;
  int64_t position_;
  bool open_ = true;
};

}  // namespace

// Walks the name part by part and gives the stored spelling where there is one. An exact match
// wins; otherwise the first entry in list order that matches without regard to case is taken, and
// a part with no match stays as written. With "spool/News.MSG" stored, "SPOOL\news.msg" resolves
// to it, while "SPOOL\new.txt" becomes "spool/new.txt".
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

// Expects a path from resolve(), as it compares exactly. The index holds only until an entry is
// erased from the list.
size_t MemoryFiles::find(const std::string& path) const {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].path == path) return i;
  }
  return kNone;
}

bool MemoryFiles::directory_exists(const std::string& path) const {
  // The two roots, relative and absolute, have no entry of their own and are taken to exist.
  if (path.empty() || path == "/") return true;
  size_t i = find(path);
  return i != kNone && nodes_[i].directory;
}

// Takes the resolved path for the lookup and the caller's name only for the error text.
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

// Puts a file in place directly: no count, no quota and no check for a power loss, so a test can
// prepare files at any point without shifting the operation numbers.
void MemoryFiles::set(const std::string& name, std::string contents) {
  const auto held = hold();
  const std::string path = resolve(name);
  // The directories on the way, made as needed.
  std::vector<std::string> missing;
  // Climbs until a directory is found, which the roots guarantee. For "a/b/c" it collects "a/b",
  // then "a", so the list is walked backwards below to add parents before children.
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

// Does not check for a power loss, so what was left on the disk can be examined afterwards.
std::string MemoryFiles::get(const std::string& name) const {
  const auto held = hold();
  return *nodes_[existing_file(name)].data;
}

std::map<std::string, std::string> MemoryFiles::files() const {
  const auto held = hold();
  std::map<std::string, std::string> all;
  for (const Node& node : nodes_) {
    if (!node.directory) all[node.path] = *node.data;
  }
  return all;
}

int MemoryFiles::mode(const std::string& name) const {
  const auto held = hold();
  return nodes_[existing_file(name)].mode;
}

void MemoryFiles::set_mode(const std::string& name, int mode) {
  const auto held = hold();
  nodes_[existing_file(name)].mode = mode;
}

std::unique_ptr<common::File> MemoryFiles::open(const std::string& name, Mode mode) {
  const auto held = hold();
  check_alive();
  // Counted before the name is looked up, so an open for writing that then fails still uses up an
  // operation number.
  if (mode != Mode::kRead) change();
  const std::string path = resolve(name);
  size_t i = find(path);
  // O_EXCL fails on any name that is there, a directory too.
  if (mode == Mode::kCreateNew && i != kNone) throw posix_error(name, EEXIST);
  if (i != kNone && nodes_[i].directory) throw posix_error(name, EISDIR);
  const bool creates = mode == Mode::kWrite || mode == Mode::kAppend || mode == Mode::kCreateNew;
  if (i == kNone) {
    if (!creates) throw posix_error(name, ENOENT);
    check_parent(path, name);
    nodes_.push_back({path, false, 0644, std::make_shared<std::string>()});
    i = nodes_.size() - 1;
  }
  std::shared_ptr<std::string> data = nodes_[i].data;
  switch (mode) {
    case Mode::kRead:
      return std::make_unique<MemoryFile>(*this, name, data, true, false, 0);
    case Mode::kWrite:
      // Emptied in place, so other handles and links to the same contents see the file cut too.
      data->clear();
      return std::make_unique<MemoryFile>(*this, name, data, false, true, 0);
    case Mode::kAppend:
      // The end is taken once, at opening; later writes go wherever the handle's position then
      // stands.
      return std::make_unique<MemoryFile>(*this, name, data, true, true,
                                          static_cast<int64_t>(data->size()));
    case Mode::kUpdate:
    case Mode::kCreateNew:
      break;
  }
  return std::make_unique<MemoryFile>(*this, name, data, true, true, 0);
}

// Starts a new file under the name with contents of its own, where open() with kWrite would empty
// the old ones in place. Handles and links to the former file therefore keep what they had.
std::unique_ptr<common::File> MemoryFiles::open_replacement(const std::string& name,
                                                           const std::string& target,
                                                           int new_mode) {
  const auto held = hold();
  check_alive();
  change();
  const std::string path = resolve(name);
  size_t i = find(path);
  if (i != kNone && nodes_[i].directory) throw posix_error(name, EISDIR);
  int mode = new_mode & ~kUmask;
  // An existing target passes on its permission bits as they are, without the umask; new_mode
  // counts only when there is no such file.
  if (!target.empty()) {
    size_t original = find(resolve(target));
    if (original != kNone && !nodes_[original].directory) mode = nodes_[original].mode;
  }
  if (i != kNone) {
    nodes_.erase(nodes_.begin() + static_cast<std::ptrdiff_t>(i));
  } else {
    // Needed only for a new name; an entry already there has its directory.
    check_parent(path, name);
  }
  auto data = std::make_shared<std::string>();
  nodes_.push_back({path, false, mode, data});
  return std::make_unique<MemoryFile>(*this, name, data, false, true, 0);
}

int64_t MemoryFiles::file_size(const std::string& name) {
  const auto held = hold();
  check_alive();
  size_t i = find(resolve(name));
  if (i == kNone || nodes_[i].directory) return -1;
  return static_cast<int64_t>(nodes_[i].data->size());
}

bool MemoryFiles::is_directory(const std::string& name) {
  const auto held = hold();
  check_alive();
  return directory_exists(resolve(name));
}

void MemoryFiles::replace(const std::string& from, const std::string& to) {
  const auto held = hold();
  change();
  const std::string from_path = resolve(from);
  const std::string to_path = resolve(to);
  size_t source = find(from_path);
  if (source == kNone) throw posix_error(from, ENOENT);
  if (nodes_[source].directory) throw posix_error(from, EISDIR);  // files only here
  // Two spellings of one entry resolve alike. Without this return the code below would move the
  // contents onto themselves and then erase the only entry.
  if (from_path == to_path) return;
  size_t target = find(to_path);
  if (target == kNone) {
    // The entry keeps its place in the directory order under the new name.
    check_parent(to_path, from);
    nodes_[source].path = to_path;
    return;
  }
  if (nodes_[target].directory) throw posix_error(from, EISDIR);
  // The replaced entry's place stays; the contents and bits move.
  nodes_[target].data = std::move(nodes_[source].data);
  nodes_[target].mode = nodes_[source].mode;
  nodes_.erase(nodes_.begin() + static_cast<std::ptrdiff_t>(source));
}

void MemoryFiles::link(const std::string& from, const std::string& to) {
  const auto held = hold();
  change();
  const size_t source = existing_file(from);
  const std::string to_path = resolve(to);
  if (find(to_path) != kNone) throw posix_error(to, EEXIST);
  check_parent(to_path, to);
  // The copy shares the contents pointer, so a write through either name shows under both.
  Node node = nodes_[source];
  node.path = to_path;
  nodes_.push_back(node);
}

void MemoryFiles::remove(const std::string& name) {
  const auto held = hold();
  change();
  // Only the entry goes; handles still open on the file keep reading and writing its contents.
  nodes_.erase(nodes_.begin() + static_cast<std::ptrdiff_t>(existing_file(name)));
}

bool MemoryFiles::make_directory(const std::string& name) {
  const auto held = hold();
  // Counted even when the answer is then false.
  change();
  const std::string path = resolve(name);
  if (path.empty() || path == "/" || find(path) != kNone) return false;
  // Makes one level only: with no "a", asking for "a/b" returns false, whereas set() adds the
  // directories on the way.
  if (!directory_exists(parent_of(path))) return false;
  nodes_.push_back({path, true, 0755, nullptr});
  return true;
}

std::vector<common::DirEntry> MemoryFiles::list_directory(const std::string& dir) {
  const auto held = hold();
  check_alive();
  const std::string path = resolve(dir);
  if (!directory_exists(path)) throw posix_error(dir, find(path) == kNone ? ENOENT : ENOTDIR);
  std::vector<common::DirEntry> entries;
  // Entries come in list order, not sorted; subdirectories and names that begin with a dot are
  // left out.
  for (const Node& node : nodes_) {
    if (node.directory || parent_of(node.path) != path) continue;
    std::string name = base_name(node.path);
    if (name[0] == '.') continue;
    entries.push_back({name, static_cast<int64_t>(node.data->size())});
  }
  return entries;
}


// Makes the creations, renames and removals in one directory durable. Until then a power loss
// brings back the old entries. It covers names, not contents, which need the file's own sync(),
// and does not reach into subdirectories.
void MemoryFiles::sync_directory(const std::string& dir) {
  const auto held = hold();
  const std::string path = resolve(dir);
  if (!directory_exists(path)) throw posix_error(dir, find(path) == kNone ? ENOENT : ENOTDIR);
  change();
  if (!modelled_) return;
  // The durable entries of this directory become the current ones.
  std::vector<Node> kept;
  for (const Node& node : durable_) {
    if (parent_of(node.path) != path) kept.push_back(node);
  }
  for (const Node& node : nodes_) {
    if (parent_of(node.path) == path) kept.push_back(node);
  }
  durable_ = std::move(kept);
}

// Starts the model afresh: all that is there now counts as durable, and the k-th change from here
// on loses power. A k of 0 loses nothing, as the count is compared only after it has gone up to 1.
// Calling it again also revives the files after a loss.
void MemoryFiles::power_loss_at(int k, uint32_t seed) {
  const auto held = hold();
  modelled_ = true;
  crashed_ = false;
  operations_ = 0;
  loss_at_ = k;
  seed_ = seed;
  durable_ = nodes_;
  synced_.clear();
  for (const Node& node : nodes_) {
    // Keyed by the shared contents and not by name, so the record follows a file through renames
    // and links.
    if (!node.directory) synced_[node.data] = *node.data;
  }
}

// Takes hold() although callers often have it already, so hold() must be able to nest within a
// thread.
void MemoryFiles::check_alive() const {
  const auto held = hold();
  if (crashed_) throw PowerLoss{};
}

// Must run before the alteration it stands for: the chosen operation throws here and never takes
// effect. Later calls throw in check_alive() and are no longer counted.
void MemoryFiles::change() {
  const auto held = hold();
  check_alive();
  if (!modelled_) return;
  if (++operations_ != loss_at_) return;
  // With kKilled the files stay exactly as written, synced or not; other seeds keep only what
  // surviving() returns.
  if (seed_ != kKilled) nodes_ = surviving();
  crashed_ = true;
  throw PowerLoss{};
}

void MemoryFiles::file_synced(const std::shared_ptr<std::string>& data) {
  const auto held = hold();
  if (modelled_) synced_[data] = *data;
}

void MemoryFiles::take_space(const std::string& name, int64_t bytes) const {
  const auto held = hold();
  // A negative quota means no limit. Otherwise filling it exactly is allowed: with a quota of 10
  // and 8 bytes used, 2 more fit and 3 throw ENOSPC.
  if (quota_ < 0) return;
  int64_t used = 0;
  for (const Node& node : nodes_) {
    if (!node.directory) used += static_cast<int64_t>(node.data->size());
  }
  if (used + bytes > quota_) throw posix_error(name, ENOSPC);
}

// Builds the list left after a power loss from the durable entries, not the current ones, mixing
// each file's synced contents with part of its later change. The choice depends on the seed alone,
// so a failing case can be repeated.
std::vector<MemoryFiles::Node> MemoryFiles::surviving() const {
  uint32_t state = seed_ * 2654435761u + 1;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  std::vector<Node> out;
  for (const Node& node : durable_) {
    // An entry survives when every directory above it does.
    bool reachable = true;
    // A file whose own directory was synced is still lost if that directory's entry was not: "a/b"
    // goes when "a" is missing from the durable list.
    for (std::string d = parent_of(node.path); !d.empty() && d != "/"; d = parent_of(d)) {
      bool found = false;
      for (const Node& other : durable_) found |= other.directory && other.path == d;
      if (!found) {
        reachable = false;
        break;
      }
    }
    if (!reachable) continue;
    Node copy = node;
    if (!node.directory) {
      const auto synced = synced_.find(node.data);
      // A file never synced counts as empty before, so some prefix of what was written may
      // survive.
      const std::string before = synced == synced_.end() ? std::string() : synced->second;
      const std::string& now = *node.data;
      size_t common = 0;
      while (common < before.size() && common < now.size() && before[common] == now[common]) {
        ++common;
      }
      // What was not synced reached the disk in part: a prefix of the
      // change from the first byte that differs (or none of it).
      const size_t rest = now.size() - common;
      size_t taken = 0;
      // Seed 1 takes the whole rest and seed 0 none; other seeds draw a length from 0 to rest
      // inclusive.
      if (seed_ == 1) {
        taken = rest;
      } else if (seed_ != 0 && rest > 0) {
        taken = next() % (rest + 1);
      }
      std::string text;
      if (common == before.size() || taken > 0) {
        // With "abcdef" synced and "abXYef" now, common is 2 and rest is 4. If taken is 1, this
        // gives "abX" and the tail below makes it "abXdef".
        text = now.substr(0, common + taken);
        // Synced bytes beyond the change stay unless the file was cut.
        if (common + taken < before.size() && now.size() >= before.size()) {
          text += before.substr(common + taken);
        }
      } else {
        text = before;
      }
      // Each entry gets contents of its own, so the durable copy is not altered and names that
      // were links no longer share.
      copy.data = std::make_shared<std::string>(std::move(text));
    }
    out.push_back(std::move(copy));
  }
  return out;
}

namespace {

// Counts the operations on one file opened through FaultyFiles.
class FaultyFile : public common::File {
 public:
  FaultyFile(FaultyFiles& files, std::string name, std::unique_ptr<common::File> base)
      : files_(files), name_(std::move(name)), base_(std::move(base)) {}

  size_t read(char* data, size_t n) override {
    // Counting comes before the call to the base, so an injected error leaves the underlying file
    // untouched.
    files_.count(name_);
    return base_->read(data, n);
  }
  void write(std::string_view data) override {
    files_.count(name_);
    base_->write(data);
  }
  // Moving or asking for the position is not counted, so it does not shift the number at which the
  // error falls.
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
    // Set and passed on before counting, so an injected error still leaves the base closed, and a
    // second close neither counts nor throws.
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
  int error_number = 0;
  {
    std::lock_guard<std::mutex> counting(lock_);
    // Equality makes the error fall once: operations after the chosen one pass again, which lets a
    // caller's recovery run.
    if (++operations_ != fail_at_) return;
    error_number = error_number_;
  }
  throw posix_error(name, error_number);
}

std::unique_ptr<common::File> FaultyFiles::open(const std::string& name, Mode mode) {
  // Files and their handles share one count, so opening a file and reading it once uses two
  // numbers.
  count(name);
  return std::make_unique<FaultyFile>(*this, name, base_.open(name, mode));
}

std::unique_ptr<common::File> FaultyFiles::open_replacement(const std::string& name,
                                                           const std::string& target,
                                                           int new_mode) {
  count(name);
  return std::make_unique<FaultyFile>(*this, name,
                                      base_.open_replacement(name, target, new_mode));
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
