#include "common/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "testing/memory_files.h"

namespace common {
namespace {

using Mode = Files::Mode;

// A fresh directory under /tmp, removed with everything in it afterwards.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/files_posix_test.XXXXXX";
    if (mkdtemp(name) == nullptr) ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    path_ = name;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Expected and actual listings both pass through here, so no test depends on the order
// list_directory returns. Names compare by byte, which puts NEW.TXT before n0001.msg, and the size
// goes along so that one comparison checks both.
std::vector<std::pair<std::string, int64_t>> sorted(const std::vector<DirEntry>& entries) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const DirEntry& e : entries) out.emplace_back(e.name, e.size);
  std::sort(out.begin(), out.end());
  return out;
}

// The contract of Files, run against PosixFiles in a temporary directory
// and against testing::MemoryFiles, which the other modules' tests rely on
// to behave the same.
class FilesContract : public ::testing::TestWithParam<bool> {
 protected:
  // root_ stays empty for the memory files, so their names are relative, while the POSIX run
  // prefixes the temporary directory and a slash. files_ points at a member of the fixture and
  // owns nothing.
  void SetUp() override {
    if (GetParam()) {
      files_ = &memory_;
    } else {
      temp_ = std::make_unique<TempDir>();
      files_ = &posix_;
      root_ = temp_->path() + "/";
    }
  }

  // The name is appended untouched, so backslashes and odd case reach the implementation under
  // test. at("") names the root directory itself.
  std::string at(const std::string& name) const { return root_ + name; }

  // Closing explicitly matters because close() can throw an IoError for a buffered write, while
  // the destructor drops it.
  void put(const std::string& name, const std::string& contents) {
    std::unique_ptr<File> file = files_->open(at(name), Mode::kWrite);
    file->write(contents);
    file->close();
  }
  std::string contents(const std::string& name) { return read_whole_file(*files_, at(name)); }

  int mode_of(const std::string& name) {
    if (GetParam()) return memory_.mode(name);
    struct stat st;
    EXPECT_EQ(0, stat(host_path(at(name)).c_str(), &st)) << name;
    // The mask drops the file type bits, so a regular file's 0100600 compares equal to 0600.
    return st.st_mode & 07777;
  }
  void set_mode(const std::string& name, int mode) {
    if (GetParam()) {
      memory_.set_mode(name, mode);
    } else {
      ASSERT_EQ(0, chmod(host_path(at(name)).c_str(), mode)) << name;
    }
  }

  std::unique_ptr<TempDir> temp_;
  PosixFiles posix_;
  ::testing::MemoryFiles memory_;
  Files* files_ = nullptr;
  std::string root_;
};

// The parameter becomes the end of the test name, as in
// FilesContract.MakeDirectoryAndRemove/Posix, so a failure shows which implementation broke.
INSTANTIATE_TEST_SUITE_P(, FilesContract, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Memory" : "Posix";
                         });

TEST_P(FilesContract, FindsExistingNamesWithoutRegardToCase) {
  ASSERT_TRUE(files_->make_directory(at("spool")));
  put("spool/n0001.msg", "one");
  EXPECT_EQ("one", contents("SPOOL\\N0001.MSG"));
  EXPECT_EQ(3, files_->file_size(at("Spool\\N0001.msg")));
  EXPECT_TRUE(files_->is_directory(at("SPOOL\\")));

  // Writing through another case overwrites the file instead of adding one.
  put("SPOOL\\N0001.MSG", "second");
  EXPECT_EQ("second", contents("spool/n0001.msg"));
  // A single entry of 6 bytes, the length of "second", proves that the write reused the lower-case
  // file.
  EXPECT_EQ(sorted({{"n0001.msg", 6}}), sorted(files_->list_directory(at("Spool"))));

  // A name that exists nowhere is created as written.
  put("SPOOL\\NEW.TXT", "");
  // The directory part still resolves to the existing spool; just the new last part keeps its
  // upper case.
  EXPECT_EQ(sorted({{"n0001.msg", 6}, {"NEW.TXT", 0}}),
            sorted(files_->list_directory(at("spool"))));
}

