// The charset pass, pomlisk xc, over a fuzzed header-framed message file.
//
// Invariants:
//  - the rewritten file is what the rules give, worked out here on the
//    whole text at once: each header line (up to the empty line, or a
//    line that reaches the end of the data) ended by CR LF, whatever its
//    length; "X-CHARSET: ISO-8859-1" added before the empty line of a
//    header that has a body ("LEN: ", the last one counts) and neither an
//    X-CHARSET line nor "TYP: BIN" before that point; the body copied
//    byte for byte, zero bytes where the file ends inside it;
//  - a body length beyond 32 bits, or a full disk, fails the run and
//    leaves the file as it was; no temporary file is left either way.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "converter/converter.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr char kSource[] = "mail/in.txt";
constexpr size_t kHeld = 64 * 1024;

bool begins_with(std::string_view text, std::string_view upper_prefix) {
  if (text.size() < upper_prefix.size()) return false;
  for (size_t i = 0; i < upper_prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != upper_prefix[i]) return false;
  }
  return true;
}

struct Line {
  std::string text;
  bool at_end = false;  // reached the end of the data (no LF)
};

class Model {
 public:
  Model(const std::string& input, int64_t cap) : in_(input), cap_(cap) {}

  // The rewritten file; nullopt when the run must fail.
  std::optional<std::string> run() {
    for (;;) {
      int64_t body = 0;
      if (!header_pass(&body)) return std::nullopt;
      if (body < 0) break;
      bool end = at_end_;
      if (body > 0) {
        const size_t from = pos_;
        if (static_cast<int64_t>(out_.size()) + body > cap_) return std::nullopt;
        std::string bytes = from < in_.size() ? in_.substr(from, static_cast<size_t>(body)) : "";
        bytes.resize(static_cast<size_t>(body), '\0');
        out_ += bytes;
        pos_ = from + static_cast<size_t>(body);
        end = pos_ > in_.size();
      }
      if (end) break;
      if (static_cast<int64_t>(out_.size()) > cap_) return std::nullopt;
    }
    if (static_cast<int64_t>(out_.size()) > cap_) return std::nullopt;
    return out_;
  }

 private:
  bool next(Line* line) {
    if (pos_ >= in_.size()) return false;
    size_t lf = in_.find('\n', pos_);
    if (lf == std::string::npos) {
      line->text = in_.substr(pos_);
      line->at_end = true;
      pos_ = in_.size();
      return true;
    }
    line->text = in_.substr(pos_, lf - pos_);
    if (!line->text.empty() && line->text.back() == '\r') line->text.pop_back();
    line->at_end = false;
    pos_ = lf + 1;
    return true;
  }

  // false: a length beyond 32 bits.
  bool length_of(const std::string& text, int64_t* body) {
    std::string_view head = std::string_view(text).substr(0, kHeld);
    if (!begins_with(head, "LEN: ")) return true;
    size_t i = 5;
    while (i < head.size() && head[i] == ' ') ++i;
    bool negative = false;
    if (i < head.size() && (head[i] == '+' || head[i] == '-')) negative = head[i++] == '-';
    int64_t value = 0;
    for (; i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i) {
      value = value * 10 + (head[i] - '0');
      if (value > std::numeric_limits<int32_t>::max()) {
        if (negative) break;
        return false;
      }
    }
    *body = negative ? 0 : value;
    return true;
  }

  static bool charset_line(const std::string& text) { return begins_with(text, "X-CHARSET: "); }

  static bool binary_line(const std::string& text) {
    if (!begins_with(text, "TYP: ") || text.size() > kHeld) return false;
    std::string_view value = std::string_view(text).substr(5);
    const size_t first = value.find_first_not_of(' ');
    if (first == std::string_view::npos) return false;
    value = value.substr(first, value.find_last_not_of(' ') + 1 - first);
    return value.size() == 3 && begins_with(value, "BIN");
  }

  // Sets *body to -1 when no byte is left.
  bool header_pass(int64_t* body) {
    Line line;
    if (!next(&line)) {
      at_end_ = true;
      *body = -1;
      return true;
    }
    auto advance = [&] {
      if (!next(&line)) line = Line{"", true};
    };
    *body = 0;
    while (!line.text.empty() && !charset_line(line.text) && !binary_line(line.text)) {
      out_ += line.text + "\r\n";
      if (!length_of(line.text, body)) return false;
      advance();
    }
    if (line.text.empty() && *body > 0) out_ += "X-CHARSET: ISO-8859-1\r\n";
    out_ += line.text + "\r\n";
    while (!line.text.empty()) {
      if (!length_of(line.text, body)) return false;
      advance();
      out_ += line.text + "\r\n";
    }
    at_end_ = line.at_end;
    return true;
  }

  const std::string& in_;
  int64_t cap_;
  size_t pos_ = 0;
  bool at_end_ = false;
  std::string out_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  testing::MemoryFiles memory;
  memory.set(kSource, input);
  const int64_t cap = 64 * 1024 + 4 * static_cast<int64_t>(size);
  fuzz::CappedFiles files(memory, cap);
  testing::FakeConsole console;
  converter::Converter c(files, console);
  const int status = converter::run_converter(c, {kSource, "/xc"});

  const std::optional<std::string> expected = Model(input, cap).run();
  const std::string after = memory.get(kSource);
  FUZZ_CHECK(memory.file_size("mail/pomlisk.$$$") < 0, "the temporary file was left");
  if (!expected) {
    FUZZ_CHECK(status != 0, "the run succeeded where it must fail");
    FUZZ_CHECK(after == input, "a failed run changed the file");
    return 0;
  }
  FUZZ_CHECK(status == 0, "the run failed: " + fuzz::shown(console.bytes()));
  FUZZ_CHECK(after == *expected,
             "the file is '" + fuzz::shown(after) + "'\nexpected '" + fuzz::shown(*expected) + "'");
  return 0;
}
