// Continuous jobs: the stretch of recorded writes that a snapshot job with
// continuous protection owns, kept live in memory while it runs, persisted
// in the in-progress file or the job's history record, stopped with one of
// three kinds, and asked which stretches cover a policy and volume or a
// point in time.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/List.h"
#include "platform/WinTypes.h"

#include <string>
#include <vector>

// Constants
// States ("Cont state").
#define CONT_JOB_STATE_RUNNING 1u
#define CONT_JOB_STATE_ABORTED 2u
#define CONT_JOB_STATE_COMPLETED 3u
#define CONT_JOB_STATE_STOPPED_BY_USER 4u
#define CONT_JOB_STATE_SNAPSHOT_FAILED 5u
// Stop kinds ("Continuous snapshot").
#define CDP_TYPE_NONE 0u
#define CDP_TYPE_NORMAL 1u
#define CDP_TYPE_ABORTED 2u
#define CDP_TYPE_STOPPED_BY_USER 3u
// Job events.
#define CONT_JOB_EVENT_STOPPED 1020
#define CONT_JOB_EVENT_STOPPED_BY_USER 1021
#define CONT_JOB_EVENT_ABORTED 7021
// Browse reads: an end time or last operation time of 1 asks to fill it.
#define CONT_JOB_BROWSE_ASK 1u
#define CONT_JOB_FROM_INPROGRESS 0
#define CONT_JOB_FROM_HISTORY 1

// Records
// One live continuous job, in the live list under CONT_JOB_hSemaphore.
struct CONT_JOB_def {
  LIST_ENTRY sLink;
  DWORD dwJobID;
  DWORD dwState;
  INT iStartTime;
  INT iEndTime;          // 0 while it runs
  INT iDataFileNumber;   // the pair being appended to
  INT iRecords;
  INT iLastDataTime;
  INT flInHistory;       // 1: properties go to the history record
  DWORD dwPolicyID;
  DWORD dwVolumeID;
  DWORD dwStopKind;      // CDP_TYPE_*
  DWORD dwSectors;
  DWORD dwSectorsAtLastSave;
  DWORD dwPeerAddress;   // the agent whose record came last (not saved)
};

// A continuous job as read back for queries.
struct CONT_BROWSING_INFO_def {
  LIST_ENTRY sLink;
  DWORD dwJobID;
  INT iState;
  DWORD dwStartTime;
  DWORD dwEndTime;
  DWORD dwLastOperationTime;
  INT flOnline;
};

// What a point in time resolves to: the job whose snapshot is restored and
// whose data is replayed up to its delta, and the job after it (state 5)
// replayed up to its own delta.
struct CONT_RESTORE_INFO_def {
  DWORD dwJobToRestore;
  DWORD dwNextJobToRestore;
  DWORD dwDeltaInJob;
  DWORD dwDeltaInNextJob;
};

// Globals
// Guards the live list and every field of its records.
extern M_SEMAPHORE_HANDLE_def* CONT_JOB_hSemaphore;

// Operations
int CONT_JOB_S_Init(void);
int CONT_JOB_S_Add(DWORD dwJobID, DWORD dwStartTime, INT iPolicyID, DWORD dwVolumeSignature);
// Stops the live job (kind 1 normal, 2 abort, 3 by the user); 1, or 0 when
// it is not live.
int CONT_JOB_S_Stop(DWORD dwJobID, DWORD dwKind, DWORD dwEndTime);
// The same for a caller that holds CONT_JOB_hSemaphore.
int CONT_JOB_Stop_ASSUME_LOCK(DWORD dwJobID, DWORD dwKind, DWORD dwEndTime);
int CONT_JOB_S_DumpToFile(DWORD dwJobID);
int CONT_JOB_S_GetContinuousJobClone(DWORD dwJobID, CONT_JOB_def* psOut, int flLock);
CONT_JOB_def* CONT_JOB_S_GetContinuousJob(DWORD dwJobID, int flLock);
int CONT_JOB_S_GetJOBBrowseInfoFromFileByID(DWORD dwJobID, int iSource, CONT_BROWSING_INFO_def* psInfo, int flForce);
int CONT_JOB_GetListOfRelevantContJobsInformations(LIST_ENTRY* psList, DWORD dwPolicyID, DWORD dwVolumeID,
                                                   DWORD* pdwCount, int flFinishedOnly);
int CONT_JOB_FreeListOfJobsInformations(LIST_ENTRY* psList);
int CONT_JOB_S_GetLastContJobID(DWORD dwSnapshotJobID, DWORD* pdwJobID);
int CONT_JOB_GetRestoreInformation(DWORD dwJobID, DWORD dwPoint, CONT_RESTORE_INFO_def* psInfo);
int CONT_JOB_S_EraseSnapshot(DWORD dwJobID, int flRemoveFiles);
// The caller holds MGR_hJobQueuesProtectionSemaphore.
int CONT_JOB_S_EraseOldJobs(INT iPolicyID, DWORD dwVolumeSignature);
int CONT_JOB_S_StopOldRunningJobs(DWORD dwJobID);
int CONT_JOB_S_AbortJobsByAgentID(DWORD dwAgentID);
// The receiver notes the agent (its link address) whose record it took for
// a live job; 1, or 0 when the job is not live.
int CONT_JOB_S_NoteSender(DWORD dwJobID, DWORD dwAddress);
// The addresses of the agents that send the records of running continuous
// jobs: the disk channel keeps their connections open, so that the server's
// answers to their records and its stop reach them.
std::vector<DWORD> CONT_JOB_S_GetProtectedAgentAddresses(void);
int CONT_JOB_S_UpdateCDPStatesAfterAbortJob(DWORD dwJobID, DWORD dwBaseJobID);
// Saves a continuous-job image (not live) to the job's history record; 1, or 0.
int CONT_JOB_S_SaveHistoryImage(DWORD dwJobID, DWORD dwState, INT iStart, INT iLastData, INT iEnd, DWORD dwSectors,
                                DWORD dwStopKind);
// Sets the in-history flag of a live job (the policy run finished it); 1, or 0 when not live.
int CONT_JOB_S_SetInHistory(DWORD dwJobID);
// The time-line text of a snapshot's chain for the graphical client.
int CONT_JOB_S_BuildJavaInformation(DWORD dwJobID, char* pszText, DWORD* pdwLength);
int CONT_JOB_ReplaceChar(char* pszText, const char* pszSet, char cReplacement);
// Events text of one application event (local seconds), at most 512 bytes.
std::string CONT_JOB_FormatEventEntry(WORD wType, DWORD dwLocalTime, const char* pszSource, const char* pszFirst);
int CONT_JOB_ReadEventLogEntries(const char* pszHost, DWORD dwFrom, DWORD dwTo, char* pszOut, DWORD dwCapacity,
                                 DWORD* pdwUsed, LONG lBias);
// Passes the text through the site's filter script; 1 when replaced.
int CONT_JOB_FilterJavaInformationString(char* pszText);
// Calls of CONT_JOB_S_EraseOldJobs since the process started.
DWORD CONT_JOB_S_GetEraseOldJobsCount(void);
// Local time in seconds.
DWORD CONT_JOB_Now(void);
