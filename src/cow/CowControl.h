// The copy-on-write control that the data mover's entries call: the start
// of copy-on-write on a job's agents (0x500), a refine (0x504) and the stop
// sent to one agent (0x501).
#pragma once

#include "platform/WinTypes.h"

struct FS_VOLUME_INFO_def;

// Operations
// Registers the job with the COW synchroniser and starts copy-on-write on
// its agents; the answer comes back as 0x1500. 1, or 0.
int COW_SYNC_S_StartCow(DWORD dwJobID, FS_VOLUME_INFO_def* psVolumeInfo, DWORD dwPriority, QWORD qwStartSector,
                        QWORD qwLength, DWORD dwBaseJobID);
// Tells the agents that copy-on-write is no longer needed below qwStart
// (the old range is all ones from the data mover); answered by 0x1504. 1/0.
int COW_SYNC_S_RefineCOW(DWORD dwJobID, FS_VOLUME_INFO_def* psVolumeInfo, QWORD qwOldStart, QWORD qwOldLength,
                         QWORD qwStart, QWORD qwLength);
// Sends the stop of copy-on-write to one agent; 1 sent, 0 not (the data
// mover then takes the stop as answered).
int AGI_S_StopCOW(DWORD dwJobID, DWORD dwJobState, DWORD dwPolicyID, DWORD dwAgentID);
