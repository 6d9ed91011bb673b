/*
 * Checks the conversions between Unix seconds and the date texts the server writes and reads, in
 * both directions. Most tests use fixed moments in UTC and need no set-up. Those that depend on
 * the current time or the time zone use the DateClock fixture, which replaces the module's clock
 * with g_nowMs and sets TZ. The last test reads the real fine clock around a short sleep. In the
 * parser and in DATE_Ttm2sec the result 0 stands for refusal.
 */
#include "foundation/Date.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Milliseconds since 1970, returned by FixedNow as the current moment. A test sets it before
// calling anything that reads the time.
LONGLONG g_nowMs = 0;
LONGLONG FixedNow() { return g_nowMs; }

// Sets the "now" source and the time zone for one test, restores both after.
class DateClock : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // Remembered apart from the text, because an unset TZ and an empty one are different settings.
    m_hadTz = tz != nullptr;
    // Copied into a string, since the pointer from getenv may become invalid once setenv changes
    // the variable.
    if (tz) m_tz = tz;
    DATE_S_SetNowSource(FixedNow);
    SetTz("UTC0");
  }
  void TearDown() override {
    DATE_S_SetNowSource(nullptr);
    if (m_hadTz)
      setenv("TZ", m_tz.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static void SetTz(const char* tz) {
    setenv("TZ", tz, 1);
    // The C library takes over a changed TZ reliably only through tzset, as localtime_r need not
    // read the variable again.
    tzset();
  }

 private:
  bool m_hadTz = false;
  std::string m_tz;
};

const DWORD kNov1994 = 784111777;  // Sunday, 6 November 1994, 08:49:37 UTC
const DWORD kLeapDay = 951782400;  // Tuesday, 29 February 2000, 00:00:00 UTC

}  // namespace

TEST(Date, Tables) {
  EXPECT_EQ(DATE_Months[0], 0x4A616Eu);
  for (int m = 0; m < 12; ++m) {
    const char* s = DATE_MonthsAsStrings[m];
    // The three letters are packed with the first one highest: 'J' 0x4A, 'a' 0x61 and 'n' 0x6E
    // make 0x4A616E.
    EXPECT_EQ(DATE_Months[m], (DWORD(s[0]) << 16) | (DWORD(s[1]) << 8) | DWORD(s[2])) << s;
  }
  // Index 6 is Saturday, so the table counts from Sunday as tm_wday does.
  EXPECT_STREQ(DATE_DaysAsStrings[6], "Sat");
}

TEST(Date, FormatsOfTheWorkedExamples) {
  // Each row sends one moment through six formatters. The manager styles pad with blanks where the
  // others use zeros, so 8:49:37 stands beside 08:49:37.
  struct Case {
    DWORD t;
    const char *d822, *restore, *shortDate, *manager, *tooltip, *shortTime;
  } cases[] = {
      {kNov1994, "Sun, 06 Nov 1994 08:49:37 GMT", "Sun_Nov-06-1994_08-49-37", " 6 Nov 1994", " 6 Nov 1994,: 8:49:37",
       "06 Nov 1994, 08:49", "08:49:37:042"},
      {kLeapDay, "Tue, 29 Feb 2000 00:00:00 GMT", "Tue_Feb-29-2000_00-00-00", "29 Feb 2000", "29 Feb 2000,: 0: 0: 0",
       "29 Feb 2000, 00:00", "00:00:00:042"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT", "Thu_Jan-01-1970_00-00-00", " 1 Jan 1970", " 1 Jan 1970,: 0: 0: 0",
       "01 Jan 1970, 00:00", "00:00:00:042"},
      // Unsigned 32-bit seconds reach into 2106.
      {0xFFFFFFFFu, "Sun, 07 Feb 2106 06:28:15 GMT", "Sun_Feb-07-2106_06-28-15", " 7 Feb 2106", " 7 Feb 2106,: 6:28:15",
       "07 Feb 2106, 06:28", "06:28:15:042"},
  };
  for (const Case& c : cases) {
    char buf[64];
    // The filler makes a byte written past the terminator visible, as a string comparison alone
    // would miss it.
    memset(buf, 'x', sizeof buf);
    DATE_CreateDate822(c.t, buf);
    EXPECT_STREQ(buf, c.d822);
    EXPECT_EQ(buf[30], 'x');  // exactly 30 bytes written
    memset(buf, 'x', sizeof buf);
    DATE_CreateDateRestore(c.t, buf);
    EXPECT_STREQ(buf, c.restore);
    // The restore form is 24 characters and a terminator, so index 25 is the first byte that must
    // stay untouched.
    EXPECT_EQ(buf[25], 'x');
    Date_S_FormatShortDate(c.t, buf);
    EXPECT_STREQ(buf, c.shortDate);
    Date_FormatBriskoManagerStyleTime(c.t, buf);
    EXPECT_STREQ(buf, c.manager);
    Date_FormatBriskoManagerTooltipStyleTimeGMT(c.t, buf);
    EXPECT_STREQ(buf, c.tooltip);
    DATE_CreateShortTime(c.t, 42, buf);
    EXPECT_STREQ(buf, c.shortTime);
  }
  char buf[DATE_SHORT_TIME_SIZE];
  DATE_CreateShortTime(kNov1994, 65535, buf);  // the widest millisecond value fits
  EXPECT_STREQ(buf, "08:49:37:65535");
}

