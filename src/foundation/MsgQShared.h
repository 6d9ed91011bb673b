// Internal to the message queues and the priority message queues: the
// abort-threshold arithmetic, the usage percentage and the show output that
// both kinds of queue share. A queue record has szName, sPool, dwCount,
// dwMaximum, dwAlertLevel, dwAbortThreshold and dwPeak. Locking and the
// texts of each kind stay with its module.
#pragma once

#include "foundation/RelaxedCounter.h"
#include "platform/WinTypes.h"
#include "foundation/EventLog.h"

#include <cstdint>

namespace msgq_shared {

inline constexpr double kMegabyte = 1048576.0;
inline constexpr char kTableRuler[] =
    "************************************************************************************************";  // 96
inline constexpr char kTableSeparator[] =
    "|------------------------------|------|------|------|------|-------|--------|--------|--------|--------|\n";

// Moves the abort threshold for the count the caller saw: over it, the
// threshold rises by a tenth of the room left (at most to the maximum) and
// true is returned; well under the alert level, it goes back to that level.
template <class Queue>
bool PassAbortThreshold(Queue* q, DWORD count) {
  DWORD threshold = Ld(q->dwAbortThreshold);
  if (count > threshold) {
    DWORD room = q->dwMaximum > count ? q->dwMaximum - count : 0;
    DWORD raised = threshold + room / 10;
    St(q->dwAbortThreshold, raised < q->dwMaximum ? raised : q->dwMaximum);
    return true;
  }
  if (q->dwAlertLevel * 0.9 > count) St(q->dwAbortThreshold, q->dwAlertLevel);
  return false;
}

// n messages of max as a percentage; a queue that holds nothing is always
// full.
inline DWORD UsagePercentage(DWORD n, DWORD max) {
  if (max == 0) return 100;
  return static_cast<DWORD>(static_cast<unsigned long long>(n) * 100 / max);
}

// The table's title and head; firstHead is the first line of the head.
inline void PrintTableHead(const char* title, const char* firstHead) {
  PrintToTrace("%s\n", title);
  PrintToTrace("%s\n\n", kTableRuler);
  PrintToTrace("%s", firstHead);
  PrintToTrace(
      "|                              |Num   |Num   |Alert |Job   |Num    |  Size  |Memory  |Memory  |Queue   |\n");
  PrintToTrace(
      "|                              |      |      |      |Abort |       |        |MB      |MB      |Type    |\n");
  PrintToTrace("%s", kTableSeparator);
}

// One queue's line of the table, with its separator.
template <class Queue>
void PrintTableRow(Queue* q, const char* type) {
  INT inUse = Ld(q->sPool.iInUse), nFree = Ld(q->sPool.iFree);
  double used = static_cast<double>(inUse) * q->sPool.dwChunkSize / kMegabyte;
  double all = (static_cast<double>(inUse) + nFree) * q->sPool.dwChunkSize / kMegabyte;
  PrintToTrace("|%-30.30s|%6d|%6d|%6d|%6d|%7d|%8d|%8.2f|%8.2f|%8s|\n", q->szName, static_cast<int>(Ld(q->dwCount)),
               static_cast<int>(q->dwMaximum), static_cast<int>(q->dwAlertLevel),
               static_cast<int>(Ld(q->dwAbortThreshold)), static_cast<int>(Ld(q->dwPeak)),
               static_cast<int>(q->sPool.dwChunkSize), used, all, type);
  PrintToTrace("%s", kTableSeparator);
}

// The first line of a queue's show output.
template <class Queue>
void PrintShowId(Queue* q) {
  PrintToTrace("Message queue Id\t\t: 0x%llx is [%s]\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(q)),
               q->szName);
}

// The sizes and counters of a queue's show output, after its kind's own
// line, and the closing rule.
template <class Queue>
void PrintShowCounters(Queue* q) {
  PrintToTrace("Length of a single message\t: %d\n", static_cast<int>(q->sPool.dwDataSize));
  PrintToTrace("Maximum number of messages\t: %d\n", static_cast<int>(q->dwMaximum));
  PrintToTrace("Maximum number before Alert\t: %d\n", static_cast<int>(q->dwAlertLevel));
  PrintToTrace("Number of messages in queue\t: %d\n", static_cast<int>(Ld(q->dwCount)));
  PrintToTrace("Peek number of messages was\t: %d\n", static_cast<int>(Ld(q->dwPeak)));
  PrintToTrace("----------------------------\n\n");
}

}  // namespace msgq_shared
