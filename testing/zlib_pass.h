#ifndef TESTING_ZLIB_PASS_H_
#define TESTING_ZLIB_PASS_H_

#include <zlib.h>

#include <string>

namespace testing {

// Runs step (deflate or inflate) over n bytes of data with flush,
// appending everything it puts out to out. Returns zlib's last result.
inline int zlib_pass(z_stream& z, int (*step)(z_stream*, int), const char* data, size_t n,
                     std::string& out, int flush = Z_SYNC_FLUSH) {
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z.avail_in = static_cast<uInt>(n);
  char buffer[4096];
  int r;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    r = step(&z, flush);
    out.append(buffer, sizeof buffer - z.avail_out);
  } while (z.avail_out == 0 && (r == Z_OK || r == Z_BUF_ERROR));
  return r;
}

}  // namespace testing

#endif  // TESTING_ZLIB_PASS_H_
