#include "manager/MGR.h"

Published<DWORD> MGR_flResetAppliance = 0;
Relaxed<DWORD> MGR_flStackDumped = 0;
DWORD MGR_dwMaxDumpsNumber = 5;
Relaxed<DWORD> MGR_flCleanUpProcessActive = 0;
M_SEMAPHORE_HANDLE_def* MGR_hConfigurationFilesProtectionSemaphore = nullptr;
M_SEMAPHORE_HANDLE_def* MGR_hJobQueuesProtectionSemaphore = nullptr;
std::atomic<DWORD> MGR_flFilesWereRedundentReBuildIndex{0};

Relaxed<DWORD> MGR_dwNumberOfActiveJobs = 0;

// Until the job module lands only the job count is known; a rebuild of the
// volume database waits behind the suspension the repository asks first.
int MGR_S_IsSystemInIdleState(void) { return MGR_dwNumberOfActiveJobs ? 0 : 1; }
