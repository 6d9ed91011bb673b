// Copy-on-write control's monitor-control replies, until copy-on-write
// control lands: calls are recorded for the tests.
#pragma once

#include "platform/WinTypes.h"

#include <vector>

// Constants
// Every bitmap an agent announced for a job has arrived.
#define AGI_MONITOR_BITMAPS_ARRIVED 0x1004u

// Records
struct AGI_MONITOR_CALL_def {
  DWORD dwCode;
  DWORD dwAgentID;
  DWORD dwReference;
  void* pHolder;
};

// Operations
// The handler of monitor-control replies; the buffer layer calls it with
// 0x1004, 0, the agent, 0, 0, the holder's reference, the holder, 0, null,
// 0, 0. Recorder: 1.
int AGI_S_MonitorCtrlReply(DWORD dwCode, DWORD dwWord1, DWORD dwAgentID, DWORD dwWord3, DWORD dwWord4,
                           DWORD dwReference, void* pHolder, DWORD dwWord7, void* pData, DWORD dwWord9,
                           DWORD dwWord10);
// Tests: the calls so far (the newest 1,000), taken.
std::vector<AGI_MONITOR_CALL_def> AGI_S_TakeMonitorCalls(void);
