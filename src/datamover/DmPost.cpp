/*
 * Records posted messages in memory under one mutex, for callers to copy out or clear; no handler
 * is run from here.
 */
#include "datamover/DmPost.h"

#include <cstring>
#include <mutex>

// The record keeps the newest posts only.
#define DM_POSTS_KEPT 10000

static std::mutex s_mutex;
static std::vector<DM_POSTED_MESSAGE_def> s_posts;

int DM_S_PostMessage(JOB_RECORD_def* psJob, DWORD dwCommand, const BYTE* pbPayload, DWORD dwFlags) {
  DM_POSTED_MESSAGE_def m = {psJob, dwCommand, 0, dwFlags, {}};
  // A payload is DM_MESSAGE_PAYLOAD_SIZE bytes.
  if (pbPayload) {
    // Copies payload words 0 to 3; a null payload leaves them zero.
    memcpy(m.adwWords, pbPayload, sizeof m.adwWords);
    m.dwFirstWord = m.adwWords[0];
  }
  std::lock_guard<std::mutex> lock(s_mutex);
  // Drops the oldest entry first, so the size stays within the bound.
  if (s_posts.size() >= DM_POSTS_KEPT) s_posts.erase(s_posts.begin());
  s_posts.push_back(m);
  return 1;
}

std::vector<DM_POSTED_MESSAGE_def> DM_S_GetPostedMessages(void) {
  std::lock_guard<std::mutex> lock(s_mutex);
  return s_posts;
}

void DM_S_ClearPostedMessages(void) {
  std::lock_guard<std::mutex> lock(s_mutex);
  s_posts.clear();
}
