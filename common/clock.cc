/*
 * Turns clock readings into calendar fields, ticks and date texts. Calendar arithmetic goes
 * through day numbers counted from 1970-01-01, with one function for each direction, so that
 * moving a time or finding a zone offset is integer arithmetic on minutes. The tick functions read
 * time only through the Clock they are given, so a substitute clock governs their results.
 */
#include "common/clock.h"

#include <time.h>

#include <cstdio>

#include "common/wait_hook.h"

namespace common {

namespace {

LocalTime from_parts(const tm& parts, int millis) {
  LocalTime t;
  t.year = parts.tm_year + 1900;
  t.month = parts.tm_mon + 1;
  t.day = parts.tm_mday;
  t.hour = parts.tm_hour;
  t.minute = parts.tm_min;
  t.second = parts.tm_sec;
  t.millis = millis;
  return t;
}

}  // namespace

int64_t monotonic_ticks(Clock& clock) {
  return clock.monotonic_millis() * 182 / 10000;
}

int32_t ticks_since_midnight(Clock& clock) {
  LocalTime t = clock.local_time();
  // 60LL widens the sum: a late-evening value times 182 is about 15.7 billion, too big for 32
  // bits, while the final tick count stays below 1,572,480.
  int64_t ms = ((t.hour * 60LL + t.minute) * 60 + t.second) * 1000 + t.millis;
  return static_cast<int32_t>(ms * 182 / 10000);
}

std::string format_date(const LocalTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d-%02d-%04d", t.month, t.day, t.year);
  return buf;
}

std::string format_time(const LocalTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  return buf;
}

int64_t Clock::unix_seconds() { return static_cast<int64_t>(time(nullptr)); }

LocalTime Clock::utc_time() {
  // Goes through the virtual unix_seconds, so a clock that overrides it moves the UTC time too.
  const time_t now = static_cast<time_t>(unix_seconds());
  tm parts;
  gmtime_r(&now, &parts);
  return from_parts(parts, 0);
}

int64_t days_from_civil(int64_t y, int m, int d) {
  // Years start in March here, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Days before the month, counted from March: April gives (153 * 1 + 2) / 5 = 31.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

namespace {

// The date of a number of days since 1970-01-01 (days_from_civil undone).
void civil_from_days(int64_t z, int* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing, so that the last day of a leap year does not spill
  // into the next year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yoe + era * 400 + (*m <= 2));
}

int64_t minutes_of(const LocalTime& t) {
  return days_from_civil(t.year, t.month, t.day) * 1440 + t.hour * 60 + t.minute;
}

}  // namespace

LocalTime add_minutes(const LocalTime& t, int64_t minutes) {
  const int64_t total = minutes_of(t) + minutes;
  int64_t days = total / 1440;
  int64_t rest = total % 1440;
  // Division truncates toward zero, so times before 1970 need a borrow: total -1 becomes day -1,
  // minute 1439, which is 1969-12-31 23:59.
  if (rest < 0) {
    rest += 1440;
    --days;
  }
  // The copy carries seconds and millis over unchanged.
  LocalTime out = t;
  civil_from_days(days, &out.year, &out.month, &out.day);
  out.hour = static_cast<int>(rest / 60);
  out.minute = static_cast<int>(rest % 60);
  return out;
}

std::string rfc5322_date(const LocalTime& local, const LocalTime& utc) {
  static const char* const kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int64_t days = days_from_civil(local.year, local.month, local.day);
  const int weekday = static_cast<int>(((days % 7) + 7) % 7);  // 1970-01-01 was a Thursday
  // The zone: the local time's distance from UTC, to the minute (seconds
  // taken apart may straddle a minute).
  const int64_t seconds =
      (minutes_of(local) - minutes_of(utc)) * 60 + local.second - utc.second;
  // Rounds to the nearest minute on either side of zero: 11:30:00 against 10:29:59 is 3601
  // seconds, which gives 60 and prints +0100.
  const int64_t offset = seconds >= 0 ? (seconds + 30) / 60 : -((30 - seconds) / 60);
  const int64_t magnitude = offset < 0 ? -offset : offset;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %d %s %04d %02d:%02d:%02d %c%02d%02d", kDays[weekday],
                local.day, local.month >= 1 && local.month <= 12 ? kMonths[local.month - 1] : "Jan",
                local.year, local.hour, local.minute, local.second, offset < 0 ? '-' : '+',
                static_cast<int>(magnitude / 60), static_cast<int>(magnitude % 60));
  return buf;
}

int64_t SystemClock::monotonic_millis() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

LocalTime SystemClock::local_time() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm parts;
  localtime_r(&ts.tv_sec, &parts);
  return from_parts(parts, static_cast<int>(ts.tv_nsec / 1000000));
}

void SystemClock::sleep_millis(int ms) {
  BlockingWait waiting;
  if (ms <= 0) return;
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  // An interrupted nanosleep leaves the remaining time in ts, so the loop sleeps only for the
  // rest.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

}  // namespace common
