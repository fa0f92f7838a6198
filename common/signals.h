#ifndef COMMON_SIGNALS_H_
#define COMMON_SIGNALS_H_

#include <termios.h>

#include <string>

namespace common {

// SIGINT, SIGTERM and SIGHUP ask the run to end in order at its next wait;
// a second signal while that runs ends the process at once (status 130)
// after writing the terminal-restore bytes. SIGPIPE is ignored.
void install_signal_handlers();
// True once a stop signal has arrived.
bool stop_requested();
// Readable (a self-pipe) once a stop signal has arrived, for poll().
int stop_fd();
// Bytes the handler writes to standard output before an immediate end
// (terminal restore). Must be set outside the handler.
void set_emergency_restore(const std::string& bytes);
// The terminal mode the handler puts back on standard input before an
// immediate end.
void set_emergency_termios(const termios& mode);
// For tests and for a run that handles the stop: forget the signal.
void clear_stop_request();

}  // namespace common

#endif  // COMMON_SIGNALS_H_
