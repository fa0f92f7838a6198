// The configuration readers: the input is a configuration file (wattcp.cfg
// and the subscription file use the same reader).
//
// Invariants:
//  - config_value gives, for each key tried, the value of the first line
//    (LF or CR LF ended; the last may lack its end) that begins with the
//    key in any letter case: blanks trimmed, cut at "#", escapes expanded;
//    "" when no line has it; a code above 255 is a SettingError;
//  - expand_escapes gives back any text written as "{c1,c2,...}" codes,
//    leaves text without "{" and '"' alone, never lengthens its text, and
//    throws nothing but std::out_of_range;
//  - the three settings readers throw nothing but SettingError, and what
//    they accept is in range (sockdelay 0 or 1 to 1800 seconds, the
//    message-ID buffer 1 to 4096 megabytes).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/text.h"
#include "fetcher/run/config.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr char kFile[] = "wattcp.cfg";

std::vector<std::string> file_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    if (lf == std::string::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    std::string line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = lf + 1;
  }
  return lines;
}

// nullopt: the value holds a code above 255.
std::optional<std::string> expected_value(const std::vector<std::string>& lines,
                                          const std::string& key) {
  for (const std::string& line : lines) {
    if (!common::starts_with_nocase(line, key)) continue;
    std::string value = common::trim(line.substr(key.size()));
    size_t hash = value.find('#');
    if (hash != std::string::npos) value = common::trim_right(value.substr(0, hash));
    try {
      return fetcher::expand_escapes(value);
    } catch (const std::out_of_range&) {
      return std::nullopt;
    }
  }
  return std::string();
}

void check_key(testing::MemoryFiles& files, const std::vector<std::string>& lines,
               const std::string& key) {
  std::optional<std::string> got;
  try {
    got = fetcher::config_value(files, kFile, key);
  } catch (const fetcher::SettingError&) {
    got = std::nullopt;
  }
  const auto expected = expected_value(lines, key);
  FUZZ_CHECK(got == expected, "config_value for '" + fuzz::shown(key) + "' gave '" +
                                  (got ? fuzz::shown(*got) : "an error") + "', expected '" +
                                  (expected ? fuzz::shown(*expected) : "an error") + "'");
}

void check_escapes(const std::string& text) {
  std::string out;
  try {
    out = fetcher::expand_escapes(text);
    FUZZ_CHECK(out.size() <= text.size(), "expand_escapes lengthened '" + fuzz::shown(text) + "'");
  } catch (const std::out_of_range&) {
  }
  if (text.find_first_of("{\"") == std::string::npos) {
    FUZZ_CHECK(out == text, "expand_escapes changed plain text '" + fuzz::shown(text) + "'");
  }
  if (text.empty()) return;
  // Every byte of the text as a code: one list, and one list per byte.
  std::string list = "{";
  std::string singles;
  for (unsigned char c : text) {
    if (list.size() > 1) list += ',';
    list += std::to_string(c);
    singles += "{" + std::to_string(c) + "}";
  }
  list += "}";
  FUZZ_CHECK(fetcher::expand_escapes(list) == text && fetcher::expand_escapes(singles) == text,
             "the codes of '" + fuzz::shown(text) + "' do not expand back to it");
}

template <typename F>
void check_reader(F read) {
  fetcher::Settings settings;
  try {
    read(&settings);
  } catch (const fetcher::SettingError&) {
    return;
  }
  FUZZ_CHECK(settings.sockdelay == 0 || (settings.sockdelay >= 1 && settings.sockdelay <= 1800),
             "sockdelay " + std::to_string(settings.sockdelay) + " was accepted");
  FUZZ_CHECK(settings.id_buffer_megabytes >= 1 && settings.id_buffer_megabytes <= 4096,
             "idbuffer " + std::to_string(settings.id_buffer_megabytes) + " was accepted");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  testing::MemoryFiles files;
  files.set(kFile, text);
  const std::vector<std::string> lines = file_lines(text);

  std::vector<std::string> keys = {"my_ip=", "sockdelay=", "color ", "$server:", "idbuffer="};
  // A key of the input's own: its first line up to the first ":", "=" or
  // blank (case changed, so that the comparison's case rule is tried).
  if (!lines.empty()) {
    size_t end = lines[0].find_first_of(":= ");
    if (end != std::string::npos && end > 0) {
      std::string key = lines[0].substr(0, end + 1);
      keys.push_back(common::to_upper(key));
      keys.push_back(common::to_lower(key));
    }
  }
  for (const std::string& key : keys) check_key(files, lines, key);

  for (const std::string& line : lines) check_escapes(line);

  check_reader([&](fetcher::Settings* s) { fetcher::read_network_settings(files, kFile, s); });
  check_reader([&](fetcher::Settings* s) { fetcher::read_mail_settings(files, kFile, s); });
  check_reader([&](fetcher::Settings* s) { fetcher::read_subscription_settings(files, kFile, s); });
  return 0;
}
