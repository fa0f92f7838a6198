#include "fetcher/link/link.h"

#include <cstring>

#include "common/signals.h"

namespace fetcher {

void Link::attach(std::unique_ptr<common::Transport> transport) {
  transport_ = std::move(transport);
  pos_ = end_ = 0;
  error_.clear();
  closed_ = false;
}

int Link::remaining_ms(int64_t deadline) {
  int64_t left = deadline - common::monotonic_ticks(clock_);
  if (left <= 0) return 0;
  return static_cast<int>(left * 10000 / 182) + 1;
}

int Link::link_send(const char* data, int length) {
  if (length <= 0) return 0;
  if (transport_ == nullptr) {
    error_ = "not connected";
    return -2;
  }
  // A link that takes no byte for a whole receive time-out has failed: a
  // send never hangs for ever.
  int64_t deadline = common::monotonic_ticks(clock_) + timeout_ticks_;
  size_t done = 0;
  while (done < static_cast<size_t>(length)) {
    ssize_t n = transport_->send_some(data + done, length - done,
                                      remaining_ms(deadline), keyboard_.wait_fd());
    if (n < 0) {
      error_ = transport_->error();
      return -2;
    }
    if (n > 0) {
      done += static_cast<size_t>(n);
      deadline = common::monotonic_ticks(clock_) + timeout_ticks_;
      continue;
    }
    if (keyboard_.peek() == common::kCtrlB) return -1;
    if (common::stop_requested()) {
      error_ = "stopped by a signal";
      return -2;
    }
    if (common::monotonic_ticks(clock_) > deadline) {
      error_ = "the server took no data for " + std::to_string(timeout_ticks_) + " ticks";
      return -2;
    }
  }
  return 0;
}

int Link::link_poll_byte() {
  if (pos_ == end_) {
    if (transport_ == nullptr) return -1;
    ssize_t n = transport_->receive(block_.get(), kBlockSize, 0, -1);
    if (n < 0) {
      closed_ = true;
      error_ = transport_->error();
    }
    if (n <= 0) return -1;
    pos_ = 0;
    end_ = static_cast<size_t>(n);
  }
  return static_cast<unsigned char>(block_[pos_++]);
}

bool Link::refill(int64_t deadline, int stored, int* result) {
  for (;;) {
    if (keyboard_.peek() == common::kCtrlB) {
      *result = -(stored + 1);
      return false;
    }
    if (common::stop_requested()) {
      *result = kLinkStopped;
      return false;
    }
    // The time-out bounds the whole line, not the gap between bytes.
    if (common::monotonic_ticks(clock_) > deadline) {
      *result = kLinkTimeout;
      return false;
    }
    if (transport_ == nullptr) {
      error_ = "not connected";
      *result = kLinkClosed;
      return false;
    }
    ssize_t n = transport_->receive(block_.get(), kBlockSize, remaining_ms(deadline),
                                    keyboard_.wait_fd());
    if (n < 0) {
      closed_ = true;
      error_ = transport_->error();
      *result = kLinkClosed;
      return false;
    }
    if (n > 0) {
      pos_ = 0;
      end_ = static_cast<size_t>(n);
      return true;
    }
  }
}

int Link::link_read_line(char* buffer, int capacity) {
  int64_t deadline = common::monotonic_ticks(clock_) + timeout_ticks_;
  int n = 0;
  line_cut_ = false;
  for (;;) {
    if (pos_ == end_) {
      int result = 0;
      if (!refill(deadline, n, &result)) return result;
    }
    const char* start = block_.get() + pos_;
    size_t avail = end_ - pos_;
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', avail));
    size_t take = lf != nullptr ? static_cast<size_t>(lf - start) : avail;
    for (size_t i = 0; i < take; ++i) {
      char c = start[i];
      if (c == '\r') continue;
      buffer[n++] = c;
      if (n == capacity) {
        line_cut_ = true;
        pos_ += i + 1;
        return n;
      }
    }
    pos_ += take;
    if (lf != nullptr) {
      ++pos_;  // the LF itself
      return n;
    }
  }
}

}  // namespace fetcher
