/*
 * Turns the "key value" lines of a configuration file into fields of Settings, driven by the rows
 * of setting_table(). For each row of the wanted source, read_rows gets the text through
 * config_value, which opens and scans the file afresh, and treats it by the row's type; a value
 * refused on the way leaves as a SettingError. The public readers differ in the source they name
 * and in what they do once the rows are stored: the network reader replaces unusable colour pairs,
 * the mail reader composes the address.
 */
#include "fetcher/run/config.h"

#include <cmath>

#include "common/line_reader.h"
#include "common/text.h"
#include "fetcher/run/setting_table.h"

namespace fetcher {

using common::numeric_value;
using common::starts_with_nocase;

std::string expand_escapes(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      ++i;
      continue;
    }
    if (c != '{') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    // Each pass takes one code and the character after it: for {13,10} the first appends 13 and
    // steps over the comma, the second appends 10 and leaves at the brace. A pass that finds no
    // digits appends a zero byte, and text that ends before the brace ends the list without an
    // error.
    for (;;) {
      long code = 0;
      size_t digits_start = i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        code = code * 10 + (text[i] - '0');
        // Tested after every digit, so code gets no higher than 2559 before the throw and a long
        // run of digits cannot overflow it.
        if (code > 255) {
          throw std::out_of_range("character code {" + text.substr(digits_start, 4) +
                                  "... is above 255");
        }
        ++i;
      }
      out += static_cast<char>(code);
      if (i >= text.size()) break;
      if (text[i] == '}') {
        ++i;
        break;
      }
      ++i;  // a separator between two codes
    }
  }
  return out;
}

std::string config_value(common::Files& files, const std::string& config_file,
                         const std::string& key, bool as_written) {
  auto file = files.open(config_file, common::Files::Mode::kRead);
  common::LineReader reader(*file);
  std::string line;
  while (reader.next(&line)) {
    // Only the beginning of the line is compared, so a key has to bring its own delimiter, as
    // "popuser=" or "color " do; without it a longer key with the same first letters would match
    // too.
    if (!starts_with_nocase(line, key)) continue;
    std::string value = common::trim(line.substr(key.size()));
    if (as_written) return value;
    // The remark is cut off before the escapes are expanded, which is why a "#" written as {35}
    // survives. Double quotes do not protect a "#".
    size_t hash = value.find('#');
    if (hash != std::string::npos) value = common::trim_right(value.substr(0, hash));
    try {
      return expand_escapes(value);
    } catch (const std::out_of_range& e) {
      throw SettingError("'" + key + "' in " + config_file + ": " + e.what());
    }
  }
  // A key with nothing after it gives the same result, so callers cannot tell an empty setting
  // from a missing one.
  return "";
}

namespace {

// Reads hex digits up to the first other character: "60h" gives 0x60, and text that starts with no
// digit gives 0.
int hex_value(const std::string& text) {
  std::string s = common::trim(text);
  int value = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      break;
    }
    // The mask keeps the last six digits, so a long number cannot overflow the int: 1234567
    // becomes 0x234567.
    value = (value * 16 + d) & 0xFFFFFF;
  }
  return value;
}

// A number setting's value; a value the row does not take is a
// SettingError naming the key and the file.
void read_number(const SettingRow& row, const std::string& value, const std::string& file,
                 Settings* s) {
  // The flag records whether a value was given; it is set before the empty case returns, so a
  // missing key clears it.
  if (row.flag != nullptr) s->*row.flag = !value.empty();
  if (value.empty()) {
    if (!(row.rules & kEmptyKeeps)) set_number(row, row.if_empty, s);
    return;
  }
  int32_t n = 0;
  switch (setting_number(row, value, &n)) {
    case SettingNumber::kTaken:
      set_number(row, n, s);
      return;
    case SettingNumber::kNot32Bits:
    case SettingNumber::kNot16Bits:
      throw SettingError("'" + std::string(row.key) + "' in " + file + ": '" + value +
                         "' does not fit a " +
                         (row.type == SettingType::kNumber16 ? "16" : "32") + "-bit number");
    case SettingNumber::kNotANumber:
      throw SettingError("'" + std::string(row.key) + "' in " + file + ": '" + value +
                         "' is not a number");
    case SettingNumber::kOutOfRange:
      // Called for the SettingError it throws, not for its result; the throw below words the error
      // for the other rows.
      if (row.rules & kReceiveTimeOut) sockdelay_ticks(n);
      throw SettingError("'" + std::string(row.key) + "' " + value + " in " + file +
                         " is out of range: " + row.range_text);
  }
}

