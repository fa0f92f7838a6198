#ifndef FETCHER_RUN_RUN_H_
#define FETCHER_RUN_RUN_H_

#include <string>

#include "fetcher/run/session.h"

namespace fetcher {

// The default "$server:" host of a new subscription file.
constexpr const char* kDefaultServer = "localhost";

// One whole run of the fetcher with the command-line argument text (a
// subscription file name, "/POST" or empty). Returns the exit status;
// every way out restores the terminal. lock, when given, is taken at
// start-up before anything in the directory changes.
int run_fetcher(Platform& platform, const std::string& argument,
                common::RunLock* lock = nullptr);

// The steps of a run, in order; each may end it by throwing RunExit or
// RunEnd. Exposed for tests.
void start_up(Session& s, const std::string& argument);
void greet_and_login(Session& s);
// AUTHINFO USER / PASS when a password is set; a refusal ends the run.
void login(Session& s);

// The closing steps of error_exit after the run threw RunExit; returns
// the exit status.
int finish_error_exit(Session& s, const RunExit& exit);

// The lines of a new subscription file, each ended by CR LF.
std::string default_subscription_file();
// The stem of the subscription file name: up to its first "." in the
// last path component.
std::string companion_stem(const std::string& config_file);

// Appends text + CR LF to "tavrin.log" (opened and closed for every line).
void log_line(Session& s, const std::string& text);
// Writes the run's date line, the first of its lines in the log, unless it
// was written already.
void log_date_line(Session& s);

// Why a run failed, for whoever looks later: the line goes to the log (a
// log that cannot be written does not hide the first failure) and, when
// the standard output is not a terminal, to the standard error too, so
// that an unattended run tells why it failed.
void report_failure(Session& s, const std::string& line);
// Its two halves: the line into the log, when the log can be written;
// the line to the standard error when the standard output is no terminal.
void log_failure(Session& s, const std::string& line);
void tell_unattended(Session& s, const std::string& line);

}  // namespace fetcher

#endif  // FETCHER_RUN_RUN_H_
