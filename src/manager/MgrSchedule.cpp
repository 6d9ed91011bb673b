/*
 * Turns schedule texts into scheduling points, computes when their windows open, and lists the
 * coming runs as text. The parser fills one point, the window search finds one start for it, and
 * SearchStep compares the points of a job to pick an activation. MGR_GetNextActivationTime stores
 * that result in the job, while the summary repeats the search for each unpaused full, incremental
 * or differential schedule and sorts the hits by time. Times are seconds since 1970 already
 * shifted to local time, so the UTC calendar functions are used on them. The summary holds the
 * job-queues lock while it walks the shared lists.
 */
#include "manager/MgrSchedule.h"

#include "foundation/Date.h"
#include "manager/MgrRunCounts.h"
#include "foundation/EventLog.h"
#include "volumes/VMDB.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

// The summary at the end takes its records from these two pools and gives them back before it
// returns.
MEM_POOL_def MGR_sActivationInfomrationMemoryPool;
MEM_POOL_def MGR_sActionsCountingMemoryPool;

namespace {

constexpr DWORD kDay = 86400;
constexpr DWORD kWeek = 604800;
// Bounds the walk over days, weeks, months or years for one point, including the steps by which
// the walk starts early.
constexpr int kMaxSteps = 12;
// Bounds how many used-up windows MGR_GetNextActivationTime passes before it gives up.
constexpr int kMaxSearchSteps = 101;
constexpr DWORD kSummaryLockWaitMs = 500;
// Belongs to the "%255s" in the scan formats: 255 characters and the closing zero. Change both
// together.
constexpr int kWordSize = 256;

// A word of a token as a signed 32-bit number: decimal text, 0 when it is
// not a number, clamped to the 32-bit range.
INT WordToInt(const char* pszWord) {
  long long v = strtoll(pszWord, nullptr, 10);
  if (v > 0x7FFFFFFFLL) v = 0x7FFFFFFFLL;
  if (v < -0x7FFFFFFFLL - 1) v = -0x7FFFFFFFLL - 1;
  return static_cast<INT>(v);
}

bool StartsWithNoCase(const char* pszText, const char* pszKeyword) {
  return strncasecmp(pszText, pszKeyword, strlen(pszKeyword)) == 0;
}

void TokenError(const char* pszToken) {
  EVENT_LOG_TRACE(14, MGR, "MGR_SetSchedulingPointFromUserFriendlyString: Error parsing token [%s] \n", pszToken);
}

// "Daily Every 3" sets an interval of 3 days and "Daily Every DAY" an interval of 1. WEEKDAY
// leaves the daily interval at 0, so that the window search falls through to its weekday branch.
bool ParseDaily(MGR_JOB_SCHEDUALING_POINT* p, const char* t) {
  char word[kWordSize];
  if (!StartsWithNoCase(t, "DAILY") || sscanf(t, "Daily Every %255s", word) != 1) return false;
  INT n = WordToInt(word);
  if (n > 0)
    p->dwDailyInterval = static_cast<DWORD>(n);
  else if (StartsWithNoCase(word, "DAY"))
    p->dwDailyInterval = 1;
  else if (StartsWithNoCase(word, "WEEKDAY"))
    p->dwWeekdays = 1;
  else
    return false;
  return true;
}

// "Window ..." and "Weekly ..."; any other W token is ignored.
bool ParseW(MGR_JOB_SCHEDUALING_POINT* p, const char* t) {
  char name[kWordSize];
  char value[kWordSize];
  if (StartsWithNoCase(t, "WINDOW")) {
    if (sscanf(t, "Window %255s %255s", name, value) != 2) return false;
    // An unknown word that starts with D, R or S is passed over in silence; any other first letter
    // makes the token an error.
    DWORD v = static_cast<DWORD>(WordToInt(value));
    // A duration of 0 becomes 1, since an empty window could never hold an activation. RECURRENCE
    // is a number of runs per window and divides the duration, so DURATION must come first in the
    // text: 3600 with a recurrence of 4 repeats every 900 seconds.
    if (StartsWithNoCase(name, "DURATION"))
      p->dwWindowDuration = v ? v : 1;
    else if (StartsWithNoCase(name, "RECURRENCE"))
      p->dwRepeatInterval = v ? p->dwWindowDuration / v : 1;
    else if (StartsWithNoCase(name, "START"))
      p->dwWindowStart = v;
    else if (!strchr("DdRrSs", name[0]))
      return false;
    return true;
  }
  if (StartsWithNoCase(t, "WEEKLY")) {
    if (sscanf(t, "Weekly Every %255s on %255s", name, value) != 2) return false;
    INT n = WordToInt(name);
    if (n <= 0) return false;
    p->dwWeeklyInterval = static_cast<DWORD>(n);
    // Bit 0 stands for Sunday and bit 6 for Saturday. An empty mask would match no day at all, so
    // it is read as every day.
    BYTE mask = static_cast<BYTE>(WordToInt(value) & 0xFF);
    p->bWeeklyDayMask = mask ? mask : 0xFF;
    return true;
  }
  return true;
}

bool ParseMonthly(MGR_JOB_SCHEDUALING_POINT* p, const char* t) {
  char every[kWordSize] = "";
  char occurrence[kWordSize] = "";
  char weekday[kWordSize] = "";
  // Tries the weekday form first. For "Monthly Every 2 on 15" the scan stops at "quarter" and
  // leaves the occurrence empty, which leads to the day form below.
  sscanf(t, "Monthly Every %255s on quarter %255s on %255s", every, occurrence, weekday);
  INT n = WordToInt(every);
  if (n <= 0) return false;
  p->dwMonthlyInterval = static_cast<DWORD>(n);
  INT k = WordToInt(occurrence);
  if (k > 0) {
    // The text counts occurrences from 1, the field from 0: "on quarter 2 on 3" means the second
    // Wednesday. dwMonthlyDay stays 0 here, and that is how the window search tells the two forms
    // apart.
    p->dwMonthlyWeekIndex = static_cast<DWORD>(k - 1);
    p->dwMonthlyWeekday = static_cast<DWORD>(WordToInt(weekday));
    return true;
  }
  char day[kWordSize] = "";
  sscanf(t, "Monthly Every %255s on %255s", every, day);
  INT d = WordToInt(day);
  // A missing or unreadable day becomes the first of the month.
  p->dwMonthlyDay = d > 0 ? static_cast<DWORD>(d) : 1;
  return true;
}

bool ParseRange(MGR_JOB_SCHEDUALING_POINT* p, const char* t) {
  char name[kWordSize];
  char value[kWordSize] = "";
  if (!StartsWithNoCase(t, "RANGE")) return false;
  int got = sscanf(t, "Range %255s %255s", name, value);
  if (got < 1) return false;
  // Needs no value: the range end stays 0, which means no end.
  if (StartsWithNoCase(name, "NO_END")) return true;
  bool known = StartsWithNoCase(name, "END_BY") || StartsWithNoCase(name, "EVERY") || StartsWithNoCase(name, "START");
  // Unknown words that start with E, N or S are ignored without an error.
  if (!known) return strchr("EeNnSs", name[0]) != nullptr;
  if (got < 2) return false;
  // EVERY writes the same field as "Window Recurrence", so the later of the two tokens wins.
  DWORD v = static_cast<DWORD>(WordToInt(value));
  if (StartsWithNoCase(name, "END_BY"))
    p->dwRangeEnd = v;
  else if (StartsWithNoCase(name, "EVERY"))
    p->dwRepeatInterval = v;
  else
    p->dwRangeStart = v;
  return true;
}

bool ParseYearly(MGR_JOB_SCHEDUALING_POINT* p, const char* t) {
  char a[kWordSize] = "";
  char b[kWordSize] = "";
  char c[kWordSize] = "";
  // In "Yearly Every 3 15" the month counts from 0, so this is 15 April. A text of the other form
  // stops at "The" and leaves the day at 0.
  sscanf(t, "Yearly Every %255s %255s", a, b);
  INT day = WordToInt(b);
  if (day > 0) {
    p->dwYearlyMonth = static_cast<DWORD>(WordToInt(a));
    p->dwYearlyDay = static_cast<DWORD>(day);
    return true;
  }
  // The buffers are cleared so that words from the first scan cannot pass for words of the second.
  a[0] = b[0] = 0;
  sscanf(t, "Yearly The %255s %255s of %255s", a, b, c);
  INT k = WordToInt(a);
  if (k <= 0) return false;
  p->dwYearlyMonth = static_cast<DWORD>(WordToInt(c));
  p->dwYearlyWeekday = static_cast<DWORD>(WordToInt(b));
  p->dwYearlyWeekIndex = static_cast<DWORD>(k - 1);
  // Marks the weekday form, in which the week index and weekday decide. It cannot be 0, because a
  // zero day means that the point has no yearly schedule. "Yearly The 2 1 of 3" is the second
  // Monday of April.
  p->dwYearlyDay = 255;
  return true;
}

// A local time broken down as a calendar date (no time zone applied).
struct tm BreakDown(DWORD t) {
  time_t v = static_cast<time_t>(t);
  struct tm out;
  memset(&out, 0, sizeof out);
  gmtime_r(&v, &out);
  return out;
}

DWORD Midnight(DWORD t) {
  struct tm tm = BreakDown(t);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  return static_cast<DWORD>(timegm(&tm));
}

// Calendar units counted from 1970, on which the intervals step. Months run on across years: March
// 1971 is 1 * 12 + 2 = 14.
struct Numbers {
  DWORD day, week, month, year;
};

Numbers NumbersOf(DWORD t) {
  struct tm tm = BreakDown(t);
  DWORD midnight = Midnight(t);
  Numbers n;
  n.day = midnight / kDay;
  // Going back to Sunday first gives all days from Sunday to Saturday one number. Wednesday 14
  // January 1970 is day 13, its Sunday is day 10, and 10 / 7 gives week 1.
  n.week = (midnight - static_cast<DWORD>(tm.tm_wday) * kDay) / kWeek;
  n.year = static_cast<DWORD>(tm.tm_year + 1900 - 1970);
  n.month = n.year * 12 + static_cast<DWORD>(tm.tm_mon);
  return n;
}

// First grid step of an interval not before the reference's number, backed
// off twice so that windows still open from earlier steps are seen.
DWORD FirstStep(DWORD ref, DWORD start, DWORD n) {
  // Rounds up to the grid: for reference 17, start 10 and interval 3 this is 19, and the two steps
  // back give 13. The test in the loop keeps the unsigned number from going below zero.
  DWORD g = start + ((ref - start - 1 + n) / n) * n;
  for (int i = 0; i < 2; ++i)
    if (g > n) g -= n;
  return g;
}

DWORD MonthDayStart(DWORD month, DWORD windowStart, DWORD day) {
  DWORD days = 0, w1 = 0;
  DWORD first = MGR_CalculateDeltaFromZeroInSecsByMonth(month, &days, &w1);
  // A day past the end of the month becomes its last day, so 31 gives 28 February in a common
  // year.
  DWORD d = day < days ? day : days;
  return first + windowStart + (d - 1) * kDay;
}

// k counts the occurrence from 0, w is the weekday with Sunday as 0, and w1 is the weekday of the
// first of the month.
DWORD MonthWeekdayStart(DWORD month, DWORD windowStart, DWORD k, DWORD w) {
  DWORD days = 0, w1 = 0;
  DWORD first = MGR_CalculateDeltaFromZeroInSecsByMonth(month, &days, &w1);
  // For a month starting on a Friday (5), the first Wednesday (3) lies (3 + 7 - 5) % 7 = 5 days
  // after the first, on the 6th; k = 1 gives the 13th.
  if (k < 4) return first + windowStart + k * kWeek + ((w + 7 - w1) % 7) * kDay;
  // An index of 4 or more means the last such weekday, counted back from the month's end. If a
  // month of 30 days starts on a Friday, the 30th is a Saturday (6), and the last Wednesday is 3
  // days earlier, the 27th.
  return first + windowStart + (days - 1) * kDay - ((((w1 + days - 1) % 7) + 7 - w) % 7) * kDay;
}

}  // namespace

