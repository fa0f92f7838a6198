// Shared pieces of the fuzz targets: taking an input apart, a failed
// invariant, a fetcher session over fakes and a file system that fills up.
#ifndef FUZZ_FUZZ_SUPPORT_H_
#define FUZZ_FUZZ_SUPPORT_H_

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.h"
#include "fetcher/run/session.h"
#include "testing/fakes.h"
#include "testing/memory_files.h"

namespace fuzz {

// Inputs made of several files hold them one after the other, separated
// by a line "====" (the line end before it belongs to the separator).
constexpr std::string_view kPartSeparator = "\n====\n";

// The parts of data, at most max_parts: the last one takes the rest.
inline std::vector<std::string> split_parts(std::string_view data, size_t max_parts) {
  std::vector<std::string> parts;
  while (parts.size() + 1 < max_parts) {
    size_t at = data.find(kPartSeparator);
    if (at == std::string_view::npos) break;
    parts.emplace_back(data.substr(0, at));
    data.remove_prefix(at + kPartSeparator.size());
  }
  parts.emplace_back(data);
  parts.resize(max_parts);
  return parts;
}

// Shows the bytes of a string for the report of a broken invariant.
inline std::string shown(std::string_view text, size_t limit = 400) {
  std::string out;
  for (unsigned char c : text.substr(0, limit)) {
    if (c >= 32 && c < 127 && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02x", c);
      out += code;
    }
  }
  if (text.size() > limit) out += "...(" + std::to_string(text.size()) + " bytes)";
  return out;
}

// A broken invariant: says which and stops, so that libFuzzer keeps the input.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "\n*** invariant broken: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// A fetcher session over fakes, with a scripted server already attached
// and a short receive time-out, so that an input that makes the client
// wait ends quickly on the fake clock.
struct FetcherRig {
  FetcherRig()
      : keyboard(clock, /*terminal=*/false),
        platform{console, keyboard, clock, files, connector},
        s(platform) {
    auto transport = std::make_unique<testing::ScriptedTransport>(clock);
    peer = transport.get();
    s.link.attach(std::move(transport));
    s.link.set_receive_timeout(18);  // one second
    // Large enough for every target's input, small enough to be cheap.
    s.settings.id_buffer_megabytes = 1;
  }

  testing::FakeClock clock;
  testing::FakeConsole console;
  testing::FakeKeyboard keyboard;
  testing::MemoryFiles files;
  testing::FakeConnector connector;
  fetcher::Platform platform;
  fetcher::Session s;
  testing::ScriptedTransport* peer = nullptr;
};

// A file system that is full once its files took limit bytes in all: a
// write or a truncate beyond that throws ENOSPC naming the file, as a
// full disk would. Keeps a count in an input (a length field) from
// writing gigabytes of zero bytes into memory.
class CappedFiles : public common::Files {
 public:
  CappedFiles(common::Files& base, int64_t limit) : base_(base), limit_(limit) {}

  bool filled() const { return filled_; }

  std::unique_ptr<common::File> open(const std::string& name, Mode mode) override {
    return std::make_unique<CappedFile>(*this, name, base_.open(name, mode));
  }
  int64_t file_size(const std::string& name) override { return base_.file_size(name); }
  bool is_directory(const std::string& name) override { return base_.is_directory(name); }
  void replace(const std::string& from, const std::string& to) override { base_.replace(from, to); }
  void remove(const std::string& name) override { base_.remove(name); }
  bool make_directory(const std::string& name) override { return base_.make_directory(name); }
  std::unique_ptr<common::File> open_replacement(const std::string& name,
                                                 const std::string& target,
                                                 int new_mode) override {
    return std::make_unique<CappedFile>(*this, name,
                                        base_.open_replacement(name, target, new_mode));
  }
  std::string rewrite_path(const std::string& name) override { return base_.rewrite_path(name); }
  std::string spelling(const std::string& name) override { return base_.spelling(name); }
  std::vector<common::DirEntry> list_directory(const std::string& dir) override {
    return base_.list_directory(dir);
  }
  void sync_directory(const std::string& dir) override { base_.sync_directory(dir); }

 private:
  class CappedFile : public common::File {
   public:
    CappedFile(CappedFiles& owner, std::string name, std::unique_ptr<common::File> file)
        : owner_(owner), name_(std::move(name)), file_(std::move(file)) {}
    size_t read(char* data, size_t n) override { return file_->read(data, n); }
    void write(std::string_view data) override {
      owner_.take(name_, static_cast<int64_t>(data.size()));
      file_->write(data);
    }
    void seek(int64_t offset) override { file_->seek(offset); }
    int64_t position() override { return file_->position(); }
    int64_t size() override { return file_->size(); }
    void sync() override { file_->sync(); }
    void flush() override { file_->flush(); }
    void truncate(int64_t size) override {
      const int64_t now = file_->size();
      if (size > now) owner_.take(name_, size - now);
      file_->truncate(size);
    }
    void close() override { file_->close(); }

   private:
    CappedFiles& owner_;
    std::string name_;
    std::unique_ptr<common::File> file_;
  };

  void take(const std::string& name, int64_t bytes) {
    if (used_ + bytes > limit_) {
      filled_ = true;
      throw common::posix_error(name, ENOSPC);
    }
    used_ += bytes;
  }

  common::Files& base_;
  int64_t limit_;
  int64_t used_ = 0;
  bool filled_ = false;
};

}  // namespace fuzz

// Checks an invariant; the message is built only when it is broken.
#define FUZZ_CHECK(condition, message)       \
  do {                                       \
    if (!(condition)) ::fuzz::fail(message); \
  } while (false)

#endif  // FUZZ_FUZZ_SUPPORT_H_
