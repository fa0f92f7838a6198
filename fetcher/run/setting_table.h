#ifndef FETCHER_RUN_SETTING_TABLE_H_
#define FETCHER_RUN_SETTING_TABLE_H_

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fetcher/run/settings.h"

namespace fetcher {

// Every setting of wattcp.cfg and of the subscription file, one row each:
// where its line stands, when it is read, how its value is read and which
// values it takes, the Settings member it sets, what the screen echoes when
// a directive sets it, and the rules in which it differs from the plain
// case. The start-up readers (config.cc), the walk's directives and its
// check for settings typed wrong (fetch_news.cc) and the look ahead
// (walk_ahead.cc) all work from this table and name no key of their own;
// the documentation test reads the keys from setting_table.cc. A new
// setting is one row (and its item in tavrin.rc(5)).

// The file a setting's line stands in, and the start-up step that reads it.
enum class SettingSource {
  kNetwork,       // wattcp.cfg, read before the screen is set up
  kMail,          // wattcp.cfg, read once the status line is up
  kSubscription,  // the subscription file
};

// When a line of the subscription file takes effect. (Every key of
// wattcp.cfg is read at start-up.)
enum class SettingWhen {
  kStartUp,    // read once at start-up; the walk writes its lines back as they are
  kDirective,  // from its line on, for the groups after it
  kBoth,       // at start-up, and again as a directive
  kNever,      // accepted and written back as it is; nothing reads it
};

// How the value is read.
enum class SettingType {
  kText,      // the value as config_value gives it
  kNumber16,  // numeric_value, which must fit 16 bits
  kNumber32,  // numeric_value, which must fit 32 bits
  kHex,       // hexadecimal digits; a value above 0 sets the member to its low 8 bits
  kColors,    // four numbers after one another (take_number, ","): text_colors, status_colors
  kOn,        // the word "on", in any case, sets the flag; anything else clears it
};

// What sets a row apart from the plain case, as bits.
enum SettingRule : unsigned {
  kPlain = 0,
  kEmptyKeeps = 1u << 0,           // an empty value leaves the member as it was
  kZeroIsMissing = 1u << 1,        // 0 counts as no value: if_empty applies, no range test
  kNegativeIsZero = 1u << 2,       // a value below 0 is taken as 0
  kWrittenBackAsZero = 1u << 3,    // the directive's line goes back as its keyword and " 0"
  kOnlyWithXover = 1u << 4,        // the directive is ignored whole while xover is 0
  kPicksBatchPattern = 1u << 5,    // sets batch_pattern: n????.hdr when non-zero, else n????.msg
  kShapesGroupCommands = 1u << 6,  // changes the commands of the groups after its line
  kReceiveTimeOut = 1u << 7,       // its range is the receive time-out's (sockdelay_ticks)
  kAsWritten = 1u << 8,            // text kept as written: no remark cut, no escapes
};

struct SettingRow {
  // The key at the start of a line, matched in any case; the start-up
  // messages name it as written here.
  const char* key = "";
  SettingSource source = SettingSource::kSubscription;
  SettingWhen when = SettingWhen::kStartUp;
  SettingType type = SettingType::kNumber32;
  // The member set: number for the number types and kHex, text for kText,
  // flag for kOn. For a number, flag (when set) records whether the line
  // gave a value at all.
  int32_t Settings::*number = nullptr;
  std::string Settings::*text = nullptr;
  bool Settings::*flag = nullptr;
  // A number's value when its line is missing or its value empty.
  int32_t if_empty = 0;
  // The numbers taken, beyond what the width allows; range_text says what
  // they mean in the message for a value outside them.
  int32_t low = std::numeric_limits<int32_t>::min();
  int32_t high = std::numeric_limits<int32_t>::max();
  const char* range_text = nullptr;
  // The directive's screen echo: this label, then the value.
  const char* echo = nullptr;
  unsigned rules = kPlain;
};

// The rows, network settings first, each file's in the order its start-up
// step reads them.
std::span<const SettingRow> setting_table();

// The subscription file's setting with this keyword, the key with its
// ":" ("$max_len:"), in any case; null when there is none.
const SettingRow* subscription_setting(std::string_view keyword);

// The row of a wattcp.cfg key ("sockdelay="); null when there is none.
const SettingRow* network_setting(std::string_view key);

// True when name, in any case, is the name of a setting of the
// subscription file: its key without "$" and ":" ("MAX_LEN", "x-mailer").
bool is_setting_name(std::string_view name);

// What is wrong with a "$" line of the subscription file that is not a
// setting as written, when it cannot be a command either: "" for a
// command. A line that begins with the name of a setting is a setting
// typed wrong ("$max_len 50000", "$pass secret"), and a keyword of one
// word before a ":" that names no setting is an unknown setting ("$newmax:
// 1"). Commands ("$LIST ACTIVE", "$XHDR subject 1-10") have neither form.
// The text never quotes the line's value (it may be a password).
std::string mistyped_setting(const std::string& line);

// True for a decimal number as a setting's value takes it: an optional
// sign, digits, and an optional fraction ("30", "-5", "2.5").
bool is_number_text(std::string_view text);

// Whether the start-up step reads the row, and whether the walk applies it
// as a directive.
bool read_at_start_up(const SettingRow& row);
bool read_as_directive(const SettingRow& row);

// What a value text gives a number setting.
enum class SettingNumber { kTaken, kNot32Bits, kNot16Bits, kOutOfRange, kNotANumber };

// The number of a value text (numeric_value) as the setting takes it: a
// decimal number (a sign, digits, a fraction rounded away) in the row's
// width and range, after its rules (kZeroIsMissing, kNegativeIsZero); a
// remark from "#" on is dropped first, and an empty text is 0. *n is the
// number taken, or the number read when it is out of range.
SettingNumber setting_number(const SettingRow& row, const std::string& value, int32_t* n);

// A directive's value text as the setting takes it (setting_number);
// nullopt when the value cannot be taken, *fault then saying why ("the
// value does not fit 16 bits").
std::optional<int32_t> directive_setting(const SettingRow& row, const std::string& value,
                                         std::string* fault);

// Sets the row's number member to n, and what goes with it (kPicksBatchPattern).
void set_number(const SettingRow& row, int32_t n, Settings* s);

}  // namespace fetcher

#endif  // FETCHER_RUN_SETTING_TABLE_H_
