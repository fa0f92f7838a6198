#ifndef FETCHER_RETRIEVAL_FETCH_NEWS_H_
#define FETCHER_RETRIEVAL_FETCH_NEWS_H_

#include <string>
#include <vector>

#include "common/files.h"
#include "fetcher/run/session.h"

namespace fetcher {

// The temporary subscription file, written line by line during the walk,
// in a run of one connection (see Session::new_subscription_file).
constexpr const char* kNewSubscriptionFile = "news.$$$";
// Where a command directive's reply goes when the line names no file.
constexpr const char* kResponseFile = "tavrin.rsp";

// The fetch after the greeting, the login and the posting: the articles
// ordered by Message-ID, the NEWGROUPS query, then the walk of the
// subscription file (directives applied, groups fetched), each line going
// into the new copy, and finish_run.
void fetch_news(Session& s);
// The numbers (from 1, as the walk counts them) of the subscription
// file's group lines.
std::vector<int> group_line_numbers(common::Files& files, const std::string& config_file);
// The groups the subscription file names, in lower case, read as the walk
// reads its lines.
std::vector<std::string> subscribed_group_names(common::Files& files,
                                                const std::string& config_file);

// Applies one stripped directive line ("$..."): a setting is applied,
// echoed and written to out as its table says; any other line is a
// command sent to the server whose reply goes into a file.
void apply_directive(Session& s, const std::string& line, common::File& out);

// Completes the new copy of the subscription file (the current line when
// the walk broke off inside it, then the rest unchanged), puts it in place
// of the old one in one step, and writes the statistics trailer. Also run
// by error_exit while the walk is open.
void finish_run(Session& s);

// For a run that stops inside a group: the group's log line, with the
// pointer the subscription file keeps and what the run stored of it, as a
// finished group gets. Nothing when no group is being fetched.
void log_stopped_group(Session& s);
// The statistics trailer of a walk whose finish_run failed before it
// wrote it; nothing when it is written or no walk began.
void write_due_statistics(Session& s);

// Makes the names of the files this run wrote durable: syncs the spool
// directory and every directory in s.unsynced_directories (the local news
// spool's). Each file was synced itself as it was finished.
void sync_written(Session& s);

// The date and time of a new-groups query: "yymmdd hhmmss", local time.
std::string newgroups_date(const common::LocalTime& t);
// The new-groups list file for the date file: up to its "." + "grn".
std::string newgroups_list_file(const std::string& date_file);

}  // namespace fetcher

#endif  // FETCHER_RETRIEVAL_FETCH_NEWS_H_
