// The indexed job table JOB_sIndexedTableOfSnapShots (JobFlags.h): one node
// of nine numbers per job of the in-progress file and of the history, each
// column ordered by its value, so that chains, policies, volumes and time
// ranges are walked without reading the history file. Walks use the table
// operations of foundation/TableIndex.h and end with TBLINDX_S_EndGetting.
#pragma once

#include "platform/WinTypes.h"

// Constants
#define JOB_INDEX_COLUMNS 9
#define JOB_INDEX_COLUMN_NAMES                                                                                 \
  "JOBID        ", "Type         ", "State        ", "Start time  ", "Volume name  ", "Job scheduler",        \
      "Duration     ", "Size         ", "Agent OS     "
#define JOB_INDEX_COLUMN_JOB_ID 0
#define JOB_INDEX_COLUMN_TYPE 1
#define JOB_INDEX_COLUMN_STATE 2
#define JOB_INDEX_COLUMN_START_TIME 3
#define JOB_INDEX_COLUMN_VOLUME 4
#define JOB_INDEX_COLUMN_SCHEDULER 5
#define JOB_INDEX_COLUMN_DURATION 6
#define JOB_INDEX_COLUMN_SIZE 7
#define JOB_INDEX_COLUMN_AGENT_OS 8
#define JOB_OS_INFORMATION_KEY "Agent OS="

// Records
// The node of one job.
struct JOB_INDEX_INFO_def {
  DWORD dwJobID;
  DWORD dwState;
  DWORD dwType;
  DWORD dwStartTime;
  DWORD dwVolumeID;
  DWORD dwVolumeGroupID;
  DWORD dwScheduleID;
  DWORD dwPolicyID;
  DWORD dwShowUntil;
};

// Operations
int JOB_S_UpdateJobInIndex(DWORD dwJobID, int iSource, int flAdd, int iLock);
int JOB_S_UpdateJobInIndexConsiderUpdateBit(DWORD dwJobID, int iSource, int flAdd, int flClient, int iLock);
int JOB_S_RemoveJobFromIndex(DWORD dwJobID, int flClient);
int JOB_S_FreeIndexInformation(void* pNode);
int JOB_ComapreIndexes(void* pStored, void* pKey);
int JOB_S_GetJobInfoFromTBLIndx(DWORD dwJobID, JOB_INDEX_INFO_def* psOut);
DWORD JOB_CalculateIndexValueFromString(const char* pszText);
// The volume-name value of a display text; 0 for texts of no known form, and
// -1 (with *pflMalformed set) for a text whose agent-name span is negative.
DWORD JOB_CalculateVolumeIndexValue(const char* pszText, int* pflMalformed);
int JOB_ExtractValueFromOSInformation(const char* pszText, const char* pszKey, char* pszOut, DWORD* pdwLength);
// Empties the table, returning its nodes (a second start-up).
void JOB_S_ClearIndex(void);
