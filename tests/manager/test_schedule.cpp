// Scheduling texts and next activations: the parser's fields, the month
// data, and a table of (scheduling texts, now) with the expected activation
// and window end. Month lengths, first weekdays and last weekdays come from
// Python's calendar module; the weekly cases are worked by hand on the
// Thursday-based week grid.
#include "manager/MgrSchedule.h"

#include "LocalTime.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

// A time as a calendar text.
std::string Text(DWORD t) {
  // The marker for no activation is caught before the conversion, so a failing row prints "none"
  // and not a calendar date. Other values go through gmtime_r, which applies no time zone shift,
  // so 79200 prints as 1970-01-01 22:00:00.
  if (t == MGR_NO_TIME) return "none";
  time_t v = t;
  struct tm tm;
  gmtime_r(&v, &tm);
  char out[40];
  strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm);
  return out;
}

// A schedule whose points are parsed from the texts given.
struct Schedule {
  // Zeroed first, because the constructor sets up only the list head; the other fields of the job
  // stay 0 until a search writes them.
  MGR_JOB job = {};
  // Owns the points. The job's list links only the sLink embedded in each one, so the points must
  // keep their addresses: a unique_ptr per point lets the vector grow without moving them, which a
  // vector of plain structs would not.
  std::vector<std::unique_ptr<MGR_JOB_SCHEDUALING_POINT>> points;
  // Builds one point per text, in the order given. The head is initialised before the first
  // insert, and an empty vector leaves a list without points, which the "no point" row relies on.
  explicit Schedule(const std::vector<std::string>& texts) {
    InitializeHeadList(&job.sSchedulingPoints);
    for (const std::string& t : texts) {
      points.push_back(std::make_unique<MGR_JOB_SCHEDUALING_POINT>());
      // The parser takes a writable char*, so it gets a copy and the caller's text stays as it
      // was.
      std::string copy = t;
      MGR_SetSchedulingPointFromUserFriendlyString(points.back().get(), copy.data());
      InsertTailList(&job.sSchedulingPoints, &points.back()->sLink);
    }
  }
};

// Parses one text into a single point that is on no list, so that the tests can look at its fields
// directly. A return value other than 1 is reported here, whereas Schedule does not look at it.
MGR_JOB_SCHEDUALING_POINT Parse(const std::string& text) {
  MGR_JOB_SCHEDUALING_POINT p;
  // Filled with a nonzero pattern, so a field that the parser forgets to reset fails the checks
  // for 0. With zeroed memory those checks would pass by accident.
  memset(&p, 0xAB, sizeof p);
  std::string copy = text;
  EXPECT_EQ(MGR_SetSchedulingPointFromUserFriendlyString(&p, copy.data()), 1);
  return p;
}

