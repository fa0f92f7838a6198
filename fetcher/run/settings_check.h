#ifndef FETCHER_RUN_SETTINGS_CHECK_H_
#define FETCHER_RUN_SETTINGS_CHECK_H_

#include <string>
#include <vector>

#include "common/files.h"

namespace fetcher {

// The start-up check of a settings file, before the link is opened: every
// line that holds a setting of the table (setting_table.h), wherever it
// stands and whether it is read at start-up or as a directive, is checked
// as its setting takes it, and every line that is a setting typed wrong is
// a fault. Returns one line per fault, in the file's order, each naming the
// file, the line number and the setting:
//   "tavrin.rc line 4: $NEW_MAX: -5 is out of range: articles, 0 or more"
// A fault never quotes a text value (it may be a password). Empty: nothing
// is wrong.
//
// The checks beyond a number's width and range: "$server:" is an address
// parse_server_address takes (a port from 1 to 65535), "$cafile:" a file
// that can be read, "$pin:" a SHA-256 fingerprint, "$com_int=" hexadecimal
// digits, "color " four palette numbers (0 to 15), "statusline " on or
// off. In wattcp.cfg, whose other lines belong to other programs, a line
// that begins with one of the table's names but not with its key
// ("sockdelay 30", "statusline=on") is a setting typed wrong.
// REQUIRES: the file exists.
std::vector<std::string> check_network_file(common::Files& files, const std::string& name);
std::vector<std::string> check_subscription_file(common::Files& files, const std::string& name);

}  // namespace fetcher

#endif  // FETCHER_RUN_SETTINGS_CHECK_H_
