// The job history is not kept yet: no job is found, none is running.
#include "jobs/JOB.h"

#include <mutex>

MEM_POOL_def JOB_sAgentsInfoMemoryPool;

// Returns 0 for every job and leaves the caller's record untouched, so its preset fields must not
// be read as results.
int JOB_S_GetJOBBrowseInfoFromFileByID(DWORD, int, JOB_BROWSE_INFO_def*, int, int) { return 0; }

int JOB_S_InitAgentsInfoPool(void) {
  static std::once_flag once;
  static int ok = 0;
  // Concurrent callers wait for the one creation, and its result is kept: a failure is not
  // retried.
  std::call_once(once, [] {
    ok = MEM_S_CreateMEMPool(&JOB_sAgentsInfoMemoryPool, sizeof(JOB_AGENT_INFO_def), 10, 10,
                             "JOB_sAgentsInfoMemoryPool");
  });
  return ok;
}

DWORD JOB_S_GetAgentRenamedJobID(DWORD) { return 0; }

int JOB_S_IsJobActive(DWORD dwJobId, const JOB_RECORD_def* psJob) { return psJob && psJob->dwJobID == dwJobId ? 1 : 0; }

int JOB_S_IsCleanupJob(const JOB_RECORD_def* psJob) {
  return psJob && psJob->dwJobSubType == JOB_SUB_TYPE_CONSOLIDATION ? 1 : 0;
}