// kCreateNew takes the new name as written and looks its directory up
// only when that is not there as written.
TEST_P(FilesContract, CreateNewTakesTheNameAsWrittenAndFailsWhenItExists) {
  ASSERT_TRUE(files_->make_directory(at("spool")));
  std::unique_ptr<File> file = files_->open(at("spool/New.Txt"), Mode::kCreateNew);
  file->write("abc");
  file->seek(1);
  char buf[4];
  ASSERT_EQ(2u, file->read(buf, sizeof buf));
  EXPECT_EQ("bc", std::string(buf, 2));
  file->close();
  files_->open(at("SPOOL\\Other"), Mode::kCreateNew)->close();
  EXPECT_EQ(sorted({{"New.Txt", 3}, {"Other", 0}}), sorted(files_->list_directory(at("spool"))));

  const std::pair<const char*, int> refused[] = {
      {"spool/New.Txt", EEXIST}, {"spool", EEXIST}, {"nodir/new.txt", ENOENT}};
  for (const auto& [name, error] : refused) {
    try {
      files_->open(at(name), Mode::kCreateNew);
      ADD_FAILURE() << name << " was opened";
    } catch (const IoError& e) {
      EXPECT_EQ(error, e.error_number()) << name << ": " << e.what();
    }
  }
  EXPECT_EQ("abc", contents("spool/New.Txt"));
}

TEST_P(FilesContract, FailuresNameTheFileAsGiven) {
  ASSERT_TRUE(files_->make_directory(at("spool")));
  put("spool/n0001.msg", "x");
  struct Case {
    const char* name;
    std::function<void(Files&, const std::string&)> action;
    const char* reason;
  };
  // Both implementations must give the same reason text, so the memory files have to word their
  // errors as strerror does. In the two "Bad file descriptor" cases the error must come from
  // write() or truncate() itself, because the temporary File is then destroyed without a close()
  // that could report it.
  const Case kCases[] = {
      {"missing.txt", [](Files& f, const std::string& n) { f.open(n, Mode::kRead); },
       "No such file or directory"},
      {"missing.txt", [](Files& f, const std::string& n) { f.open(n, Mode::kUpdate); },
       "No such file or directory"},
      {"nodir\\new.txt", [](Files& f, const std::string& n) { f.open(n, Mode::kWrite); },
       "No such file or directory"},
      {"spool", [](Files& f, const std::string& n) { f.open(n, Mode::kRead); }, "Is a directory"},
      {"spool\\", [](Files& f, const std::string& n) { f.open(n, Mode::kAppend); },
       "Is a directory"},
      {"spool\\n0001.msg",
       [](Files& f, const std::string& n) { f.open(n, Mode::kRead)->write("y"); },
       "Bad file descriptor"},
      {"spool\\n0001.msg",
       [](Files& f, const std::string& n) { f.open(n, Mode::kRead)->truncate(0); },
       "Bad file descriptor"},
      {"spool\\missing.msg", [](Files& f, const std::string& n) { f.remove(n); },
       "No such file or directory"},
      {"spool\\missing.msg", [](Files& f, const std::string& n) { f.replace(n, n + "x"); },
       "No such file or directory"},
      {"nodir", [](Files& f, const std::string& n) { f.list_directory(n); },
       "No such file or directory"},
  };
  for (const Case& c : kCases) {
    const std::string name = at(c.name);
    SCOPED_TRACE(name);
    try {
      c.action(*files_, name);
      // A non-fatal failure, so the remaining cases still run.
      ADD_FAILURE() << "no IoError";
    } catch (const IoError& e) {
      // The message must hold the name with its backslashes and case as the caller gave it, not
      // the host path it was turned into. For replace that is the source name.
      EXPECT_EQ(name + ": " + c.reason, e.what());
      EXPECT_EQ(name, e.path());
    }
  }
  // The refused write and truncate must have left the file's one byte alone.
  EXPECT_EQ("x", contents("spool/n0001.msg"));
}

