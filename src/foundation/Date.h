// Date and time utilities: the time texts the server writes (logs, file
// names, mail headers, catalog version names) and the one family of texts it
// reads back. Times are 32-bit seconds since 1 January 1970 UTC unless said
// otherwise; every text goes into a buffer the caller supplies, of at least
// the size given with each formatter.
//
// Every routine that reads the current time reads it through one "now"
// source, the system clock unless a test has set another. The fine clock is
// CLOCK_MONOTONIC in nanoseconds, so DATE_qwToMiliSecs is 1,000,000 ticks
// from the start (the start-up calibration measures the same).
#pragma once

#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

#include <ctime>

// Constants
#define DATE_SHORT_TIME_SIZE 16      // "hh:mm:ss:mmm", milliseconds up to 5 digits
#define DATE_SHORT_DATE_SIZE 12      // "dd Mon yyyy"
#define DATE_MANAGER_STYLE_SIZE 24   // "dd Mon yyyy,:hh:mm:ss"
#define DATE_TOOLTIP_STYLE_SIZE 20   // "dd Mon yyyy, hh:mm"
#define DATE_822_SIZE 30             // "Sun, 06 Nov 1994 08:49:37 GMT"
#define DATE_RESTORE_SIZE 25         // "Sun_Nov-06-1994_08-49-37"
#define DATE_FILE_NAME_LONG_SIZE 29  // "Wed_Jun_08_14_05_09_042_2011"

// Tables
extern const char DATE_MonthsAsStrings[12][4];  // "Jan" .. "Dec"
extern const char DATE_DaysAsStrings[7][4];     // "Sun" .. "Sat"
// The month abbreviations as numbers: first letter in bits 16-23, second in
// 8-15, third in 0-7 ("Jan" is 0x4A616E).
extern const DWORD DATE_Months[12];
// Day of a year that begins on 1 March at which each month begins, January first.
extern const int DATE_DayOffset[12];

// Globals
// Seconds to add to UTC for local time; a signed offset.
extern Relaxed<LONG> DATE_ulLocalTimeZoneInSec;
// Fine-clock ticks per millisecond and per microsecond.
extern Relaxed<QWORD> DATE_qwToMiliSecs;
extern Relaxed<QWORD> DATE_qwToMicroSecs;

// The "now" source: milliseconds since 1970 UTC.
typedef LONGLONG (*DATE_NOW_SOURCE_def)(void);

// Operations
// Sets the "now" source; null restores the system clock.
void DATE_S_SetNowSource(DATE_NOW_SOURCE_def pfnNow);
// The current time in milliseconds since 1970 UTC, from the "now" source.
LONGLONG DATE_S_GetNowInMilisecs(void);

// Local wall-clock time now as "%.2d:%.2d:%.2d:%.3d" (hh:mm:ss:mmm); nothing
// for a null buffer. Buffer of DATE_SHORT_TIME_SIZE.
void DATE_CreateShortLocalTimeWinAPI(char* pszBuffer);
// "%.2d:%.2d:%.2d:%.3d" of the UTC time and the given milliseconds.
void DATE_CreateShortTime(DWORD dwTime, WORD wMilliseconds, char* pszBuffer);
// "%2d %s %4d": day, month, year (UTC).
void Date_S_FormatShortDate(DWORD dwTime, char* pszBuffer);
// "%2d %s %4d,:%2d:%2d:%2d": day, month, year, hours, minutes, seconds (UTC).
void Date_FormatBriskoManagerStyleTime(DWORD dwTime, char* pszBuffer);
// "%.2d %s %4d, %.2d:%.2d": day, month, year, hours, minutes (UTC).
void Date_FormatBriskoManagerTooltipStyleTimeGMT(DWORD dwTime, char* pszBuffer);
// The same in local time.
void Date_FormatBriskoManagerTooltipStyleTime(DWORD dwTime, char* pszBuffer);
// The mail date: "Sun, 06 Nov 1994 08:49:37 GMT" (29 characters).
void DATE_CreateDate822(DWORD dwTime, char* pszBuffer);
// The restore-name form: "Sun_Nov-06-1994_08-49-37" (24 characters).
void DATE_CreateDateRestore(DWORD dwTime, char* pszBuffer);
// Names a file after the current moment: a size from 9 to 28 gives the
// seconds since 1970 in hexadecimal; a larger size the local time as
// "Wed_Jun_08_14_05_09_042_2011". 1, or 0 for a null buffer or a size below 9.
int DATE_S_GetTimeAsStringForFileName(char* pszBuffer, DWORD dwSize);

// Seconds since 1970 of a restore-name, RFC 1123, RFC 850 or asctime text;
// 0 when the text is none of them or lies outside 1970-2037.
DWORD DATE_ParseDate(const char* pszText);
// 1 when the text matches the mask ("@" upper-case letter, "$" lower-case
// letter, "#" digit, "~" blank or digit, "&" hexadecimal digit, "*" anything
// from here on, any other character itself), else 0.
int DATE_Checkmask(const char* pszText, const char* pszMask);
// Seconds since 1970 of a broken-down UTC time (tm_year since 1900, tm_mon
// 0-11, tm_mday, tm_hour, tm_min, tm_sec); 0 when the year lies outside 70
// to 137, the month outside 0-11, or the result is negative.
DWORD DATE_Ttm2sec(const struct tm* pTm);
// Recomputes DATE_ulLocalTimeZoneInSec for the current moment (with 0 the
// time-zone settings are read again first); non-zero when daylight-saving
// time is in force.
int DATE_S_LocalTimeZoneUpdate(DWORD dwRefresh);
// The fine clock: monotonic ticks.
QWORD DATE_S_GetTime(void);
// The fine clock in milliseconds (ticks / DATE_qwToMiliSecs), 32 bits.
DWORD DATE_S_GetTimeInMilisecs(void);
