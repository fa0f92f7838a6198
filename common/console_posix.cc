#include "common/console.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace common {

StdoutConsole::StdoutConsole() : tty_(isatty(STDOUT_FILENO) == 1) {}

StdoutConsole::~StdoutConsole() { flush(); }

void StdoutConsole::write(std::string_view bytes) {
  if (used_ + bytes.size() > sizeof buffer_) flush();
  if (bytes.size() > sizeof buffer_) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a closed standard output is not the run's failure
      done += static_cast<size_t>(n);
    }
    return;
  }
  std::memcpy(buffer_ + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  // On a terminal every piece goes out at once, so that prompts and
  // counters show while the program waits; a log or pipe gets whole lines.
  if (tty_ || bytes.find('\n') != std::string_view::npos) flush();
}

void StdoutConsole::flush() {
  size_t done = 0;
  while (done < used_) {
    ssize_t n = ::write(STDOUT_FILENO, buffer_ + done, used_ - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  used_ = 0;
}

bool StdoutConsole::is_terminal() { return tty_; }

void StdoutConsole::write_error(std::string_view text) {
  flush();  // what came before it stays before it
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

bool StdoutConsole::error_is_output() {
  struct stat out;
  struct stat err;
  if (fstat(STDOUT_FILENO, &out) != 0 || fstat(STDERR_FILENO, &err) != 0) return false;
  return out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

int StdoutConsole::rows() {
  winsize ws;
  if (tty_ && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) return ws.ws_row;
  return 25;
}

int StdoutConsole::columns() {
  winsize ws;
  if (tty_ && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace common
