/*
 * Ties each configuration key to the Settings member it sets, in one constant table, and supplies
 * the lookups and number checks that work from it. A line's key leads to its row; the row and the
 * value text then go to setting_number, which directive_setting wraps to turn a refusal into
 * words, and an accepted number is stored with set_number. The lookups scan from the top and
 * return pointers into the table, which stay valid for the whole run. No function here keeps state
 * between calls.
 */
#include "fetcher/run/setting_table.h"

#include <algorithm>
#include <cctype>

#include "common/text.h"

namespace fetcher {

namespace {

using Source = SettingSource;
using Type = SettingType;
using When = SettingWhen;

// One row per setting; see setting_table.h for the columns. The rows of
// each source stand in the order its start-up step reads them, so that of
// two bad values the first is the one reported.
constexpr SettingRow kSettings[] = {
    // wattcp.cfg, before the screen is set up.
    {.key = "my_ip=", .source = Source::kNetwork, .type = Type::kText, .text = &Settings::my_ip},
    {.key = "$com_int=",
     .source = Source::kNetwork,
     .type = Type::kHex,
     .number = &Settings::com_int},
    {.key = "$tick=", .source = Source::kNetwork, .number = &Settings::online_since_ticks},
    {.key = "sockdelay=",
     .source = Source::kNetwork,
     .number = &Settings::sockdelay,
     .low = 1,
     .high = 1800,
     .range_text = "the receive time-out is 1 to 1800 seconds",
     .rules = kReceiveTimeOut},
    {.key = "color ", .source = Source::kNetwork, .type = Type::kColors},
    {.key = "statusline ",
     .source = Source::kNetwork,
     .type = Type::kOn,
     .flag = &Settings::status_line_enabled},
    // wattcp.cfg, once the status line is up.
    {.key = "domainslist=",
     .source = Source::kMail,
     .type = Type::kText,
     .text = &Settings::mail_domain},
    {.key = "popserver=",
     .source = Source::kMail,
     .type = Type::kText,
     .text = &Settings::pop_server},
    {.key = "popuser=", .source = Source::kMail, .type = Type::kText, .text = &Settings::pop_user},
    {.key = "ka9q=", .source = Source::kMail, .type = Type::kText, .text = &Settings::ka9q_root},
    {.key = "idbuffer=",
     .source = Source::kMail,
     .number = &Settings::id_buffer_megabytes,
     .low = 1,
     .high = 4096,
     .range_text = "the message-ID buffer takes 1 to 4096 megabytes",
     .rules = kEmptyKeeps},

    // The subscription file at start-up.
    {.key = "$server:", .type = Type::kText, .text = &Settings::server},
    {.key = "$MSG_ID:", .number = &Settings::msg_id},
    {.key = "$MSG_DATE:", .number = &Settings::msg_date},
    {.key = "$X-MAILER:", .type = Type::kText, .text = &Settings::x_mailer, .rules = kEmptyKeeps},
    {.key = "$KEEP_BUF:", .number = &Settings::keep_buf},
    {.key = "$XOVER:",
     .number = &Settings::xover,
     .low = 0,
     .high = 2,
     .range_text = "0, 1 or 2"},
    {.key = "$CMD_STACK:",
     .number = &Settings::cmd_stack,
     .flag = &Settings::cmd_stack_set,
     .if_empty = kDefaultCmdStack,
     .low = 0,
     .range_text = "a number of commands, 0 or more"},
    {.key = "$GROUP_STACK:",
     .when = When::kBoth,
     .number = &Settings::group_stack,
     .if_empty = kDefaultGroupStack,
     .rules = kNegativeIsZero},
    {.key = "$T_MAX:",
     .number = &Settings::t_max,
     .if_empty = 3600,
     .low = 0,
     .range_text = "seconds, 0 or more",
     .rules = kZeroIsMissing},
    {.key = "$No_Posting:", .number = &Settings::no_posting},
    {.key = "$user:", .type = Type::kText, .text = &Settings::nntp_user},
    {.key = "$pass:", .type = Type::kText, .text = &Settings::nntp_pass},
    {.key = "$pass_command:",
     .type = Type::kText,
     .text = &Settings::nntp_pass_command,
     .rules = kAsWritten},
    {.key = "$starttls:", .number = &Settings::starttls},
    {.key = "$compress:", .number = &Settings::compress},
    {.key = "$cafile:", .type = Type::kText, .text = &Settings::ca_file},
    {.key = "$pin:", .type = Type::kText, .text = &Settings::pin_sha256},
    {.key = "$quiet:", .number = &Settings::quiet},
    {.key = "$connections:",
     .number = &Settings::connections,
     .if_empty = 1,
     .low = 1,
     .high = kMaxConnections,
     .range_text = "1 to 16 connections"},
    {.key = "$remember_days:",
     .number = &Settings::remember_days,
     .if_empty = 30,
     .low = 0,
     .high = 3650,
     .range_text = "days, 0 (remember none) to 3650"},

    // The subscription file's directives between groups.
    {.key = "$DEBUG:",
     .when = When::kDirective,
     .type = Type::kNumber16,
     .number = &Settings::debug_flags,
     .low = 0,
     .range_text = "0 or more",
     .echo = "Debug="},
    {.key = "$MAX_LEN:",
     .when = When::kDirective,
     .number = &Settings::max_len,
     .low = 0,
     .range_text = "bytes, 0 or more",
     .echo = "Max_Len=",
     .rules = kShapesGroupCommands},
    {.key = "$MAX_ARTICLE:",
     .when = When::kDirective,
     .number = &Settings::max_article,
     .low = 0,
     .range_text = "articles, 0 or more",
     .echo = "Max_Article=",
     .rules = kShapesGroupCommands},
    {.key = "$NEW_MAX:",
     .when = When::kDirective,
     .number = &Settings::new_max,
     .low = 0,
     .range_text = "articles, 0 or more",
     .echo = "New_Max=",
     .rules = kShapesGroupCommands},
    {.key = "$MSG_MAX:",
     .when = When::kDirective,
     .number = &Settings::msg_max,
     .low = 0,
     .range_text = "articles, 0 or more",
     .echo = "Msg_Max="},
    {.key = "$GET_HDR:",
     .when = When::kDirective,
     .type = Type::kNumber16,
     .number = &Settings::get_hdr,
     .low = 0,
     .range_text = "0 or more",
     .rules = kOnlyWithXover | kPicksBatchPattern | kShapesGroupCommands},
    {.key = "$RESCAN:",
     .when = When::kDirective,
     .type = Type::kNumber16,
     .number = &Settings::rescan,
     .low = 0,
     .range_text = "articles, 0 or more",
     .echo = "RESCAN=",
     .rules = kWrittenBackAsZero | kShapesGroupCommands},

    // Accepted and kept, read by nothing.
    {.key = "$KA9Q:", .when = When::kNever, .type = Type::kText},
    {.key = "$TIME_OUT:", .when = When::kNever, .type = Type::kText},
};

// The size test turns a prefix match into a whole match: without it "$max_len:5" would pass for
// the key "$MAX_LEN:".
bool equal_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && common::starts_with_nocase(a, b);
}

}  // namespace