// A rewrite: the new copy has the old file's bits before its first byte,
// and replace() moves it over the old one as it is.
TEST_P(FilesContract, ReplacementHasTheTargetsBitsFromTheStart) {
  const mode_t old_umask = umask(022);
  put("news.rc", "old password");
  set_mode("news.rc", 0640);
  put("news.$$$", "left by a killed run");
  set_mode("news.$$$", 0644);

  std::unique_ptr<File> file = files_->open_replacement(at("news.$$$"), at("NEWS.RC"), 0600);
  EXPECT_EQ(0640, mode_of("news.$$$"));
  EXPECT_EQ(0, files_->file_size(at("news.$$$")));
  file->write("new password");
  file->close();
  files_->replace(at("news.$$$"), at("NEWS.RC"));
  EXPECT_EQ("new password", contents("news.rc"));
  EXPECT_EQ(0640, mode_of("news.rc"));
  EXPECT_EQ(-1, files_->file_size(at("news.$$$")));
  EXPECT_EQ(sorted({{"news.rc", 12}}), sorted(files_->list_directory(at(""))));

  // Without a target: the new mode less the umask.
  files_->open_replacement(at("first.rc"), "", 0600)->close();
  EXPECT_EQ(0600, mode_of("first.rc"));
  files_->open_replacement(at("list.$$$"), at("list"), 0666)->close();
  EXPECT_EQ(0644, mode_of("list.$$$"));

  // Onto a free name it is a plain rename.
  files_->replace(at("news.rc"), at("news.bak"));
  EXPECT_EQ("new password", contents("news.bak"));
  EXPECT_EQ(-1, files_->file_size(at("news.rc")));
  umask(old_umask);
}

// Reads, writes and seeks across the 64 KiB buffer boundary, checked
// against a string that receives the same operations.
TEST_P(FilesContract, ReadsWritesAndSeeksLikeAString) {
  std::string model;
  // The 26-letter cycle makes misplaced data visible: 65536 leaves 16 when divided by 26, so bytes
  // taken from one buffer length too far differ from the expected ones.
  for (int i = 0; i < 150000; ++i) model += static_cast<char>('a' + i % 26);
  put("data.bin", model);
  std::unique_ptr<File> file = files_->open(at("data.bin"), Mode::kUpdate);
  EXPECT_EQ(0, file->position());
  EXPECT_EQ(150000, file->size());

  // The steps share one open file and their order matters, since each meets the buffer as the
  // steps before left it. For example, the write at 65534 covers 65534 to 65536, and the read at
  // 65530 that follows must return those three bytes from both sides of the boundary.
  struct Step {
    int64_t at;
    std::string write;  // empty: read read_length bytes instead
    size_t read_length;
  };
  // clang-format off
  const Step kSteps[] = {
      {70000, "", 10},
      {65530, "", 12},                   // a read across the boundary
      {65534, "XYZ", 0},                 // a write across it
      {65530, "", 10},                   // sees the write before any flush
      {10, "0123", 0},
      {14, "4567", 0},                   // joins up with the write before
      {30, "ab", 0},                     // apart from the two before
      {8, "", 30},
      {149990, "", 5},                   // the buffer holds the last 10 bytes
      {149992, "Q", 0},                  // a write into what it holds
      {149988, "", 10},
      {149995, "", 100},                 // a short read at the end
      {150000, "", 1},                   // nothing at the end
      {150005, "tail", 0},               // a write past the end leaves zeros
      {149998, "", 20},
      {0, std::string(70000, '#'), 0},   // larger than the buffer
      {69990, "", 20},
  };
  // clang-format on
  for (const Step& s : kSteps) {
    SCOPED_TRACE(testing::Message() << "at " << s.at << " write " << s.write.size());
    file->seek(s.at);
    if (!s.write.empty()) {
      file->write(s.write);
      // For "tail" at 150005 the model grows from 150000 to 150009 bytes, and 150000 to 150004
      // become the zeros the file must show in the gap.
      if (model.size() < s.at + s.write.size()) model.resize(s.at + s.write.size(), '\0');
      model.replace(s.at, s.write.size(), s.write);
      EXPECT_EQ(static_cast<int64_t>(model.size()), file->size());
      EXPECT_EQ(s.at + static_cast<int64_t>(s.write.size()), file->position());
    } else {
      std::string got(s.read_length, '?');
      // The filler '?' never occurs in the model, so a read that reports more bytes than it stored
      // fails the comparison.
      got.resize(file->read(got.data(), got.size()));
      // substr cuts the length at the end of the model but throws if the start lies beyond it,
      // hence the clamp. A read of 100 at 149995 expects 5 bytes.
      EXPECT_EQ(model.substr(std::min<size_t>(s.at, model.size()), s.read_length), got);
      // The position advances by what was read, not by what was asked for.
      EXPECT_EQ(s.at + static_cast<int64_t>(got.size()), file->position());
    }
  }
  file->sync();
  file->close();
  // Opening the file anew checks what was stored, where the steps above may have been answered
  // from the buffer.
  EXPECT_EQ(model, contents("data.bin"));
}

