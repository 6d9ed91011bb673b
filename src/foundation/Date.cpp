/*
 * Turns times into text and text into times, and supplies the wall clock and a monotonic clock.
 * Formatters split a time with DATE_Gm or DATE_Local and write into the caller's buffer, ignoring
 * a null one. Wall-clock reads go through the replaceable source in DATE_pfnNow, while
 * DATE_S_GetTime reads the monotonic clock directly and is not affected by it. Parsing runs the
 * other way: DATE_ParseDate picks a layout with DATE_Checkmask, fills a struct tm and lets
 * DATE_Ttm2sec count the seconds, with 0 meaning failure throughout.
 */
#include "foundation/Date.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// Tables
const char DATE_MonthsAsStrings[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char DATE_DaysAsStrings[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Month names as three packed ASCII letters, in the form DATE_ParseDate builds for its search; the
// index found becomes tm_mon, so the order matters.
const DWORD DATE_Months[12] = {0x4A616E, 0x466562, 0x4D6172, 0x417072, 0x4D6179, 0x4A756E,
                               0x4A756C, 0x417567, 0x536570, 0x4F6374, 0x4E6F76, 0x446563};
// Days from 1 March to the first of each month, indexed by tm_mon. January and February come last,
// at 306 and 337, because DATE_Ttm2sec counts years from March.
const int DATE_DayOffset[12] = {306, 337, 0, 31, 61, 92, 122, 153, 184, 214, 245, 275};

// Globals
Relaxed<LONG> DATE_ulLocalTimeZoneInSec = 0;
// Nanoseconds in a millisecond: the divisor DATE_S_GetTimeInMilisecs applies to DATE_S_GetTime.
Relaxed<QWORD> DATE_qwToMiliSecs = 1000000;
Relaxed<QWORD> DATE_qwToMicroSecs = 1000;

// Bounded formatting into a caller's buffer whose size fits every valid time.
static void DATE_Format(char* pszBuffer, size_t dwSize, const char* pszFormat, ...)
    __attribute__((format(printf, 3, 4)));
static void DATE_Format(char* pszBuffer, size_t dwSize, const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  // Text too long for the buffer is cut, and still terminated.
  vsnprintf(pszBuffer, dwSize, pszFormat, args);
  va_end(args);
}

static LONGLONG DATE_SystemNow(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<LONGLONG>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Never null, since DATE_S_SetNowSource stores the system clock in place of a null source; readers
// therefore call it without a check. Being atomic, it can be swapped while other threads read the
// time.
static std::atomic<DATE_NOW_SOURCE_def> DATE_pfnNow{DATE_SystemNow};

void DATE_S_SetNowSource(DATE_NOW_SOURCE_def pfnNow) { DATE_pfnNow.store(pfnNow ? pfnNow : DATE_SystemNow); }

LONGLONG DATE_S_GetNowInMilisecs(void) { return DATE_pfnNow.load()(); }

// Splits "now" into seconds and milliseconds (floor for times before 1970).
static void DATE_Now(time_t* pSeconds, unsigned* puMilliseconds) {
  LONGLONG ms = DATE_S_GetNowInMilisecs();
  LONGLONG s = ms / 1000;
  LONGLONG r = ms % 1000;
  // Division truncates toward zero, so -1 ms splits into 0 s and -1 ms; the correction makes it -1
  // s and 999 ms.
  if (r < 0) {
    r += 1000;
    --s;
  }
  *pSeconds = static_cast<time_t>(s);
  *puMilliseconds = static_cast<unsigned>(r);
}

static void DATE_Gm(DWORD dwTime, struct tm* pTm) {
  time_t t = static_cast<time_t>(dwTime);
  // A failed conversion leaves zeros, which the formatters print as day 0 of January 1900 rather
  // than stale stack data.
  if (!gmtime_r(&t, pTm)) memset(pTm, 0, sizeof *pTm);
}

static void DATE_Local(time_t t, struct tm* pTm) {
  if (!localtime_r(&t, pTm)) memset(pTm, 0, sizeof *pTm);
}

static const char* DATE_MonthName(const struct tm& tm) {
  // The fallback is three characters long like the real names, so the fixed three-byte copies in
  // the date builders stay within it.
  return (tm.tm_mon >= 0 && tm.tm_mon < 12) ? DATE_MonthsAsStrings[tm.tm_mon] : "???";
}

static const char* DATE_DayName(const struct tm& tm) {
  return (tm.tm_wday >= 0 && tm.tm_wday < 7) ? DATE_DaysAsStrings[tm.tm_wday] : "???";
}

void DATE_CreateShortLocalTimeWinAPI(char* pszBuffer) {
  if (!pszBuffer) return;
  time_t now;
  unsigned ms;
  DATE_Now(&now, &ms);
  struct tm tm;
  DATE_Local(now, &tm);
  // Gives "08:49:37:005": milliseconds follow a colon and are padded to three digits.
  DATE_Format(pszBuffer, DATE_SHORT_TIME_SIZE, "%.2d:%.2d:%.2d:%.3d", tm.tm_hour, tm.tm_min, tm.tm_sec,
           static_cast<int>(ms));
}

void DATE_CreateShortTime(DWORD dwTime, WORD wMilliseconds, char* pszBuffer) {
  if (!pszBuffer) return;
  struct tm tm;
  DATE_Gm(dwTime, &tm);
  DATE_Format(pszBuffer, DATE_SHORT_TIME_SIZE, "%.2d:%.2d:%.2d:%.3d", tm.tm_hour, tm.tm_min, tm.tm_sec,
           static_cast<int>(wMilliseconds));
}

void Date_S_FormatShortDate(DWORD dwTime, char* pszBuffer) {
  if (!pszBuffer) return;
  struct tm tm;
  DATE_Gm(dwTime, &tm);
  // The day is padded with a blank, not a zero: " 6 Nov 1994".
  DATE_Format(pszBuffer, DATE_SHORT_DATE_SIZE, "%2d %s %4d", tm.tm_mday, DATE_MonthName(tm), tm.tm_year + 1900);
}

void Date_FormatBriskoManagerStyleTime(DWORD dwTime, char* pszBuffer) {
  if (!pszBuffer) return;
  struct tm tm;
  DATE_Gm(dwTime, &tm);
  // Time fields are blank-padded too, so 784111777 gives " 6 Nov 1994,: 8:49:37".
  DATE_Format(pszBuffer, DATE_MANAGER_STYLE_SIZE, "%2d %s %4d,:%2d:%2d:%2d", tm.tm_mday, DATE_MonthName(tm),
           tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

static void DATE_FormatTooltip(const struct tm& tm, char* pszBuffer) {
  // Here the day and time are zero-padded, as in "06 Nov 1994, 08:49". GMT and local callers share
  // this layout and differ only in how they fill tm.
  DATE_Format(pszBuffer, DATE_TOOLTIP_STYLE_SIZE, "%.2d %s %4d, %.2d:%.2d", tm.tm_mday, DATE_MonthName(tm),
           tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
}

void Date_FormatBriskoManagerTooltipStyleTimeGMT(DWORD dwTime, char* pszBuffer) {
  if (!pszBuffer) return;
  struct tm tm;
  DATE_Gm(dwTime, &tm);
  DATE_FormatTooltip(tm, pszBuffer);
}

void Date_FormatBriskoManagerTooltipStyleTime(DWORD dwTime, char* pszBuffer) {
  if (!pszBuffer) return;
  struct tm tm;
  DATE_Local(static_cast<time_t>(dwTime), &tm);
  DATE_FormatTooltip(tm, pszBuffer);
}

// Writes a number of exactly iDigits decimal digits at p.
static void DATE_PutDigits(char* p, int iValue, int iDigits) {
  // Fills from the right, so 6 in two digits becomes "06". Higher digits that do not fit are
  // dropped, and no terminator is written.
  for (int i = iDigits - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + iValue % 10);
    iValue /= 10;
  }
}

void DATE_CreateDate822(DWORD dwTime, char* pszBuffer) {
  if (!pszBuffer) return;
  struct tm tm;
  DATE_Gm(dwTime, &tm);
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  memcpy(pszBuffer, "Sun, 00 Jan 0000 00:00:00 GMT", DATE_822_SIZE);
  // The template already holds the punctuation and "GMT"; each field is overwritten at its fixed
  // position, so changing the template means changing these offsets. Names come from the tables
  // here, not from the locale.
  memcpy(pszBuffer, DATE_DayName(tm), 3);
  DATE_PutDigits(pszBuffer + 5, tm.tm_mday, 2);
  memcpy(pszBuffer + 8, DATE_MonthName(tm), 3);
  DATE_PutDigits(pszBuffer + 12, tm.tm_year + 1900, 4);
  DATE_PutDigits(pszBuffer + 17, tm.tm_hour, 2);
  DATE_PutDigits(pszBuffer + 20, tm.tm_min, 2);
  DATE_PutDigits(pszBuffer + 23, tm.tm_sec, 2);
  pszBuffer[29] = 0;
}

void DATE_CreateDateRestore(DWORD dwTime, char* pszBuffer) {
  if (!pszBuffer) return;
  struct tm tm;
  DATE_Gm(dwTime, &tm);
  // "Sun_Nov-06-1994_08-49-37"
  memcpy(pszBuffer, "Sun_Jan-00-0000_00-00-00", DATE_RESTORE_SIZE);
  // Joined by underscores and without blanks, this form is read back by the first mask of
  // DATE_ParseDate, which drops the weekday at the first underscore.
  memcpy(pszBuffer, DATE_DayName(tm), 3);
  memcpy(pszBuffer + 4, DATE_MonthName(tm), 3);
  DATE_PutDigits(pszBuffer + 8, tm.tm_mday, 2);
  DATE_PutDigits(pszBuffer + 11, tm.tm_year + 1900, 4);
  DATE_PutDigits(pszBuffer + 16, tm.tm_hour, 2);
  DATE_PutDigits(pszBuffer + 19, tm.tm_min, 2);
  DATE_PutDigits(pszBuffer + 22, tm.tm_sec, 2);
  pszBuffer[24] = 0;
}

int DATE_S_GetTimeAsStringForFileName(char* pszBuffer, DWORD dwSize) {
  // Nine bytes hold the short form: eight hexadecimal digits and the terminator.
  if (!pszBuffer || dwSize < 9) return 0;
  time_t now;
  unsigned ms;
  DATE_Now(&now, &ms);
  // The long form takes 28 characters and a terminator, so buffers of 9 to 28 bytes get the
  // seconds in hexadecimal instead.
  if (dwSize <= 28) {
    snprintf(pszBuffer, dwSize, "%x", static_cast<unsigned>(now));
    return 1;
  }
  // The ctime text of the local time, with the day in two digits:
  // "Wed Jun 08 14:05:09 2011".
  struct tm tm;
  DATE_Local(now, &tm);
  char ctimeText[64];
  snprintf(ctimeText, sizeof ctimeText, "%.3s %.3s %.2d %.2d:%.2d:%.2d %4d\n", DATE_DayName(tm), DATE_MonthName(tm),
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
  memset(pszBuffer, 0xA5, DATE_FILE_NAME_LONG_SIZE);
  // The first 19 characters run up to the seconds and the year starts at index 20, so the
  // milliseconds go between them: "Wed_Jun_08_14_05_09_123_2011" once blanks and colons are
  // replaced.
  snprintf(pszBuffer, dwSize, "%.19s_%03hu_%.4s", ctimeText, static_cast<unsigned short>(ms), ctimeText + 20);
  for (char* p = pszBuffer; *p; ++p)
    if (*p == ':' || *p == ' ') *p = '_';
  return 1;
}

// Character classes of the masks, on ASCII only.
static bool DATE_IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
static bool DATE_IsLower(char c) { return c >= 'a' && c <= 'z'; }
static bool DATE_IsDigit(char c) { return c >= '0' && c <= '9'; }
static bool DATE_IsXDigit(char c) { return DATE_IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
static char DATE_ToLower(char c) { return DATE_IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

int DATE_Checkmask(const char* pszText, const char* pszMask) {
  if (!pszText || !pszMask) return 0;
  // Text and mask advance together, one character each. A mask with no end or "*" in its first 256
  // characters gives 0.
  for (int i = 0; i < 256; ++i) {
    const char d = pszText[i];
    switch (pszMask[i]) {
      case '\0':
        return d == '\0';
      case '*':
        // Accepts whatever remains of the text, including nothing.
        return 1;
      case '@':
        if (!DATE_IsUpper(d)) return 0;
        break;
      case '$':
        if (!DATE_IsLower(d)) return 0;
        break;
      case '#':
        if (!DATE_IsDigit(d)) return 0;
        break;
      case '&':
        if (!DATE_IsXDigit(d)) return 0;
        break;
      case '~':
        // Takes a blank or a digit, for days padded as in "Nov  6".
        if (d != ' ' && !DATE_IsDigit(d)) return 0;
        break;
      default:
        if (pszMask[i] != d) return 0;
        break;
    }
    // A text that ended has failed every mask character above.
  }
  return 0;
}

DWORD DATE_Ttm2sec(const struct tm* pTm) {
  if (!pTm) return 0;
  LONGLONG year = pTm->tm_year;
  // Years 1970 to 2037 are accepted. The day and time fields are not checked here but simply added
  // in. The result 0 also stands for the first second of 1970.
  if (year < 70 || year > 137 || pTm->tm_mon < 0 || pTm->tm_mon > 11) return 0;
  // A year that begins on 1 March puts the leap day at its end.
  if (pTm->tm_mon < 2) --year;
  // Adds a day each fourth year, takes one back per century and restores it for 2000. For 1 March
  // 2000 year is 100: 36500 + 25 - 1 + 1 = 36525 days.
  LONGLONG days = year * 365 + year / 4 - year / 100 + (year / 100 + 3) / 4;
  days += DATE_DayOffset[pTm->tm_mon] + pTm->tm_mday - 1;
  // For that date year is 69: 25185 + 17 leap days + 306 = 25508, leaving 0.
  days -= 25508;  // 1 January 1970 counted from 1 March 1900
  const LONGLONG secs = ((days * 24 + pTm->tm_hour) * 60 + pTm->tm_min) * 60 + pTm->tm_sec;
  if (secs < 0 || secs > 0xFFFFFFFFLL) return 0;
  return static_cast<DWORD>(secs);
}

// Does not check its input; the callers have matched both characters as digits.
static int DATE_Two(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// Four-digit year as years since 1900; -1 below 1900.
static int DATE_FourDigitYear(const char* p) {
  // "1994" gives 0 * 100 + 94 = 94, and "2011" gives 100 + 11 = 111.
  const int century = DATE_Two(p) - 19;
  if (century < 0) return -1;
  return century * 100 + DATE_Two(p + 2);
}

DWORD DATE_ParseDate(const char* pszText) {
  if (!pszText) return 0;
  const char* d = pszText;
  while (*d == ' ' || (*d >= '\t' && *d <= '\r')) ++d;
  if (!*d) return 0;
  // Skips the weekday without checking it. A blank is looked for first; the underscore serves the
  // form that has no blanks.
  const char* sep = strchr(d, ' ');
  if (!sep) sep = strchr(d, '_');
  if (!sep) return 0;
  d = sep + 1;

  struct tm tm;
  memset(&tm, 0, sizeof tm);
  const char* month;
  const char* time;
  // A matching mask proves that every fixed position read below exists and holds the expected kind
  // of character, so the fields need no further length checks.
  if (DATE_Checkmask(d, "@$$-##-####_##-##-##") || DATE_Checkmask(d, "@@@-##-####_##-##-##")) {
    tm.tm_year = DATE_FourDigitYear(d + 7);
    tm.tm_mday = DATE_Two(d + 4);
    month = d;
    time = d + 12;
  } else if (DATE_Checkmask(d, "## @$$ #### ##:##:## *")) {  // RFC 1123
    tm.tm_year = DATE_FourDigitYear(d + 7);
    tm.tm_mday = DATE_Two(d);
    month = d + 3;
    time = d + 12;
  } else if (DATE_Checkmask(d, "##-@$$-## ##:##:## *")) {  // RFC 850
    tm.tm_year = DATE_Two(d + 7);
    // 94 stays 1994 and 37 becomes 2037. Years 38 to 69 become 2038 to 2069, which DATE_Ttm2sec
    // answers with 0.
    if (tm.tm_year < 70) tm.tm_year += 100;
    tm.tm_mday = DATE_Two(d);
    month = d + 3;
    time = d + 10;
  } else if (DATE_Checkmask(d, "@$$ ~# ##:##:## ####*")) {  // asctime
    tm.tm_year = DATE_FourDigitYear(d + 16);
    tm.tm_mday = (d[4] == ' ' ? 0 : (d[4] - '0') * 10) + (d[5] - '0');
    month = d;
    time = d + 7;
  } else if (DATE_Checkmask(d, "##-@$$-#### ##:##:## *")) {  // RFC 850, four-digit year
    tm.tm_year = DATE_FourDigitYear(d + 7);
    tm.tm_mday = DATE_Two(d);
    month = d + 3;
    time = d + 12;
  } else {
    return 0;
  }
  if (tm.tm_year < 0) return 0;

  tm.tm_hour = DATE_Two(time);
  tm.tm_min = DATE_Two(time + 3);
  tm.tm_sec = DATE_Two(time + 6);
  // Seconds 60 and 61 are let through for leap seconds and run over into the next minute when
  // counted.
  if (tm.tm_mday <= 0 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 61) return 0;

  // Only the last two letters are lowered, as each mask demands a capital first. "NOV" becomes
  // 0x4E6F76, entry 10.
  const DWORD m = (static_cast<DWORD>(static_cast<unsigned char>(month[0])) << 16) |
                  (static_cast<DWORD>(static_cast<unsigned char>(DATE_ToLower(month[1]))) << 8) |
                  static_cast<unsigned char>(DATE_ToLower(month[2]));
  int mon = 0;
  while (mon < 12 && DATE_Months[mon] != m) ++mon;
  if (mon == 12) return 0;
  tm.tm_mon = mon;

  // April, June, September and November have 30 days.
  if (tm.tm_mday == 31 && (mon == 3 || mon == 5 || mon == 8 || mon == 10)) return 0;
  if (mon == 1) {
    const int y = tm.tm_year + 1900;
    const bool leap = (y % 4 == 0) && (y % 100 != 0 || y % 400 == 0);
    if (tm.tm_mday >= 30 || (tm.tm_mday == 29 && !leap)) return 0;
  }
  return DATE_Ttm2sec(&tm);
}

int DATE_S_LocalTimeZoneUpdate(DWORD dwRefresh) {
  // Only 0 rereads the time-zone settings; localtime_r alone need not do so.
  if (dwRefresh == 0) tzset();
  time_t now;
  unsigned ms;
  DATE_Now(&now, &ms);
  struct tm tm;
  DATE_Local(now, &tm);
  // Seconds east of Greenwich with daylight saving included, such as 7200 for two hours ahead; the
  // return value tells whether daylight saving applies.
  DATE_ulLocalTimeZoneInSec = static_cast<LONG>(tm.tm_gmtoff);
  return tm.tm_isdst > 0 ? 1 : 0;
}

QWORD DATE_S_GetTime(void) {
  struct timespec ts;
  // Unaffected by setting the system clock, so it suits measuring intervals but gives no date.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<QWORD>(ts.tv_sec) * 1000000000ull + static_cast<QWORD>(ts.tv_nsec);
}

DWORD DATE_S_GetTimeInMilisecs(void) {
  // A zero divisor falls back to the default rather than dividing by zero.
  const QWORD perMs = DATE_qwToMiliSecs ? DATE_qwToMiliSecs.load() : 1000000;
  // The cut to 32 bits wraps about every 49.7 days; unsigned subtraction still gives the right
  // interval across one wrap.
  return static_cast<DWORD>(DATE_S_GetTime() / perMs);
}
