// tavrin: fetches news from an NNTP server into rnews batches, and posts
// the articles queued in the spool directory.

#include <cstdio>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/console.h"
#include "common/files.h"
#include "common/keyboard.h"
#include "common/run_lock.h"
#include "common/signals.h"
#include "common/tcp_transport.h"
#include "common/text.h"
#include "fetcher/run/password.h"
#include "fetcher/run/run.h"
#include "fetcher/run/session.h"

namespace {

// Printed to stdout by --help and to stderr by usage_error, so a change to an option or an exit
// status has to be made here as well.
const char kUsage[] =
    "Usage: tavrin [-q] [SUBSCRIPTION-FILE... | /POST]\n"
    "       tavrin --help | --version\n"
    "\n"
    "Logs in to the news server named by the subscription file's $server:\n"
    "line, posts the articles queued as spool/n????.out, and brings every\n"
    "group of the subscription file up to date. /POST only posts.\n"
    "Several subscription files, each naming its own server, are fetched at\n"
    "the same time into this directory, one connection each.\n"
    "\n"
    "  -q, --quiet           print only warnings, errors and the summary line\n"
    "                        (as $quiet: 1 does); the log is written as always\n"
    "  -h, --help            this text\n"
    "  --version             the version\n"
    "  --                    what follows is a file name, even with a '-'\n"
    "\n"
    "Reads, in the working directory:\n"
    "  wattcp.cfg            network settings (must exist)\n"
    "  tavrin.rc             subscription file (created with defaults when\n"
    "                        missing); another name may be given instead,\n"
    "                        which must exist\n"
    "  $version              first line: the default X-Mailer text\n"
    "Writes:\n"
    "  tavrin.log            one line per event of every run\n"
    "  tavrin.rc             rewritten with each group's new article pointer\n"
    "  spool/                rnews batches n????.msg and the area index\n"
    "                        (made when missing)\n"
    "  spool.lck             held while a run works in the directory\n"
    "\n"
    "Exit status: 0 done, 1 program error, 2 usage error, 3 link error,\n"
    "4 wrong or missing parameter (a setting that cannot be used, a\n"
    "subscription file that does not exist), 5 user break, 6 greeting refused,\n"
    "7 login refused or asked for, 8 wattcp.cfg not found,\n"
    "9 another run is working in this directory,\n"
    "10 articles stay queued: the server allows no posting,\n"
    "11 articles stay queued: the server refused them,\n"
    "12 several servers: one or more failed while the others finished.\n"
    "1 to 9 win over 10 and 11, 11 over 10.\n";

// A command line the program does not take: what was wrong, the usage
// text, status 2.
int usage_error(const std::string& what) {
  // The message can quote an argument as typed, so it goes through %s; used as the format itself,
  // a "%" in it would be read as a conversion.
  std::fprintf(stderr, "tavrin: %s\n", what.c_str());
  std::fputs(kUsage, stderr);
  std::fputs("Try 'tavrin --help' for more information.\n", stderr);
  return fetcher::kExitUsage;
}

}  // namespace

// Reads the command line in two passes, then builds the console, keyboard, clock, files and
// connector and hands them to run_fetcher, whose result becomes the exit status. Usage errors
// return before the signal handlers are installed or any of those objects exists.
int main(int argc, char** argv) {
  std::vector<std::string> arguments;
  bool options_end = false;
  fetcher::RunOptions options;
  // --help and --version win wherever they stand, and touch nothing.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // What follows "--" is a file name, so "-- --help" names a file and does not ask for help.
    if (arg == "--") break;
    // Done in a pass of its own so that an unknown option standing before --help cannot turn the
    // answer into a usage error.
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("tavrin %s\n", NEWSKIT_VERSION);
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Only the first "--" is dropped; a second one is kept as a file name.
    if (!options_end && arg == "--") {
      options_end = true;
      continue;
    }
    if (!options_end && (arg == "-q" || arg == "--quiet")) {
      options.quiet = true;
      continue;
    }
    // Short options cannot be joined, and a "-" alone is refused here too, since it also starts
    // with a dash.
    if (!options_end && !arg.empty() && arg[0] == '-') {
      return usage_error("unknown option '" + arg + "'");
    }
    // Subscription files, one connection each; or /POST alone.
    if (arg.empty()) return usage_error("an empty subscription file name");
    arguments.push_back(arg);
  }
  for (const std::string& arg : arguments) {
    // Checked once the list is complete, because /POST may stand before or after a file name. Case
    // does not matter, and a single /POST goes on to run_fetcher like any other argument.
    if (arguments.size() > 1 && common::to_upper(arg) == "/POST") {
      return usage_error("/POST stands alone: it takes no subscription file");
    }
  }

  common::install_signal_handlers();
  common::StdoutConsole console;
  common::TerminalKeyboard keyboard;
  common::SystemClock clock;
  common::PosixFiles files;
  common::TcpConnector connector;
  fetcher::Platform platform{console, keyboard, clock, files, connector};
  common::FileRunLock lock;
  // The name is worked out here from the environment and passed in as an option; find_password
  // skips the netrc step when it is given an empty name.
  options.netrc_file = fetcher::netrc_file_name();
  // No arguments at all is not an error here: the list is passed on empty.
  int status = fetcher::run_fetcher(platform, arguments, &lock, options);
  // The status is held in a variable so that pending output is written and the terminal put back
  // before the program ends.
  console.flush();
  keyboard.restore();
  return status;
}