DWORD MGR_S_GetLocalTime(void) {
  return static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000 + DATE_ulLocalTimeZoneInSec);
}

// Resets the point and fills it from comma-separated tokens. The splitting writes zeros into
// pszText, so the text must be writable and is used up. A bad token is traced and the others still
// count; the answer is 1 in every case.
int MGR_SetSchedulingPointFromUserFriendlyString(MGR_JOB_SCHEDUALING_POINT* psPoint, char* pszText) {
  if (!psPoint) return 1;
  // The list link is kept across the reset, because the point may already hang in a job's list and
  // clearing the link would break that list.
  LIST_ENTRY link = psPoint->sLink;
  memset(psPoint, 0, sizeof *psPoint);
  psPoint->sLink = link;
  if (!pszText) return 1;
  char* save = nullptr;
  for (char* t = strtok_r(pszText, ",", &save); t; t = strtok_r(nullptr, ",", &save)) {
    bool ok = true;
    // The first character alone picks the parser. Blanks after a comma are not skipped, so a token
    // that starts with one is ignored.
    switch (t[0]) {
      case 'D': case 'd': ok = ParseDaily(psPoint, t); break;
      case 'W': case 'w': ok = ParseW(psPoint, t); break;
      case 'M': case 'm': ok = ParseMonthly(psPoint, t); break;
      case 'R': case 'r': ok = ParseRange(psPoint, t); break;
      case 'Y': case 'y': ok = ParseYearly(psPoint, t); break;
      default: break;
    }
    if (!ok) TokenError(t);
  }
  return 1;
}

