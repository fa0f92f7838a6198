// A whole run over the real file system, with another user looking at
// every file of the directory between any two steps the run takes on its
// files: the password is never theirs to read.

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/files.h"
#include "fetcher/run/run.h"
#include "testing/fakes.h"

namespace fetcher {
namespace {

constexpr char kPassword[] = "s3cret-Pw";

// Passes every call on to another Files and calls probe(step) after each
// one, and after every write, sync, truncate and close of the files it
// opened.
class ProbedFiles : public common::Files {
 public:
  using Probe = std::function<void(const std::string& step)>;
  ProbedFiles(common::Files& base, Probe probe) : base_(base), probe_(std::move(probe)) {}

  std::unique_ptr<common::File> open(const std::string& name, Mode mode) override {
    auto file = std::make_unique<ProbedFile>(*this, name, base_.open(name, mode));
    probe_("open " + name);
    return file;
  }
  std::unique_ptr<common::File> open_replacement(const std::string& name, const std::string& target,
                                                 int new_mode) override {
    auto file =
        std::make_unique<ProbedFile>(*this, name, base_.open_replacement(name, target, new_mode));
    probe_("open_replacement " + name);
    return file;
  }
  std::string rewrite_path(const std::string& name) override { return base_.rewrite_path(name); }
  int64_t file_size(const std::string& name) override { return base_.file_size(name); }
  bool is_directory(const std::string& name) override { return base_.is_directory(name); }
  void replace(const std::string& from, const std::string& to) override {
    base_.replace(from, to);
    probe_("replace " + from + " " + to);
  }
  void remove(const std::string& name) override {
    base_.remove(name);
    probe_("remove " + name);
  }
  bool make_directory(const std::string& name) override { return base_.make_directory(name); }
  std::vector<common::DirEntry> list_directory(const std::string& dir) override {
    return base_.list_directory(dir);
  }
  void sync_directory(const std::string& dir) override { base_.sync_directory(dir); }

 private:
  class ProbedFile : public common::File {
   public:
    ProbedFile(ProbedFiles& files, std::string name, std::unique_ptr<common::File> base)
        : files_(files), name_(std::move(name)), base_(std::move(base)) {}
    size_t read(char* data, size_t n) override { return base_->read(data, n); }
    void write(std::string_view data) override {
      base_->write(data);
      // The bytes reach the file now, where a reader could find them.
      base_->flush();
      files_.probe_("write " + name_);
    }
    void seek(int64_t offset) override { base_->seek(offset); }
    int64_t position() override { return base_->position(); }
    int64_t size() override { return base_->size(); }
    void sync() override {
      base_->sync();
      files_.probe_("sync " + name_);
    }
    void flush() override { base_->flush(); }
    void truncate(int64_t size) override {
      base_->truncate(size);
      files_.probe_("truncate " + name_);
    }
    void close() override {
      base_->close();
      files_.probe_("close " + name_);
    }

   private:
    ProbedFiles& files_;
    std::string name_;
    std::unique_ptr<common::File> base_;
  };

  common::Files& base_;
  Probe probe_;
};

// What user nobody reads of every file below dir.
std::string read_as_nobody(const std::string& dir) {
  const std::string command =
      "runuser -u nobody -- find " + dir + " -type f -exec cat {} + 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char block[4096];
  size_t n;
  while ((n = fread(block, 1, sizeof block, pipe)) > 0) out.append(block, n);
  pclose(pipe);
  return out;
}

bool have_runuser() {
  return access("/usr/sbin/runuser", X_OK) == 0 || access("/sbin/runuser", X_OK) == 0;
}

class PrivateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to look as another user (runuser)";
    if (!have_runuser()) GTEST_SKIP() << "runuser is not installed";
    if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody";
    char name[] = "/tmp/private_files_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(name));
    dir_ = name;
    // Others may walk the directory: only the files' own bits keep them out.
    ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
    char* old = getcwd(nullptr, 0);
    old_dir_ = old;
    free(old);
    ASSERT_EQ(0, chdir(dir_.c_str()));
  }
  void TearDown() override {
    if (dir_.empty()) return;
    EXPECT_EQ(0, chdir(old_dir_.c_str()));
    std::filesystem::remove_all(dir_);
  }
  void write(const std::string& name, const std::string& text, int mode) {
    auto file = posix_.open(name, common::Files::Mode::kWrite);
    file->write(text);
    file->close();
    ASSERT_EQ(0, chmod(name.c_str(), mode));
  }

  std::string dir_;
  std::string old_dir_;
  common::PosixFiles posix_;
};

TEST_F(PrivateFilesTest, NoStepOfARunShowsThePasswordToAnotherUser) {
  // The probe can see what others may read: a file of 0644 shows it.
  write("probe.txt", kPassword, 0644);
  ASSERT_NE(std::string::npos, read_as_nobody(dir_).find(kPassword));
  ASSERT_EQ(0, unlink("probe.txt"));

  write("wattcp.cfg", "my_ip=10.0.0.2\r\n", 0644);
  write("tavrin.gr", "!new_groups:261222 101500\r\n", 0644);
  const std::string rc = std::string("$server: news.test\r\n$user: alice\r\n$pass: ") + kPassword +
                         "\r\n$LIST ACTIVE.TIMES > times.out\r\ngroup.one 5\r\n";
  write("tavrin.rc", rc, 0600);
  // Left by a run killed before the bits were right: open to all.
  write("news.$$$", "$server: news.test\r\n", 0644);

  int probes = 0;
  std::string leaks;
  ProbedFiles files(posix_, [&](const std::string& step) {
    ++probes;
    if (read_as_nobody(dir_).find(kPassword) != std::string::npos) leaks += step + "\n";
  });
  testing::FakeClock clock;
  testing::FakeConsole console;
  testing::FakeKeyboard keyboard(clock, false);
  testing::FakeConnector connector;
  testing::ScriptedTransport peer(clock);
  connector.transport_ = &peer;
  Platform platform{console, keyboard, clock, files, connector};
  const char* replies[] = {"200 ready\r\n",         "200 reader\r\n",
                           "381 password\r\n",      "281 ok\r\n",
                           "231 none\r\n.\r\n",     "215 times\r\nmisc.test 1 me\r\n.\r\n",
                           "411 no such group\r\n", "205 bye\r\n"};
  for (int i = 0; i < 8; ++i) peer.serve(replies[i], i);

  EXPECT_EQ(kExitOk, run_fetcher(platform, ""));
  EXPECT_EQ("", leaks);
  EXPECT_LT(10, probes);
  // The command directive is done and goes; the rest is as it was.
  EXPECT_EQ(std::string("$server: news.test\r\n$user: alice\r\n$pass: ") + kPassword +
                "\r\ngroup.one 5\r\n",
            common::read_whole_file(posix_, "tavrin.rc"));
  struct stat st;
  ASSERT_EQ(0, stat("tavrin.rc", &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(-1, posix_.file_size("news.$$$"));
}

}  // namespace
}  // namespace fetcher
