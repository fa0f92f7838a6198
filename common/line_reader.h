#ifndef COMMON_LINE_READER_H_
#define COMMON_LINE_READER_H_

#include <string>

#include "common/files.h"

namespace common {

// Reads text lines from a File, accepting CR LF and LF line ends (the line
// end is not returned). The last line may lack its line end.
class LineReader {
 public:
  explicit LineReader(File& file) : file_(file) {}
  // False at the end of the file.
  bool next(std::string* line);

 private:
  File& file_;
  char buffer_[8192];
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace common

#endif  // COMMON_LINE_READER_H_