// Gives the first time on the grid of anchor plus multiples of the interval that is not before
// dwTime. For time 950, anchor 100 and interval 300 that is 1000, and a time of 1000 stays 1000.
// An anchor at or after the time is itself the answer, and an interval of 0 returns the time
// unchanged.
DWORD MGR_CalculateActivationTimeInSecs(DWORD dwTime, DWORD dwAnchor, DWORD dwInterval) {
  if (dwAnchor >= dwTime || dwInterval == 0) return dwAnchor >= dwTime ? dwAnchor : dwTime;
  return dwAnchor + dwInterval * ((dwTime + dwInterval - dwAnchor - 1) / dwInterval);
}

// Returns the midnight that begins the month, with dwMonth counted from January 1970. Either
// output pointer may be null.
DWORD MGR_CalculateDeltaFromZeroInSecsByMonth(DWORD dwMonth, DWORD* pdwDays, DWORD* pdwFirstWeekday) {
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  tm.tm_year = static_cast<int>(dwMonth / 12) + 70;
  tm.tm_mon = static_cast<int>(dwMonth % 12);
  DWORD days = 28;
  // timegm carries a day that does not exist into the next month, so 31 April comes back as 1 May
  // and the day no longer matches. The first of 31, 30 and 29 that survives is the month's length;
  // if none does, it is 28.
  for (int d = 31; d >= 29; --d) {
    struct tm probe = tm;
    probe.tm_mday = d;
    time_t v = timegm(&probe);
    struct tm back;
    memset(&back, 0, sizeof back);
    gmtime_r(&v, &back);
    if (back.tm_mday == d) {
      days = static_cast<DWORD>(d);
      break;
    }
  }
  tm.tm_mday = 1;
  time_t first = timegm(&tm);
  struct tm firstTm;
  memset(&firstTm, 0, sizeof firstTm);
  gmtime_r(&first, &firstTm);
  if (pdwDays) *pdwDays = days;
  if (pdwFirstWeekday) *pdwFirstWeekday = static_cast<DWORD>(firstTm.tm_wday);
  return static_cast<DWORD>(first);
}

