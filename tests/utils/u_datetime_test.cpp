/*
 * Checks that a date and time print as the 14-digit stamp of year, month, day, hour, minute and
 * second, and that u_GetDateTime reads the current local time.
 */
#include "utils/u_datetime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using VORN::sDateTime;

TEST(DateTime, StampOfFixedTimes) {
  struct Case {
    uint16_t year;
    uint8_t month, day, hour, minute, second;
    const char* stamp;
  } cases[] = {
      {2024, 3, 5, 10, 21, 56, "20240305102156"},
      {1999, 12, 31, 23, 59, 59, "19991231235959"},
      {2000, 1, 1, 0, 0, 0, "20000101000000"},
  };
  for (const auto& c : cases) {
    tpDATETIME dt;
    dt.year = c.year;
    dt.month = c.month;
    dt.day = c.day;
    dt.hour = c.hour;
    dt.minute = c.minute;
    dt.second = c.second;
    EXPECT_EQ(sDateTime(dt).Stamp().str(), c.stamp);
  }
  // A default value stamps as 1970-01-01 00:00:00.
  EXPECT_EQ(sDateTime().Stamp().str(), "19700101000000");  // a fresh value is valid
}

TEST(DateTime, NowFollowsTheLocalClock) {
  // With TZ set to UTC, local time equals UTC, so timegm rebuilds the seconds, and these must lie
  // between the two time() readings.
  setenv("TZ", "UTC0", 1);
  tzset();
  time_t before = time(nullptr);
  tpDATETIME dt;
  u_GetDateTime(dt);
  time_t after = time(nullptr);
  struct tm t = {};
  t.tm_year = dt.year - 1900;
  t.tm_mon = dt.month - 1;
  t.tm_mday = dt.day;
  t.tm_hour = dt.hour;
  t.tm_min = dt.minute;
  t.tm_sec = dt.second;
  time_t got = timegm(&t);
  EXPECT_GE(got, before);
  EXPECT_LE(got, after);
  struct tm check = {};
  gmtime_r(&got, &check);
  EXPECT_EQ(dt.weekday, check.tm_wday);
  EXPECT_GE(dt.subsecond, 0);
  EXPECT_LT(dt.subsecond, 1000000000);
  // Subseconds are nanoseconds in whole microseconds.
  EXPECT_EQ(dt.subsecond % 1000, 0);

  sDateTime now = sDateTime::Now();
  EXPECT_EQ(now.Stamp().length(), 14u);
  EXPECT_GE(now.Year(), dt.year);
}
