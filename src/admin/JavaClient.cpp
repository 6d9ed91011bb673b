/*
 * Keeps raised categories as bits in the client's session and logs each call, both under one
 * mutex.
 */
#include "admin/JavaClient.h"

#include <mutex>

static std::mutex UPDATE_STATUS_mSingle;
static std::vector<UPDATE_STATUS_SINGLE_RECORD_def> UPDATE_STATUS_vSingle;

int SetUpdateStatusSingleJavaClient(DWORD dwCategory, DWORD dwFlag, JavaClientInfo* psClient, int flTakeLock) {
  (void)flTakeLock;  // one lock guards the sessions here, always taken
  std::lock_guard<std::mutex> lk(UPDATE_STATUS_mSingle);
  // Shifting by 32 or more is undefined, so such a category changes no bit; 12 gives mask 0x1000.
  if (psClient && dwCategory < 32) {
    if (dwFlag)
      psClient->dwUpdateCategories |= 1u << dwCategory;
    else
      psClient->dwUpdateCategories &= ~(1u << dwCategory);
  }
  // Recorded even when the session is null or the category out of range.
  UPDATE_STATUS_vSingle.push_back({dwCategory, dwFlag, psClient});
  return 1;
}

DWORD UPDATE_STATUS_S_GetClientCategories(const JavaClientInfo* psClient) {
  std::lock_guard<std::mutex> lk(UPDATE_STATUS_mSingle);
  return psClient ? psClient->dwUpdateCategories : 0;
}

std::vector<UPDATE_STATUS_SINGLE_RECORD_def> UPDATE_STATUS_S_GetSingleClientCalls(void) {
  std::lock_guard<std::mutex> lk(UPDATE_STATUS_mSingle);
  return UPDATE_STATUS_vSingle;
}
