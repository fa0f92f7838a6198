/*
 * Reads a settings file whole and returns a message for each line whose setting cannot be taken.
 * Both public functions get their lines from file_lines and find the table row a line belongs to;
 * setting_line_fault then cuts out the value and hands it to the check for the row's type. A line
 * that only resembles a setting gets a message about its spelling instead. The helpers pass their
 * findings up as strings, where the empty string means no fault, and the public functions put the
 * file name and line number in front.
 */
#include "fetcher/run/settings_check.h"

#include <cctype>
#include <stdexcept>

#include "common/line_reader.h"
#include "common/tcp_transport.h"
#include "common/text.h"
#include "common/tls_transport.h"
#include "fetcher/run/config.h"
#include "fetcher/run/setting_table.h"

namespace fetcher {

namespace {

// The lines of a settings file. A lone CR ends a line too, as the walk
// reads the subscription file.
std::vector<std::string> file_lines(common::Files& files, const std::string& name) {
  auto file = files.open(name, common::Files::Mode::kRead);
  common::LineReader reader(*file);
  std::vector<std::string> lines;
  std::string raw;
  while (reader.next(&raw)) {
    // A piece after a lone CR becomes an entry of its own, so the line numbers the callers work
    // out from the index count such pieces too.
    for (std::string& line : common::split_at_lone_cr(raw)) lines.push_back(std::move(line));
  }
  file->close();
  return lines;
}

// The key as the messages name it ("color", not "color ").
std::string shown_key(const SettingRow& row) { return common::trim_right(row.key); }

// setting_number decides how the text is read and what the row allows; its verdict is put into
// words here. An empty value is no fault, so "$max_len:" passes.
std::string number_fault(const SettingRow& row, const std::string& value) {
  if (value.empty()) return "";
  int32_t n = 0;
  const std::string shown = common::visible(value);
  switch (setting_number(row, value, &n)) {
    case SettingNumber::kTaken:
      return "";
    case SettingNumber::kNotANumber:
      return "'" + shown + "' is not a number";
    case SettingNumber::kNot32Bits:
      return "'" + shown + "' does not fit a 32-bit number";
    case SettingNumber::kNot16Bits:
      return "'" + shown + "' does not fit a 16-bit number";
    case SettingNumber::kOutOfRange:
      return shown + " is out of range: " + row.range_text;
  }
  return "";
}

// Splits at commas and blanks and skips empty pieces, so "7,0,0,7" and "7, 0 0 7" both give four
// numbers, while "7,0,0" gives three and is refused.
std::string colors_fault(const std::string& value) {
  std::vector<std::string> numbers;
  std::string current;
  // The added comma ends the last number, which would otherwise stay in current and not be
  // counted.
  for (char c : value + ",") {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!current.empty()) numbers.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  const char* kWanted = "four colour numbers from 0 to 15 (text fg,bg and status fg,bg)";
  if (numbers.size() != 4) return "'" + common::visible(value) + "' is not " + kWanted;
  for (const std::string& number : numbers) {
    if (!is_number_text(number)) return "'" + common::visible(value) + "' is not " + kWanted;
    int32_t n = 0;
    try {
      n = common::numeric_value(number);
    } catch (const common::NumberOutOfRange&) {
      // A number too big to convert becomes -1, so it fails the range test below and gets the same
      // message as 16.
      n = -1;
    }
    if (n < 0 || n > 15) return "'" + common::visible(value) + "' is not " + kWanted;
  }
  return "";
}

// What is wrong with the value of one setting's line; "" when nothing is.
std::string value_fault(common::Files& files, const SettingRow& row, const std::string& value) {
  switch (row.type) {
    case SettingType::kNumber16:
    case SettingType::kNumber32:
      return number_fault(row, value);
    case SettingType::kHex:
      // An empty value passes, as the loop has nothing to look at. A "0x" prefix is refused at its
      // x.
      for (char c : value) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
          return "'" + common::visible(value) + "' is not a hexadecimal number";
        }
      }
      return "";
    case SettingType::kColors:
      return value.empty() ? "" : colors_fault(value);
    case SettingType::kOn: {
      const std::string word = common::to_lower(value);
      if (word.empty() || word == "on" || word == "off") return "";
      return "'" + common::visible(value) + "' is neither on nor off";
    }
    case SettingType::kText:
      break;
  }
  // row.text points to a member of Settings, so comparing it picks out the three text settings
  // that have a form to check. Other texts, the password among them, reach the last return
  // unexamined.
  if (value.empty() || row.text == nullptr) return "";
  if (row.text == &Settings::server) {
    common::ServerAddress address;
    std::string error;
    if (!common::parse_server_address(value, &address, &error)) return common::visible(error);
    return "";
  }
  if (row.text == &Settings::ca_file) {
    const std::string shown = "'" + common::visible(value) + "'";
    // Asked before the open, so that a directory gets a message of its own.
    if (files.is_directory(value)) return shown + " is a directory, not a file of certificates";
    try {
      // Opening and closing shows that the file can be read; its contents are not looked at.
      files.open(value, common::Files::Mode::kRead)->close();
    } catch (const common::IoError& e) {
      return "cannot read " + common::visible(e.what());
    }
    return "";
  }
  if (row.text == &Settings::pin_sha256) {
    if (!common::normalized_pin(value).empty()) return "";
    return "'" + common::visible(value) +
           "' is not a SHA-256 fingerprint (64 hexadecimal digits, colons allowed)";
  }
  return "";
}

