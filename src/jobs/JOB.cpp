// The job history is not kept yet: no job is found.
#include "jobs/JOB.h"

int JOB_S_GetJOBBrowseInfoFromFileByID(DWORD, int, JOB_BROWSE_INFO_def*, int, int) { return 0; }

int JOB_S_IsJobActive(DWORD dwJobId, const JOB_RECORD_def* psJob) { return psJob && psJob->dwJobID == dwJobId ? 1 : 0; }

int JOB_S_IsCleanupJob(const JOB_RECORD_def* psJob) {
  return psJob && psJob->dwJobSubType == JOB_SUB_TYPE_CONSOLIDATION ? 1 : 0;
}
