#ifndef FETCHER_RUN_CONFIG_H_
#define FETCHER_RUN_CONFIG_H_

#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/files.h"
#include "fetcher/run/settings.h"

namespace fetcher {

// A setting whose value cannot be used; what() names the setting and file.
class SettingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Configuration lines are "key value # remark". A key stands at the very
// start of a line and is compared without regard to case; the first line
// with the key counts. The value loses the blanks at both ends and
// everything from the first "#", then goes through expand_escapes.
// Returns "" when no line has the key.
// as_written keeps the value as it stands: no remark, no escapes (a
// command line, whose "#" and double quotes are its own).
std::string config_value(common::Files& files, const std::string& config_file,
                         const std::string& key, bool as_written = false);

// Drops double quotes and turns "{c1,c2,...}" lists of decimal character
// codes into those characters ({13,10} is CR LF, {35} the only way to a
// "#"). Throws std::out_of_range for a code above 255.
std::string expand_escapes(const std::string& text);

// The start-up readers: each reads the rows of its source in
// setting_table(), in the table's order, and throws SettingError for a
// value that cannot be used.
//
// The keys of wattcp.cfg read before the screen is set up (my_ip=,
// $com_int=, $tick=, sockdelay=, color , statusline ), then the colour
// rules. REQUIRES: the file exists.
void read_network_settings(common::Files& files, const std::string& config_file,
                           Settings* settings);
// The rest of wattcp.cfg: domainslist=, popserver=, popuser= (made into
// mail_address), ka9q=, idbuffer=.
void read_mail_settings(common::Files& files, const std::string& config_file,
                        Settings* settings);
// The keys of the subscription file read at start-up. The caller applies
// sockdelay to the link afterwards.
void read_subscription_settings(common::Files& files, const std::string& config_file,
                                Settings* settings);

// "popuser=" (or "user"), "@" + popserver when it has no "@", "." + the
// domain when it then has no ".".
std::string build_mail_address(const std::string& popuser, const std::string& popserver,
                               const std::string& domain);

// The receive time-out for sockdelay seconds: sockdelay x 18.2, rounded,
// halves to even. Throws SettingError outside 1 to 1800 seconds.
uint16_t sockdelay_ticks(int32_t sockdelay);

}  // namespace fetcher

#endif  // FETCHER_RUN_CONFIG_H_
