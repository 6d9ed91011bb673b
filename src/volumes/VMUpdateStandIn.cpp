/*
 * Appends requests and posts to two in-memory vectors under one shared mutex, and gives readers
 * copies they can walk while other threads keep adding.
 */
#include "volumes/VMUpdateStandIn.h"

#include <mutex>

// The records keep the newest requests only.
#define FS_REQUESTS_KEPT 10000

static std::mutex s_mutex;

// The caller must hold s_mutex, as nothing is locked here.
template <class T>
static void FS_Keep(std::vector<T>& v, const T& x) {
  // With 10,000 entries held, the oldest goes first and the other 9,999 shift down, so the size
  // never passes the limit.
  if (v.size() >= FS_REQUESTS_KEPT) v.erase(v.begin());
  v.push_back(x);
}
static std::vector<DWORD> s_requests;

int FS_S_Send_VM_S_Update(DWORD dwAgentID) {
  std::lock_guard<std::mutex> lock(s_mutex);
  FS_Keep(s_requests, dwAgentID);
  return 1;
}

std::vector<DWORD> FS_S_GetUpdateRequests(void) {
  std::lock_guard<std::mutex> lock(s_mutex);
  return s_requests;
}

void FS_S_ClearUpdateRequests(void) {
  std::lock_guard<std::mutex> lock(s_mutex);
  s_requests.clear();
}

FS_VOLUME_INFO_def* FindVolumeInfoBySignature(DWORD) { return nullptr; }

static std::vector<std::pair<DWORD, DWORD>> s_diskManagerMessages;

// The text is dropped; only the code and agent id are kept.
int FS_S_PostDiskManagerMessage(DWORD dwCode, const char*, DWORD dwAgentID) {
  std::lock_guard<std::mutex> lock(s_mutex);
  FS_Keep(s_diskManagerMessages, std::make_pair(dwCode, dwAgentID));
  return 1;
}

std::vector<std::pair<DWORD, DWORD>> FS_S_GetDiskManagerMessages(void) {
  std::lock_guard<std::mutex> lock(s_mutex);
  return s_diskManagerMessages;
}
