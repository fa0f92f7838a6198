#include "common/dir_search.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <string_view>

#include "common/text.h"

namespace common {

namespace {

constexpr size_t kNameLength = 8;
constexpr size_t kExtensionLength = 3;
constexpr int32_t kHighestNumber = 32767;

// Splits at the first dot; a name without a dot has an empty extension.
void split_83(std::string_view s, std::string_view* stem, std::string_view* extension) {
  size_t dot = s.find('.');
  if (dot == std::string_view::npos) {
    *stem = s;
    *extension = {};
  } else {
    *stem = s.substr(0, dot);
    *extension = s.substr(dot + 1);
  }
}

// A name the 8.3 rule can describe: 1 to 8 characters, then optionally a
// dot and 1 to 3 characters that hold no further dot.
bool is_83(std::string_view name) {
  std::string_view stem, extension;
  split_83(name, &stem, &extension);
  if (stem.empty() || stem.size() > kNameLength) return false;
  if (stem.size() == name.size()) return true;  // no dot
  return !extension.empty() && extension.size() <= kExtensionLength &&
         extension.find('.') == std::string_view::npos;
}

bool same_letter(char a, char b) {
  return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

// One part (name or extension) against its part of the pattern. Once the
// part is used up, only "?" and "*" are left that can match nothing.
bool matches_part(std::string_view pattern, std::string_view part) {
  size_t j = 0;
  for (char p : pattern) {
    if (p == '*') return true;
    if (j == part.size()) {
      if (p != '?') return false;
      continue;
    }
    if (p != '?' && !same_letter(p, part[j])) return false;
    ++j;
  }
  return j == part.size();
}

}  // namespace

// Names that are not 8.3-shaped (a longer name part or extension, a second
// dot, a trailing dot) match no pattern, "*.*" included. Every file the
// programs create is 8.3-shaped; the others are the host's own (editor
// backups such as n0001.msg.orig, notes, long names) and must never be
// taken for a batch or an outgoing article, nor count in next_free_name.
// It also keeps the promise that a found name is at most 12 characters.
bool matches_83(const std::string& pattern, const std::string& name) {
  if (!is_83(name)) return false;
  std::string_view pattern_stem, pattern_extension, stem, extension;
  split_83(pattern, &pattern_stem, &pattern_extension);
  split_83(name, &stem, &extension);
  return matches_part(pattern_stem, stem) && matches_part(pattern_extension, extension);
}

int64_t DirSearch::find_first(const std::string& pattern, std::string* name) {
  matches_.clear();
  next_ = 0;
  size_t slash = pattern.find_last_of("\\/");
  std::string dir;
  std::string file_pattern = pattern;
  if (slash != std::string::npos) {
    dir = pattern.substr(0, slash + 1);  // keeps the separator: "\" is the root
    file_pattern = pattern.substr(slash + 1);
  }
  std::vector<DirEntry> entries;
  try {
    entries = files_.list_directory(dir);
  } catch (const IoError& e) {
    // A directory that is not there holds no matching file; one that
    // cannot be read is a failure to report, not an empty directory.
    if (e.error_number() == ENOENT || e.error_number() == ENOTDIR) return -1;
    throw;
  }
  for (DirEntry& entry : entries) {
    if (matches_83(file_pattern, entry.name)) matches_.push_back(std::move(entry));
  }
  return find_next(name);
}

int64_t DirSearch::find_next(std::string* name) {
  if (next_ >= matches_.size()) return -1;
  const DirEntry& entry = matches_[next_++];
  *name = entry.name;
  return entry.size;
}

int64_t DirSearch::find_file(const std::string& pattern, std::string* name) {
  return pattern.empty() ? find_next(name) : find_first(pattern, name);
}

std::string next_free_name(DirSearch& search, const std::string& pattern) {
  const std::string searched = "spool/" + pattern;
  const size_t first = pattern.find('?');
  if (first == std::string::npos) {
    throw std::runtime_error(searched + ": no \"?\" to number");
  }
  const size_t last = pattern.rfind('?');

  int32_t highest = 0;
  std::string name;
  for (int64_t size = search.find_file(searched, &name); size >= 0;
       size = search.find_file("", &name)) {
    // A name shorter than the position of the run has no number: 0.
    int32_t value = 0;
    bool too_large = false;
    if (name.size() > first) {
      try {
        value = numeric_value(std::string_view(name).substr(first));
        too_large = value > kHighestNumber;
      } catch (const NumberOutOfRange&) {
        too_large = true;
      }
    }
    if (too_large) {
      throw std::runtime_error(searched + ": number " +
                               (value > 0 ? std::to_string(value) + " " : "") + "in " + name +
                               " is too large");
    }
    highest = std::max(highest, value);
  }

  const std::string digits = std::to_string(highest + 1);
  const size_t width = last - first + 1;
  if (digits.size() > width) {
    throw std::runtime_error(searched + ": next number " + digits + " does not fit in " +
                             std::to_string(width) + " digits");
  }
  return pattern.substr(0, first) + std::string(width - digits.size(), '0') + digits +
         pattern.substr(last + 1);
}

void make_directory(Files& files, const std::string& path) {
  try {
    files.make_directory(path);
  } catch (const IoError&) {
    // Ignored like a refusal: an existing directory is the usual case.
  }
}

}  // namespace common
