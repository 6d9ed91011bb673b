// The catalog job: builds the file catalog of one finished snapshot of an
// NTFS volume. The data mover's thread starts the job (0x400, 0x402) and
// ends it (0x401); the catalog itself is built on a scan thread (action 2),
// which walks the snapshot's file system into a new full catalog, or merges
// the snapshot's changes into the chain's last full catalog and falls back
// to a full catalog in the same run when that fails.
//
// A catalog that fails for a reason that may pass (busy catalog cache, no
// room, a catalog that cannot be opened or created) is tried again later,
// up to "Number of auto scheduling retries" attempts: the snapshot's
// "Catalog JOB" is removed and its "Retry count" grows, so the scheduler
// makes a new catalog job for it.
//
// While the scan runs on its scan thread the job's pending operation is
// 0x40: an abort is postponed by the data mover until the scan has ended,
// so the job record outlives the scan. The scan learns of the abort from
// its progress ping (every 100 directories), which answers 0 once an abort
// was asked or the job left the active list, and stops there.
#pragma once

#include "platform/WinTypes.h"

struct CatalogInfo;
struct DM_MESSAGE_def;
struct JOB_RECORD_def;

// Constants
#define DM_CATALOG_KIND_FULL 1
#define DM_CATALOG_KIND_INCREMENTAL 2
// Scan results: done, try again later, failed for good.
#define DM_CATALOG_RESULT_DONE 0
#define DM_CATALOG_RESULT_RETRY 1
#define DM_CATALOG_RESULT_FAILED 2
// Room booked for a catalog on a repository location (16 MiB).
#define DM_CATALOG_RESERVED_SECTORS 0x8000
#define DM_CATALOG_VOLUME_NTFS 3
#define DM_CATALOG_RETRY_COUNT_KEY "Retry count"
#define DM_CATALOG_RETRY_COUNT_SIZE 100

// Job events.
#define DM_CATALOG_EVENT_FULL_STARTED 1046
#define DM_CATALOG_EVENT_FULL_DONE 1047
#define DM_CATALOG_EVENT_INCREMENTAL_STARTED 1048
#define DM_CATALOG_EVENT_INCREMENTAL_DONE 1049
#define DM_CATALOG_EVENT_NO_SPACE 7039
#define DM_CATALOG_EVENT_VOLUME_TYPE 7040
#define DM_CATALOG_EVENT_TURNED_FULL 7041
#define DM_CATALOG_EVENT_BUSY 7042
#define DM_CATALOG_EVENT_NO_COMPARE 7043
#define DM_CATALOG_EVENT_NOT_CREATED 7044
#define DM_CATALOG_EVENT_STEP_FAILED 7045
#define DM_CATALOG_EVENT_STEP_INCONSISTENT 7046
#define DM_CATALOG_EVENT_COMPARE_FAILED 7047
#define DM_CATALOG_EVENT_INCREMENTAL_FAILED 7048
#define DM_CATALOG_EVENT_FULL_FAILED 7049

// Records
// The data of scan action 2 (a chunk of SCAN_THREAD_sActionDataMemPool).
struct DM_CATALOG_SCAN_ACTION_def {
  JOB_RECORD_def* psJob;
  DWORD dwJobID;
  DWORD dwResult;   // DM_CATALOG_RESULT_*
  DWORD dwAttempt;  // the snapshot's "Retry count" + 1
};

// Operations
// Registers 0x400 to 0x402, scan action 2, the catalog writer's progress
// ping and the job-event texts; 1.
int DM_CATALOG_S_RegisterHandlers(void);
// 0x400: the job's catalog kind from its sub-type; posts 0x402. 1/0.
int DM_CATALOG_JOB_Initialize(DM_MESSAGE_def* psMessage);
// 0x402: the snapshot's history file, the attempt number, scan action 2. 1/0.
int DM_CATALOG_JOB_StartCreation(DM_MESSAGE_def* psMessage);
// Scan action 2 on a scan thread (the action record): 1 done, 0 failed.
int DM_CATALOG_Scan(void* pvAction);
// The action's completion on the scan thread: posts 0x401 while the job is
// active and gives the action record back.
void DM_CATALOG_ScanEnd(int iResult, void* pvAction);
// 0x401: the final state, the retry bookkeeping, then 0x101. 1/0.
int DM_CATALOG_JOB_Finilize(DM_MESSAGE_def* psMessage);
// A private record of the job's catalog opened with its inode index, or
// null with the open's failure kind in *piError (2: unusable).
CatalogInfo* DM_CATALOG_OpenCatalog(DWORD dwJobID, int* piError);
// A new catalog of the job, or null.
CatalogInfo* DM_CATALOG_CreateCatalog(DWORD dwJobID, DWORD dwVolumeType, DWORD flIsUnicode, DWORD flIsCaseSensitive,
                                      DWORD dwSnapshotTime, DWORD dwSnapshotJobID);
// Stores the progress in the job's record (disarming its zombie watch);
// 0 when the job is no longer active or an abort was asked.
int DM_CATALOG_JOB_PingJob(DWORD dwJobID, DWORD dwProgress);
