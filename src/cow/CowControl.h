// The copy-on-write control that the data mover's entries call: the start
// of copy-on-write on a job's agents (0x500), a refine (0x504) and the stop
// sent to one agent (0x501).
#pragma once

#include "cow/CowSync.h"
#include "platform/WinTypes.h"

struct FS_VOLUME_INFO_def;

// Operations
// COW_SYNC_S_StartCow and COW_SYNC_S_RefineCOW: see cow/CowSync.h.
// Sends the stop of copy-on-write to one agent; 1 sent, 0 not (the data
// mover then takes the stop as answered).
int AGI_S_StopCOW(DWORD dwJobID, DWORD dwJobState, DWORD dwPolicyID, DWORD dwAgentID);
