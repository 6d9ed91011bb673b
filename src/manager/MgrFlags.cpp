#include "manager/MGR.h"

#include "volumes/VMUpdate.h"

Relaxed<DWORD> MGR_flCleanUpProcessActive = 0;
M_SEMAPHORE_HANDLE_def* MGR_hJobQueuesProtectionSemaphore = nullptr;
std::atomic<DWORD> MGR_flFilesWereRedundentReBuildIndex{0};

Relaxed<DWORD> MGR_dwNumberOfActiveJobs = 0;

// The job count is kept by the job manager under the job-queues lock; it and
// the volume manager's updating flag are read here without a lock, so that a
// caller holding the volume-update lock never waits for the job queues.
int MGR_S_IsSystemInIdleState(void) { return MGR_dwNumberOfActiveJobs || VM_flInUpdating ? 0 : 1; }
