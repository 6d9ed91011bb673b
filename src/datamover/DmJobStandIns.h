// Data-mover names that job abort calls, with the least behaviour
// until the data mover's engine provides them: every call is recorded (the
// newest 10,000) with the job ID, and answered with a settable result.
#pragma once

#include "platform/WinTypes.h"

#include <string>
#include <vector>

struct JOB_RECORD_def;

// Records
struct DM_JOB_CALL_def {
  std::string sName;
  DWORD dwJobID;
};

// Operations
// Lets the data mover finish an aborted snapshot job once nothing is in
// flight; 1 or the settable result.
int DM_SNAPSHOT_RefineAndFinilizeIfNeeded(JOB_RECORD_def* psJob);
// The restore job's own (DmRestore.cpp): posts the finish of an aborted
// restore or consolidation once nothing is in flight.
int DM_RESTORE_JOB_FinilizeIfNeeded(JOB_RECORD_def* psJob);

std::vector<DM_JOB_CALL_def> DM_S_GetJobCalls(void);
void DM_S_ClearJobCalls(void);
void DM_S_SetJobCallResult(int iResult);
