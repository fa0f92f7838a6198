#include "fetcher/link/link.h"

#include <cstring>

#include "common/signals.h"

namespace fetcher {

void Link::attach(std::unique_ptr<common::Transport> transport) {
  transport_ = std::move(transport);
  restart_buffer();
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

void Link::restart_buffer() {
  pos_ = end_ = 0;
  if (capacity_ > kBlockSize) {
    block_ = std::make_unique<char[]>(kBlockSize);
    capacity_ = kBlockSize;
  }
}

bool Link::make_room() {
  if (end_ < capacity_) return true;
  const size_t unread = end_ - pos_;
  // Moving is cheap when at most half of the buffer is unread; otherwise
  // it grows, so that no byte is moved more than a few times.
  if (pos_ > 0 && (unread <= capacity_ / 2 || capacity_ >= kReceiveHoldLimit)) {
    std::memmove(block_.get(), block_.get() + pos_, unread);
    pos_ = 0;
    end_ = unread;
    return true;
  }
  if (capacity_ >= kReceiveHoldLimit) return false;
  const size_t bigger = capacity_ * 2 < kReceiveHoldLimit ? capacity_ * 2 : kReceiveHoldLimit;
  std::unique_ptr<char[]> grown(new char[bigger]);
  std::memcpy(grown.get(), block_.get() + pos_, unread);
  block_ = std::move(grown);
  capacity_ = bigger;
  pos_ = 0;
  end_ = unread;
  return true;
}

int Link::flush() {
  if (out_.empty()) return 0;
  if (transport_ == nullptr) {
    error_ = "not connected";
    out_.clear();
    return -2;
  }
  // While the link takes no bytes, the server may be blocked writing to
  // us, not reading until its replies are taken: what it sends is read
  // into the buffer, for the reads to come. The time-out counts time in
  // which nothing moved either way. A received byte counts as progress,
  // since a server sending a long reply reads no command before its end
  // (that is no failure, as it is none for a read); it counts only up to
  // kReceiveHoldLimit held bytes, so a server that sends and sends but
  // never reads ends in the time-out once the buffer is full, and a send
  // never hangs for ever nor holds more than that.
  const int key_fd = keyboard_.wait_fd();
  int64_t deadline = common::monotonic_ticks(clock_) + timeout_ticks_;
  bool waits_both = true;  // the transport can wait for either direction
  size_t done = 0;
  int result = 0;
  while (done < out_.size()) {
    ssize_t n = transport_->send_some(out_.data() + done, out_.size() - done,
                                      waits_both ? 0 : remaining_ms(deadline), key_fd);
    if (n < 0) {
      error_ = transport_->error();
      result = -2;
      break;
    }
    if (n > 0) {
      done += static_cast<size_t>(n);
      deadline = common::monotonic_ticks(clock_) + timeout_ticks_;
      continue;
    }
    if (keyboard_.peek() == common::kCtrlB) {
      result = -1;
      break;
    }
    if (common::stop_requested()) {
      error_ = "stopped by a signal";
      result = -2;
      break;
    }
    const bool room = !receive_failed_ && make_room();
    if (room) {
      ssize_t got = transport_->receive(block_.get() + end_, capacity_ - end_, 0, -1);
      if (got < 0) {
        // A server that closed takes no more commands; what it sent
        // before stays buffered.
        receive_failed_ = true;
        error_ = transport_->error();
        result = -2;
        break;
      }
      if (got > 0) {
        end_ += static_cast<size_t>(got);
        deadline = common::monotonic_ticks(clock_) + timeout_ticks_;
        continue;
      }
    }
    if (common::monotonic_ticks(clock_) > deadline) {
      error_ = "the server took no data for " + std::to_string(timeout_ticks_) + " ticks";
      result = -2;
      break;
    }
    if (waits_both) {
      int w = transport_->wait_ready(true, room, remaining_ms(deadline), key_fd);
      if (w == common::kWaitUnsupported) {
        waits_both = false;
      } else if (w < 0) {
        error_ = transport_->error();
        result = -2;
        break;
      }
    }
  }
  // After a failure nothing more goes out on this connection.
  if (result == -2) {
    closed_ = true;
    out_.clear();
  } else {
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
    if (!flush_before_wait(&ignored)) return -1;
  }
  if (pos_ == end_) {
    if (receive_failed_) return -1;
    restart_buffer();
    ssize_t n = transport_->receive(block_.get(), capacity_, 0, -1);
    if (n < 0) {
      closed_ = true;
      error_ = transport_->error();
    }
    if (n <= 0) return -1;
    end_ = static_cast<size_t>(n);
  }
  return static_cast<unsigned char>(block_[pos_++]);
}

bool Link::data_within(int wait_ms) {
  if (pos_ < end_ || receive_failed_) return true;
  if (transport_ == nullptr) return false;
  restart_buffer();
  ssize_t n = transport_->receive(block_.get(), capacity_, wait_ms, keyboard_.wait_fd());
  if (n < 0) {
    closed_ = true;
    receive_failed_ = true;
    error_ = transport_->error();
    return true;
  }
  end_ = static_cast<size_t>(n);
  return n > 0;
}

bool Link::refill(int64_t deadline, int stored, int* result) {
  // What was queued is what the server is to answer.
  if (!flush_before_wait(result)) return false;
  // What came in while the queue went out is read first.
  if (pos_ < end_) return true;
  if (receive_failed_) {
    *result = kLinkClosed;
    return false;
  }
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
    restart_buffer();
    ssize_t n = transport_->receive(block_.get(), capacity_, remaining_ms(deadline),
                                    keyboard_.wait_fd());
    if (n < 0) {
      closed_ = true;
      error_ = transport_->error();
      *result = kLinkClosed;
      return false;
    }
    if (n > 0) {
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