TEST_P(FilesContract, TruncateCutsPendingAndReadAheadBytes) {
  put("batch.txt", "0123456789");
  std::unique_ptr<File> file = files_->open(at("batch.txt"), Mode::kUpdate);
  // Asks for 32 bytes, more than the file ever holds, so bytes left behind a cut would show up in
  // the result.
  auto read_all = [&file] {
    file->seek(0);
    std::string got(32, '?');
    got.resize(file->read(got.data(), got.size()));
    return got;
  };
  char buf[4];
  ASSERT_EQ(4u, file->read(buf, sizeof buf));  // reads ahead into the buffer
  file->seek(10);
  file->write("ABCDEF");  // still pending
  // The cut falls inside the pending write: 10 stored bytes and 6 pending ones make 16, and of the
  // pending ones just "AB" survives.
  file->truncate(12);
  EXPECT_EQ(16, file->position());  // the position stays
  EXPECT_EQ(12, file->size());
  EXPECT_EQ("0123456789AB", read_all());
  file->seek(0);
  ASSERT_EQ(4u, file->read(buf, sizeof buf));  // the buffer holds all 12 again
  // Nothing is pending now, so this checks the read side: bytes 5 to 11 must go from the buffer
  // too, or read_all would still return them.
  file->truncate(5);
  EXPECT_EQ("01234", read_all());
  // Growing again must give zeros and not bring back the old "567".
  file->truncate(8);
  // The explicit length is needed because a plain literal would end at its first zero byte.
  EXPECT_EQ(std::string("01234\0\0\0", 8), read_all());
  file->close();
  EXPECT_EQ(8, files_->file_size(at("batch.txt")));
}

TEST_P(FilesContract, OpenModesStartWhereTheyShould) {
  put("log.txt", "abc");
  std::unique_ptr<File> append = files_->open(at("log.txt"), Mode::kAppend);
  EXPECT_EQ(3, append->position());
  append->write("de");
  // An append file can also seek and read, and the read must see the two bytes just written.
  append->seek(0);
  char buf[8];
  ASSERT_EQ(5u, append->read(buf, sizeof buf));
  EXPECT_EQ("abcde", std::string(buf, 5));
  append->close();

  std::unique_ptr<File> update = files_->open(at("log.txt"), Mode::kUpdate);
  EXPECT_EQ(0, update->position());
  // Update mode neither empties the file nor starts at its end, so one byte changes and "bcde"
  // stays.
  update->write("X");
  update->close();
  EXPECT_EQ("Xbcde", contents("log.txt"));

  // Opening alone empties the file; no write is needed. Below, append mode likewise creates a
  // missing file just by opening it.
  files_->open(at("log.txt"), Mode::kWrite)->close();
  EXPECT_EQ(0, files_->file_size(at("log.txt")));
  files_->open(at("new.txt"), Mode::kAppend)->close();
  EXPECT_EQ(0, files_->file_size(at("new.txt")));
}

TEST_P(FilesContract, ListsRegularFilesOnly) {
  put("a.txt", "abc");
  put("empty", "");
  put(".hidden", "h");
  ASSERT_TRUE(files_->make_directory(at("sub")));
  put("sub/inner.txt", "i");
  // Left out are the name with a leading dot, the subdirectory and the file inside it.
  EXPECT_EQ(sorted({{"a.txt", 3}, {"empty", 0}}), sorted(files_->list_directory(at(""))));
  // A directory gives -1 just as a missing name does, while 0 is kept for a file that exists and
  // is empty.
  EXPECT_EQ(-1, files_->file_size(at("sub")));
  EXPECT_EQ(0, files_->file_size(at("empty")));
  EXPECT_EQ(-1, files_->file_size(at("none")));
  EXPECT_FALSE(files_->is_directory(at("a.txt")));
}

TEST_P(FilesContract, SpellingGivesEachPartAsItIsThere) {
  ASSERT_TRUE(files_->make_directory(at("News")));
  ASSERT_TRUE(files_->make_directory(at("News/Comp")));
  EXPECT_EQ(at("News/Comp/none"), files_->spelling(at("news/comp/none")));
  EXPECT_EQ(at("News/Comp"), files_->spelling(at("NEWS\\comp")));
  EXPECT_EQ(at("other/x"), files_->spelling(at("other/x")));
}

