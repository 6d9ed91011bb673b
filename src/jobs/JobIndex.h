// The node of the indexed job table JOB_sIndexedTableOfSnapShots: one small
// record per job of the in-progress file and of the history database,
// entered with nine column values (job ID, sub-type * 256 + type, state,
// start time, volume-name value, job-name value, duration, size, agent OS).
#pragma once

#include "platform/WinTypes.h"

// Constants: the table's columns.
#define JOB_INDEX_COLUMN_JOB_ID 0
#define JOB_INDEX_COLUMN_TYPE 1
#define JOB_INDEX_COLUMN_STATE 2
#define JOB_INDEX_COLUMN_START_TIME 3
#define JOB_INDEX_COLUMN_VOLUME_NAME 4
#define JOB_INDEX_COLUMN_JOB_NAME 5
#define JOB_INDEX_COLUMN_DURATION 6
#define JOB_INDEX_COLUMN_SIZE 7
#define JOB_INDEX_COLUMN_AGENT_OS 8
#define JOB_INDEX_COLUMNS 9

// Records
struct JOB_INDEX_INFO_def {
  DWORD dwJobID;
  DWORD dwState;         // the JOB_STATE_def character
  DWORD dwType;          // JOB_TYPE_def
  DWORD dwStartTime;     // local time
  DWORD dwVolumeID;      // the volume signature
  DWORD dwClassID;       // volume-group ID
  DWORD dwJobSchedulerID;  // schedule ID
  DWORD dwActionItemID;  // policy ID
  DWORD dwShowUntil;
};
