/*
 * Formats run results and hands them to two outputs: a statistics trailer for the log, and a
 * mail-style status message kept in the spool. The trailer is built from the session's counters
 * and the local clock. The status message must be started before lines are appended, because
 * starting it stores in the session the file name that each append uses to build its path.
 */
#include "fetcher/lookup_posting/statistics.h"

#include <cstdio>
#include <memory>

#include "common/clock.h"
#include "common/files.h"
#include "common/text.h"
#include "fetcher/run/run.h"

namespace fetcher {

namespace {

constexpr const char* kStatusMessageFile = "m0000.msg";

// The last two digits of value, as two characters.
std::string two_digits(int64_t value) {
  // Adding 100 keeps the leading zero: 5 gives "105", then "05". Higher digits are lost, so 100
  // gives "200", then "00".
  std::string text = std::to_string(100 + value);
  return text.substr(text.size() - 2);
}

// Seconds since midnight to the hundredth, as a number is printed: no
// trailing zeros, no point when whole, no 0 in front of the point.
std::string clock_value(const common::LocalTime& t) {
  int seconds = (t.hour * 60 + t.minute) * 60 + t.second;
  int hundredths = t.millis / 10;
  std::string text = seconds > 0 || hundredths == 0 ? std::to_string(seconds) : "";
  if (hundredths > 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%02d", hundredths);
    text += fraction;
    // With hundredths above 0 at most one zero can trail: 50 prints ".50" and becomes ".5", while
    // 5 stays ".05".
    if (text.back() == '0') text.pop_back();
  }
  return text;
}

}  // namespace

void write_statistics(Session& s) {
  const RunCounters& c = s.counters;
  const common::LocalTime now = s.platform.clock.local_time();
  const int32_t t = c.elapsed_seconds;
  log_line(s, "TOTAL:" + common::format_number(c.articles_total) + " Articles    " +
                  common::format_number(c.dupes_total) + " Dupes    " +
                  common::format_number(c.bytes_total) + " Bytes\r\n" +
                  (s.kill_file != nullptr
                       ? "KILLED:" + common::format_number(c.killed_total) + " Articles\r\n"
                       : "") +
                  "TIME: " + two_digits(t / 3600) + ":" + two_digits(t / 60 % 60) + ":" +
                  two_digits(t % 60) + "\r\n" +
                  "END: " + common::format_date(now) + " " + common::format_time(now));
}

void start_status_message(Session& s) {
  s.status_message_file = kStatusMessageFile;
  const common::LocalTime now = s.platform.clock.local_time();
  const common::LocalTime utc = s.platform.clock.utc_time();
  const std::string sender = kStatusSender;
  // The Message-ID's right side: the domain of the user's mail address.
  const std::string& address = s.settings.mail_address;
  const size_t at = address.rfind('@');
  std::string domain = at == std::string::npos ? "" : address.substr(at + 1);
  // An address such as "Name <user@host>" leaves "host>" here, which would break the Message-ID's
  // own brackets, so it gets the fallback too.
  if (domain.empty() || domain.find_first_of("<> ") != std::string::npos) domain = "tavrin.invalid";
  // The last header line brings its own LF and append_status_line adds another; that empty line
  // separates the header from the body.
  append_status_line(s, "From " + sender + "\n" +
                            "From: " + sender + "\n" +
                            "To: " + s.settings.mail_address + "\n" +
                            "Subject: " + s.config_file + ", Statusmessage\n" +
                            "Message-ID: <" + clock_value(now) + "_" +
                            common::format_date(now) + "@" + domain + ">\n" +
                            "Date: " + common::rfc5322_date(now, utc) + "\n");
}

void append_status_line(Session& s, const std::string& text) {
  std::unique_ptr<common::File> file =
      s.platform.files.open("spool/" + s.status_message_file, common::Files::Mode::kAppend);
  file->write(text + "\n");
  file->close();
}

}  // namespace fetcher
