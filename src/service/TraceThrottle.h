// Trace lines of a listener counted per source: the first line of each kind
// (its format) from one source address in a window is written, the others of
// that kind from that source are counted, and the count goes out with the
// next such line after the window. A flood of connections from one address
// then writes a few lines a minute, not one per connection, and the lines of
// the start-up stay in the trace files.
#pragma once

#include "platform/WinTypes.h"
#include "foundation/EventLog.h"

#include <map>
#include <mutex>
#include <utility>

class TRACE_THROTTLE_def {
 public:
  explicit TRACE_THROTTLE_def(DWORD dwWindowMs = 60000, size_t nMaxKeys = 512)
      : m_dwWindowMs(dwWindowMs), m_nMaxKeys(nMaxKeys) {}
  // 1 when the line of this kind from this source is to be written now, with
  // *pdwCounted the lines of the kind counted since the last one written (the
  // caller says so beside it); 0 when it is only counted.
  int Allow(DWORD dwSource, const void* pKind, DWORD* pdwCounted);
  // Lines counted and not yet reported, over all sources (tests).
  DWORD Counted(void);

 private:
  struct Entry {
    QWORD qwWrittenAtMs;
    DWORD dwCounted;
  };
  const DWORD m_dwWindowMs;
  const size_t m_nMaxKeys;
  std::mutex m_mLock;  // guards m_mEntries and m_dwOverflow
  std::map<std::pair<DWORD, const void*>, Entry> m_mEntries;
  DWORD m_dwOverflow = 0;  // lines counted while the table was full, and counts of forgotten kinds
};

// A line through the throttle at the given level and module (the event log's
// call-site filter first).
#define TRACE_THROTTLED(throttle, source, level, module, format, ...)                                   \
  do {                                                                                                  \
    DWORD counted_ = 0;                                                                                 \
    if ((level) > EVENT_LOG_iTraceLevel && (throttle).Allow((source), (format), &counted_)) {           \
      if (counted_) EventLog((level), (module), "(%u more lines like the next one were counted)\n", counted_); \
      EventLog((level), (module), format, ##__VA_ARGS__);                                               \
    }                                                                                                   \
  } while (0)

// The same for a debug print of the trace (PrintToTrace).
#define TRACE_THROTTLED_PRINT(throttle, source, format, ...)                                 \
  do {                                                                                       \
    DWORD counted_ = 0;                                                                      \
    if ((throttle).Allow((source), (format), &counted_)) {                                   \
      if (counted_) PrintToTrace("(%u more lines like the next one were counted)\n", counted_); \
      PrintToTrace(format, ##__VA_ARGS__);                                                   \
    }                                                                                        \
  } while (0)
