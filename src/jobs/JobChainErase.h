// Chain collection and erasure. A chain is the snapshots of one policy and
// one volume. The chain walk collects a chain's snapshots and the jobs that
// depend on them (its catalogs, restores, snapshots based on its members)
// into lists of browse records, marks each snapshot (0xDEAD erase or merge,
// 0xAFFA keep; the state read from the file moves to dwNotRead) and, when
// asked, erases them newest first: history records, index nodes,
// repository folders, per-location sizes, continuous-data files and cached
// catalogs.
//
// Lock order: the chain lock of operation 1 first, then
// MGR_hJobQueuesProtectionSemaphore, then the history record locks. An
// erase runs on its caller's thread; JOB_flInManualEraseChain admits one at
// a time (taken with a compare-and-set, cleared with a store).
#pragma once

#include "foundation/List.h"
#include "jobs/JobIndex.h"
#include "platform/WinTypes.h"

#include <vector>

struct JOB_BROWSE_INFO_def;

// Constants
#define JOB_CHAIN_MARK_ERASE 0xDEAD
#define JOB_CHAIN_MARK_KEEP 0xAFFA
#define JOB_CHAIN_STATE_RUNNING 0x22
// Chain modes: the members that started before the job, the job and the
// members that started at or after it; any other value the whole chain.
#define JOB_CHAIN_MODE_BEFORE 2
#define JOB_CHAIN_MODE_FROM 3
#define JOB_CHAIN_MODE_WHOLE 0
// Result codes.
#define JOB_ERASE_DONE 0
#define JOB_ERASE_INTERNAL 1
#define JOB_ERASE_NOT_SNAPSHOT 2
#define JOB_ERASE_UNREADABLE 3
#define JOB_ERASE_CLEANUP_NOT_STARTED 4
#define JOB_ERASE_ANOTHER_ERASE 5
#define JOB_ERASE_LAST_CHAIN 6
#define JOB_ERASE_MEMBER_RUNNING 7
#define JOB_ERASE_CLEANUP_RUNNING 8
#define JOB_ERASE_NO_POLICY 11
#define JOB_ERASE_POLICY_RUNNING 12
#define JOB_ERASE_CHAIN_LOCKED 13
#define JOB_ERASE_DR_RUNNING 15
// The failed-to-delete list in the state file.
#define JOB_FAILED_TO_DELETE_TITLE "FAILED_TO_BE_DELETED_JOBS"
#define JOB_FAILED_TO_DELETE_SUBJECT "Job List"
// The exclusive catalog access and a cached catalog's close are polled every
// 10 ms at most 3000 times.
#define JOB_CATALOG_WAIT_STEP_MS 10
#define JOB_CATALOG_WAIT_STEPS 3000

// Operations
// The chain walk of job dwJobID: L lists for consolidation, E erases, P the
// policy test; the lists not asked for (null) are returned to the pool. 1
// when the walk finished (*piResult may still say 6 or 7), 0 on failure.
int JOB_GetJOBChainByJOBID(DWORD dwJobID, LIST_ENTRY* psChainList, LIST_ENTRY* psRelatedList, int flForConsolidation,
                           int flErase, int flPolicyTest, int* piResult, int iMode);
// Erases the chain of the job (a failed snapshot alone); the result code.
int JOB_S_EraseChainOfJOBS(DWORD dwJobID, LIST_ENTRY* psChainList, LIST_ENTRY* psRelatedList, int flListOnly,
                           int flPolicyTest, int iMode);
// The chain walk in list-for-consolidation mode, whole chain, policy test.
int JOB_S_PopulateChainLists(DWORD dwJobID, LIST_ENTRY* psChainList, LIST_ENTRY* psRelatedList, int* piResult);
// Removes the failed snapshots of the job's chain that started before it;
// 1, or 0 when the walk fails.
int JOB_S_RemoveOlderAbortedSnapshots(DWORD dwJobID);
// One job's repository data: its block maps dropped unsaved, its folder
// removed on every location, its per-location sizes (the text given, else
// the stored one) subtracted. The folder removal's result.
int JOB_S_RemoveJobDirectoryFromRepository(DWORD dwJobID, int flRemoveEvents, int iUnused1, int iUnused2,
                                           const char* pszLocations, const char* pszJobLocationSizes,
                                           int flSearchIndex, int flLast);
// Returns the record and every record of both lists (each may be null) to
// the browse pool, leaving the lists empty; 0 if any return failed.
int JOB_S_FreeMemoryToBrowsingInfoMemoryPool(void* psRecord, LIST_ENTRY* psList1, LIST_ENTRY* psList2);
// The index nodes, copied in job-ID order (the table walk ends before any
// record is read).
std::vector<JOB_INDEX_INFO_def> JOB_S_IndexNodesByJobID(void);
// Whether snapshot A of a chain was taken after snapshot B. Start times are
// whole seconds, so two snapshots of one chain may share one; of those the
// later job has the higher ID (IDs are given out in increasing order).
inline bool JOB_S_IsLaterInChain(DWORD dwStartA, DWORD dwJobA, DWORD dwStartB, DWORD dwJobB) {
  return dwStartA != dwStartB ? dwStartA > dwStartB : dwJobA > dwJobB;
}
// Takes the exclusive catalog access once no reader is left, closes the
// job's cached catalog, queues the logical-view update and gives the access
// back; false (logged under the caller's name, access given back) on a
// time-out.
bool JOB_S_ReleaseCatalogForRemoval(DWORD dwJobID, const JOB_BROWSE_INFO_def* psInfo, const char* pszCaller);
// Appends "JOB%d" to the failed-to-delete list of the state file; 1/0.
int JOB_AddToFailedToBeDeletedJobs(DWORD dwJobID);
