#ifndef COMMON_CLOCK_H_
#define COMMON_CLOCK_H_

#include <cstdint>
#include <string>

namespace common {

// The programs count time in ticks of the PC clock: 18.2 per second.
constexpr double kTicksPerSecond = 18.2;

// Local calendar time, as the files, the log and the messages show it.
struct LocalTime {
  int year = 0;    // four digits
  int month = 0;   // 1..12
  int day = 0;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;
  int second = 0;
  int millis = 0;  // 0..999
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds on a monotonic clock; only differences are meaningful.
  virtual int64_t monotonic_millis() = 0;
  // The wall clock in local time.
  virtual LocalTime local_time() = 0;
  virtual void sleep_millis(int ms) = 0;
  // Seconds since 1970-01-01 00:00 UTC (the system's time(2) unless a
  // test's clock says otherwise).
  virtual int64_t unix_seconds();
  // The wall clock in UTC (the same fields as local_time, millis 0).
  virtual LocalTime utc_time();
};

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, int m, int d);
// t moved by a number of minutes (either way), across days, months and
// years of the proleptic Gregorian calendar.
LocalTime add_minutes(const LocalTime& t, int64_t minutes);
// An RFC 5322 date with its zone, from the local time and the same moment
// in UTC: "Thu, 24 Dec 2026 11:30:00 +0100".
std::string rfc5322_date(const LocalTime& local, const LocalTime& utc);

// Elapsed ticks on the monotonic clock, for time-outs and elapsed times.
int64_t monotonic_ticks(Clock& clock);
// The time of day since local midnight in ticks (the PC's tick counter).
int32_t ticks_since_midnight(Clock& clock);
// "mm-dd-yyyy" and "hh:mm:ss".
std::string format_date(const LocalTime& t);
std::string format_time(const LocalTime& t);

class SystemClock : public Clock {
 public:
  int64_t monotonic_millis() override;
  LocalTime local_time() override;
  void sleep_millis(int ms) override;
};

}  // namespace common

#endif  // COMMON_CLOCK_H_
