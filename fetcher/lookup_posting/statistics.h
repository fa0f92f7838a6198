#ifndef FETCHER_LOOKUP_POSTING_STATISTICS_H_
#define FETCHER_LOOKUP_POSTING_STATISTICS_H_

#include <string>

#include "fetcher/run/session.h"

namespace fetcher {

// The sender of the status message: a fixed address of the local system.
constexpr const char* kStatusSender = "tavrin@localhost";

// Writes the statistics trailer (TOTAL, TIME, END) as one log entry.
void write_statistics(Session& s);
// Starts a status message in spool\m0000.msg (appended): the seven lines
// of its header.
void start_status_message(Session& s);
// Appends text + LF to the status message file.
void append_status_line(Session& s, const std::string& text);

}  // namespace fetcher

#endif  // FETCHER_LOOKUP_POSTING_STATISTICS_H_