// Returns the start of the first window found that is still to come or still open, so the result
// may lie before the reference. The kinds are tried in the order daily, weekly, monthly, yearly,
// and the first one set decides alone. The range end is not looked at here; SearchStep applies it.
DWORD MGR_GetNextActivationWindowStartPerSchedulingPoint(const MGR_JOB_SCHEDUALING_POINT* p, DWORD dwReference) {
  if (!p) return MGR_NO_TIME;
  DWORD r = dwReference;
  if (p->dwRangeStart && r < p->dwRangeStart) r = p->dwRangeStart;
  const Numbers now = NumbersOf(r);
  const Numbers st = NumbersOf(p->dwRangeStart);
  // A window's end is outside it: one that starts at 1000 and lasts 600 is open at 1599 and closed
  // at 1600.
  auto open = [&](DWORD s) { return r <= s || r < s + p->dwWindowDuration; };

  if (p->dwDailyInterval) {
    DWORD n = p->dwDailyInterval;
    DWORD g = FirstStep(now.day, st.day, n);
    for (int i = 0; i < kMaxSteps; ++i, g += n) {
      DWORD s = g * kDay + p->dwWindowStart;
      if (open(s)) return s;
    }
    return MGR_NO_TIME;
  }
  if (p->dwWeekdays == 1 || p->dwWeeklyInterval) {
    DWORD n = p->dwWeekdays == 1 ? 1 : p->dwWeeklyInterval;
    // 62 has bits 1 to 5 set, Monday to Friday.
    BYTE mask = p->dwWeekdays == 1 ? 62 : p->bWeeklyDayMask;
    DWORD g = FirstStep(now.week, st.week, n);
    for (int i = 0; i < kMaxSteps; ++i, g += n)
      for (DWORD j = 0; j < 7; ++j) {
        // 1 January 1970 was a Thursday, so each multiple of kWeek is one too. Day j = 0 therefore
        // tests bit 4, and j = 3 tests bit 0, Sunday.
        if (!(mask & (1u << ((j + 4) % 7)))) continue;
        DWORD s = g * kWeek + p->dwWindowStart + j * kDay;
        if (open(s)) return s;
      }
    return MGR_NO_TIME;
  }
  if (p->dwMonthlyInterval) {
    DWORD n = p->dwMonthlyInterval;
    DWORD g = FirstStep(now.month, st.month, n);
    for (int i = 0; i < kMaxSteps; ++i, g += n) {
      DWORD s = p->dwMonthlyDay ? MonthDayStart(g, p->dwWindowStart, p->dwMonthlyDay)
                                : MonthWeekdayStart(g, p->dwWindowStart, p->dwMonthlyWeekIndex, p->dwMonthlyWeekday);
      if (open(s)) return s;
    }
    return MGR_NO_TIME;
  }
  if (p->dwYearlyDay) {
    // There is no yearly interval, so each year is a step. The walk starts up to two years back to
    // catch a window that is still open.
    DWORD g = now.year;
    for (int i = 0; i < 2; ++i)
      if (g > 1) g -= 1;
    for (int i = 0; i < kMaxSteps; ++i, ++g) {
      DWORD month = g * 12 + p->dwYearlyMonth;
      DWORD s = p->dwYearlyDay != 255 ? MonthDayStart(month, p->dwWindowStart, p->dwYearlyDay)
                                      : MonthWeekdayStart(month, p->dwWindowStart, p->dwYearlyWeekIndex,
                                                          p->dwYearlyWeekday);
      if (open(s)) return s;
    }
  }
  return MGR_NO_TIME;
}

