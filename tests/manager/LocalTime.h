// A local time (seconds, no zone applied) from a calendar date.
#pragma once

#include "platform/WinTypes.h"

#include <ctime>

inline DWORD T(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  struct tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<DWORD>(timegm(&tm));
}