TEST(SchedulingText, TokensSetTheirFields) {
  // 79200 is 22 * 3600, a window that opens at 22:00, and 7200 keeps it open for two hours, until
  // midnight.
  MGR_JOB_SCHEDUALING_POINT p = Parse("Daily Every DAY,Window START 79200,Window DURATION 7200");
  EXPECT_EQ(p.dwDailyInterval, 1u);
  EXPECT_EQ(p.dwWindowStart, 79200u);
  EXPECT_EQ(p.dwWindowDuration, 7200u);
  EXPECT_EQ(p.dwRepeatInterval, 0u);
  EXPECT_EQ(p.dwMonthlyInterval, 0u);  // the point starts all zero

  EXPECT_EQ(Parse("Daily Every 3").dwDailyInterval, 3u);
  p = Parse("daily Every weekday");  // the first letter and the branch words in any case
  EXPECT_EQ(p.dwWeekdays, 0u);       // the fixed words of the pattern must match in case
  p = Parse("Daily Every weekday");
  // The weekday form sets a flag of its own and leaves the day interval at 0, so the two daily
  // forms can be told apart by their fields.
  EXPECT_EQ(p.dwWeekdays, 1u);
  EXPECT_EQ(p.dwDailyInterval, 0u);

  // RECURRENCE divides the duration parsed so far; 0 gives 1.
  EXPECT_EQ(Parse("Window DURATION 3600,Window RECURRENCE 4").dwRepeatInterval, 900u);
  // The duration is still 0 when RECURRENCE is read, so the interval is 0 / 4 = 0, and the
  // DURATION that follows does not compute it again. The order of tokens in a text therefore
  // matters.
  EXPECT_EQ(Parse("Window RECURRENCE 4,Window DURATION 3600").dwRepeatInterval, 0u);
  EXPECT_EQ(Parse("Window DURATION 3600,Window RECURRENCE 0").dwRepeatInterval, 1u);
  // A duration of 0 is raised to one second.
  EXPECT_EQ(Parse("Window DURATION 0").dwWindowDuration, 1u);
  // The later of RECURRENCE and Range EVERY wins.
  EXPECT_EQ(Parse("Window DURATION 3600,Window RECURRENCE 4,Range EVERY 60").dwRepeatInterval, 60u);
  // The same tokens the other way round: 3600 / 4 = 900 replaces the 60 that was set first.
  EXPECT_EQ(Parse("Range EVERY 60,Window DURATION 3600,Window RECURRENCE 4").dwRepeatInterval, 900u);

  p = Parse("Weekly Every 2 on 62");
  EXPECT_EQ(p.dwWeeklyInterval, 2u);
  // Bit 0 is Sunday and bit 6 Saturday, so 62 = 2 + 4 + 8 + 16 + 32 stands for Monday to Friday.
  EXPECT_EQ(p.bWeeklyDayMask, 62);
  EXPECT_EQ(Parse("Weekly Every 1 on 256").bWeeklyDayMask, 255);  // low byte 0: every day
  // A zero interval is not raised to 1 as a zero duration is. The field then reads the same as in
  // a point that has no weekly token.
  EXPECT_EQ(Parse("Weekly Every 0 on 62").dwWeeklyInterval, 0u);

  p = Parse("Monthly Every 1 on quarter 5 on 0");
  EXPECT_EQ(p.dwMonthlyInterval, 1u);
  // The text counts occurrences from 1 and the field from 0, so 5, the last such weekday of the
  // month, is held as 4. The day of the month stays 0 in this form.
  EXPECT_EQ(p.dwMonthlyWeekIndex, 4u);
  EXPECT_EQ(p.dwMonthlyDay, 0u);
  p = Parse("Monthly Every 2 on 31");
  EXPECT_EQ(p.dwMonthlyInterval, 2u);
  EXPECT_EQ(p.dwMonthlyDay, 31u);
  // Day 0 is held as 1, so it does not collide with the 0 that the weekday form leaves in this
  // field.
  EXPECT_EQ(Parse("Monthly Every 1 on 0").dwMonthlyDay, 1u);
  EXPECT_EQ(Parse("Monthly Every 0 on 5").dwMonthlyInterval, 0u);

  p = Parse("Range START 1000,Range END_BY 5000,Range NO_END x,Range SOMETHING 7");
  EXPECT_EQ(p.dwRangeStart, 1000u);
  // Neither NO_END nor the unknown word after END_BY clears the range end already set.
  EXPECT_EQ(p.dwRangeEnd, 5000u);

  p = Parse("Yearly Every 1 29");
  // Months count from 0 here, so 1 is February; the table's "29 February in a common year" row
  // uses the same text.
  EXPECT_EQ(p.dwYearlyMonth, 1u);
  EXPECT_EQ(p.dwYearlyDay, 29u);
  p = Parse("Yearly The 5 0 of 4");
  // In the weekday form the day holds 255 instead of a day of the month; the occurrence and the
  // weekday go to fields of their own.
  EXPECT_EQ(p.dwYearlyDay, 255u);
  EXPECT_EQ(p.dwYearlyWeekIndex, 4u);
  EXPECT_EQ(p.dwYearlyWeekday, 0u);
  EXPECT_EQ(p.dwYearlyMonth, 4u);

  // Ignored and unusable tokens leave the fields as they were.
  p = Parse("Hourly Every 5, Daily Every 4,Window FOO 5,Xyz,Daily Every NEVER,Window START 60");
  EXPECT_EQ(p.dwDailyInterval, 0u);
  // The window start is the last token, so this also shows that the unusable ones before it do not
  // end the parse.
  EXPECT_EQ(p.dwWindowStart, 60u);
  p = Parse("");
  EXPECT_EQ(p.dwWindowStart, 0u);
}

TEST(SchedulingText, HugeAndOddWordsAreSafe) {
  std::string text = "Daily Every " + std::string(1000, '9') + ",Window START " + std::string(600, 'x') +
                     ",Monthly Every 1 on quarter 99999999999 on -5,Yearly The 1 -3 of 4000000000";
  // Parse expects a return value of 1 for this text too: numbers out of range and overlong words
  // do not make the whole parse fail.
  MGR_JOB_SCHEDUALING_POINT p = Parse(text);
  EXPECT_EQ(p.dwDailyInterval, 0x7FFFFFFFu);  // clamped to the 32-bit range
  Schedule s({text});
  // The result is deliberately left open. The search has to return even though the point was
  // parsed from an occurrence, a weekday and a month far outside their ranges.
  MGR_GetNextActivationTime(&s.job, T(2026, 12, 14, 12));
}

