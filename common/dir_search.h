#ifndef COMMON_DIR_SEARCH_H_
#define COMMON_DIR_SEARCH_H_

#include <cstdint>
#include <string>
#include <vector>

#include "common/files.h"

namespace common {

// True when name matches the 8.3 pattern: name part and extension matched
// separately, "?" matches one character or nothing at the end of a part,
// "*" the rest of the part, letters without regard to case. A pattern
// without a dot matches names without an extension only ("*.*" matches
// both). A name that is not 8.3-shaped (a longer name part or extension, a
// second or trailing dot) matches no pattern: the programs make none such,
// and a found name is never longer than 12 characters.
bool matches_83(const std::string& pattern, const std::string& name);

// The one directory search a program keeps. find_first starts a new search
// (ending the one before); find_next continues it. Both return the file's
// size and set name (no directory part), or return -1 when nothing (more)
// matches (also in a directory that is not there). Only regular files are
// found. A directory that cannot be read throws IoError.
class DirSearch {
 public:
  explicit DirSearch(Files& files) : files_(files) {}
  int64_t find_first(const std::string& pattern, std::string* name);
  int64_t find_next(std::string* name);
  // The fetcher's combined form: a non-empty pattern starts a search.
  int64_t find_file(const std::string& pattern, std::string* name);

 private:
  Files& files_;
  std::vector<DirEntry> matches_;
  size_t next_ = 0;
};

// pattern holds one run of "?" (e.g. "n????.msg"); returns the name with the
// run replaced by one above the highest number used in "spool\" (leading
// zeros). Throws std::runtime_error when the number does not fit the run or
// a found number is above 32767. Runs a search of its own.
std::string next_free_name(DirSearch& search, const std::string& pattern);

// Creates the directory; the outcome is not reported.
void make_directory(Files& files, const std::string& path);

}  // namespace common

#endif  // COMMON_DIR_SEARCH_H_
