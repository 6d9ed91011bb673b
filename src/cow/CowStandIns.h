// The job abort's post of the continuous-data stop (768) and a record of
// those posts for the job manager's tests.
#pragma once

#include "cow/ContJob.h"
#include "cow/Scs.h"
#include "platform/WinTypes.h"

#include <string>
#include <vector>

// Records
struct COW_CALL_def {
  std::string sName;
  DWORD dwCode;
  DWORD dwJobID;
};

// Operations
// Posts a command without a record to the continuous-data receiver (the
// newest 10,000 posts are recorded); the post's result.
int SCS_S_PostMessage(DWORD dwCommand, DWORD dwJobID);

// Records a call of the continuous-data names other modules make (the job
// abort's post, the time-line asked by the administrative clients).
void COW_S_RecordCall(const char* pszName, DWORD dwCode, DWORD dwJobID);
std::vector<COW_CALL_def> COW_S_GetCalls(void);
void COW_S_ClearCalls(void);
