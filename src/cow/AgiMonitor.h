// The agents' monitor-control replies (agent command 0x1000) to the
// copy-on-write commands of AgiCowControl.h: each reply counts its agent as
// answered in the request's multi-message, its flags become job events and
// customer-log entries, and once every agent answered the outcome goes to
// the data mover (start, 0x1500) or to the synchroniser (refine). A job end
// reply (0x2001 to 0x2003) from any agent drops the job from the synchroniser
// and answers the data mover's stop (0x1501) at once.
#pragma once

#include "platform/WinTypes.h"

struct BITMAP_CONTROL_LIST_HOLDER_def;

// Constants
// Reply modes.
#define AGI_MONITOR_COW_STARTED 0x1001u
#define AGI_MONITOR_COW_ACTIVATED 0x1002u
#define AGI_MONITOR_COW_REFINED 0x1003u
// Made by the agent link when an agent's changed-block bitmaps have arrived.
#define AGI_MONITOR_BITMAPS_ARRIVED 0x1004u
#define AGI_MONITOR_JOB_ENDED 0x2001u
#define AGI_MONITOR_JOB_ABORTED 0x2002u
#define AGI_MONITOR_JOB_KILL_ALL 0x2003u
#define AGI_MONITOR_START_REJECTED 0x3001u
#define AGI_MONITOR_FORCE_FULL 0x3002u
// The agent command of the replies.
#define AGI_CMD_MONITOR_CONTROL_REPLY 0x1000u

// Operations
// One reply: mode, event flags, the answering agent (registry id, 0 for the
// completion of a request that asked no agent), job and previous job, the
// multi-message, the agent's bitmap holder (mode 0x1004 only, else null; the
// reply takes it over), and the refined range. 1 handled, 0 failed.
int AGI_S_MonitorCtrlReply(DWORD dwMode, DWORD dwFlags, DWORD dwAgentID, DWORD dwJobID, DWORD dwPreviousJobID,
                           DWORD dwMultiMessageID, BITMAP_CONTROL_LIST_HOLDER_def* psHolder, QWORD qwStart,
                           QWORD qwLength);
// Registers the handler of 0x1000 with the agent interface and the texts of
// the replies' events; 1.
int AGI_MONITOR_S_Init(void);
