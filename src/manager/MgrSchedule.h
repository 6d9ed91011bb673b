// Scheduling points and next activations.
//
// A schedule holds scheduling points, each parsed from one scheduling text of
// its "Job Scheduling" list. The text is a comma-separated list of tokens;
// the first letter of a token (either case) chooses its kind, and the fixed
// words of each pattern must match in case:
//   "Daily Every N" | "Daily Every DAY" | "Daily Every WEEKDAY"
//   "Window START s" | "Window DURATION s" | "Window RECURRENCE n"
//   "Weekly Every N on MASK"                (bit d of MASK: weekday d, 0 Sunday)
//   "Monthly Every N on quarter K on W"     (K-th weekday W, K of 5 or more: last)
//   "Monthly Every N on D"                  (day D of the month)
//   "Range START t" | "Range END_BY t" | "Range EVERY s" | "Range NO_END x"
//   "Yearly Every MONTH DAY" | "Yearly The K W of MONTH"
// Tokens beginning with any other letter, or a blank, are ignored.
//
// Times are local times: UTC seconds plus DATE_ulLocalTimeZoneInSec, held in
// unsigned 32-bit words, and every day, week and month number is unsigned
// 32-bit. A local time is broken down as a calendar date with gmtime_r and
// built back with timegm, so the host's zone is never applied twice. Week g
// begins on the Thursday of epoch day 7g (1 January 1970 was a Thursday).
#pragma once

#include "manager/MgrConfLists.h"
#include "platform/WinTypes.h"

// Records
// One activation of the schedule summary.
struct MGR_ACTIVATION_INFORMATION {
  LIST_ENTRY sLink;
  DWORD dwWindowStart;
  DWORD dwActivationTime;
  DWORD dwWindowEnd;
  MGR_JOB* psJob;
};

// Runs counted for one (schedule, policy) pair in the summary.
struct MGR_ACTIVATION_COUNTING_INFORMATION {
  LIST_ENTRY sLink;
  INT iJobID;
  INT iActionItemID;
  DWORD dwCount;
  DWORD dwLimit;
};

// Globals
extern MEM_POOL_def MGR_sActivationInfomrationMemoryPool;
extern MEM_POOL_def MGR_sActionsCountingMemoryPool;

// Operations
// Clears the point and parses the text into it; the text is split in place.
// Unusable tokens are traced and skipped. 1.
int MGR_SetSchedulingPointFromUserFriendlyString(MGR_JOB_SCHEDUALING_POINT* psPoint, char* pszText);
// Sets the schedule's next activation and window end from the reference
// time: 1 when an activation was found, else 0 (MGR_NO_TIME and end 0).
int MGR_GetNextActivationTime(MGR_JOB* psJob, DWORD dwReference);
// One step of the search: 1 with the earliest activation offered at or after
// the reference, else 0 with the start of the last point's window and the
// end of the earliest passed window (0 when none) to search on from.
int MGR_TryGettingNextActivationTimeFrom(MGR_JOB* psJob, DWORD dwReference, DWORD* pdwActivation,
                                         DWORD* pdwWindowStart, DWORD* pdwWindowEnd);
// Start of the point's first window that has not ended at the reference, or
// MGR_NO_TIME (at most 12 steps of its interval are tried).
DWORD MGR_GetNextActivationWindowStartPerSchedulingPoint(const MGR_JOB_SCHEDUALING_POINT* psPoint,
                                                         DWORD dwReference);
// The first time not before t on the grid anchor + k * interval.
DWORD MGR_CalculateActivationTimeInSecs(DWORD dwTime, DWORD dwAnchor, DWORD dwInterval);
// Local time of 00:00 on the first day of a month given as months since
// January 1970, with the month's number of days and the weekday of its 1st.
DWORD MGR_CalculateDeltaFromZeroInSecsByMonth(DWORD dwMonth, DWORD* pdwDays, DWORD* pdwFirstWeekday);
// The summary of the next activations, one line "[time][volume][schedule]\n"
// per volume, at most n lines (0: no limit), into a buffer of *pdwLength
// bytes; *pdwLength receives the bytes written. "now" 0 is the current local
// time. With wait 0 the job-queues lock is waited for at most 500 ms. 1, or 0
// when the lock was not had in time.
int MGR_S_JobSchedulingCreateJavaString(DWORD dwLines, DWORD dwNow, char* pszBuffer, DWORD* pdwLength, int iWait);
// The current local time in seconds.
DWORD MGR_S_GetLocalTime(void);