std::span<const SettingRow> setting_table() { return kSettings; }

const SettingRow* subscription_setting(std::string_view keyword) {
  for (const SettingRow& row : kSettings) {
    // The source test keeps the two files' keys apart, so "sockdelay=" finds nothing here although
    // the table has it. The keyword must bring its "$" and ":", as the whole key is compared.
    if (row.source == Source::kSubscription && equal_nocase(keyword, row.key)) return &row;
  }
  return nullptr;
}

const SettingRow* network_setting(std::string_view key) {
  for (const SettingRow& row : kSettings) {
    // Rows of both wattcp.cfg steps match, so a caller that serves one step has to look at
    // row.source as well. The key's last character counts: "color " is found only with its blank.
    if (row.source != Source::kSubscription && equal_nocase(key, row.key)) return &row;
  }
  return nullptr;
}

bool is_setting_name(std::string_view name) {
  for (const SettingRow& row : kSettings) {
    if (row.source != Source::kSubscription) continue;
    std::string_view key = row.key;
    // Drops the "$" in front and the ":" behind: "$MAX_LEN:" has 9 characters, so 7 are taken from
    // index 1, giving "MAX_LEN". A key shorter than two characters would make the unsigned length
    // wrap.
    if (equal_nocase(name, key.substr(1, key.size() - 2))) return true;
  }
  return false;
}

// Meant for lines that subscription_setting has already failed to match: a correct "$max_len: 5"
// would be reported here too, because only the name is compared and not what follows it.
std::string mistyped_setting(const std::string& line) {
  // The search starts behind the "$" and skips blanks, so "$ max_len 5" is still recognised. A "$"
  // with nothing but blanks after it gives "".
  size_t start = line.find_first_not_of(" \t", 1);
  if (start == std::string::npos) return "";
  size_t end = start;
  // The name ends at the first character no key name uses, so "$max_len=5" yields "max_len"; "-"
  // is let through for "X-MAILER". The cast is needed because isalnum is undefined for a negative
  // char.
  while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) ||
                               line[end] == '_' || line[end] == '-')) {
    ++end;
  }
  const std::string name = line.substr(start, end - start);
  if (is_setting_name(name)) {
    return "a $" + common::to_upper(name) + " setting not written as $" +
           common::to_upper(name) + ": value";
  }
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return "";
  const std::string keyword = line.substr(0, colon);
  // A blank before the colon marks a command with arguments, which is left alone. "$newmax: 1" has
  // none and is reported as '$newmax:', without its value.
  if (keyword.find_first_of(" \t") != std::string::npos) return "";
  return "'" + common::visible(keyword) + ":' is not a setting";
}