namespace {

// One search step; *pdwRepeat receives the repeat interval of the point
// that offered the activation.
int SearchStep(MGR_JOB* psJob, DWORD dwReference, DWORD* pdwActivation, DWORD* pdwWindowStart, DWORD* pdwWindowEnd,
               DWORD* pdwRepeat) {
  // Two candidates are kept: the earliest activation that fits into its window, and the earliest
  // window in which none fits any more. The second tells the caller where to go on when there is
  // no activation.
  bool offered = false;
  DWORD bestA = 0, bestS = 0, bestE = 0, bestRepeat = 0;
  bool passed = false;
  DWORD passedS = 0, passedE = 0;
  DWORD lastS = MGR_NO_TIME;
  if (psJob) {
    for (LIST_ENTRY* e = psJob->sSchedulingPoints.Flink; e != &psJob->sSchedulingPoints; e = e->Flink) {
      auto* p = CONTAINING_RECORD(e, MGR_JOB_SCHEDUALING_POINT, sLink);
      DWORD s = MGR_GetNextActivationWindowStartPerSchedulingPoint(p, dwReference);
      lastS = s;
      if (s == MGR_NO_TIME) continue;
      DWORD end = s + p->dwWindowDuration;
      // The range end cuts a window short, and 0 means no end.
      if (p->dwRangeEnd && end >= p->dwRangeEnd) end = p->dwRangeEnd;
      DWORD a = s > dwReference ? s : dwReference;
      // The repeat grid starts at the range start, not at the window start. With range start 0 and
      // a repeat of 500, a window from 1100 to 1400 gets 1500, which is past its end, so the
      // window counts as passed.
      if (p->dwRepeatInterval) a = MGR_CalculateActivationTimeInSecs(a, p->dwRangeStart, p->dwRepeatInterval);
      if (a < end) {
        // Of two activations at the same time, the one whose window ends later wins.
        if (!offered || a < bestA || (a == bestA && end > bestE)) {
          offered = true;
          bestA = a;
          bestS = s;
          bestE = end;
          bestRepeat = p->dwRepeatInterval;
        }
      } else if (!passed || s < passedS || (s == passedS && end > passedE)) {
        passed = true;
        passedS = s;
        passedE = end;
      }
    }
  }
  // Times from 0x80000000 on are negative as a signed number and are refused; the search loop
  // applies the same bound.
  if (offered && static_cast<INT>(bestA) >= 0) {
    if (pdwActivation) *pdwActivation = bestA;
    if (pdwWindowStart) *pdwWindowStart = bestS;
    if (pdwWindowEnd) *pdwWindowEnd = bestE;
    if (pdwRepeat) *pdwRepeat = bestRepeat;
    return 1;
  }
  if (pdwActivation) *pdwActivation = MGR_NO_TIME;
  // Without an activation, the caller goes on from the window end, unless the start is MGR_NO_TIME
  // or the end does not lie after its reference.
  if (pdwWindowStart) *pdwWindowStart = lastS;
  if (pdwWindowEnd) *pdwWindowEnd = passed ? passedE : 0;
  return 0;
}

}  // namespace

