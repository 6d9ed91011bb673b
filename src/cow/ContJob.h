// Continuous data protection's names the job manager calls, with the least
// behaviour until continuous data protection lands.
#pragma once

#include "platform/WinTypes.h"

// Operations
// Brings the continuous-data states up to date after a snapshot job was
// aborted or failed: no continuous job is kept yet; 1.
int CONT_JOB_S_UpdateCDPStatesAfterAbortJob(DWORD dwJobID, DWORD dwBaseJobID);
// Registers a continuous job for a snapshot that runs with continuous
// protection: only recorded until continuous jobs land (CONT_JOB_S_GetAddedCount); 1.
int CONT_JOB_S_Add(DWORD dwJobID, DWORD dwStartTime, INT iPolicyID, DWORD dwVolumeSignature);
DWORD CONT_JOB_S_GetAddedCount(void);
// Erases the oldest continuous jobs of (policy, volume) beyond the number of
// windows kept: no continuous job is kept yet, so only the calls are counted
// (CONT_JOB_S_GetEraseOldJobsCount); 1.
int CONT_JOB_S_EraseOldJobs(INT iPolicyID, DWORD dwVolumeSignature);
DWORD CONT_JOB_S_GetEraseOldJobsCount(void);
