// The lock of the job queues and of every configuration list of the manager,
// created by the manager's start-up.
#include "manager/MgrConfLists.h"
#include "manager/MgrCyclic.h"

M_SEMAPHORE_HANDLE_def* MGR_hJobQueuesProtectionSemaphore = nullptr;
// 1 while the configuration files' title indexes are to be rebuilt after
// their redundant copies were refreshed.
std::atomic<DWORD> MGR_flFilesWereRedundentReBuildIndex{1};
