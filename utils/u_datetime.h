// Local date and time: the record tpDATETIME filled from the system clock,
// and the value sDateTime with its compact stamp YYYYMMDDhhmmss (written into
// marker files). Pure values; any thread may call u_GetDateTime and Now.
#pragma once

#include <cstdint>

#include "utils/u_string.h"

// A local date-time; a freshly declared record is 1970-01-01 00:00:00.
struct tpDATETIME {
  uint8_t second = 0;     // 0-59
  uint8_t minute = 0;     // 0-59
  uint8_t hour = 0;       // 0-23
  uint8_t day = 1;        // 1-31
  uint8_t month = 1;      // 1-12
  uint8_t weekday = 4;    // 0 (Sunday) to 6; 1970-01-01 was a Thursday
  uint16_t year = 1970;   // four digits
  int32_t subsecond = 0;  // microseconds of the current second times 1000
};

// Fills dt with the current local time. Thread: any. Blocks: no.
void u_GetDateTime(tpDATETIME& dt);

namespace VORN {

class sDateTime {
 public:
  sDateTime() = default;  // 1970-01-01 00:00:00
  explicit sDateTime(const tpDATETIME& dt);

  // The current local time. Thread: any.
  static sDateTime Now();

  // "%04d%02d%02d%02d%02d%02d": year, month, day, hour, minute, second.
  u_string Stamp() const;

  int Second() const { return second_; }
  int Minute() const { return minute_; }
  int Hour() const { return hour_; }
  int Day() const { return day_; }
  int Month() const { return month_; }
  int Year() const { return year_; }

 private:
  int second_ = 0;
  int minute_ = 0;
  int hour_ = 0;
  int day_ = 1;
  int month_ = 1;
  int year_ = 1970;
};

}  // namespace VORN