int MGR_TryGettingNextActivationTimeFrom(MGR_JOB* psJob, DWORD dwReference, DWORD* pdwActivation,
                                         DWORD* pdwWindowStart, DWORD* pdwWindowEnd) {
  return SearchStep(psJob, dwReference, pdwActivation, pdwWindowStart, pdwWindowEnd, nullptr);
}

// Stores the activation and its window end in the job. Both are reset first, so a failed search
// leaves no old time behind.
int MGR_GetNextActivationTime(MGR_JOB* psJob, DWORD dwReference) {
  if (!psJob) return 0;
  psJob->dwNextActivationTime = MGR_NO_TIME;
  psJob->dwWindowEnd = 0;
  DWORD r = dwReference;
  for (int i = 0; i < kMaxSearchSteps && static_cast<INT>(r) >= 0; ++i) {
    DWORD a = 0, s = 0, end = 0;
    if (MGR_TryGettingNextActivationTimeFrom(psJob, r, &a, &s, &end)) {
      psJob->dwNextActivationTime = a;
      psJob->dwWindowEnd = end;
      return 1;
    }
    // An end that does not lie after the reference would repeat the same step; it is 0 when no
    // window was passed.
    if (s == MGR_NO_TIME || r >= end) break;
    r = end;
  }
  return 0;
}

