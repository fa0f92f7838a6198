/*
 * Turns SIGINT, SIGTERM and SIGHUP into a flag to query and a pipe end to poll, so that a blocked
 * poll wakes up. The first signal only raises the count and writes one byte to the pipe. A further
 * one before clear_stop_request writes the stored restore bytes, sets the stored terminal mode and
 * ends the process.
 */
#include "common/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace common {

namespace {

std::atomic<int> g_signals{0};
int g_pipe[2] = {-1, -1};
// Written by the handler before an immediate end; set before any signal.
char g_restore[256];
std::atomic<size_t> g_restore_len{0};
termios g_termios;
std::atomic<bool> g_have_termios{false};

void on_stop_signal(int) {
  int saved_errno = errno;
  // fetch_add returns the count before this signal: 0 for the first, 1 or more for a later one.
  if (g_signals.fetch_add(1) >= 1) {
    size_t n = g_restore_len.load();
    if (n > 0) {
      ssize_t ignored = write(STDOUT_FILENO, g_restore, n);
      (void)ignored;
    }
    if (g_have_termios.load()) tcsetattr(STDIN_FILENO, TCSANOW, &g_termios);
    _exit(130);
  }
  if (g_pipe[1] >= 0) {
    char c = 1;
    ssize_t ignored = write(g_pipe[1], &c, 1);
    (void)ignored;
  }
  errno = saved_errno;
}

}  // namespace

void install_signal_handlers() {
  if (g_pipe[0] < 0 && pipe(g_pipe) == 0) {
    for (int fd : g_pipe) {
      // Non-blocking, so that a full pipe cannot hang the handler and the read loop in
      // clear_stop_request ends once the pipe is empty.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool stop_requested() { return g_signals.load() > 0; }

int stop_fd() { return g_pipe[0]; }

void set_emergency_restore(const std::string& bytes) {
  size_t n = bytes.size() < sizeof g_restore ? bytes.size() : sizeof g_restore;
  // Length 0 hides the buffer during the copy, so that a handler interrupting it writes no
  // half-replaced bytes.
  g_restore_len.store(0);
  std::memcpy(g_restore, bytes.data(), n);
  g_restore_len.store(n);
}

void set_emergency_termios(const termios& mode) {
  g_have_termios.store(false);
  g_termios = mode;
  g_have_termios.store(true);
}

void clear_stop_request() {
  g_signals.store(0);
  if (g_pipe[0] >= 0) {
    char buf[64];
    while (read(g_pipe[0], buf, sizeof buf) > 0) {
    }
  }
}

}  // namespace common
