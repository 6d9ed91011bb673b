// Continuous-data names that job abort and restore creation call, with the
// least behaviour until their subsystem lands: every call is recorded (the
// newest 10,000) and answered 1 (the look-up answers with what a test set).
#pragma once

#include "platform/WinTypes.h"

#include <string>
#include <vector>

// Constants
#define CONT_COMMAND_JOB_STOPPED 768u

// Records
struct COW_CALL_def {
  std::string sName;
  DWORD dwCode;
  DWORD dwJobID;
};
// What a continuous-data restore point resolves to.
struct CONT_RESTORE_INFO_def {
  DWORD dwSnapshotJob;   // 0: none
  DWORD dwContJob;
  DWORD dwOffsetSeconds;
  DWORD adwValues[2];
};

// Operations
// Posts a command to the continuous-data receiver; 1.
int SCS_S_PostMessage(DWORD dwCommand, DWORD dwJobID);
// Builds the continuous-data time line of a snapshot into a buffer whose
// size *pdwLength gives, the text's length coming back in it; 1 (the time
// line is empty until continuous protection lands).
int CONT_JOB_S_BuildJavaInformation(DWORD dwJobID, char* pszText, DWORD* pdwLength);
// The snapshot and continuous job that cover point P of job J; 1, or 0.
int CONT_JOB_GetRestoreInformation(DWORD dwJobID, DWORD dwPoint, CONT_RESTORE_INFO_def* psInfo);

std::vector<COW_CALL_def> COW_S_GetCalls(void);
void COW_S_ClearCalls(void);
// The answer of CONT_JOB_GetRestoreInformation (null: none, result 0).
void CONT_JOB_S_SetRestoreInformation(const CONT_RESTORE_INFO_def* psInfo);
