/*
 * Keeps the area index in step with the batch files in spool/, from two sides. After a batch was
 * split, its lines are filtered out and the remaining text is written beside the index and renamed
 * over it; when a packet is made, index text is filtered against the files that exist. Both sides
 * cut the text into lines ending in LF and compare prefixes in lower case. No state is shared:
 * drop_area_lines changes the disk, while listed_areas returns text and reports through c.say.
 */
#include "converter/area_index.h"

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.h"
#include "common/text.h"

namespace converter {

namespace {

constexpr char kAreaIndex[] = "spool/active";
constexpr char kAreaIndexTemporary[] = "spool/active.new";
constexpr char kSpool[] = "spool/";

// The lines of text, each with its LF; a last line without one gets one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string::npos) lf = text.size();
    lines.push_back(text.substr(start, lf - start) + "\n");
    // Without a final LF, lf is the size of the text, so start passes the end and the loop stops:
    // "a\nb" gives "a\n" and "b\n".
    start = lf + 1;
  }
  return lines;
}

// The prefix of an AREAS line in lower case: the text before its first TAB.
std::string prefix_of(const std::string& line) {
  return common::to_lower(line.substr(0, line.find_first_of("\t\r\n")));
}

// The directory part of a path, "\" read as "/", without "./" in front.
std::string directory_of(const std::string& path) {
  std::string p = path;
  for (char& ch : p) {
    if (ch == '\\') ch = '/';
  }
  while (p.starts_with("./")) p.erase(0, 2);
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? "" : common::to_lower(p.substr(0, slash + 1));
}

}  // namespace

void drop_area_lines(Converter& c, const std::string& input_path) {
  if (directory_of(input_path) != kSpool) return;
  const size_t slash = input_path.find_last_of("\\/");
  const std::string name = input_path.substr(slash + 1);
  const std::string prefix = common::to_lower(name.substr(0, name.find('.')));
  // A negative size means no index and 0 an empty one; neither has a line to drop.
  if (c.files.file_size(kAreaIndex) <= 0) return;

  std::string kept;
  bool dropped = false;
  for (const std::string& line : lines_of(common::read_whole_file(c.files, kAreaIndex))) {
    if (prefix_of(line) == prefix) {
      dropped = true;
    } else {
      kept += line;
    }
  }
  if (!dropped) return;
  if (kept.empty()) {
    c.files.remove(kAreaIndex);
    return;
  }
  const std::string temporary = common::temporary_beside(c.files, kAreaIndex, kAreaIndexTemporary);
  try {
    std::unique_ptr<common::File> file = c.files.open_replacement(temporary, kAreaIndex, 0666);
    file->write(kept);
    // The new text is synced before the rename, so that the index name never leads to unwritten
    // data.
    file->sync();
    file->close();
    c.files.replace(temporary, kAreaIndex);
  } catch (const common::IoError&) {
    // A failed cleanup is swallowed, so that the throw below still reports the first failure.
    try {
      if (c.files.file_size(temporary) >= 0) c.files.remove(temporary);
    } catch (const common::IoError&) {
    }
    throw;
  }
}

std::string listed_areas(Converter& c, const std::string& text, const std::string& source) {
  std::string listed;
  std::set<std::string> seen;
  for (const std::string& line : lines_of(text)) {
    const std::string prefix = line.substr(0, line.find_first_of("\t\r\n"));
    if (prefix.empty()) continue;
    // Lower case serves the comparison only: N0001 after n0001 is a repeat, but the path below
    // keeps the spelling of the line.
    if (!seen.insert(common::to_lower(prefix)).second) {
      c.say("pomlisk: " + source + ": " + prefix + " is listed more than once: listed once");
      continue;
    }
    const std::string file = kSpool + prefix + ".msg";
    if (c.files.file_size(file) < 0) {
      c.say("pomlisk: " + source + ": " + file + " is missing: " + prefix + " left out");
      continue;
    }
    listed += line;
  }
  return listed;
}

}  // namespace converter
