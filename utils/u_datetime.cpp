/*
 * Reads the real-time clock, splits it into local calendar fields, and keeps those fields for a
 * zero-padded stamp; weekday and subsecond stay in the record only. When the local conversion
 * fails, the record is reset to its 1970 default.
 */
#include "utils/u_datetime.h"

#include <ctime>

namespace {
const char kStampFormat[] = "%04d%02d%02d%02d%02d%02d";
}  // namespace

void u_GetDateTime(tpDATETIME& dt) {
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local = {};
  if (!localtime_r(&now.tv_sec, &local)) {
    dt = tpDATETIME();
    return;
  }
  dt.second = static_cast<uint8_t>(local.tm_sec > 59 ? 59 : local.tm_sec);  // leap second
  dt.minute = static_cast<uint8_t>(local.tm_min);
  dt.hour = static_cast<uint8_t>(local.tm_hour);
  dt.day = static_cast<uint8_t>(local.tm_mday);
  dt.month = static_cast<uint8_t>(local.tm_mon + 1);
  dt.weekday = static_cast<uint8_t>(local.tm_wday);
  dt.year = static_cast<uint16_t>(local.tm_year + 1900);
  // Nanoseconds are cut to whole microseconds and then scaled back, so 123456789 ns gives
  // 123456000.
  dt.subsecond = static_cast<int32_t>(now.tv_nsec / 1000) * 1000;
}

namespace VORN {

sDateTime::sDateTime(const tpDATETIME& dt)
    : second_(dt.second),
      minute_(dt.minute),
      hour_(dt.hour),
      day_(dt.day),
      month_(dt.month),
      year_(dt.year) {}

sDateTime sDateTime::Now() {
  tpDATETIME dt;
  u_GetDateTime(dt);
  return sDateTime(dt);
}

u_string sDateTime::Stamp() const {
  u_string s;
  s.assign_format(kStampFormat, year_, month_, day_, hour_, minute_, second_);
  return s;
}

}  // namespace VORN
