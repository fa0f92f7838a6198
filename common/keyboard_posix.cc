/*
 * Turns the bytes a terminal sends on standard input into key codes and lends the terminal back
 * for typed lines. fill() moves bytes from the descriptor to pending_ and from there, decoded, to
 * queue_; peek() and take() run it first, so they never see a half-decoded sequence. The
 * constructor saves the terminal's mode in g_saved before going raw, and restore() and read_line()
 * depend on that copy.
 */
#include "common/keyboard.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "common/signals.h"
#include "common/wait_hook.h"

namespace common {

namespace {

termios g_saved;

// How long to wait for the rest of an escape sequence after a lone ESC
// byte: terminals send a special key's bytes in one write.
constexpr int kSequenceWaitMs = 30;

// A hang-up counts as readable, so that the read() after it finds the end of input; a failed or
// interrupted poll() counts as not readable.
bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) > 0 && (p.revents & (POLLIN | POLLHUP));
}

}  // namespace

TerminalKeyboard::TerminalKeyboard() {
  tty_ = isatty(STDIN_FILENO) == 1;
  if (!tty_ || tcgetattr(STDIN_FILENO, &g_saved) != 0) {
    tty_ = false;
    return;
  }
  termios raw = g_saved;
  // No echo, no line buffering, no flow control; ISIG stays so that
  // Ctrl-C is still the interrupt. Output processing is left alone.
  raw.c_lflag &= ~(ECHO | ICANON | IEXTEN);
  raw.c_iflag &= ~(IXON | ICRNL | INLCR | ISTRIP);
  // With both at zero, read() returns at once with whatever is there, even nothing.
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
    raw_ = true;
    set_emergency_termios(g_saved);
  }
}

TerminalKeyboard::~TerminalKeyboard() { restore(); }

void TerminalKeyboard::restore() {
  if (raw_) {
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    raw_ = false;
  }
}

void TerminalKeyboard::fill() {
  if (!tty_) return;
  // When the queue is full, the remaining bytes wait in pending_ until take() makes room.
  while (count_ < static_cast<int>(sizeof queue_ / sizeof queue_[0])) {
    if (pending_.empty()) {
      if (!readable(STDIN_FILENO, 0)) return;
      char buf[64];
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) return;
      pending_.append(buf, static_cast<size_t>(n));
    }
    unsigned char c = static_cast<unsigned char>(pending_[0]);
    if (c != kEsc) {
      pending_.erase(0, 1);
      queue_[count_++] = c;
      continue;
    }
    // ESC alone may be the key or the start of a sequence, so only this case waits for more bytes.
    if (pending_.size() == 1 && readable(STDIN_FILENO, kSequenceWaitMs)) {
      char buf[64];
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n > 0) pending_.append(buf, static_cast<size_t>(n));
    }
    if (pending_.size() >= 2 && (pending_[1] == '[' || pending_[1] == 'O')) {
      // CSI: parameters and intermediates up to a final byte 0x40..0x7e;
      // SS3: one more byte.
      size_t end = 2;
      if (pending_[1] == '[') {
        while (end < pending_.size() &&
               !(pending_[end] >= 0x40 && pending_[end] <= 0x7e)) {
          ++end;
        }
      }
      // For ESC [ 1 5 ~ the scan stops at index 4, the final byte, and end becomes 5, so all five
      // bytes go as one key. A sequence without its final byte is dropped as far as it came.
      end = end < pending_.size() ? end + 1 : pending_.size();
      pending_.erase(0, end);
      queue_[count_++] = kOtherKey;
      continue;
    }
    // Only the ESC goes; a byte behind it becomes a key of its own in the next round.
    pending_.erase(0, 1);
    queue_[count_++] = kEsc;
  }
}

int TerminalKeyboard::peek() {
  fill();
  return count_ > 0 ? queue_[0] : kNoKey;
}

int TerminalKeyboard::take() {
  fill();
  if (count_ == 0) return kNoKey;
  int key = queue_[0];
  for (int i = 1; i < count_; ++i) queue_[i - 1] = queue_[i];
  --count_;
  return key;
}

int TerminalKeyboard::wait_fd() { return tty_ ? STDIN_FILENO : -1; }

void TerminalKeyboard::wait_for_key(int timeout_ms) {
  // Bytes already read no longer wake poll(), so waiting here would sleep over them.
  if (count_ > 0 || !pending_.empty()) return;
  pollfd fds[2];
  nfds_t n = 0;
  if (tty_) fds[n++] = {STDIN_FILENO, POLLIN, 0};
  // After a stop request this descriptor would end each wait at once, so it is left out.
  if (stop_fd() >= 0 && !stop_requested()) fds[n++] = {stop_fd(), POLLIN, 0};
  BlockingWait waiting;
  poll(fds, n, timeout_ms);
}

std::string TerminalKeyboard::read_line() {
  std::string line;
  if (!tty_) return line;
  BlockingWait waiting;
  // Keys already queued count as typed.
  restore();
  for (;;) {
    int key = count_ > 0 ? take() : kNoKey;
    if (key == kNoKey) {
      char c;
      if (stop_requested()) break;
      // Short waits let the loop notice a stop request within about 100 ms.
      if (!readable(STDIN_FILENO, 100)) continue;
      if (read(STDIN_FILENO, &c, 1) != 1) break;
      key = static_cast<unsigned char>(c);
      if (key == '\n' || key == '\r') break;
      line += static_cast<char>(key);
      continue;
    }
    if (key == '\n' || key == '\r') break;
    // kOtherKey is 256, no byte, and so drops out of the line.
    if (key < 256) line += static_cast<char>(key);
  }
  termios raw = g_saved;
  raw.c_lflag &= ~(ECHO | ICANON | IEXTEN);
  raw.c_iflag &= ~(IXON | ICRNL | INLCR | ISTRIP);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  raw_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  return line;
}

}  // namespace common
