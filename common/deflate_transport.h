#ifndef COMMON_DEFLATE_TRANSPORT_H_
#define COMMON_DEFLATE_TRANSPORT_H_

#include <cstdint>
#include <memory>
#include <string>

#include "common/transport.h"

namespace common {

// Both directions of another transport as raw deflate streams (no zlib or
// gzip framing, a 32 KiB window), as NNTP's COMPRESS DEFLATE has them.
// Every batch handed to send_some is compressed and flushed at once, so
// the server can read each command as soon as it was sent. A stream that
// does not inflate ends the link with a clear error().
class DeflateTransport : public Transport {
 public:
  explicit DeflateTransport(std::unique_ptr<Transport> inner);
  ~DeflateTransport() override;
  DeflateTransport(const DeflateTransport&) = delete;
  DeflateTransport& operator=(const DeflateTransport&) = delete;

  ssize_t send_some(const char* data, size_t n, int timeout_ms, int key_fd) override;
  ssize_t receive(char* data, size_t cap, int timeout_ms, int key_fd) override;
  std::string error() override { return error_; }
  int wait_ready(bool to_send, bool to_receive, int timeout_ms, int key_fd) override;

  // Bytes that crossed the inner link, and the bytes they stand for.
  uint64_t wire_bytes_received() const { return wire_in_; }
  uint64_t wire_bytes_sent() const { return wire_out_; }
  uint64_t plain_bytes_received() const { return plain_in_; }
  uint64_t plain_bytes_sent() const { return plain_out_; }

 private:
  struct Streams;
  // Sends the compressed bytes waiting: 1 all went, 0 not in time, -1 failed.
  int flush(int timeout_ms, int key_fd);
  // Receives compressed bytes into in_ until deadline. While compressed
  // bytes wait to go out, they go as the link takes them (the server may
  // need them before it answers), and what the server sends meanwhile is
  // taken in, so that neither side waits for the other. > 0 bytes
  // received, 0 nothing in time, -1 failed.
  ssize_t take_in(Steady::time_point deadline, int key_fd);

  std::unique_ptr<Transport> inner_;
  std::unique_ptr<Streams> z_;
  std::string error_;
  std::string out_;  // compressed, not yet taken by inner_
  std::string in_;   // compressed, not yet inflated
  size_t in_pos_ = 0;
  bool output_full_ = false;  // the last inflate filled the caller's buffer
  bool failed_ = false;
  uint64_t wire_in_ = 0;
  uint64_t wire_out_ = 0;
  uint64_t plain_in_ = 0;
  uint64_t plain_out_ = 0;
};

}  // namespace common

#endif  // COMMON_DEFLATE_TRANSPORT_H_
