// The two line readers of files from outside: RawLineReader (outgoing
// articles, the local news spool) and LineReader (settings, lists). The
// input is the file; its reads return short counts whose sizes the first
// byte chooses, as a pipe or a slow disk may.
//
// Invariants:
//  - RawLineReader: every piece holds at most 256 bytes; a positive count
//    is the piece, its LF and maybe one CR before it, a negative count is
//    the piece alone; the pieces with their line ends give back the file
//    byte for byte, and position() is always the bytes consumed;
//  - LineReader: the lines are the file's LF-ended lines without LF and
//    one CR before it, and a last line without LF as it stands.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/line_reader.h"
#include "fetcher/lookup_posting/posting.h"
#include "fuzz/fuzz_support.h"

namespace {

// A read-only file over a string whose reads return at most step bytes.
class ShortReadFile : public common::File {
 public:
  ShortReadFile(const std::string& text, size_t step) : text_(text), step_(step) {}
  size_t read(char* data, size_t n) override {
    size_t k = std::min({n, step_, text_.size() - pos_});
    std::memcpy(data, text_.data() + pos_, k);
    pos_ += k;
    // The next read returns a different count.
    step_ = step_ * 7 % 9973 + 1;
    return k;
  }
  void write(std::string_view) override { std::abort(); }
  void seek(int64_t offset) override { pos_ = static_cast<size_t>(offset); }
  int64_t position() override { return static_cast<int64_t>(pos_); }
  int64_t size() override { return static_cast<int64_t>(text_.size()); }
  void sync() override {}
  void flush() override {}
  void truncate(int64_t) override { std::abort(); }
  void close() override {}

 private:
  const std::string& text_;
  size_t step_;
  size_t pos_ = 0;
};

void check_raw_reader(const std::string& text, size_t step) {
  ShortReadFile file(text, step);
  fetcher::RawLineReader reader(file);
  std::string rebuilt;
  int64_t consumed = 0;
  for (int pieces = 0;; ++pieces) {
    FUZZ_CHECK(reader.position() == consumed, "position() is not the bytes consumed");
    std::string piece;
    const int count = reader.read_raw_line(&piece);
    if (count == 0) {
      FUZZ_CHECK(piece.empty(), "the end of the file gave a piece");
      break;
    }
    FUZZ_CHECK(piece.size() <= 256, "a piece of " + std::to_string(piece.size()) + " bytes");
    const size_t bytes = static_cast<size_t>(std::abs(count));
    if (count > 0) {
      FUZZ_CHECK(bytes == piece.size() + 1 || bytes == piece.size() + 2,
                 "the count of a line's last piece is not piece + line end");
      rebuilt += piece + (bytes == piece.size() + 2 ? "\r\n" : "\n");
    } else {
      FUZZ_CHECK(bytes == piece.size(), "the count of a piece is not its size");
      rebuilt += piece;
    }
    consumed += static_cast<int64_t>(bytes);
    FUZZ_CHECK(rebuilt.size() == static_cast<size_t>(consumed) &&
                   text.compare(0, rebuilt.size(), rebuilt) == 0,
               "the pieces do not give back the file at byte " + std::to_string(consumed));
    FUZZ_CHECK(pieces <= static_cast<int>(text.size()), "more pieces than bytes");
  }
  FUZZ_CHECK(rebuilt == text, "the pieces give back " + std::to_string(rebuilt.size()) + " of " +
                                  std::to_string(text.size()) + " bytes");
}

void check_line_reader(const std::string& text, size_t step) {
  std::vector<std::string> expected;
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    if (lf == std::string::npos) {
      if (start < text.size()) expected.push_back(text.substr(start));
      break;
    }
    std::string line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    expected.push_back(line);
    start = lf + 1;
  }
  ShortReadFile file(text, step);
  common::LineReader reader(file);
  std::vector<std::string> got;
  std::string line;
  while (reader.next(&line)) got.push_back(line);
  for (size_t i = 0; i < got.size() || i < expected.size(); ++i) {
    if (i < got.size() && i < expected.size() && got[i] == expected[i]) continue;
    fuzz::fail("LineReader line " + std::to_string(i) + " is '" +
               (i < got.size() ? fuzz::shown(got[i]) : "(none)") + "', expected '" +
               (i < expected.size() ? fuzz::shown(expected[i]) : "(none)") + "'");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = data[0] < 128 ? 1 + data[0] * 97 : 1 << 20;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  check_raw_reader(text, step);
  check_line_reader(text, step);
  return 0;
}