void read_colors(const SettingRow& row, std::string value, const std::string& file,
                 Settings* s) {
  int32_t c[4];
  for (int32_t& n : c) {
    try {
      n = common::take_number(value, ',');
    } catch (const common::NumberOutOfRange&) {
      throw SettingError("'" + std::string(row.key) + "' in " + file +
                         " holds a number that does not fit");
    }
  }
  // Stored only after all four numbers are read, so a throw above leaves both pairs as they were.
  s->text_colors = {c[0], c[1]};
  s->status_colors = {c[2], c[3]};
}

// Reads the rows of one source that are read at start-up, in the table's
// order.
void read_rows(common::Files& files, const std::string& config_file, SettingSource source,
               Settings* s) {
  for (const SettingRow& row : setting_table()) {
    if (row.source != source || !read_at_start_up(row)) continue;
    const std::string value = config_value(files, config_file, row.key, row.rules & kAsWritten);
    switch (row.type) {
      case SettingType::kText:
        if (!value.empty() || !(row.rules & kEmptyKeeps)) s->*row.text = value;
        break;
      case SettingType::kNumber16:
      case SettingType::kNumber32:
        read_number(row, value, config_file, s);
        break;
      case SettingType::kHex:
        // Zero, no digits or a missing key leaves the field alone; of a longer number only the low
        // byte is kept.
        if (int n = hex_value(value); n > 0) s->*row.number = n & 0xFF;
        break;
      case SettingType::kColors:
        read_colors(row, value, config_file, s);
        break;
      case SettingType::kOn:
        // Anything but "on", in whatever case, clears the flag, and so does a missing key.
        s->*row.flag = common::to_lower(value) == "on";
        break;
    }
  }
}

// The row whose range is the receive time-out's (sockdelay=).
const SettingRow& receive_time_out_row() {
  for (const SettingRow& row : setting_table()) {
    if (row.rules & kReceiveTimeOut) return row;
  }
  // A table without this row is a mistake in the program, not in a user's file, hence logic_error
  // and not SettingError.
  throw std::logic_error("the table of settings has no receive time-out");
}

}  // namespace

uint16_t sockdelay_ticks(int32_t sockdelay) {
  const SettingRow& row = receive_time_out_row();
  if (sockdelay < row.low || sockdelay > row.high) {
    throw SettingError("'" + std::string(row.key) + "' " + std::to_string(sockdelay) +
                       " is out of range: " + row.range_text);
  }
  // 1 second gives 18 ticks and 30 give 546; the upper limit of 1800 gives 32760, which still fits
  // the 16 bits.
  return static_cast<uint16_t>(std::nearbyint(sockdelay * 18.2));
}

void read_network_settings(common::Files& files, const std::string& config_file,
                           Settings* s) {
  read_rows(files, config_file, SettingSource::kNetwork, s);
  if (s->text_colors.foreground == s->text_colors.background) s->text_colors = {7, 0};
  // Asked first, because the pair {0, 0} set here is equal on purpose and must not be replaced by
  // the branch below.
  if (!s->status_line_enabled) {
    s->status_colors = {0, 0};
  } else if (s->status_colors.foreground == s->status_colors.background) {
    s->status_colors = {0, 7};
  }
}

std::string build_mail_address(const std::string& popuser, const std::string& popserver,
                               const std::string& domain) {
  std::string address = popuser.empty() ? "user" : popuser;
  if (address.find('@') == std::string::npos) address += "@" + popserver;
  if (address.find('.') == std::string::npos) address += "." + domain;
  return address;
}

void read_mail_settings(common::Files& files, const std::string& config_file,
                        Settings* s) {
  read_rows(files, config_file, SettingSource::kMail, s);
  s->mail_address = build_mail_address(s->pop_user, s->pop_server, s->mail_domain);
}

void read_subscription_settings(common::Files& files, const std::string& config_file,
                                Settings* s) {
  read_rows(files, config_file, SettingSource::kSubscription, s);
}

}  // namespace fetcher
