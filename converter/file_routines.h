#ifndef CONVERTER_FILE_ROUTINES_H_
#define CONVERTER_FILE_ROUTINES_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/files.h"

namespace converter {

// The line window of read_line and the block of copy_bytes.
constexpr size_t kLineWindow = 256;
constexpr size_t kCopyBlock = 2048;

// A file opened for byte access with its end-of-data flag. Opening creates
// a missing file empty and never truncates; the position starts at the
// first byte (offset 0). A read that gets fewer bytes than it asked for
// fills the rest with zero bytes and sets the flag; a read that gets all
// of them, and every set_position, clears it. Buffered by common::File:
// no system call per window.
class ByteFile {
 public:
  ByteFile(common::Files& files, const std::string& name);
  // Opens with another mode (kRead for an input that must exist and need
  // not be writable).
  ByteFile(common::Files& files, const std::string& name, common::Files::Mode mode);
  // Reads n bytes into data (zero-filled past the end); returns the bytes
  // that the file held.
  size_t read(char* data, size_t n);
  void write(std::string_view data);
  void set_position(int64_t offset);
  int64_t position() const { return position_; }
  int64_t length();
  bool end_of_data() const { return end_of_data_; }
  // Writes out what is buffered (close() reports write failures).
  void close();
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::unique_ptr<common::File> file_;
  int64_t position_ = 0;
  bool end_of_data_ = false;
};

// Reads the next line through the 256-byte window. Returns the line
// without LF (and without a CR before it); *k is the 1-based index of the
// LF in the window, or 0 when the window holds none: then the line is
// empty and the position stays behind what was read.
std::string read_line(ByteFile& file, int* k);

// Copies count bytes from the source's position to the target's, in
// 2048-byte blocks; bytes the source no longer holds are written as zero
// bytes (and set the source's end-of-data flag). Nothing for count <= 0.
void copy_bytes(ByteFile& source, ByteFile& target, int32_t count);

}  // namespace converter

#endif  // CONVERTER_FILE_ROUTINES_H_