TEST(ScheduleArithmetic, GridAndMonthData) {
  // The arguments are the time, the grid's start and its step; the answer is the first grid point
  // not before the time. From 0 in steps of 30, 100 goes up to 120, while 120 stays. A time before
  // the start gives the start (200), and 101 is already on its grid, as 11 + 2 * 45.
  EXPECT_EQ(MGR_CalculateActivationTimeInSecs(100, 0, 30), 120u);
  EXPECT_EQ(MGR_CalculateActivationTimeInSecs(120, 0, 30), 120u);
  EXPECT_EQ(MGR_CalculateActivationTimeInSecs(100, 200, 30), 200u);
  EXPECT_EQ(MGR_CalculateActivationTimeInSecs(101, 11, 45), 101u);
  // From Python's calendar: month number, days, weekday of the 1st, last
  // Sunday, time of the 1st.
  struct Month {
    // The number counts months from January 1970, so 361 = 30 * 12 + 1 is February 2000, a leap
    // month, and 1561 is February 2100, which is not. Weekdays count from Sunday as 0, lastSunday
    // is a day of the month, and first is in seconds since 1970.
    DWORD number, days, firstWeekday, lastSunday, first;
  } const months[] = {
      {0, 31, 4, 25, 0u},
      {1, 28, 0, 22, 2678400u},
      {361, 29, 2, 27, 949363200u},
      {649, 29, 4, 25, 1706745600u},
      {661, 28, 6, 23, 1738368000u},
      {675, 30, 3, 26, 1775001600u},
      {682, 30, 0, 29, 1793491200u},
      {683, 31, 2, 27, 1796083200u},
      {685, 28, 1, 28, 1801440000u},
      {697, 29, 2, 27, 1832976000u},
      {725, 30, 6, 30, 1906502400u},
      {815, 31, 2, 27, 2143238400u},
      {816, 31, 5, 31, 2145916800u},
      {1549, 28, 0, 22, 4073587200u},
      {1561, 28, 1, 28, 4105123200u},
      {1609, 29, 5, 24, 4231267200u},
  };
  for (const Month& m : months) {
    // Both start at values no month can have, so an output that is left unwritten fails the checks
    // below.
    DWORD days = 0, w1 = 9;
    EXPECT_EQ(MGR_CalculateDeltaFromZeroInSecsByMonth(m.number, &days, &w1), m.first) << m.number;
    EXPECT_EQ(days, m.days) << m.number;
    EXPECT_EQ(w1, m.firstWeekday) << m.number;
    // The last Sunday through a monthly point with occurrence 5 and weekday 0
    // (times past the signed 32-bit range are never activations).
    if (m.first + (m.lastSunday - 1) * 86400 >= 0x80000000u) continue;
    // Month 815 is the last to get here: its last Sunday is 2143238400 + 26 * 86400 = 2145484800.
    // Month 816 gives 2148508800, past 2147483648, so from there on only the month data is
    // checked.
    Schedule s({"Monthly Every 1 on quarter 5 on 0,Window START 0,Window DURATION 60"});
    ASSERT_EQ(MGR_GetNextActivationTime(&s.job, m.first), 1) << m.number;
    // The window opens at midnight, so the activation is the start of that day. Day 22 of month 1
    // is 21 days after the 1st: 2678400 + 21 * 86400 = 4492800.
    EXPECT_EQ(s.job.dwNextActivationTime, m.first + (m.lastSunday - 1) * 86400) << m.number;
  }
}

// One row of the table. Each text becomes a point of the same schedule, and with several of them
// the earliest activation is expected.
struct Case {
  const char* name;
  std::vector<std::string> texts;
  DWORD now;
  // Equal to now when now falls inside an open window and the point has no repeat interval;
  // otherwise a later window start or repeat.
  DWORD activation;  // MGR_NO_TIME: none
  // The first second after the window: a search made exactly at this time already gets the next
  // window. It is 0 in the rows without an activation.
  DWORD windowEnd;
};