namespace {

// Inserts the record after every record of the same or an earlier time.
void InsertByTime(LIST_ENTRY* head, MGR_ACTIVATION_INFORMATION* rec) {
  // Walks from the tail, which is short when activations arrive in rising order. If no earlier
  // record exists, e ends at the head and the record becomes the first.
  LIST_ENTRY* e = head->Blink;
  while (e != head && CONTAINING_RECORD(e, MGR_ACTIVATION_INFORMATION, sLink)->dwActivationTime > rec->dwActivationTime)
    e = e->Blink;
  InsertHeadList(e, &rec->sLink);
}

bool PolicyListsJob(MGR_ACTION_ITEM_def* a, INT iJobID) {
  for (LIST_ENTRY* e = a->sJobIDs.Flink; e != &a->sJobIDs; e = e->Flink)
    if (CONTAINING_RECORD(e, MGR_ACTION_ITEM_ID, sLink)->iID == iJobID) return true;
  return false;
}

// Finds or creates the record for one pair of schedule and policy. The summary counts planned runs
// in this copy, so the stored run counter stays as it is.
MGR_ACTIVATION_COUNTING_INFORMATION* Counting(LIST_ENTRY* head, MGR_JOB* job, MGR_ACTION_ITEM_def* a) {
  for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
    auto* c = CONTAINING_RECORD(e, MGR_ACTIVATION_COUNTING_INFORMATION, sLink);
    if (c->iJobID == job->iID && c->iActionItemID == a->iID) return c;
  }
  auto* c = static_cast<MGR_ACTIVATION_COUNTING_INFORMATION*>(MEM_S_GetChunk(&MGR_sActionsCountingMemoryPool));
  if (!c) return nullptr;
  memset(c, 0, sizeof *c);
  c->iJobID = job->iID;
  c->iActionItemID = a->iID;
  // A delta of 0 only reads the counter. The call takes the configuration-files lock while the
  // job-queues lock is held, and that order must be kept.
  c->dwCount = MGR_IncreaseHistoryJobCountByID(a->iID, job->iID, 0);
  c->dwLimit = job->dwRecurrences;
  InsertTailList(head, &c->sLink);
  return c;
}

// Collects up to 2n + 2 activations of one schedule from "now" on. A window
// without a repeat interval holds one activation: the search goes on from
// its end, not from the next second.
void CollectActivations(MGR_JOB* job, DWORD dwLines, DWORD dwNow, LIST_ENTRY* head) {
  DWORD r = dwNow;
  // Each search step uses up a pass, also one that only moves past a window; 5 lines allow 12
  // passes.
  for (DWORD i = 0; i < 2 * dwLines + 2; ++i) {
    DWORD a = 0, s = 0, end = 0, repeat = 0;
    if (SearchStep(job, r, &a, &s, &end, &repeat)) {
      auto* rec = static_cast<MGR_ACTIVATION_INFORMATION*>(MEM_S_GetChunk(&MGR_sActivationInfomrationMemoryPool));
      if (!rec) {
        EVENT_LOG_TRACE(14, MGR, "MGR_S_JobSchedulingCreateJavaString: Sorry, can't get psActivationInformation \n");
        return;
      }
      memset(rec, 0, sizeof *rec);
      rec->dwWindowStart = s;
      rec->dwActivationTime = a;
      rec->dwWindowEnd = end;
      rec->psJob = job;
      InsertByTime(head, rec);
      if (a >= end) return;
      // A reference inside an open window is itself offered as an activation. With a repeat
      // interval, one second more leads to the next grid time; without one it would list the same
      // window every second.
      r = repeat ? a + 1 : end;
    } else {
      if (s == MGR_NO_TIME || r >= end) return;
      r = end;
    }
  }
}

}  // namespace

