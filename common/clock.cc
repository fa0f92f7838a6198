#include "common/clock.h"

#include <time.h>

#include <cstdio>

namespace common {

int64_t monotonic_ticks(Clock& clock) {
  return clock.monotonic_millis() * 182 / 10000;
}

int32_t ticks_since_midnight(Clock& clock) {
  LocalTime t = clock.local_time();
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
  LocalTime t;
  t.year = parts.tm_year + 1900;
  t.month = parts.tm_mon + 1;
  t.day = parts.tm_mday;
  t.hour = parts.tm_hour;
  t.minute = parts.tm_min;
  t.second = parts.tm_sec;
  t.millis = static_cast<int>(ts.tv_nsec / 1000000);
  return t;
}

void SystemClock::sleep_millis(int ms) {
  if (ms <= 0) return;
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

}  // namespace common
