// Continuous data protection's intake of agent records until continuous data
// protection lands: header records and data buffers from the heap, posts
// recorded with their records.
#include "cow/CowStandIns.h"
#include "cow/Scs.h"

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace {
// Offers the same record functions as the queue-based receiver, but takes memory from the heap and
// keeps posted records in a locked list until SCS_S_TakePostedRecords hands them over.
std::mutex& g_lock = *new std::mutex;
std::deque<CONT_DATA_HEADER_def*>& g_posted = *new std::deque<CONT_DATA_HEADER_def*>;  // under g_lock
std::atomic<DWORD> g_inUse{0};
}  // namespace

CONT_DATA_HEADER_def* SCS_S_GetNewContDataForComm(void) {
  auto* r = static_cast<CONT_DATA_HEADER_def*>(calloc(1, sizeof(CONT_DATA_HEADER_def)));
  if (r) g_inUse.fetch_add(1, std::memory_order_relaxed);
  return r;
}

int SCS_S_ReleaseContDataForComm(CONT_DATA_HEADER_def* psRecord) {
  if (!psRecord) return 0;
  free(psRecord->pbData);
  free(psRecord);
  g_inUse.fetch_sub(1, std::memory_order_relaxed);
  return 1;
}

// A size of 0 still allocates one byte, so a null result means that memory ran out.
BYTE* CSM_S_AllocBuffer(DWORD dwSize) { return static_cast<BYTE*>(malloc(dwSize ? dwSize : 1)); }

int SCS_S_PostMessage(DWORD dwCommand, CONT_DATA_HEADER_def* psRecord, DWORD dwJobID) {
  SCS_S_PostMessage(dwCommand, dwJobID);
  if (!psRecord) return 1;
  std::lock_guard<std::mutex> g(g_lock);
  g_posted.push_back(psRecord);
  // The list keeps the newest 1000 records: post 1001 frees the oldest, so a caller must not hold
  // on to a record after posting it.
  if (g_posted.size() > 1000) {
    SCS_S_ReleaseContDataForComm(g_posted.front());
    g_posted.pop_front();
  }
  return 1;
}

std::vector<CONT_DATA_HEADER_def*> SCS_S_TakePostedRecords(void) {
  std::lock_guard<std::mutex> g(g_lock);
  std::vector<CONT_DATA_HEADER_def*> out(g_posted.begin(), g_posted.end());
  g_posted.clear();
  return out;
}

DWORD SCS_S_GetRecordsInUse(void) { return g_inUse.load(std::memory_order_relaxed); }
