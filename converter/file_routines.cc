/*
 * Wraps a file so that its position and an end-of-data flag are tracked beside it, and builds line
 * reading and block copying on that. Both helpers lean on read filling the missing part of a
 * buffer with zero bytes.
 */
#include "converter/file_routines.h"

#include <cstring>

namespace converter {

// kAppend creates a missing file and never truncates; the converter
// reads and writes from the first byte on.
ByteFile::ByteFile(common::Files& files, const std::string& name)
    : ByteFile(files, name, common::Files::Mode::kAppend) {}

ByteFile::ByteFile(common::Files& files, const std::string& name, common::Files::Mode mode)
    : name_(name) {
  file_ = files.open(name, mode);
  file_->seek(0);
}

size_t ByteFile::read(char* data, size_t n) {
  size_t got = 0;
  // A short read is not yet the end; only a read of 0 bytes is.
  while (got < n) {
    size_t r = file_->read(data + got, n - got);
    if (r == 0) break;
    got += r;
  }
  if (got < n) std::memset(data + got, 0, n - got);
  end_of_data_ = got < n;
  // Counts only bytes the file held, not the zero fill: asking for 8 with 3 left moves the
  // position by 3.
  position_ += static_cast<int64_t>(got);
  return got;
}

void ByteFile::write(std::string_view data) {
  file_->write(data);
  position_ += static_cast<int64_t>(data.size());
}

void ByteFile::set_position(int64_t offset) {
  file_->seek(offset);
  position_ = offset;
  end_of_data_ = false;
}

int64_t ByteFile::length() { return file_->size(); }

void ByteFile::close() { file_->close(); }

std::string read_line(ByteFile& file, int* k) {
  char window[kLineWindow];
  int64_t start = file.position();
  file.read(window, sizeof window);
  const void* lf = std::memchr(window, '\n', sizeof window);
  if (lf == nullptr) {
    *k = 0;
    return "";
  }
  size_t index = static_cast<size_t>(static_cast<const char*>(lf) - window);
  *k = static_cast<int>(index) + 1;
  // The window usually reaches past the line, so the position goes back to just after the LF. For
  // "ab\ncd" 5 bytes are read, *k is 3 and the position becomes 3. This also clears the flag a
  // short window had set.
  file.set_position(start + static_cast<int64_t>(index) + 1);
  size_t length = index;
  if (length > 0 && window[length - 1] == '\r') --length;
  return std::string(window, length);
}

void copy_bytes(ByteFile& source, ByteFile& target, int32_t count) {
  char block[kCopyBlock];
  while (count > 0) {
    size_t n = count >= static_cast<int32_t>(kCopyBlock) ? kCopyBlock : static_cast<size_t>(count);
    source.read(block, n);
    // Writes all n bytes even after a short read, so the target still receives count bytes.
    target.write(std::string_view(block, n));
    count -= static_cast<int32_t>(n);
  }
}

}  // namespace converter