TEST_P(FilesContract, MakeDirectoryAndRemove) {
  EXPECT_TRUE(files_->make_directory(at("spool")));
  // An existing directory and a missing parent both give false and not an IoError, and missing
  // parents are not created.
  EXPECT_FALSE(files_->make_directory(at("spool")));
  EXPECT_FALSE(files_->make_directory(at("none\\sub")));
  EXPECT_TRUE(files_->is_directory(at("spool")));

  // As on POSIX, an open file outlives its name.
  put("spool/x.msg", "kept");
  std::unique_ptr<File> file = files_->open(at("SPOOL\\X.MSG"), Mode::kRead);
  files_->remove(at("spool\\x.msg"));
  EXPECT_EQ(-1, files_->file_size(at("spool/x.msg")));
  char buf[8];
  // The first read comes after the name is gone, so the open file itself must keep the contents
  // reachable.
  EXPECT_EQ(4u, file->read(buf, sizeof buf));
}

// A sync list makes each file added to it durable by finish(), however
// many there are: after a power loss that keeps no unsynced byte, every
// file written before finish() is whole.
TEST(SyncList, EveryFileAddedIsDurableAtFinish) {
  auto write_and_sync = [](::testing::MemoryFiles& disk) {
    std::unique_ptr<Files::SyncList> list = disk.start_sync();
    for (int i = 0; i < 600; ++i) {
      std::unique_ptr<File> file = disk.open("news/" + std::to_string(i), Mode::kCreateNew);
      file->write("article " + std::to_string(i));
      file->close();
      list->add("news/" + std::to_string(i));
    }
    list->finish();
    disk.sync_directory("news");
  };
  int operations = 0;
  {
    ::testing::MemoryFiles probe;
    ASSERT_TRUE(probe.make_directory("news"));
    probe.power_loss_at(0);
    write_and_sync(probe);
    operations = probe.operations();
  }
  ::testing::MemoryFiles disk;
  ASSERT_TRUE(disk.make_directory("news"));
  // The power goes at the first operation after the sync.
  disk.power_loss_at(operations + 1, 0);
  write_and_sync(disk);
  EXPECT_THROW(disk.remove("news/0"), ::testing::MemoryFiles::PowerLoss);
  disk.power_loss_at(0);
  for (int i = 0; i < 600; ++i) {
    EXPECT_EQ("article " + std::to_string(i), disk.get("news/" + std::to_string(i))) << i;
  }
}

// PosixFiles syncs the file system now and then while names come, and
// once more at finish(); a directory that is not there fails at once.
TEST(SyncList, PosixSyncsTheFileSystemOfTheFirstName) {
  TempDir dir;
  PosixFiles files;
  std::unique_ptr<Files::SyncList> list = files.start_sync();
  for (int i = 0; i < 2500; ++i) list->add(dir.path() + "/" + std::to_string(i));
  EXPECT_NO_THROW(list->finish());
  std::unique_ptr<Files::SyncList> lost = files.start_sync();
  EXPECT_THROW(lost->add(dir.path() + "/none/1"), IoError);
}

