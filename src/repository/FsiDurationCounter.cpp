/*
 * Times operations by monotonic clock and folds each duration into a running mean. Start stores a
 * clock reading, End passes the time elapsed since it to Add, and Add alone updates the count and
 * mean, logging and clearing both when a batch is full.
 */
#include "repository/FsiDurationCounter.h"

#include "foundation/EventLog.h"

#include <cstdio>
#include <ctime>
#include <new>

// The monotonic clock counts nanoseconds.
ULONGLONG DurationCounter::m_performanceCounterFrequency_G = 0;
bool DurationCounter::m_frequencyUpdated_G = false;

DurationCounter::DurationCounter(DWORD dwReportInterval, const char* pszName)
    : m_name(pszName ? pszName : ""), m_reportInterval(dwReportInterval) {
  // The first constructor sets the divisor GetTimeMicroSeconds needs, so it is nonzero before
  // Start or End can run.
  if (!m_frequencyUpdated_G) {
    m_performanceCounterFrequency_G = 1000000000ull;
    m_frequencyUpdated_G = true;
  }
}

ULONGLONG DurationCounter::GetTimeMicroSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  double ticks = static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
  return static_cast<ULONGLONG>(ticks / static_cast<double>(m_performanceCounterFrequency_G) * 1000000.0);
}

void DurationCounter::Start() { m_start.store(GetTimeMicroSeconds(), std::memory_order_relaxed); }

// Needs a Start before it: m_start begins at 0, so the whole clock reading would be added.
void DurationCounter::End() { Add(GetTimeMicroSeconds() - m_start.load(std::memory_order_relaxed)); }

void DurationCounter::Add(ULONGLONG qwMicroseconds) {
  LONGLONG count = m_count.load(std::memory_order_relaxed);
  ULONGLONG average = qwMicroseconds;
  if (count != 0) {
    double n = static_cast<double>(count);
    // Equals (n * mean + new) / (n + 1) without forming the sum: mean 100 over 2, then 160, gives
    // (100 + 80) / 1.5 = 120.
    average = static_cast<ULONGLONG>(
        (static_cast<double>(m_average.load(std::memory_order_relaxed)) + static_cast<double>(qwMicroseconds) / n) /
        ((n + 1) / n));
  }
  ++count;
  // The quotient turns nonzero once count reaches the interval; testing the interval first avoids
  // dividing by zero.
  if (m_reportInterval && count / m_reportInterval) {
    char line[DURATION_COUNTER_REPORT_SIZE];
    snprintf(line, sizeof line, "Average count for %lld measurements of %s is %lld micro seconds.\n",
             static_cast<long long>(count), m_name, static_cast<long long>(average));
    EVENT_LOG_TRACE(16, LIB, "%s", line);
    count = 0;
    average = 0;
  }
  m_average.store(average, std::memory_order_relaxed);
  m_count.store(count, std::memory_order_relaxed);
}

DurationCounter* DurationCounter_Create(DWORD dwReportInterval, const char* pszName) {
  // Returns null when memory runs out, which the other wrappers accept.
  return new (std::nothrow) DurationCounter(dwReportInterval, pszName);
}

void DurationCounter_Start(DurationCounter* pCounter) {
  if (pCounter) pCounter->Start();
}

void DurationCounter_End(DurationCounter* pCounter) {
  if (pCounter) pCounter->End();
}

void DurationCounter_Delete(DurationCounter* pCounter) { delete pCounter; }