// Takes no blanks, so callers trim first. Digits must come before the point but need not follow
// it: "5." passes, while ".5", "-" and "" do not.
bool is_number_text(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const size_t digits = i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == digits) return false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  }
  // Anything left over refuses the text: "9k" stops at the "k", one short of its end.
  return i == text.size();
}

// A kBoth row such as "$GROUP_STACK:" passes this test and read_as_directive, a kNever row
// neither. The wattcp.cfg rows pass here as well, so this does not tell the files apart.
bool read_at_start_up(const SettingRow& row) {
  return row.when == When::kStartUp || row.when == When::kBoth;
}

bool read_as_directive(const SettingRow& row) {
  return row.when == When::kDirective || row.when == When::kBoth;
}

// Checks go from form to width to range, and the first that fails names the result. The form is
// checked on a trimmed copy without the remark, while the conversion gets the value as given: " 9
// # a remark" is checked as "9" and gives 9.
SettingNumber setting_number(const SettingRow& row, const std::string& value, int32_t* n) {
  // A directive's value comes as it stands in its line, a remark and all.
  std::string text = value.substr(0, value.find('#'));
  text = common::trim(text);
  // Empty text is let through and counts as 0, which still meets the range test below: a row whose
  // low is 1 refuses it. Using if_empty for an empty value is otherwise left to the caller.
  if (!text.empty() && !is_number_text(text)) return SettingNumber::kNotANumber;
  try {
    *n = common::numeric_value(value);
  } catch (const common::NumberOutOfRange&) {
    // The exception comes before the assignment, so *n keeps what the caller put there, as it does
    // for kNotANumber.
    return SettingNumber::kNot32Bits;
  }
  // Width goes before range: for "$DEBUG:", whose low is 0, -32769 is reported as not fitting 16
  // bits and -1 as out of range.
  if (row.type == Type::kNumber16 && (*n < -32768 || *n > 32767)) return SettingNumber::kNot16Bits;
  // Has to come before the range test, which if_empty is not put through: "$T_MAX: 0" becomes 3600
  // here.
  if (*n == 0 && (row.rules & kZeroIsMissing)) {
    *n = row.if_empty;
    return SettingNumber::kTaken;
  }
  // The range is tested on the number as read, before negatives are raised to 0. "$GROUP_STACK:"
  // sets no low, so -4 gets past and becomes 0; with a low of 0 it would be refused instead.
  if (*n < row.low || *n > row.high) return SettingNumber::kOutOfRange;
  if (row.rules & kNegativeIsZero) *n = std::max(*n, 0);
  return SettingNumber::kTaken;
}

// Leaves *fault untouched when the value is taken, so callers should judge by the optional and not
// by the text. Nothing is stored in Settings here.
std::optional<int32_t> directive_setting(const SettingRow& row, const std::string& value,
                                         std::string* fault) {
  int32_t n = 0;
  switch (setting_number(row, value, &n)) {
    case SettingNumber::kTaken:
      return n;
    case SettingNumber::kNot32Bits:
      *fault = "the value does not fit 32 bits";
      return std::nullopt;
    case SettingNumber::kNot16Bits:
      *fault = "the value does not fit 16 bits";
      return std::nullopt;
    case SettingNumber::kNotANumber:
      *fault = "the value is not a number";
      return std::nullopt;
    // range_text may be null, and adding a null pointer to a string is undefined, hence the empty
    // text in its place.
    case SettingNumber::kOutOfRange:
      *fault = std::string("the value is out of range: ") +
               (row.range_text != nullptr ? row.range_text : "");
      return std::nullopt;
  }
  return std::nullopt;
}

// The row must have a number member, since going through a null member pointer is undefined. n is
// stored unchecked, so it should come from setting_number, and the row's flag is not touched.
void set_number(const SettingRow& row, int32_t n, Settings* s) {
  s->*row.number = n;
  if (row.rules & kPicksBatchPattern) s->batch_pattern = n != 0 ? "n????.hdr" : "n????.msg";
}

}  // namespace fetcher
