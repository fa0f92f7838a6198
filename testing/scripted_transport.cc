/*
 * Plays a server from a queue of byte chunks, each held back until the client has sent a given
 * number of lines. What the client sends is recorded, and counting newlines in that record is what
 * releases the chunks. When nothing is due, receiving advances the fake clock instead of waiting.
 * The connector lends the test's transport to the program, so the test can inspect it afterwards.
 */
#include "testing/fakes.h"

namespace testing {

int ScriptedTransport::lines_sent() const {
  int n = 0;
  for (char c : sent_) n += c == '\n';
  return n;
}

ssize_t ScriptedTransport::send_some(const char* data, size_t n, int, int) {
  sent_.append(data, n);
  writes_.emplace_back(data, n);
  return static_cast<ssize_t>(n);
}

ssize_t ScriptedTransport::receive(char* data, size_t cap, int timeout_ms, int) {
  // Chunks leave strictly in order: one that is due waits behind an earlier one that is not.
  if (!chunks_.empty() && chunks_.front().after_lines <= lines_sent()) {
    Chunk& c = chunks_.front();
    size_t n = c.bytes.size() < cap ? c.bytes.size() : cap;
    c.bytes.copy(data, n);
    c.bytes.erase(0, n);
    if (c.bytes.empty()) chunks_.pop_front();
    return static_cast<ssize_t>(n);
  }
  // Due chunks are handed out before the close is reported.
  if (close_after_ >= 0 && lines_sent() >= close_after_ &&
      (chunks_.empty() || chunks_.front().after_lines > lines_sent())) {
    return -1;
  }
  if (on_idle) on_idle();
  // Moves at least 1 ms, so polling with a zero timeout still reaches a deadline.
  int step = timeout_ms > 0 ? timeout_ms : 1;
  if (idle_step_ms > 0 && idle_step_ms < step) step = idle_step_ms;
  clock_.advance(step);
  return 0;
}

std::vector<std::string> ScriptedTransport::lines() const {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t lf = sent_.find('\n', start);
    if (lf == std::string::npos) break;
    size_t end = lf > start && sent_[lf - 1] == '\r' ? lf - 1 : lf;
    out.push_back(sent_.substr(start, end - start));
    start = lf + 1;
  }
  return out;
}

namespace {

// Lends a transport that the test owns.
class BorrowedTransport : public common::Transport {
 public:
  explicit BorrowedTransport(common::Transport& t) : t_(t) {}
  ssize_t send_some(const char* data, size_t n, int timeout_ms, int key_fd) override {
    return t_.send_some(data, n, timeout_ms, key_fd);
  }
  ssize_t receive(char* data, size_t cap, int timeout_ms, int key_fd) override {
    return t_.receive(data, cap, timeout_ms, key_fd);
  }
  std::string error() override { return t_.error(); }

 private:
  common::Transport& t_;
};

}  // namespace

std::unique_ptr<common::Transport> FakeConnector::connect(const std::string& server_text, int,
                                                          std::string* error) {
  servers_.push_back(server_text);
  if (transport_ == nullptr) {
    *error = error_;
    return nullptr;
  }
  common::Transport* t = transport_;
  // Each transport is lent once; another connect fails until the test sets a new one.
  transport_ = nullptr;
  return std::make_unique<BorrowedTransport>(*t);
}

}  // namespace testing
