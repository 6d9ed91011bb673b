// How long an operation takes, in microseconds: a running mean over a batch
// of measurements, written to the trace log (level 16, module LIB) every N
// measurements, after which a new batch starts (N = 0: never). A counter has
// no lock: its figures are atomics, and threads sharing one only blur them.
#pragma once

#include "platform/WinTypes.h"

#include <atomic>

// Constants
#define DURATION_COUNTER_REPORT_SIZE 512

class DurationCounter {
 public:
  DurationCounter(DWORD dwReportInterval, const char* pszName);
  void Start();
  void End();
  // Adds one measurement of the given length (what End adds).
  void Add(ULONGLONG qwMicroseconds);
  LONGLONG Count() const { return m_count.load(std::memory_order_relaxed); }
  ULONGLONG Average() const { return m_average.load(std::memory_order_relaxed); }

 private:
  static ULONGLONG GetTimeMicroSeconds();
  const char* m_name;  // the caller's text; not copied
  DWORD m_reportInterval;
  std::atomic<LONGLONG> m_count{0};
  std::atomic<ULONGLONG> m_average{0};
  std::atomic<ULONGLONG> m_start{0};
  static ULONGLONG m_performanceCounterFrequency_G;
  static bool m_frequencyUpdated_G;
};

// The C wrappers; each accepts null.
DurationCounter* DurationCounter_Create(DWORD dwReportInterval, const char* pszName);
void DurationCounter_Start(DurationCounter* pCounter);
void DurationCounter_End(DurationCounter* pCounter);
void DurationCounter_Delete(DurationCounter* pCounter);
