// xc: gives every header line of a header-framed message file the line end
// CR LF and adds "X-CHARSET: ISO-8859-1" to each text message that names
// no character set.
//
// Each message is a header block, ended by an empty line, and a body of
// the length its "LEN: " line gives (0 without one). "TYP: BIN" marks a
// binary body. The rewritten file is built as pomlisk.$$$ beside the
// source and then renamed over it, so the source is never half-rewritten.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "converter/file_routines.h"
#include "converter/operations.h"

namespace converter {

namespace {

constexpr char kTemporaryName[] = "pomlisk.$$$";
constexpr char kCharsetLine[] = "X-CHARSET: ISO-8859-1\r\n";
constexpr char kLineEnd[] = "\r\n";

// Header lines are read whole, whatever their length. Only their first
// kHeld bytes are kept in memory, which is all that telling the three
// recognised lines apart needs; the rest is copied from the source when
// the line is written. (A "TYP: " line whose value has that many blanks
// around "BIN" is not taken for one.)
constexpr size_t kHeld = 64 * 1024;

struct HeaderLine {
  int64_t start = 0;   // position of its first byte in the source
  int64_t length = 0;  // without the LF and a CR before it
  int64_t next = 0;    // position after its LF (or the end of the data)
  std::string head;    // its first kHeld bytes (or fewer)
};

// Reads the next line. False when no byte is left; a last line without an
// LF is a line all the same.
bool read_header_line(ByteFile& source, HeaderLine* line) {
  line->start = source.position();
  line->length = 0;
  line->head.clear();
  char block[kCopyBlock];
  char last = 0;
  for (;;) {
    const size_t got = source.read(block, sizeof block);
    const char* lf = static_cast<const char*>(std::memchr(block, '\n', got));
    const size_t n = lf != nullptr ? static_cast<size_t>(lf - block) : got;
    line->head.append(block, std::min(n, kHeld - line->head.size()));
    if (n > 0) last = block[n - 1];
    line->length += static_cast<int64_t>(n);
    if (lf != nullptr) {
      line->next = line->start + line->length + 1;
      if (line->length > 0 && last == '\r') {
        --line->length;
        if (line->head.size() > static_cast<size_t>(line->length)) line->head.pop_back();
      }
      source.set_position(line->next);
      return true;
    }
    if (got < sizeof block) {  // the end of the data
      line->next = line->start + line->length;
      return line->length > 0;
    }
  }
}

bool begins_with(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

bool is_charset_line(const HeaderLine& line) { return begins_with(line.head, "X-CHARSET: "); }

bool is_binary_type_line(const HeaderLine& line) {
  if (!begins_with(line.head, "TYP: ") || static_cast<size_t>(line.length) > kHeld) return false;
  std::string_view value = std::string_view(line.head).substr(5);
  const size_t first = value.find_first_not_of(' ');
  if (first == std::string_view::npos) return false;
  value = value.substr(first, value.find_last_not_of(' ') + 1 - first);
  return begins_with(value, "BIN") && value.size() == 3;
}

// The body length of a "LEN: " line: the decimal digits after blanks and
// an optional sign. No digits or a negative number give 0 (no body); a
// number beyond 32 bits stops the run, before anything is replaced.
bool body_length_of(const HeaderLine& line, const std::string& source, int32_t* length) {
  if (!begins_with(line.head, "LEN: ")) return false;
  std::string_view text = std::string_view(line.head).substr(5);
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > std::numeric_limits<int32_t>::max()) {
      if (negative) break;
      throw ConverterExit{
          source + ": the body length in \"" + std::string(text.substr(0, 40)) + "\" is too large",
          kExitFailure};
    }
  }
  *length = negative ? 0 : static_cast<int32_t>(value);
  return true;
}

// Writes the line's text and CR LF.
void write_header_line(ByteFile& source, ByteFile& target, const HeaderLine& line) {
  target.write(line.head);
  int64_t left = line.length - static_cast<int64_t>(line.head.size());
  if (left > 0) {
    source.set_position(line.start + static_cast<int64_t>(line.head.size()));
    while (left > 0) {
      const int32_t n =
          static_cast<int32_t>(std::min<int64_t>(left, std::numeric_limits<int32_t>::max()));
      copy_bytes(source, target, n);
      left -= n;
    }
    source.set_position(line.next);
  }
  target.write(kLineEnd);
}

// Rewrites one header block; returns its body length, or -1 when the
// source held no more data.
int32_t header_pass(ByteFile& source, ByteFile& target, const std::string& name) {
  int32_t body = 0;
  HeaderLine line;
  if (!read_header_line(source, &line)) return -1;
  // The end of the data counts as the empty line that closes the block.
  auto next_line = [&] {
    if (!read_header_line(source, &line)) line = HeaderLine{source.position(), 0, 0, ""};
  };
  while (line.length > 0 && !is_charset_line(line) && !is_binary_type_line(line)) {
    write_header_line(source, target, line);
    body_length_of(line, name, &body);
    next_line();
  }
  if (line.length == 0 && body > 0) target.write(kCharsetLine);
  write_header_line(source, target, line);
  while (line.length > 0) {
    body_length_of(line, name, &body);
    next_line();
    write_header_line(source, target, line);
  }
  return body;
}

std::string directory_part(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && begins_with(a, b);
}

}  // namespace

void add_charset_headers(Converter& c, const std::string& source) {
  // An empty name names no file (not the working directory).
  if (source.empty()) throw common::posix_error(source, ENOENT);
  if (c.files.is_directory(source)) throw common::posix_error(source, EISDIR);
  if (c.files.file_size(source) < 0) throw common::posix_error(source, ENOENT);
  const std::string directory = directory_part(source);
  // Made empty first: a file of that name would otherwise be the source.
  if (same_name(source.substr(directory.size()), "POMLISK.$$$")) {
    throw ConverterExit{source + ": the converter's own temporary file", kExitFailure};
  }
  // Beside the source (the file a link leads to), so that the rename never
  // crosses file systems.
  const std::string temporary = common::temporary_beside(c.files, source, kTemporaryName);

  try {
    // The source's bits, owner and group from the first byte.
    c.files.open_replacement(temporary, source, 0666)->close();
    ByteFile input(c.files, source, common::Files::Mode::kRead);
    ByteFile output(c.files, temporary);
    for (;;) {
      const int32_t body = header_pass(input, output, source);
      if (body < 0) break;
      copy_bytes(input, output, body);
      if (input.end_of_data()) break;
    }
    input.close();
    output.close();
    std::unique_ptr<common::File> written = c.files.open(temporary, common::Files::Mode::kUpdate);
    written->sync();
    written->close();
    c.files.replace(temporary, source);
  } catch (...) {
    try {
      if (c.files.file_size(temporary) >= 0) c.files.remove(temporary);
    } catch (const common::IoError&) {
    }
    throw;
  }
}

}  // namespace converter