// On entry *pdwLength is the buffer's size, on return the length of the text without its closing
// zero. Without iWait, a lock that stays busy ends the call with 0 and an empty text.
int MGR_S_JobSchedulingCreateJavaString(DWORD dwLines, DWORD dwNow, char* pszBuffer, DWORD* pdwLength, int iWait) {
  if (!pszBuffer || !pdwLength) return 0;
  if (dwNow == 0) dwNow = MGR_S_GetLocalTime();
  const DWORD size = *pdwLength;
  *pdwLength = 0;
  if (size) pszBuffer[0] = 0;
  if (iWait) {
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  } else if (!M_SemaphoreTakeWithTimeout(MGR_hJobQueuesProtectionSemaphore, kSummaryLockWaitMs)) {
    char taker[sizeof MGR_hJobQueuesProtectionSemaphore->szLastTakeFile];
    WIN_DebugSemaphoreLastTakeFile(MGR_hJobQueuesProtectionSemaphore, taker, sizeof taker);
    EVENT_LOG_TRACE(4, MGR, "TIMEOUT Semaphore take %s MGR_hJobQueuesProtectionSemaphore LAST TAKEN:%s\n",
                    "MGR_S_JobSchedulingCreateJavaString", taker);
    return 0;
  }
  LIST_ENTRY activations;
  InitializeHeadList(&activations);
  // The records keep pointers to the jobs, so the lock must stay held until the last record has
  // been used.
  for (LIST_ENTRY* e = MGR_sJobsList.Flink; e != &MGR_sJobsList; e = e->Flink) {
    auto* job = CONTAINING_RECORD(e, MGR_JOB, sLink);
    if (job->flPaused) continue;
    if (job->dwType != MGR_JOB_TYPE_FULL && job->dwType != MGR_JOB_TYPE_INCREMENTAL &&
        job->dwType != MGR_JOB_TYPE_DIFFERENTIAL)
      continue;
    CollectActivations(job, dwLines, dwNow, &activations);
  }
  LIST_ENTRY counts;
  InitializeHeadList(&counts);
  DWORD written = 0;
  DWORD used = 0;
  // The earliest activations come first, so the line limit keeps the soonest runs. The loop goes
  // on after the limit is reached, because each record must still go back to its pool.
  while (!IsListEmpty(&activations)) {
    auto* act = CONTAINING_RECORD(RemoveHeadList(&activations), MGR_ACTIVATION_INFORMATION, sLink);
    MGR_JOB* job = act->psJob;
    for (LIST_ENTRY* pe = MGR_sActionItemsList.Flink; pe != &MGR_sActionItemsList; pe = pe->Flink) {
      auto* a = CONTAINING_RECORD(pe, MGR_ACTION_ITEM_def, sLink);
      if (a->flPaused || !PolicyListsJob(a, job->iID)) continue;
      MGR_ACTIVATION_COUNTING_INFORMATION* count = Counting(&counts, job, a);
      // Without a counting record the run limit is not known; the lines are
      // written as for a schedule without a limit.
      for (LIST_ENTRY* ce = a->sClassIDs.Flink; ce != &a->sClassIDs; ce = ce->Flink) {
        MGR_CLASS* cls = MGR_S_GetClassByID(CONTAINING_RECORD(ce, MGR_ACTION_ITEM_ID, sLink)->iID);
        if (!cls) continue;
        for (LIST_ENTRY* ve = cls->sVolumes.Flink; ve != &cls->sVolumes; ve = ve->Flink) {
          auto* vol = CONTAINING_RECORD(ve, MGR_CLASS_VOLUME, sLink);
          if (!VMDB_S_GetVolumeBySignature(vol->dwSignature)) continue;
          struct tm tm = BreakDown(act->dwActivationTime);
          char when[32];
          if (!asctime_r(&tm, when)) continue;
          // asctime_r ends its text with a line break, which would split the line.
          when[strcspn(when, "\n")] = 0;
          char line[2 * MGR_NAME_SIZE + 64];
          int n = snprintf(line, sizeof line, "[%s][%s][%s]\n", when, vol->szVolume, job->szName);
          if (n < 0) continue;
          bool underLimit = !count || count->dwLimit == 0 || count->dwCount < count->dwLimit;
          // The extra byte is for the closing zero, which the next line overwrites. With a size of
          // 100 and 60 used, a line of 39 characters fits and one of 40 is left out whole.
          if ((dwLines == 0 || written < dwLines) && underLimit && used + static_cast<DWORD>(n) + 1 <= size) {
            memcpy(pszBuffer + used, line, static_cast<size_t>(n) + 1);
            used += static_cast<DWORD>(n);
            ++written;
          }
        }
      }
      // Counts once per activation and policy, however many volumes were listed. With a limit of 3
      // and a stored count of 2, only one more activation appears.
      if (count) ++count->dwCount;
    }
    if (!MEM_S_FreeChunk(&MGR_sActivationInfomrationMemoryPool, act))
      EVENT_LOG_TRACE(14, MGR, "MGR_S_JobSchedulingCreateJavaString: Sorry, can't free psSearchActivationInformation \n");
  }
  while (!IsListEmpty(&counts)) {
    auto* c = CONTAINING_RECORD(RemoveHeadList(&counts), MGR_ACTIVATION_COUNTING_INFORMATION, sLink);
    if (!MEM_S_FreeChunk(&MGR_sActionsCountingMemoryPool, c))
      EVENT_LOG_TRACE(14, MGR, "MGR_S_JobSchedulingCreateJavaString: Sorry, can't free psActionCounting \n");
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  *pdwLength = used;
  return 1;
}
