#include "common/deflate_transport.h"

#include <zlib.h>

#include <chrono>
#include <cstring>

namespace common {

namespace {

constexpr size_t kBlockSize = 64 * 1024;

}  // namespace

struct DeflateTransport::Streams {
  z_stream deflate{};
  z_stream inflate{};
  bool deflate_ready = false;
  bool inflate_ready = false;
  std::unique_ptr<char[]> block = std::make_unique<char[]>(kBlockSize);
};

DeflateTransport::DeflateTransport(std::unique_ptr<Transport> inner)
    : inner_(std::move(inner)), z_(std::make_unique<Streams>()) {
  // Raw deflate: negative window bits, 2^15 bytes.
  z_->deflate_ready = deflateInit2(&z_->deflate, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8,
                                   Z_DEFAULT_STRATEGY) == Z_OK;
  z_->inflate_ready = inflateInit2(&z_->inflate, -15) == Z_OK;
  if (!z_->deflate_ready || !z_->inflate_ready) {
    failed_ = true;
    error_ = "compression cannot be set up: out of memory";
  }
}

DeflateTransport::~DeflateTransport() {
  if (z_->deflate_ready) deflateEnd(&z_->deflate);
  if (z_->inflate_ready) inflateEnd(&z_->inflate);
}

int DeflateTransport::flush(int timeout_ms, int key_fd) {
  return send_pending(*inner_, out_, timeout_ms, key_fd, &error_, &wire_out_);
}

ssize_t DeflateTransport::take_in(Steady::time_point deadline, int key_fd) {
  auto fill = [&](int timeout_ms) -> ssize_t {
    ssize_t n = inner_->receive(z_->block.get(), kBlockSize, timeout_ms, key_fd);
    if (n < 0) {
      error_ = inner_->error();
      return -1;
    }
    if (n > 0) {
      wire_in_ += static_cast<uint64_t>(n);
      in_.append(z_->block.get(), static_cast<size_t>(n));
    }
    return n;
  };
  return fill_while_sending(*inner_, out_, deadline, key_fd, &error_, fill,
                            [&](int timeout_ms) { return flush(timeout_ms, key_fd); });
}

int DeflateTransport::wait_ready(bool to_send, bool to_receive, int timeout_ms, int key_fd) {
  // Compressed bytes not yet inflated, or a failure to report, are there
  // at once.
  if (to_receive && (failed_ || in_pos_ < in_.size() || output_full_)) return 1;
  // Compressed bytes still waiting go before anything sent later.
  int w = inner_->wait_ready(to_send || !out_.empty(), to_receive, timeout_ms, key_fd);
  if (w < 0) error_ = inner_->error();
  return w;
}

ssize_t DeflateTransport::send_some(const char* data, size_t n, int timeout_ms, int key_fd) {
  if (failed_) return -1;
  Steady::time_point deadline = deadline_after(timeout_ms);
  int f = flush(timeout_ms, key_fd);
  if (f <= 0) return f;
  if (n == 0) return 0;
  // The whole batch goes into the stream and is flushed to a byte boundary
  // (a full flush: the server needs nothing earlier to inflate it).
  z_stream& z = z_->deflate;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z.avail_in = static_cast<uInt>(n);
  do {
    z.next_out = reinterpret_cast<Bytef*>(z_->block.get());
    z.avail_out = static_cast<uInt>(kBlockSize);
    int r = deflate(&z, Z_FULL_FLUSH);
    if (r != Z_OK && r != Z_BUF_ERROR) {
      failed_ = true;
      error_ = std::string("compression failed: ") + (z.msg != nullptr ? z.msg : "zlib error");
      return -1;
    }
    out_.append(z_->block.get(), kBlockSize - z.avail_out);
  } while (z.avail_out == 0);
  plain_out_ += n;
  if (flush(remaining_ms(deadline), key_fd) < 0) return -1;
  return static_cast<ssize_t>(n);
}

ssize_t DeflateTransport::receive(char* data, size_t cap, int timeout_ms, int key_fd) {
  if (failed_) return -1;  // error_ says why
  if (cap == 0) return 0;
  Steady::time_point deadline = deadline_after(timeout_ms);
  // Compressed bytes waiting to go out never hold up what has come in.
  if (flush(0, key_fd) < 0) return -1;
  z_stream& z = z_->inflate;
  for (;;) {
    if (in_pos_ < in_.size() || output_full_) {
      z.next_in = reinterpret_cast<Bytef*>(in_.data() + in_pos_);  // may be at the end
      z.avail_in = static_cast<uInt>(in_.size() - in_pos_);
      z.next_out = reinterpret_cast<Bytef*>(data);
      z.avail_out = static_cast<uInt>(cap > (1u << 30) ? (1u << 30) : cap);
      uInt out_before = z.avail_out;
      int r = inflate(&z, Z_SYNC_FLUSH);
      in_pos_ = in_.size() - z.avail_in;
      // A full buffer may leave output in the engine that needs no input.
      output_full_ = z.avail_out == 0;
      if (in_pos_ == in_.size()) {
        in_.clear();
        in_pos_ = 0;
      }
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
        // Whatever came out of this call is not trusted.
        failed_ = true;
        error_ = std::string("the compressed data from the server is corrupt (") +
                 (z.msg != nullptr ? z.msg : "zlib error") + ")";
        return -1;
      }
      size_t produced = out_before - z.avail_out;
      if (r == Z_STREAM_END) {
        // Nothing can follow the end of the stream on this link.
        failed_ = true;
        error_ = "the server ended its compressed stream";
        if (produced == 0) return -1;
      }
      if (produced > 0) {
        plain_in_ += produced;
        return static_cast<ssize_t>(produced);
      }
      // All input taken without output: more compressed bytes are needed.
    }
    ssize_t n = take_in(deadline, key_fd);
    if (n <= 0) return n;
  }
}

}  // namespace common
