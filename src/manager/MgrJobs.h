// The lists that follow a policy run: the aborted snapshot jobs that wait for
// a retry, the removal of one job from the repository, and the purge of
// Exchange transaction logs on the agents once every volume of a policy has
// been backed up.
//
// The retry list holds browse records of JOB_sBrowsingInfoMemoryPool (job ID
// and policy ID only), newest first. Its callers reach it both with and
// without MGR_hJobQueuesProtectionSemaphore held, so it has a lock of its own
// that is taken inside any other and held across no call out.
#pragma once

#include "foundation/List.h"
#include "manager/MgrRemoveJob.h"
#include "platform/WinTypes.h"

#include <string>

struct JOB_BROWSE_INFO_def;
struct MGR_ACTION_ITEM_def;
struct MGR_CLASS_VOLUME;

// Constants
#define MGR_SCAN_EX_AGENT_NAME_SIZE 255
#define MGR_SCAN_EX_DATABASES 50
#define MGR_SCAN_EX_DATABASE_NAME_SIZE 254
#define MGR_SCAN_EX_BATCH_SIZE 256
#define MGR_PURGE_SCRIPT_2000 "purge_log_files2000 start"
#define MGR_PURGE_SCRIPT_55 "purge_log_files55 start"
#define MGR_UPDATE_CATEGORY_JOB_REMOVED 6

// Records
// One job of a log-purge list.
struct MGR_SCAN_EX_JOBS_LIST_NODE {
  LIST_ENTRY sLink;
  DWORD dwJobID;
  DWORD dwState;  // 'C' completed, 'E' a job whose text names no agent
  DWORD dwVolumeSignature;
  char szAgentName[MGR_SCAN_EX_AGENT_NAME_SIZE];
  DWORD dwExchangeVersion;
  char aszDatabases[MGR_SCAN_EX_DATABASES][MGR_SCAN_EX_DATABASE_NAME_SIZE];
  DWORD dwDatabases;
};

// Operations: the retry list
// Enters a job (a job already listed is not entered again); 1.
int MGR_AddNodeToAbortedPendingRetryJobsList(DWORD dwJobID, INT iPolicyID);
// 1 when the job waits for a retry.
int MGR_IsJobInAbortedPendingRetryJobsList(DWORD dwJobID);
// Copies up to dwMax job IDs of the aborted-pending-retry list, in list
// order; the count copied.
DWORD MGR_S_GetAbortedPendingRetryJobIDs(DWORD* pdwIDs, DWORD dwMax);
// Drops the policy's nodes and, when asked, removes their jobs from the
// repository with their history records; 1.
int MGR_RemoveJobFromPendingRetryJobsListByActionItemID(INT iPolicyID, int flRemoveJobs);
// The same question under its older name, and an emptying of the list (tests).
int MGR_S_IsJobPendingRetry(DWORD dwJobID);
void MGR_S_ClearAbortedPendingRetryJobsList(void);

// Operations: the log purge (a list local to one policy-run finalisation)
int MGR_AddJobToScanList(LIST_ENTRY* psList, DWORD dwJobID, const JOB_BROWSE_INFO_def* psInfo);
int MGR_AddFailedJobToScanList(LIST_ENTRY* psList, DWORD dwJobID);
int MGR_CheckIfVolumeIsInListAndSuccessfull(LIST_ENTRY* psList, const MGR_CLASS_VOLUME* psVolume);
int MGR_CheckIfAllActionItemVolumesArePresentAndSuccessfull(LIST_ENTRY* psList, const MGR_ACTION_ITEM_def* psPolicy);
int MGR_SubmmitScanExJobList(LIST_ENTRY* psList, const MGR_ACTION_ITEM_def* psPolicy);
int MGR_CleanScanJobsList(LIST_ENTRY* psList);
// The purge script of an Exchange version code.
const char* MGR_PurgeScriptOf(DWORD dwExchangeVersion);
