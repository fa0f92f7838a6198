#ifndef TESTING_FAULT_HARNESS_H_
#define TESTING_FAULT_HARNESS_H_

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/files.h"
#include "converter/converter.h"
#include "fetcher/run/run.h"
#include "fetcher/run/session.h"
#include "testing/fakes.h"
#include "testing/fault_link.h"
#include "testing/memory_files.h"

namespace testing {

// Passes every call on to another Files and keeps the text of the first
// IoError with the given reason that comes back through it: the failure
// a FaultyFiles below it injected, as the program caught it.
class ObservedFiles : public common::Files {
 public:
  ObservedFiles(common::Files& base, int error_number)
      : base_(base), reason_(std::strerror(error_number)) {}

  // "<name>: <reason>" of the injected failure; "" when none came by.
  std::string failure() const {
    std::lock_guard<std::mutex> keeping(lock_);
    return failure_;
  }

  template <typename Call>
  auto watch(Call call) -> decltype(call()) {
    try {
      return call();
    } catch (const common::IoError& e) {
      std::lock_guard<std::mutex> keeping(lock_);
      if (failure_.empty() && e.reason() == reason_) failure_ = e.what();
      throw;
    }
  }

  std::unique_ptr<common::File> open(const std::string& name, Mode mode) override {
    return std::make_unique<ObservedFile>(*this, watch([&] { return base_.open(name, mode); }));
  }
  int64_t file_size(const std::string& name) override { return base_.file_size(name); }
  bool is_directory(const std::string& name) override { return base_.is_directory(name); }
  void replace(const std::string& from, const std::string& to) override {
    watch([&] { base_.replace(from, to); });
  }
  void remove(const std::string& name) override {
    watch([&] { base_.remove(name); });
  }
  bool make_directory(const std::string& name) override { return base_.make_directory(name); }
  std::unique_ptr<common::File> open_replacement(const std::string& name,
                                                 const std::string& target,
                                                 int new_mode) override {
    return std::make_unique<ObservedFile>(
        *this, watch([&] { return base_.open_replacement(name, target, new_mode); }));
  }
  std::string rewrite_path(const std::string& name) override {
    return watch([&] { return base_.rewrite_path(name); });
  }
  std::vector<common::DirEntry> list_directory(const std::string& dir) override {
    return watch([&] { return base_.list_directory(dir); });
  }
  std::string spelling(const std::string& name) override { return base_.spelling(name); }
  void sync_directory(const std::string& dir) override {
    watch([&] { base_.sync_directory(dir); });
  }
  void link(const std::string& from, const std::string& to) override {
    watch([&] { base_.link(from, to); });
  }
  void sync_files(const std::vector<std::string>& names) override {
    watch([&] { Files::sync_files(names); });
  }

 private:
  class ObservedFile : public common::File {
   public:
    ObservedFile(ObservedFiles& files, std::unique_ptr<common::File> base)
        : files_(files), base_(std::move(base)) {}
    size_t read(char* data, size_t n) override {
      return files_.watch([&] { return base_->read(data, n); });
    }
    void write(std::string_view data) override {
      files_.watch([&] { base_->write(data); });
    }
    void seek(int64_t offset) override {
      files_.watch([&] { base_->seek(offset); });
    }
    int64_t position() override { return base_->position(); }
    int64_t size() override {
      return files_.watch([&] { return base_->size(); });
    }
    void sync() override {
      files_.watch([&] { base_->sync(); });
    }
    void flush() override {
      files_.watch([&] { base_->flush(); });
    }
    void truncate(int64_t size) override {
      files_.watch([&] { base_->truncate(size); });
    }
    void close() override {
      files_.watch([&] { base_->close(); });
    }

   private:
    ObservedFiles& files_;
    std::unique_ptr<common::File> base_;
  };

  common::Files& base_;
  const std::string reason_;
  mutable std::mutex lock_;  // the connections of a run fail in their own threads
  std::string failure_;
};

// Where one run of the fetcher fails: the file operation number
// file_operation (FaultyFiles counting; 0: none) with error_number, and/or
// the link once the client has read reply_cut reply bytes or sent
// send_cut bytes (-1: never).
struct FaultPlan {
  int file_operation = 0;
  int error_number = EIO;
  int64_t reply_cut = -1;
  int64_t send_cut = -1;
  NewsConnection::Cut how = NewsConnection::Cut::kClose;
};

// What one run did.
struct RunRecord {
  int status = -1;
  std::string console;
  std::string failure;      // the injected file failure as it surfaced; ""
  int file_operations = 0;  // counted by FaultyFiles
  std::string replies;      // every reply byte the server produced
  int64_t replies_read = 0;
  std::string sent;  // every byte the client sent
  // Where the farewell begins in replies and QUIT's write in sent.
  int64_t quit_reply_at = -1;
  int64_t quit_sent_at = -1;
  std::vector<NewsConnection::Acknowledgement> acknowledgements;
  // True when the client read the server's word that it has the article.
  bool acknowledged(const std::string& id) const {
    for (const auto& a : acknowledgements) {
      if (a.id == id && a.end <= replies_read) return true;
    }
    return false;
  }
};

// One whole fetcher run over a disk in memory and a model server that
// both outlive it, so that a run after a failed one starts from what the
// failed one left.
inline RunRecord run_fetcher_with_faults(MemoryFiles& disk, NewsServerModel& server,
                                         const FaultPlan& plan, const std::string& argument = "") {
  FakeClock clock;
  FakeConsole console;
  FakeKeyboard keyboard(clock, /*terminal=*/false);
  FaultyFiles faulty(disk);
  faulty.fail_at(plan.file_operation, plan.error_number);
  ObservedFiles files(faulty, plan.error_number);
  NewsConnection link(server, clock);
  if (plan.reply_cut >= 0) link.cut_replies_after(plan.reply_cut, plan.how);
  if (plan.send_cut >= 0) link.cut_sends_after(plan.send_cut, plan.how);
  FakeConnector connector;
  connector.transport_ = &link;
  fetcher::Platform platform{console, keyboard, clock, files, connector};
  RunRecord record;
  record.status = fetcher::run_fetcher(platform, argument);
  record.console = console.bytes();
  record.failure = files.failure();
  record.file_operations = faulty.operations();
  record.replies = link.replies();
  record.replies_read = link.replies_read();
  record.sent = link.sent();
  record.quit_reply_at = link.quit_reply_at();
  record.quit_sent_at = link.quit_sent_at();
  record.acknowledgements = link.acknowledgements();
  return record;
}

// One whole converter run (the program's arguments without its name) over
// a disk in memory, failing at file operation file_operation (0: none).
struct ConverterRecord {
  int status = -1;
  std::string console;
  std::string failure;
  int file_operations = 0;
};

inline ConverterRecord run_converter_with_faults(MemoryFiles& disk,
                                                 const std::vector<std::string>& args,
                                                 int file_operation = 0, int error_number = EIO) {
  FakeConsole console;
  FaultyFiles faulty(disk);
  faulty.fail_at(file_operation, error_number);
  ObservedFiles files(faulty, error_number);
  converter::Converter c(files, console);
  ConverterRecord record;
  record.status = converter::run_converter(c, args);
  record.console = console.bytes();
  record.failure = files.failure();
  record.file_operations = faulty.operations();
  return record;
}

}  // namespace testing

#endif  // TESTING_FAULT_HARNESS_H_