// The value of a line that begins with key, as config_value reads it.
// Throws std::out_of_range for a character code above 255.
std::string line_value(const std::string& line, const std::string& key) {
  // Only the key's length is used, so the caller must have matched the key already. The remark is
  // cut off before the escapes are expanded: in "{35}s3cret" the code 35 is '#', which has to end
  // up in the value and not start a remark.
  std::string value = common::trim(line.substr(key.size()));
  size_t hash = value.find('#');
  if (hash != std::string::npos) value = common::trim_right(value.substr(0, hash));
  return expand_escapes(value);
}

// The fault of a line that holds row's setting; "" when there is none.
std::string setting_line_fault(common::Files& files, const SettingRow& row,
                               const std::string& line) {
  std::string value;
  try {
    value = line_value(line, row.key);
  } catch (const std::out_of_range& e) {
    // This message goes back as it is, without the setting's name that the faults below get in
    // front.
    return e.what();
  }
  std::string fault = value_fault(files, row, value);
  return fault.empty() ? "" : shown_key(row) + " " + fault;
}

// The casts keep bytes above 127 from reaching isalnum as negative numbers, for which its result
// is undefined.
bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

}  // namespace

std::vector<std::string> check_network_file(common::Files& files, const std::string& name) {
  std::vector<std::string> faults;
  const std::vector<std::string> lines = file_lines(files, name);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::string where = name + " line " + std::to_string(i + 1) + ": ";
    for (const SettingRow& row : setting_table()) {
      if (row.source == SettingSource::kSubscription) continue;
      const std::string key = row.key;
      if (common::starts_with_nocase(line, key)) {
        const std::string fault = setting_line_fault(files, row, line);
        if (!fault.empty()) faults.push_back(where + fault);
        // The first row in table order whose key or stem fits decides the line, so a line gives at
        // most one fault.
        break;
      }
      // The key's name without its "=" or blank, then anything but a name's
      // character: the setting written another way, which no reader takes.
      const std::string stem = key.substr(0, key.size() - 1);
      // "sockdelay 30" is caught because a blank follows the stem; "sockdelays=30" goes on with a
      // letter and is left alone as a different name.
      if (common::starts_with_nocase(line, stem) &&
          (line.size() == stem.size() || !is_name_char(line[stem.size()]))) {
        faults.push_back(where + "a " + shown_key(row) + " setting not written as '" +
                         (key.back() == ' ' ? key : stem + "=") + "value'");
        break;
      }
    }
  }
  return faults;
}

std::vector<std::string> check_subscription_file(common::Files& files, const std::string& name) {
  std::vector<std::string> faults;
  const std::vector<std::string> lines = file_lines(files, name);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string line = common::trim(lines[i]);
    if (line.empty() || line[0] != '$') continue;
    const std::string where = name + " line " + std::to_string(i + 1) + ": ";
    // The first colon ends the key, so the later ones in "$server: [::1]:119" stay in the value.
    const size_t colon = line.find(':');
    const SettingRow* row =
        colon == std::string::npos ? nullptr : subscription_setting(line.substr(0, colon + 1));
    if (row != nullptr) {
      const std::string fault = setting_line_fault(files, *row, line);
      if (!fault.empty()) faults.push_back(where + fault);
      continue;
    }
    // Lines without a colon and lines with an unknown key get here. mistyped_setting returns ""
    // for a command such as "$XHDR subject 1-10" and a fault for "$newmax: 1".
    const std::string fault = mistyped_setting(line);
    if (!fault.empty()) faults.push_back(where + fault);
  }
  return faults;
}

}  // namespace fetcher
