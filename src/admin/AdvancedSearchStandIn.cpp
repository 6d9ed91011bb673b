// The de-index list of the indexed search, recorded until the search lands.
#include "admin/AdvancedSearch.h"

#include <mutex>

static std::mutex s_lock;
static std::vector<DWORD> s_jobs;

int ADVANCED_SEARCH_S_deindexJob(DWORD dwJobID) {
  std::lock_guard<std::mutex> g(s_lock);
  if (s_jobs.size() < 10000) s_jobs.push_back(dwJobID);
  return 1;
}

std::vector<DWORD> ADVANCED_SEARCH_S_GetDeindexedJobs(void) {
  std::lock_guard<std::mutex> g(s_lock);
  return s_jobs;
}