const char* const kNightly = "Daily Every DAY,Window START 79200,Window DURATION 7200";
// Monday to Friday, 10:00 to 11:00.
const char* const kWorkdays = "Weekly Every 1 on 62,Window START 36000,Window DURATION 3600";

std::vector<Case> Cases() {
  // The range start anchors the two-day grid. Counted from Dec 1 it holds Dec 15, counted from Dec
  // 2 it holds Dec 14 and 16, so one day's difference moves the expected answer.
  const std::string rangeDec1 = "Range START " + std::to_string(T(2026, 12, 1));
  const std::string rangeDec2 = "Range START " + std::to_string(T(2026, 12, 2));
  // Noon is later than that row's window at 01:00, so Jan 10 itself is lost and the first
  // activation falls on Jan 11.
  const std::string rangeJan10 = "Range START " + std::to_string(T(2027, 1, 10, 12));
  const std::string rangeDec7 = "Range START " + std::to_string(T(2026, 12, 7));
  // Anchors the three-month grid at January, April, July and October, which is why a search in
  // December gives Jan 15.
  const std::string rangeJan2026 = "Range START " + std::to_string(T(2026, 1, 1));
  // Lies inside the nightly window of 22:00 to midnight, so the same range end can cut a window
  // short at 22:30 and leave no activation at 23:30.
  const std::string endBy23 = "Range END_BY " + std::to_string(T(2026, 12, 14, 23));
  // In the repeat rows, 3600 / 4 = 900 puts the repeats at 00:00, 00:15, 00:30 and 00:45, so 00:10
  // waits for 00:15. With EVERY 1800 the last repeat is 00:30, since 01:00 is already the window's
  // end; one second after it the search moves on to the next day. A day that the month lacks falls
  // back to its last day, as 31 does in November and 29 in a common February.
  return {
      // Daily (2026-12-14 is a Monday).
      {"open window", {kNightly}, T(2026, 12, 14, 23, 30), T(2026, 12, 14, 23, 30), T(2026, 12, 15)},
      {"after midnight", {kNightly}, T(2026, 12, 15, 0, 30), T(2026, 12, 15, 22), T(2026, 12, 16)},
      {"before the window", {kNightly}, T(2026, 12, 14, 21), T(2026, 12, 14, 22), T(2026, 12, 15)},
      {"at the window end", {kNightly}, T(2026, 12, 15), T(2026, 12, 15, 22), T(2026, 12, 16)},
      {"every 2 days from Dec 1", {"Daily Every 2,Window START 3600,Window DURATION 60," + rangeDec1},
       T(2026, 12, 14, 5), T(2026, 12, 15, 1), T(2026, 12, 15, 1, 1)},
      {"every 2 days from Dec 2", {"Daily Every 2,Window START 3600,Window DURATION 60," + rangeDec2},
       T(2026, 12, 14, 5), T(2026, 12, 16, 1), T(2026, 12, 16, 1, 1)},
      {"every 2 days on the range day", {"Daily Every 2,Window START 3600,Window DURATION 60," + rangeDec2},
       T(2026, 12, 14, 0, 30), T(2026, 12, 14, 1), T(2026, 12, 14, 1, 1)},
      {"before the range start", {"Daily Every DAY,Window START 3600,Window DURATION 60," + rangeJan10},
       T(2026, 12, 14), T(2027, 1, 11, 1), T(2027, 1, 11, 1, 1)},
      {"weekdays flag on Saturday", {"Daily Every WEEKDAY,Window START 36000,Window DURATION 3600"},
       T(2026, 12, 19, 12), T(2026, 12, 21, 10), T(2026, 12, 21, 11)},
      // Weekly.
      {"mask 62 on Saturday", {kWorkdays}, T(2026, 12, 19, 12), T(2026, 12, 21, 10), T(2026, 12, 21, 11)},
      {"mask 62 on Sunday", {kWorkdays}, T(2026, 12, 20, 23), T(2026, 12, 21, 10), T(2026, 12, 21, 11)},
      {"mask 62 on Friday morning", {kWorkdays}, T(2026, 12, 18, 9), T(2026, 12, 18, 10), T(2026, 12, 18, 11)},
      {"mask 62 in Friday's window", {kWorkdays}, T(2026, 12, 18, 10, 30), T(2026, 12, 18, 10, 30),
       T(2026, 12, 18, 11)},
      {"mask 62 after Friday's window", {kWorkdays}, T(2026, 12, 18, 11), T(2026, 12, 21, 10), T(2026, 12, 21, 11)},
      {"mask 62 on Wednesday", {kWorkdays}, T(2026, 12, 16, 12), T(2026, 12, 17, 10), T(2026, 12, 17, 11)},
      {"mask 0 is every day", {"Weekly Every 1 on 0,Window START 36000,Window DURATION 3600"}, T(2026, 12, 19, 12),
       T(2026, 12, 20, 10), T(2026, 12, 20, 11)},
      {"Thursday only", {"Weekly Every 1 on 16,Window START 0,Window DURATION 60"}, T(2026, 12, 17, 0, 0, 30),
       T(2026, 12, 17, 0, 0, 30), T(2026, 12, 17, 0, 1)},
      // Week g begins on the Thursday of epoch day 7g: from a Monday range
      // start the Mondays of its grid are Dec 7 and Dec 21.
      {"every 2 weeks from Dec 7", {"Weekly Every 2 on 2,Window START 36000,Window DURATION 3600," + rangeDec7},
       T(2026, 12, 14, 12), T(2026, 12, 21, 10), T(2026, 12, 21, 11)},
      // Without a range start the grid counts from week number 7100 (the
      // unsigned week of 1 January 1970, from the Sunday before it): even
      // weeks, so week 2971 (Monday Dec 14) is skipped and 2972 (Dec 21) taken.
      {"every 2 weeks without a range", {"Weekly Every 2 on 2,Window START 36000,Window DURATION 3600"},
       T(2026, 12, 14, 9), T(2026, 12, 21, 10), T(2026, 12, 21, 11)},
      {"every 2 weeks, grid Monday", {"Weekly Every 2 on 2,Window START 36000,Window DURATION 3600"},
       T(2026, 12, 21, 9), T(2026, 12, 21, 10), T(2026, 12, 21, 11)},
      {"every 2 weeks, after the grid Monday", {"Weekly Every 2 on 2,Window START 36000,Window DURATION 3600"},
       T(2026, 12, 21, 12), T(2027, 1, 4, 10), T(2027, 1, 4, 11)},
      // Monthly.
      {"day 31 in a 30-day month", {"Monthly Every 1 on 31,Window START 0,Window DURATION 3600"}, T(2026, 11, 5),
       T(2026, 11, 30), T(2026, 11, 30, 1)},
      {"day 31 in December", {"Monthly Every 1 on 31,Window START 0,Window DURATION 3600"}, T(2026, 12, 5),
       T(2026, 12, 31), T(2026, 12, 31, 1)},
      {"day 31 in February", {"Monthly Every 1 on 31,Window START 0,Window DURATION 3600"}, T(2027, 2, 1),
       T(2027, 2, 28), T(2027, 2, 28, 1)},
      {"day 31 in a leap February", {"Monthly Every 1 on 31,Window START 0,Window DURATION 3600"}, T(2028, 2, 1),
       T(2028, 2, 29), T(2028, 2, 29, 1)},
      {"last Sunday", {"Monthly Every 1 on quarter 5 on 0,Window START 7200,Window DURATION 60"}, T(2026, 12, 1),
       T(2026, 12, 27, 2), T(2026, 12, 27, 2, 1)},
      {"first Monday", {"Monthly Every 1 on quarter 1 on 1,Window START 7200,Window DURATION 60"}, T(2026, 12, 1),
       T(2026, 12, 7, 2), T(2026, 12, 7, 2, 1)},
      {"second Wednesday", {"Monthly Every 1 on quarter 2 on 3,Window START 7200,Window DURATION 60"},
       T(2026, 12, 1), T(2026, 12, 9, 2), T(2026, 12, 9, 2, 1)},
      {"fourth Friday", {"Monthly Every 1 on quarter 4 on 5,Window START 7200,Window DURATION 60"}, T(2026, 12, 1),
       T(2026, 12, 25, 2), T(2026, 12, 25, 2, 1)},
      {"every 3 months from January", {"Monthly Every 3 on 15,Window START 0,Window DURATION 3600," + rangeJan2026},
       T(2026, 12, 14), T(2027, 1, 15), T(2027, 1, 15, 1)},
      {"in a monthly window", {"Monthly Every 1 on 15,Window START 0,Window DURATION 3600"}, T(2026, 12, 15, 0, 30),
       T(2026, 12, 15, 0, 30), T(2026, 12, 15, 1)},
      // Yearly.
      {"29 February in a common year", {"Yearly Every 1 29,Window START 0,Window DURATION 60"}, T(2026, 3, 1),
       T(2027, 2, 28), T(2027, 2, 28, 0, 1)},
      {"25 December passed", {"Yearly Every 11 25,Window START 0,Window DURATION 60"}, T(2026, 12, 26),
       T(2027, 12, 25), T(2027, 12, 25, 0, 1)},
      {"last Sunday of May", {"Yearly The 5 0 of 4,Window START 0,Window DURATION 60"}, T(2026, 6, 1),
       T(2027, 5, 30), T(2027, 5, 30, 0, 1)},
      {"first Monday of September", {"Yearly The 1 1 of 8,Window START 0,Window DURATION 60"}, T(2026, 6, 1),
       T(2026, 9, 7), T(2026, 9, 7, 0, 1)},
      // Repeats inside the window.
      {"RECURRENCE 4 of 3600", {"Daily Every DAY,Window START 0,Window DURATION 3600,Window RECURRENCE 4"},
       T(2026, 12, 14, 0, 10), T(2026, 12, 14, 0, 15), T(2026, 12, 14, 1)},
      {"RECURRENCE before DURATION", {"Daily Every DAY,Window START 0,Window RECURRENCE 4,Window DURATION 3600"},
       T(2026, 12, 14, 0, 10), T(2026, 12, 14, 0, 10), T(2026, 12, 14, 1)},
      {"last repeat passed", {"Daily Every DAY,Window START 0,Window DURATION 3600,Range EVERY 1800"},
       T(2026, 12, 14, 0, 30, 1), T(2026, 12, 15), T(2026, 12, 15, 1)},
      // Range end.
      {"range end cuts the window", {std::string(kNightly) + "," + endBy23}, T(2026, 12, 14, 22, 30),
       T(2026, 12, 14, 22, 30), T(2026, 12, 14, 23)},
      {"after the range end", {std::string(kNightly) + "," + endBy23}, T(2026, 12, 14, 23, 30), MGR_NO_TIME, 0},
      // Several points: the earliest activation.
      {"two daily points", {kNightly, "Daily Every DAY,Window START 21600,Window DURATION 60"}, T(2026, 12, 14, 12),
       T(2026, 12, 14, 22), T(2026, 12, 15)},
      {"two daily points, morning", {kNightly, "Daily Every DAY,Window START 21600,Window DURATION 60"},
       T(2026, 12, 15, 0, 30), T(2026, 12, 15, 6), T(2026, 12, 15, 6, 1)},
      // No kind, no points.
      {"window only", {"Window START 0,Window DURATION 60"}, T(2026, 12, 14), MGR_NO_TIME, 0},
      {"no point", {}, T(2026, 12, 14), MGR_NO_TIME, 0},
  };
}

