// pomlisk qr and sr over a fuzzed reply archive (the input is news.rep).
// Unlike the other targets this one works on the disk: libzip reads the
// archive by its path, and pomlisk unpacks it into a private temporary
// directory. Everything happens below a directory of its own for each
// input; TMPDIR points into it.
//
// Invariants:
//  - a run that fails changes nothing: news.rep keeps its bytes, spool/
//    and vemnu/ stay empty;
//  - a run that succeeds uses news.rep up;
//  - nothing is left in the temporary directory, and nothing is written
//    beside the working directory (a member "../x" or "/x" leads nowhere).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/files.h"
#include "converter/converter.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace fs = std::filesystem;

// A directory of its own for one input, removed with it: libFuzzer may
// end the process without running exit handlers.
struct Place {
  Place() {
    // The system's temporary directory, before TMPDIR points below a Place.
    static const fs::path root = fs::temp_directory_path();
    std::string pattern = (root / "fuzz-reply-archive-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) fuzz::fail("no directory for the archive");
    base = pattern;
    work = base / "work";
    temporary = base / "tmp";
    fs::create_directories(work / "spool");
    fs::create_directories(work / "vemnu");
    fs::create_directories(temporary);
  }
  ~Place() {
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }
  fs::path base, work, temporary;
};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class QuietConsole : public common::Console {
 public:
  void write(std::string_view) override {}
  void flush() override {}
  bool is_terminal() override { return false; }
  int rows() override { return 25; }
  int columns() override { return 80; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool queue = data[0] & 1;
  const std::string archive(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Place p;
  setenv("TMPDIR", p.temporary.c_str(), 1);
  {
    std::ofstream out(p.work / "news.rep", std::ios::binary);
    out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
  }

  // pomlisk works in the current directory; libFuzzer's own paths are
  // relative to the one it was started in.
  const fs::path started = fs::current_path();
  fs::current_path(p.work);
  common::PosixFiles files;
  QuietConsole console;
  converter::Converter c(files, console);
  const int status = converter::run_converter(c, {"news.rep", queue ? "/qr" : "/sr"});
  fs::current_path(started);

  FUZZ_CHECK(names_in(p.temporary).empty(), "the temporary directory is left behind");
  const std::set<std::string> beside = {"work", "tmp"};
  for (const std::string& name : names_in(p.base)) {
    FUZZ_CHECK(beside.count(name) != 0, "written beside the working directory: " + name);
  }
  if (status == 0) {
    FUZZ_CHECK(!fs::exists(p.work / "news.rep"), "a whole run kept news.rep");
    return 0;
  }
  std::ifstream in(p.work / "news.rep", std::ios::binary);
  const std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  FUZZ_CHECK(left == archive, "a failed run changed news.rep");
  FUZZ_CHECK(names_in(p.work / "spool").empty() && names_in(p.work / "vemnu").empty(),
             "a failed run wrote replies");
  return 0;
}
