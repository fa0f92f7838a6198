#ifndef TESTING_FAKES_H_
#define TESTING_FAKES_H_

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/console.h"
#include "common/keyboard.h"
#include "common/transport.h"


namespace testing {

// Time moves only when told to, or when a fake waits. The connections of
// one run may read and move it from their own threads.
class FakeClock : public common::Clock {
 public:
  int64_t monotonic_millis() override {
    std::lock_guard<std::mutex> reading(lock_);
    return now_ms_;
  }
  common::LocalTime local_time() override {
    std::lock_guard<std::mutex> reading(lock_);
    return local_;
  }
  void sleep_millis(int ms) override { advance(ms); }
  void advance(int64_t ms) {
    std::lock_guard<std::mutex> moving(lock_);
    now_ms_ += ms;
    local_.millis += static_cast<int>(ms % 1000);
    local_.second += static_cast<int>(ms / 1000);
  }
  // The local time is utc_offset_minutes_ ahead of UTC (0: the zone is UTC).
  common::LocalTime utc_time() override {
    std::lock_guard<std::mutex> reading(lock_);
    common::LocalTime t = common::add_minutes(local_, -utc_offset_minutes_);
    t.millis = 0;
    return t;
  }
  // Guards the time while a run is under way; a test sets the fields
  // below directly before the run and reads them after it.
  std::mutex lock_;
  common::LocalTime local_{2026, 12, 23, 10, 20, 30, 0};
  int utc_offset_minutes_ = 0;
  int64_t now_ms_ = 1000000;
};

// Records every byte written.
class FakeConsole : public common::Console {
 public:
  explicit FakeConsole(bool terminal = false, int rows = 25)
      : terminal_(terminal), rows_(rows) {}
  void write(std::string_view bytes) override { bytes_.append(bytes); }
  void flush() override {}
  bool is_terminal() override { return terminal_; }
  int rows() override { return rows_; }
  int columns() override { return 80; }
  void write_error(std::string_view text) override { errors_.append(text); }
  // A terminal is taken to be the standard error as well.
  bool error_is_output() override { return error_is_output_.value_or(terminal_); }
  void set_error_is_output(bool same) { error_is_output_ = same; }
  const std::string& bytes() const { return bytes_; }
  // What went to the standard error.
  const std::string& errors() const { return errors_; }
  void clear() { bytes_.clear(); }

 private:
  bool terminal_;
  int rows_;
  std::optional<bool> error_is_output_;
  std::string bytes_;
  std::string errors_;
};

// Keys pressed by the test. Waiting advances the fake clock and may press
// the keys planned for that moment.
class FakeKeyboard : public common::Keyboard {
 public:
  explicit FakeKeyboard(FakeClock& clock, bool terminal = true)
      : clock_(clock), terminal_(terminal) {}
  int peek() override { return keys_.empty() ? common::kNoKey : keys_.front(); }
  int take() override {
    if (keys_.empty()) return common::kNoKey;
    int k = keys_.front();
    keys_.pop_front();
    return k;
  }
  int wait_fd() override { return terminal_ ? 0 : -1; }
  void wait_for_key(int timeout_ms) override {
    if (!keys_.empty()) return;
    clock_.advance(timeout_ms);
    if (!on_wait_.empty()) {
      int k = on_wait_.front();
      on_wait_.pop_front();
      if (k != common::kNoKey) keys_.push_back(k);
    }
  }
  std::string read_line() override { return line_; }
  void press(int key) { keys_.push_back(key); }
  // Keys that arrive one at each later wait (kNoKey: nothing that time).
  void press_on_wait(int key) { on_wait_.push_back(key); }
  std::string line_;

 private:
  FakeClock& clock_;
  bool terminal_;
  std::deque<int> keys_;
  std::deque<int> on_wait_;
};

// A scripted news server behind the transport seam: it serves chunks of
// bytes once the client has sent a given number of lines, and records
// every line the client sent. When nothing is due, a receive waits out its
// time on the fake clock (so a silent server is a time-out).
class ScriptedTransport : public common::Transport {
 public:
  explicit ScriptedTransport(FakeClock& clock) : clock_(clock) {}
  // bytes become readable once the client has sent after_lines lines.
  void serve(std::string bytes, int after_lines = 0) {
    chunks_.push_back({std::move(bytes), after_lines});
  }
  // The connection closes once everything due is read and the client has
  // sent after_lines lines.
  void close_after(int after_lines) { close_after_ = after_lines; }
  // Called when a receive finds nothing due (before time passes).
  std::function<void()> on_idle;
  // How far an idle receive moves the clock; -1: its whole time-out.
  int idle_step_ms = -1;

  ssize_t send_some(const char* data, size_t n, int, int) override;
  ssize_t receive(char* data, size_t cap, int timeout_ms, int) override;
  std::string error() override { return "connection closed by the server"; }

  // Every complete line the client sent, without CR LF.
  std::vector<std::string> lines() const;
  const std::string& sent() const { return sent_; }
  // What each send call brought, in order.
  const std::vector<std::string>& writes() const { return writes_; }

 private:
  struct Chunk {
    std::string bytes;
    int after_lines;
  };
  int lines_sent() const;
  FakeClock& clock_;
  std::deque<Chunk> chunks_;
  int close_after_ = -1;
  std::string sent_;
  std::vector<std::string> writes_;
};

// Hands out the prepared transport (which the test keeps, so that it can
// read what was sent after the run), or fails with a message.
class FakeConnector : public common::Connector {
 public:
  std::unique_ptr<common::Transport> connect(const std::string& server_text, int,
                                             std::string* error) override;
  common::Transport* transport_ = nullptr;
  std::string error_ = "cannot connect";
  std::vector<std::string> servers_;
};

}  // namespace testing

#endif  // TESTING_FAKES_H_