TEST(NextActivation, Table) {
  for (const Case& c : Cases()) {
    Schedule s(c.texts);
    int found = MGR_GetNextActivationTime(&s.job, c.now);
    // The return value and the time stored in the job must agree: 0 goes with MGR_NO_TIME, 1 with
    // a real time.
    EXPECT_EQ(found, c.activation != MGR_NO_TIME ? 1 : 0) << c.name;
    // Compared as text so that a failure shows two calendar dates and not two counts of seconds.
    EXPECT_EQ(Text(s.job.dwNextActivationTime), Text(c.activation)) << c.name;
    EXPECT_EQ(Text(s.job.dwWindowEnd), c.windowEnd ? Text(c.windowEnd) : Text(0)) << c.name;
  }
}

TEST(NextActivation, OneSearchStepReportsThePassedWindow) {
  Schedule s({kNightly});
  DWORD a = 0, start = 0, end = 0;
  ASSERT_EQ(MGR_TryGettingNextActivationTimeFrom(&s.job, T(2026, 12, 14, 23), &a, &start, &end), 1);
  // The step starts at 23:00, inside the window that opened at 22:00, so the start it reports lies
  // before the time it was asked from.
  EXPECT_EQ(start, T(2026, 12, 14, 22));
  // A window past the signed range is no activation.
  Schedule late({"Daily Every DAY,Window START 0,Window DURATION 60"});
  // 0x80000000 is 2147483648, one more than the largest signed 32-bit value, so every daily window
  // from there on is out of range.
  EXPECT_EQ(MGR_GetNextActivationTime(&late.job, 0x80000000u), 0);
  // A failed search also writes the marker into the job, so the field can be read without the
  // return value.
  EXPECT_EQ(late.job.dwNextActivationTime, MGR_NO_TIME);
}

}  // namespace
