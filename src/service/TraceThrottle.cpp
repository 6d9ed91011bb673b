/*
 * Decides line by line what a listener may trace, and keeps the number of what it held back. Allow
 * and Counted share one table under m_mLock. Kinds are compared by address, so the same text at
 * two addresses counts as two kinds.
 */
#include "service/TraceThrottle.h"

#include "platform/KernelObjects.h"

int TRACE_THROTTLE_def::Allow(DWORD dwSource, const void* pKind, DWORD* pdwCounted) {
  const QWORD now = GetTickCount64();
  std::lock_guard<std::mutex> lk(m_mLock);
  *pdwCounted = 0;
  auto it = m_mEntries.find({dwSource, pKind});
  if (it != m_mEntries.end()) {
    if (now - it->second.qwWrittenAtMs < m_dwWindowMs) {
      ++it->second.dwCounted;
      return 0;
    }
    *pdwCounted = it->second.dwCounted;
    it->second = {now, 0};
    return 1;
  }
  if (m_mEntries.size() >= m_nMaxKeys) {
    // Forget the kinds whose window is over and whose count is reported
    // nowhere else: their counts join the overflow.
    for (auto e = m_mEntries.begin(); e != m_mEntries.end();) {
      if (now - e->second.qwWrittenAtMs >= m_dwWindowMs) {
        m_dwOverflow += e->second.dwCounted;
        e = m_mEntries.erase(e);
      } else {
        ++e;
      }
    }
    // With each window still running the new key is not stored, which keeps the table within
    // m_nMaxKeys.
    if (m_mEntries.size() >= m_nMaxKeys) {
      ++m_dwOverflow;
      return 0;
    }
  }
  m_mEntries[{dwSource, pKind}] = {now, 0};
  return 1;
}

DWORD TRACE_THROTTLE_def::Counted(void) {
  std::lock_guard<std::mutex> lk(m_mLock);
  DWORD n = m_dwOverflow;
  for (const auto& e : m_mEntries) n += e.second.dwCounted;
  return n;
}
