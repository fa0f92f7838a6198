#include "fetcher/run/config.h"

#include <algorithm>
#include <cmath>

#include "common/line_reader.h"
#include "common/text.h"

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
    for (;;) {
      long code = 0;
      size_t digits_start = i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        code = code * 10 + (text[i] - '0');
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
                         const std::string& key) {
  auto file = files.open(config_file, common::Files::Mode::kRead);
  common::LineReader reader(*file);
  std::string line;
  while (reader.next(&line)) {
    if (!starts_with_nocase(line, key)) continue;
    std::string value = common::trim(line.substr(key.size()));
    size_t hash = value.find('#');
    if (hash != std::string::npos) value = common::trim_right(value.substr(0, hash));
    try {
      return expand_escapes(value);
    } catch (const std::out_of_range& e) {
      throw SettingError("'" + key + "' in " + config_file + ": " + e.what());
    }
  }
  return "";
}

namespace {

int32_t number_setting(const std::string& value, const std::string& key,
                       const std::string& file) {
  try {
    return numeric_value(value);
  } catch (const common::NumberOutOfRange&) {
    throw SettingError("'" + key + "' in " + file + ": '" + value +
                       "' does not fit a 32-bit number");
  }
}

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
    value = (value * 16 + d) & 0xFFFFFF;
  }
  return value;
}

}  // namespace

uint16_t sockdelay_ticks(int32_t sockdelay) {
  if (sockdelay < 1 || sockdelay > 1800) {
    throw SettingError("'sockdelay=' " + std::to_string(sockdelay) +
                       " is out of range: the receive time-out is 1 to 1800 seconds");
  }
  return static_cast<uint16_t>(std::nearbyint(sockdelay * 18.2));
}

void read_network_settings(common::Files& files, const std::string& config_file,
                           Settings* s) {
  auto value = [&](const char* key) { return config_value(files, config_file, key); };
  s->my_ip = value("my_ip=");
  int com = hex_value(value("$com_int="));
  if (com > 0) s->com_int = com & 0xFF;
  s->online_since_ticks = number_setting(value("$tick="), "$tick=", config_file);
  s->sockdelay = number_setting(value("sockdelay="), "sockdelay=", config_file);
  if (s->sockdelay != 0) sockdelay_ticks(s->sockdelay);  // reject early

  std::string colors = value("color ");
  int32_t c[4];
  for (int32_t& n : c) {
    try {
      n = common::take_number(colors, ',');
    } catch (const common::NumberOutOfRange&) {
      throw SettingError("'color ' in " + config_file + " holds a number that does not fit");
    }
  }
  s->text_colors = {c[0], c[1]};
  s->status_colors = {c[2], c[3]};
  s->status_line_enabled = common::to_lower(value("statusline ")) == "on";
  if (s->text_colors.foreground == s->text_colors.background) s->text_colors = {7, 0};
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
  std::string domain = config_value(files, config_file, "domainslist=");
  std::string server = config_value(files, config_file, "popserver=");
  std::string user = config_value(files, config_file, "popuser=");
  s->mail_address = build_mail_address(user, server, domain);
  s->ka9q_root = config_value(files, config_file, "ka9q=");
  std::string megabytes = config_value(files, config_file, "idbuffer=");
  if (!megabytes.empty()) {
    int32_t n = number_setting(megabytes, "idbuffer=", config_file);
    if (n < 1 || n > 4096) {
      throw SettingError("'idbuffer=' " + megabytes + " in " + config_file +
                         " is out of range: the message-ID buffer takes 1 to 4096 megabytes");
    }
    s->id_buffer_megabytes = n;
  }
}

void read_subscription_settings(common::Files& files, const std::string& config_file,
                                Settings* s) {
  auto value = [&](const char* key) { return config_value(files, config_file, key); };
  auto number = [&](const char* key) { return number_setting(value(key), key, config_file); };
  s->server = value("$server:");
  s->msg_id = number("$MSG_ID:");
  s->msg_date = number("$MSG_DATE:");
  std::string mailer = value("$X-MAILER:");
  if (!mailer.empty()) s->x_mailer = mailer;
  s->keep_buf = number("$KEEP_BUF:");
  s->xover = number("$XOVER:");
  s->cmd_stack_set = !value("$CMD_STACK:").empty();
  s->cmd_stack = s->cmd_stack_set ? number("$CMD_STACK:") : kDefaultCmdStack;
  s->group_stack =
      value("$GROUP_STACK:").empty() ? kDefaultGroupStack : std::max(number("$GROUP_STACK:"), 0);
  s->t_max = number("$T_MAX:");
  if (s->t_max == 0) s->t_max = 3600;
  s->no_posting = number("$No_Posting:");
  s->nntp_user = value("$user:");
  s->nntp_pass = value("$pass:");
  s->starttls = number("$starttls:");
  s->compress = number("$compress:");
  s->ca_file = value("$cafile:");
  s->pin_sha256 = value("$pin:");
}

}  // namespace fetcher
