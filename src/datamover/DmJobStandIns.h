// Data-mover names that job abort and resume call, with the least behaviour
// until the data mover's engine provides them: every call is recorded (the
// newest 10,000) with the job ID, and answered with a settable result.
#pragma once

#include "platform/WinTypes.h"

#include <string>
#include <vector>

struct JOB_RECORD_def;
struct FSI_VOLUME_MAP_def;

// Records
struct DM_JOB_CALL_def {
  std::string sName;
  DWORD dwJobID;
};

// Operations
// Drops the cached blocks of the job's disks; 1.
int DM_S_ClearDiskCache(JOB_RECORD_def* psJob);
// Lets the data mover finish an aborted snapshot (or restore) job once
// nothing is in flight; 1 or the settable result.
int DM_SNAPSHOT_RefineAndFinilizeIfNeeded(JOB_RECORD_def* psJob);
int DM_RESTORE_JOB_FinilizeIfNeeded(JOB_RECORD_def* psJob);
// Reads the job's megablock bitmap into the map: its number of valid blocks
// (0 here); 1 or the settable result.
int FSI_ReadMegaBlockBITMAP(DWORD dwJobID, FSI_VOLUME_MAP_def* psVolumeMap);

std::vector<DM_JOB_CALL_def> DM_S_GetJobCalls(void);
void DM_S_ClearJobCalls(void);
void DM_S_SetJobCallResult(int iResult);
