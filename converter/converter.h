#ifndef CONVERTER_CONVERTER_H_
#define CONVERTER_CONVERTER_H_

#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/dir_search.h"
#include "common/files.h"

namespace converter {

// The converter's exit status.
enum ExitStatus {
  kExitOk = 0,       // done, also when there was nothing to do
  kExitFailure = 1,  // a file-system failure, a corrupt REPLIES file, ...
  kExitUsage = 2,    // the usage text was printed
  kExitInUse = 3,    // another run holds the working directory's lock
};

// Ends an operation with a message and a status (thrown; run_converter
// prints the message and returns the status).
struct ConverterExit {
  std::string message;
  int status;
};

// The state of one converter run: the platform it works on and the
// message-file counters, which run on over every input of the run.
struct Converter {
  Converter(common::Files& f, common::Console& c) : files(f), console(c), search(f) {}
  common::Files& files;
  common::Console& console;
  common::DirSearch search;
  int16_t news_counter = 0;  // next n????.mes number to try
  int16_t mail_counter = 0;  // next m????.mes number to try
  // The lower-case names of the non-empty files in vemnu\, listed on the
  // run's first next_message_name: one directory scan per run, not one per
  // name (split.cc).
  std::set<std::string> taken_names;
  // Every file of vemnu\ from the same listing: lower-case name -> the
  // name as it stands, so that a message file is opened under its own
  // spelling, or created without a search for another one.
  std::map<std::string, std::string> existing_names;
  bool taken_names_listed = false;
  // The same for the queue in spool/ (qr): n????.out, n????.snt and
  // m????.out names already there, listed on the first queued message.
  std::set<std::string> queued_names;
  bool queued_names_listed = false;
  int16_t queue_news_counter = 1;  // next spool/n????.out number to try
  int16_t queue_mail_counter = 1;  // next spool/m????.out number to try
  // An input was kept because it is damaged: the run goes on with the
  // others and ends with kExitFailure.
  bool failed = false;
  // The time of the run in seconds since 1970 (the news spool's filing
  // times); -1: the system's clock.
  int64_t now = -1;
  // Prints text and a line end.
  void say(const std::string& text) {
    console.write(text);
    console.write("\n");
  }
};

// One whole run with the program's arguments (without the program name).
// Returns the exit status.
int run_converter(Converter& c, const std::vector<std::string>& args);

// Prints the usage text.
void print_usage(Converter& c);

}  // namespace converter

#endif  // CONVERTER_CONVERTER_H_