class PosixFilesTest : public ::testing::Test {
 protected:
  // Uses system calls directly so that names are made exactly as written. Through PosixFiles,
  // "BOTH" would find the existing "Both" and overwrite it.
  void make_file(const std::string& name, const std::string& contents) {
    int fd = ::open((dir_.path() + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(static_cast<ssize_t>(contents.size()), ::write(fd, contents.data(), contents.size()));
    ::close(fd);
  }
  std::string at(const std::string& name) const { return dir_.path() + "/" + name; }

  TempDir dir_;
  PosixFiles files_;
};

TEST_F(PosixFilesTest, SymbolicLinksCountAsWhatTheyPointTo) {
  make_file("file", "12345");
  ASSERT_EQ(0, mkdir(at("dir").c_str(), 0755));
  ASSERT_EQ(0, symlink("file", at("to_file").c_str()));
  ASSERT_EQ(0, symlink("dir", at("to_dir").c_str()));
  ASSERT_EQ(0, symlink("nothing", at("dangling").c_str()));
  // to_file shows 5, the size of its target, and not 4, the length of the link text "file". The
  // link to a directory and the dangling one are not listed.
  EXPECT_EQ(sorted({{"file", 5}, {"to_file", 5}}), sorted(files_.list_directory(dir_.path())));
  EXPECT_EQ(5, files_.file_size(at("TO_FILE")));
  EXPECT_EQ(-1, files_.file_size(at("to_dir")));
}

// A subscription file kept elsewhere behind a link: the rewrite goes to the
// file the link leads to, beside it, and the link stays.
TEST_F(PosixFilesTest, RewriteThroughASymbolicLink) {
  ASSERT_EQ(0, mkdir(at("keep").c_str(), 0700));
  make_file("keep/real.rc", "old");
  ASSERT_EQ(0, chmod(at("keep/real.rc").c_str(), 0600));
  ASSERT_EQ(0, symlink("keep/real.rc", at("hop").c_str()));
  ASSERT_EQ(0, symlink("hop", at("news.rc").c_str()));

  EXPECT_EQ(at("keep/real.rc"), files_.rewrite_path(at("news.rc")));
  const std::string temporary = temporary_beside(files_, at("news.rc"), "news.$$$");
  EXPECT_EQ(at("keep/news.$$$"), temporary);
  std::unique_ptr<File> file = files_.open_replacement(temporary, at("news.rc"), 0600);
  file->write("new");
  file->close();
  files_.replace(temporary, at("news.rc"));

  struct stat st;
  ASSERT_EQ(0, lstat(at("news.rc").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ("new", read_whole_file(files_, at("keep/real.rc")));
  EXPECT_EQ(sorted({{"real.rc", 3}}), sorted(files_.list_directory(at("keep"))));

  // Not a link: the name itself, its temporary beside it.
  EXPECT_EQ(at("keep/real.rc"), files_.rewrite_path(at("keep/real.rc")));
  EXPECT_EQ("spool\\n0001.$$$", temporary_beside(files_, "spool\\n0001.msg", "x/n0001.$$$"));
  EXPECT_EQ("missing.rc", files_.rewrite_path("missing.rc"));
}

TEST_F(PosixFilesTest, DanglingLinkIsAnErrorAndLosesNothing) {
  ASSERT_EQ(0, symlink("gone/real.rc", at("news.rc").c_str()));
  make_file("news.$$$", "new");
  const std::string expected =
      at("news.rc") + ": a symbolic link to " + at("gone/real.rc") + ", which does not exist";
  try {
    files_.rewrite_path(at("news.rc"));
    ADD_FAILURE() << "no IoError";
  } catch (const IoError& e) {
    EXPECT_EQ(expected, e.what());
  }
  EXPECT_THROW(files_.replace(at("news.$$$"), at("news.rc")), IoError);
  EXPECT_EQ("new", read_whole_file(files_, at("news.$$$")));
  struct stat st;
  ASSERT_EQ(0, lstat(at("news.rc").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Owner and group as far as this user may give them: the super-user gives
// both; anyone else keeps a group of their own, and a group they cannot
// give takes the group's bits with it.
TEST_F(PosixFilesTest, ReplacementKeepsOwnerAndGroup) {
  make_file("news.rc", "old");
  if (geteuid() == 0) {
    ASSERT_EQ(0, chown(at("news.rc").c_str(), 65534, 65534));
    ASSERT_EQ(0, chmod(at("news.rc").c_str(), 0640));
    files_.open_replacement(at("news.$$$"), at("news.rc"), 0600)->close();
    struct stat st;
    ASSERT_EQ(0, stat(at("news.$$$").c_str(), &st));
    EXPECT_EQ(65534u, st.st_uid);
    EXPECT_EQ(65534u, st.st_gid);
    EXPECT_EQ(0640u, st.st_mode & 07777);
    return;
  }
  gid_t groups[64];
  const int count = getgroups(64, groups);
  gid_t other = getegid();
  for (int i = 0; i < count; ++i) {
    if (groups[i] != getegid()) other = groups[i];
  }
  if (other == getegid()) GTEST_SKIP() << "this user belongs to one group only";
  ASSERT_EQ(0, chown(at("news.rc").c_str(), static_cast<uid_t>(-1), other));
  ASSERT_EQ(0, chmod(at("news.rc").c_str(), 0640));
  files_.open_replacement(at("news.$$$"), at("news.rc"), 0600)->close();
  struct stat st;
  ASSERT_EQ(0, stat(at("news.$$$").c_str(), &st));
  EXPECT_EQ(other, st.st_gid);
  EXPECT_EQ(0640u, st.st_mode & 07777);
}

TEST_F(PosixFilesTest, HostPath) {
  ASSERT_EQ(0, mkdir(at("spool").c_str(), 0755));
  make_file("spool/n0001.msg", "");
  make_file("Both", "");
  make_file("BOTH", "");
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  // Relative names resolve against the working directory, which belongs to the whole process; it
  // is put back at the end, before dir_ is removed.
  ASSERT_EQ(0, chdir(dir_.path().c_str()));
  struct Case {
    const char* name;
    const char* host;
  };
  // Each part is matched separately: a part found in another case takes the name on disk,
  // separators become slashes, and a doubled one shrinks to one.
  const Case kCases[] = {
      {"", "."},
      {"SPOOL\\N0001.MSG", "spool/n0001.msg"},
      {"spool\\", "spool/"},
      {"Spool\\New.Msg", "spool/New.Msg"},  // a missing part stays as written
      {"NONE\\N0001.MSG", "NONE/N0001.MSG"},
      {"BOTH", "BOTH"},  // the exact name comes first
      {"Both", "Both"},
      {".\\spool\\\\N0001.msg", "./spool/n0001.msg"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.host, host_path(c.name));
  }
  EXPECT_EQ(sorted({{"BOTH", 0}, {"Both", 0}}), sorted(files_.list_directory("")));
  EXPECT_EQ(dir_.path() + "/spool/n0001.msg", host_path(dir_.path() + "\\Spool\\N0001.MSG"));
  ASSERT_EQ(0, chdir(cwd));
}

TEST_F(PosixFilesTest, CloseReportsWriteErrors) {
  // Every write to this device fails with ENOSPC, which stands in for a full disk; systems without
  // it skip the test.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  std::unique_ptr<File> file = files_.open("/dev/full", Files::Mode::kWrite);
  file->write("buffered, so the write itself succeeds");
  try {
    file->close();
    FAIL() << "no IoError";
  } catch (const IoError& e) {
    EXPECT_STREQ("/dev/full: No space left on device", e.what());
  }
  // The destructor closes without throwing.
  files_.open("/dev/full", Files::Mode::kWrite)->write("lost");
}

TEST(FaultyFiles, EveryCountedOperationCanFail) {
  ::testing::MemoryFiles memory;
  memory.set("spool\\n0001.msg", "text");
  // Writes under a temporary name and renames at the end, so the final name appears only once the
  // whole text is stored.
  auto copy = [](Files& files) {
    std::string text = read_whole_file(files, "spool\\n0001.msg");
    std::unique_ptr<File> out = files.open("spool\\n0001.$$$", Files::Mode::kWrite);
    out->write(text);
    out->sync();
    out->close();
    files.replace("spool\\n0001.$$$", "spool\\n0002.msg");
  };
  ::testing::FaultyFiles counting(memory);
  // A run without faults first fixes the number of operations, so the loop below is known to reach
  // each of them.
  copy(counting);
  // open, read, read (the end), close; open, write, sync, close; replace.
  ASSERT_EQ(9, counting.operations());

  for (int k = 1; k <= 9; ++k) {
    SCOPED_TRACE(k);
    ::testing::MemoryFiles fresh;
    fresh.set("spool\\n0001.msg", "text");
    ::testing::FaultyFiles faulty(fresh);
    faulty.fail_at(k, ENOSPC);
    try {
      copy(faulty);
      ADD_FAILURE() << "no IoError";
    } catch (const IoError& e) {
      EXPECT_EQ("No space left on device", e.reason());
      // Operations 1 to 4 read the source. 5 to 8 work on the temporary file, and 9, the replace,
      // reports its source, which is that same file.
      EXPECT_EQ(k <= 4 ? "spool\\n0001.msg" : "spool\\n0001.$$$", e.path());
    }
    // After the failure nothing more is counted: with k = 6 the write fails, and destroying the
    // open file adds no operation.
    EXPECT_EQ(k, faulty.operations());
    EXPECT_EQ(0u, fresh.files().count("spool/n0002.msg"));
  }
}

}  // namespace
}  // namespace common
