/*
 * Buffers both directions of the server connection. Outgoing bytes collect in out_ and leave
 * through flush(), which the reading side calls before it waits, so the server has the commands it
 * is to answer. Incoming blocks land in block_, where pos_ to end_ marks what is not yet taken; a
 * new block is received only when that range is empty, since it overwrites the old one. Lines,
 * single bytes and data_within() share this buffer, and failures are kept in closed_,
 * receive_failed_ and error_.
 */
#include "fetcher/link/link.h"

#include <cstring>

#include "common/signals.h"

namespace fetcher {

// Starts from a clean state, so unread bytes and errors of the earlier connection are gone; the
// receive time-out is kept.
void Link::attach(std::unique_ptr<common::Transport> transport) {
  transport_ = std::move(transport);
  pos_ = end_ = 0;
  out_.clear();
  receive_failed_ = false;
  batching_ = false;
  error_.clear();
  closed_ = false;
}

int Link::remaining_ms(int64_t deadline) {
  int64_t left = deadline - common::monotonic_ticks(clock_);
  if (left <= 0) return 0;
  // At 18.2 ticks a second, 1638 ticks give 90001 ms and 1 tick gives 55. The added 1 makes up for
  // the rounding down, so a wait does not end just short of the deadline.
  return static_cast<int>(left * 10000 / 182) + 1;
}

std::unique_ptr<common::Transport> Link::release() {
  // A failure here shows again on the next layer's first use.
  if (transport_ != nullptr) flush();
  // After a Ctrl-B flush() keeps the unsent rest; it must not go out later through a different
  // layer.
  out_.clear();
  return std::move(transport_);
}

int Link::link_send(const char* data, int length) {
  if (length <= 0) return 0;
  if (transport_ == nullptr) {
    error_ = "not connected";
    return -2;
  }
  out_.append(data, static_cast<size_t>(length));
  if (out_.size() >= kSendQueueLimit) return flush();
  return 0;
}

int Link::flush() {
  if (out_.empty()) return 0;
  if (transport_ == nullptr) {
    error_ = "not connected";
    out_.clear();
    return -2;
  }
  // A link that takes no byte for a whole receive time-out has failed: a
  // send never hangs for ever.
  int64_t deadline = common::monotonic_ticks(clock_) + timeout_ticks_;
  size_t done = 0;
  int result = 0;
  while (done < out_.size()) {
    ssize_t n = transport_->send_some(out_.data() + done, out_.size() - done,
                                      remaining_ms(deadline), keyboard_.wait_fd());
    if (n < 0) {
      error_ = transport_->error();
      result = -2;
      break;
    }
    if (n > 0) {
      done += static_cast<size_t>(n);
      // Progress renews the deadline, so a slow but moving send may take longer than one time-out.
      deadline = common::monotonic_ticks(clock_) + timeout_ticks_;
      continue;
    }
    // Only looked at when no byte could be sent. The key is left in the keyboard for the caller.
    if (keyboard_.peek() == common::kCtrlB) {
      result = -1;
      break;
    }
    if (common::stop_requested()) {
      error_ = "stopped by a signal";
      result = -2;
      break;
    }
    if (common::monotonic_ticks(clock_) > deadline) {
      error_ = "the server took no data for " + std::to_string(timeout_ticks_) + " ticks";
      result = -2;
      break;
    }
  }
  // After a failure nothing more goes out on this connection.
  if (result == -2) {
    closed_ = true;
    out_.clear();
  } else {
    // After a Ctrl-B the unsent rest stays queued: with 40 of 100 bytes gone, the next flush
    // starts at the 41st.
    out_.erase(0, done);
  }
  return result;
}

// A Ctrl-B during sending also becomes kLinkClosed here: the -1 of flush() would read as a Ctrl-B
// count in link_read_line's results.
bool Link::flush_before_wait(int* result) {
  int r = flush();
  if (r == 0) return true;
  if (r == -1) error_ = "sending broken off with Ctrl-B";
  else error_ = "sending failed: " + error_;
  *result = kLinkClosed;
  return false;
}

int Link::link_poll_byte() {
  if (pos_ == end_) {
    if (transport_ == nullptr) return -1;
    int ignored;
    if (!flush_before_wait(&ignored) || receive_failed_) return -1;
    // A wait of 0 and no keyboard descriptor: this only collects what is already there.
    ssize_t n = transport_->receive(block_.get(), kBlockSize, 0, -1);
    if (n < 0) {
      closed_ = true;
      error_ = transport_->error();
    }
    if (n <= 0) return -1;
    pos_ = 0;
    end_ = static_cast<size_t>(n);
  }
  // The cast keeps bytes from 128 up positive, so that they can't be mistaken for the -1.
  return static_cast<unsigned char>(block_[pos_++]);
}

bool Link::data_within(int wait_ms) {
  if (pos_ < end_ || receive_failed_) return true;
  if (transport_ == nullptr) return false;
  ssize_t n = transport_->receive(block_.get(), kBlockSize, wait_ms, keyboard_.wait_fd());
  if (n < 0) {
    closed_ = true;
    // Remembered because the caller only learns that a read is worthwhile; refill() then reports
    // the failure without touching the transport again.
    receive_failed_ = true;
    error_ = transport_->error();
    return true;
  }
  pos_ = 0;
  end_ = static_cast<size_t>(n);
  return n > 0;
}

bool Link::refill(int64_t deadline, int stored, int* result) {
  // What was queued is what the server is to answer.
  if (!flush_before_wait(result)) return false;
  if (receive_failed_) {
    *result = kLinkClosed;
    return false;
  }
  for (;;) {
    // Checked only when the buffer is empty, so lines already received are still delivered before
    // a Ctrl-B takes effect.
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
    // Zero bytes means that the wait ended early or ran out; the next pass finds out whether a
    // key, a signal or the deadline was the cause.
    if (n > 0) {
      pos_ = 0;
      end_ = static_cast<size_t>(n);
      return true;
    }
  }
}

int Link::link_read_line(char* buffer, int capacity) {
  // Set once for the line and passed to each refill, so a server that trickles bytes can't stretch
  // the wait.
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
      // CRs are dropped wherever they stand and don't count towards capacity: "ab\r\n" stores 2
      // bytes.
      if (c == '\r') continue;
      buffer[n++] = c;
      if (n == capacity) {
        line_cut_ = true;
        // Steps past the bytes used so far, skipped CRs included. With capacity 4, "abcd\r\n"
        // gives "abcd" marked as cut, and the next call returns 0 for the empty rest.
        pos_ += i + 1;
        return n;
      }
    }
    // Without an LF the block is used up; the loop refills it and goes on storing at n.
    pos_ += take;
    if (lf != nullptr) {
      ++pos_;  // the LF itself
      return n;
    }
  }
}

}  // namespace fetcher
