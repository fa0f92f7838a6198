/*
 * Splits a file into lines through a fixed buffer, refilling it when used up and joining lines
 * that span several refills.
 */
#include "common/line_reader.h"

#include <cstring>

namespace common {

bool LineReader::next(std::string* line) {
  line->clear();
  bool any = false;
  for (;;) {
    if (pos_ == end_) {
      if (eof_) return any;
      end_ = file_.read(buffer_, sizeof buffer_);
      pos_ = 0;
      if (end_ == 0) {
        eof_ = true;
        return any;
      }
    }
    any = true;
    const char* start = buffer_ + pos_;
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
    if (lf == nullptr) {
      line->append(start, end_ - pos_);
      pos_ = end_;
      continue;
    }
    line->append(start, static_cast<size_t>(lf - start));
    pos_ += static_cast<size_t>(lf - start) + 1;
    // Checked on the joined line, so a CR LF pair split between two reads is still removed whole.
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
  }
}

}  // namespace common