TEST(Date, ParsesEveryAcceptedForm) {
  // A wanted 0 means that the text is refused, but the first second of 1970 also gives 0, so a
  // caller cannot tell the two apart. Two-digit years turn at 70: 70 is 1970, while 69 is 2069 and
  // falls outside the accepted range, which ends with 2037.
  struct Case {
    const char* text;
    DWORD want;
  } cases[] = {
      {"Sun_Nov-06-1994_08-49-37", kNov1994},            // restore name
      {"Sun_NOV-06-1994_08-49-37", kNov1994},            // restore name, month in capitals
      {"Sun, 06 Nov 1994 08:49:37 GMT", kNov1994},       // RFC 1123
      {"Sunday, 06-Nov-94 08:49:37 GMT", kNov1994},      // RFC 850
      {"Sun Nov  6 08:49:37 1994", kNov1994},            // asctime
      {"Sunday, 06-Nov-1994 08:49:37 GMT", kNov1994},    // RFC 850, four-digit year
      {"  \tXXX 06 Nov 1994 08:49:37 x", kNov1994},      // leading blanks, any first word
      {"Tue_Feb-29-2000_00-00-00", kLeapDay},
      {"Tue, 29 Feb 2000 00:00:00 GMT", kLeapDay},
      {"Tue Feb 29 00:00:00 2000", kLeapDay},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Thu, 31 Dec 2037 23:59:59 GMT", 2145916799u},
      {"Mon, 01-Jan-70 00:00:01 GMT", 1},
      // Refused.
      {"Sun,06 Nov 1994", 0},                   // a date of no accepted shape
      {"SunNov-06-1994", 0},                    // no blank or underscore
      {"", 0},
      {"   ", 0},
      {"Thu_Apr-31-2003_00-00-00", 0},          // 31 April in every form
      {"Thu, 31 Apr 2003 00:00:00 GMT", 0},
      {"Thursday, 31-Apr-03 00:00:00 GMT", 0},
      {"Thu Apr 31 00:00:00 2003", 0},
      {"Thu, 29 Feb 2001 00:00:00 GMT", 0},     // not a leap year
      {"Thu, 30 Feb 2000 00:00:00 GMT", 0},
      {"Thu, 29 Feb 1900 00:00:00 GMT", 0},     // before 1970 anyway
      {"Fri, 01 Jan 2038 00:00:00 GMT", 0},     // 2038 and later
      {"Tue_Jan-19-2038_03-14-07", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", 0},     // before 1970
      {"Wednesday, 31-Dec-69 23:59:59 GMT", 0}, // 69 is 2069
      {"Sat, 01 Jan 1899 00:00:00 GMT", 0},     // century below 19
      {"Sun, 00 Nov 1994 08:49:37 GMT", 0},
      {"Sun, 32 Nov 1994 08:49:37 GMT", 0},
      {"Sun, 06 Nov 1994 24:49:37 GMT", 0},
      {"Sun, 06 Nov 1994 08:60:37 GMT", 0},
      {"Sun, 06 Nov 1994 08:49:62 GMT", 0},
      {"Sun, 06 Xyz 1994 08:49:37 GMT", 0},
      {"Sun, 06 Nov 1994 08:49:37", 0},          // RFC 1123 needs the blank before its zone
  };
  for (const Case& c : cases) EXPECT_EQ(DATE_ParseDate(c.text), c.want) << '"' << c.text << '"';
  EXPECT_EQ(DATE_ParseDate(nullptr), 0u);
  // Second 61 is counted on as it stands: 61 - 37 = 24 seconds after kNov1994. The table above
  // shows 62 being refused.
  EXPECT_EQ(DATE_ParseDate("Sun, 06 Nov 1994 08:49:61 GMT"), kNov1994 + 24);  // a leap second is allowed

  // What the formatters write reads back.
  for (DWORD t : {kNov1994, kLeapDay, 2145916799u, 86400u * 365}) {
    char buf[64];
    DATE_CreateDate822(t, buf);
    EXPECT_EQ(DATE_ParseDate(buf), t) << buf;
    DATE_CreateDateRestore(t, buf);
    EXPECT_EQ(DATE_ParseDate(buf), t) << buf;
  }
}

TEST(Date, Ttm2secRange) {
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  // tm_year counts from 1900 and tm_mon from 0, so 137 and 11 mean December 2037. One year more is
  // already refused.
  tm.tm_year = 137;
  tm.tm_mon = 11;
  tm.tm_mday = 31;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 59;
  EXPECT_EQ(DATE_Ttm2sec(&tm), 2145916799u);
  tm.tm_year = 138;
  EXPECT_EQ(DATE_Ttm2sec(&tm), 0u);
  tm.tm_year = 69;
  EXPECT_EQ(DATE_Ttm2sec(&tm), 0u);
  tm.tm_year = 100;
  tm.tm_mon = 12;  // out of range months are refused, never looked up
  EXPECT_EQ(DATE_Ttm2sec(&tm), 0u);
  tm.tm_mon = -1;
  EXPECT_EQ(DATE_Ttm2sec(&tm), 0u);
  tm.tm_year = 70;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  // One second before 1970 would be -1, which as a DWORD would turn into 4294967295, a moment in
  // 2106. It has to come back as 0 instead.
  tm.tm_sec = -1;  // negative result
  EXPECT_EQ(DATE_Ttm2sec(&tm), 0u);
  EXPECT_EQ(DATE_Ttm2sec(nullptr), 0u);
}

// Mask and text are compared character by character: '#' takes a digit, ':' matches itself and '*'
// accepts whatever is left, even nothing. In the first of the two longer masks the letter c meets
// the second '~' and is refused; without that pair the rest matches.
TEST(Date, Checkmask) {
  EXPECT_EQ(DATE_Checkmask("12:34", "##:##"), 1);
  EXPECT_EQ(DATE_Checkmask("12:34", "##:##:##"), 0);
  EXPECT_EQ(DATE_Checkmask("12:34", "##*"), 1);
  EXPECT_EQ(DATE_Checkmask("12:34x", "##:##"), 0);  // the mask's end needs the text's end
  EXPECT_EQ(DATE_Checkmask("Ab c9F", "@$~~#&"), 0);
  EXPECT_EQ(DATE_Checkmask("Ab 9F", "@$~#&"), 1);
  EXPECT_EQ(DATE_Checkmask("aB", "@$"), 0);
  EXPECT_EQ(DATE_Checkmask("", ""), 1);
  EXPECT_EQ(DATE_Checkmask("", "*"), 1);
  std::string longMask(300, '#'), longText(300, '1');
  EXPECT_EQ(DATE_Checkmask(longText.c_str(), longMask.c_str()), 0);  // 256 characters without an end
}

TEST_F(DateClock, FileNameFromTheCurrentMoment) {
  g_nowMs = 1307541909042LL;  // Wednesday, 8 June 2011, 14:05:09.042
  char buf[64];
  memset(buf, 'x', sizeof buf);
  // The shortest name is eight hex digits and a terminator, so 8 bytes are refused and the buffer
  // stays untouched, while 9 are enough.
  EXPECT_EQ(DATE_S_GetTimeAsStringForFileName(buf, 8), 0);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(DATE_S_GetTimeAsStringForFileName(nullptr, 50), 0);

  EXPECT_EQ(DATE_S_GetTimeAsStringForFileName(buf, 20), 1);
  // The short form is the time in whole seconds in hexadecimal: 1307541909 is 0x4def8195. It is
  // used when the 28-character long form and its terminator do not fit, as with 20 bytes.
  EXPECT_STREQ(buf, "4def8195");
  EXPECT_EQ(DATE_S_GetTimeAsStringForFileName(buf, 9), 1);
  EXPECT_STREQ(buf, "4def8195");

  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(DATE_S_GetTimeAsStringForFileName(buf, 50), 1);
  EXPECT_STREQ(buf, "Wed_Jun_08_14_05_09_042_2011");
  EXPECT_EQ(buf[29], 'x');
  EXPECT_EQ(DATE_S_GetTimeAsStringForFileName(buf, 29), 1);
  EXPECT_STREQ(buf, "Wed_Jun_08_14_05_09_042_2011");

  SetTz("EST5");  // local time, day padded with a zero
  // Fourteen hours earlier is 00:05:09 UTC on 8 June, which at five hours behind is 19:05:09 on 7
  // June. The weekday and the day must both follow local time.
  g_nowMs = 1307541909007LL - 14LL * 3600 * 1000;
  EXPECT_EQ(DATE_S_GetTimeAsStringForFileName(buf, 50), 1);
  EXPECT_STREQ(buf, "Tue_Jun_07_19_05_09_007_2011");
}

TEST_F(DateClock, LocalTimeAndZone) {
  // Central European rules: summer time runs from the last Sunday in March to the last Sunday in
  // October, so the January and July moments get different offsets.
  SetTz("CET-1CEST,M3.5.0,M10.5.0/3");
  g_nowMs = 1295092800LL * 1000 + 5;  // 15 January 2011, 12:00 UTC
  EXPECT_EQ(DATE_S_LocalTimeZoneUpdate(0), 0);
  EXPECT_EQ(DATE_ulLocalTimeZoneInSec, 3600);
  char buf[64];
  DATE_CreateShortLocalTimeWinAPI(buf);
  EXPECT_STREQ(buf, "13:00:00:005");
  DATE_CreateShortLocalTimeWinAPI(nullptr);

  g_nowMs = 1310731200LL * 1000 + 999;  // 15 July 2011, 12:00 UTC
  EXPECT_NE(DATE_S_LocalTimeZoneUpdate(1), 0);
  // One hour for the zone and one for summer time. The offset is positive east of Greenwich, the
  // opposite of the sign in TZ.
  EXPECT_EQ(DATE_ulLocalTimeZoneInSec, 7200);
  DATE_CreateShortLocalTimeWinAPI(buf);
  EXPECT_STREQ(buf, "14:00:00:999");
  Date_FormatBriskoManagerTooltipStyleTime(1310731200u, buf);
  EXPECT_STREQ(buf, "15 Jul 2011, 14:00");
  Date_FormatBriskoManagerTooltipStyleTimeGMT(1310731200u, buf);
  EXPECT_STREQ(buf, "15 Jul 2011, 12:00");

  SetTz("PST8");
  DATE_S_LocalTimeZoneUpdate(0);
  EXPECT_EQ(DATE_ulLocalTimeZoneInSec, -8 * 3600);
  // The negative offset wraps correctly in unsigned 32-bit arithmetic: 1310731200 - 28800 =
  // 1310702400.
  EXPECT_EQ(DWORD(1310731200u + DATE_ulLocalTimeZoneInSec), 1310702400u);
}

TEST(Date, FineClockCountsMilliseconds) {
  // The fine clock counts nanoseconds, so these are the ticks in one millisecond and in one
  // microsecond.
  EXPECT_EQ(DATE_qwToMiliSecs, 1000000u);
  EXPECT_EQ(DATE_qwToMicroSecs, 1000u);
  const QWORD t0 = DATE_S_GetTime();
  const DWORD m0 = DATE_S_GetTimeInMilisecs();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const DWORD m1 = DATE_S_GetTimeInMilisecs();
  // Read in mirrored order, so the fine readings enclose the millisecond ones and cover at least
  // the whole sleep.
  const QWORD t1 = DATE_S_GetTime();
  EXPECT_GE(t1 - t0, 30u * DATE_qwToMiliSecs);
  EXPECT_GE(m1 - m0, 29u);
  // The upper limit catches a wrong unit, as 30 ms counted in nanoseconds would be 30,000,000.
  // Unsigned subtraction stays right even if the counter wraps between the readings.
  EXPECT_LT(m1 - m0, 60000u);
}
