#ifndef FETCHER_RUN_RUN_H_
#define FETCHER_RUN_RUN_H_

#include <string>
#include <vector>

#include "fetcher/run/session.h"

namespace fetcher {

// The default "$server:" host of a new subscription file.
constexpr const char* kDefaultServer = "localhost";

// What the command line's options ask of a run.
struct RunOptions {
  bool quiet = false;  // -q: only warnings, errors and the summary line
  // The netrc file that may give the login (fetcher/run/password.h); "":
  // none.
  std::string netrc_file;
};

// One whole run of the fetcher with the command-line argument text (a
// subscription file name, "/POST" or empty). Returns the exit status;
// every way out restores the terminal. lock, when given, is taken at
// start-up before anything in the directory changes. A run whose
// settings were read ends with one summary line on the screen (see
// run_summary).
int run_fetcher(Platform& platform, const std::string& argument,
                common::RunLock* lock = nullptr, const RunOptions& options = {});

// A run over several subscription files, one connection each, all
// fetched at the same time into the one working directory; one file is
// the run above. Start-up reads every file first, and one that cannot be
// used ends the run before any connection is made. Each connection's
// lines go to the screen behind its server's name; the run ends with one
// summary line for all of them. A server that fails leaves the others to
// finish (the status is then kExitServerFailed).
int run_fetcher(Platform& platform, const std::vector<std::string>& files,
                common::RunLock* lock = nullptr, const RunOptions& options = {});

// The run's last line: "Summary: 345 articles fetched, 2 posted, 12 killed,
// 1 failed; exit status 0". failed counts the queued articles that the
// run meant to post and that stay queued (refused, unreadable, or a server
// that allows no posting).
std::string run_summary(const RunCounters& counters, int32_t posted, int32_t failed,
                        int status);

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
// log that cannot be written does not hide the first failure), to the
// screen (a quiet run's too) and to the standard error, unless that is the
// file the screen's lines go to already (">>log 2>&1", one terminal), so
// that every line shows once wherever the user looks.
void report_failure(Session& s, const std::string& line);
// Its first half: the line into the log, when the log can be written.
void log_failure(Session& s, const std::string& line);

}  // namespace fetcher

#endif  // FETCHER_RUN_RUN_H_
