// The volume-manager update cycle and the file-system layer's volume table,
// as far as the agent registry needs them until their own subsystem lands
// here: update requests are recorded (the newest 10,000), the volume table
// holds no volume. Suspensions of updates are those of VMUpdate.h.
#pragma once

#include "volumes/FS.h"
#include "volumes/VMUpdate.h"

#include <utility>
#include <vector>

// Constants
#define FS_UPDATE_ALL_AGENTS 0xFFFFFFFFu

// Operations
// Asks for a volume-manager update of one agent's disks or of all (-1): recorded; 1.
int FS_S_Send_VM_S_Update(DWORD dwAgentID);
// The requests recorded so far, oldest first.
std::vector<DWORD> FS_S_GetUpdateRequests(void);
void FS_S_ClearUpdateRequests(void);
// The volume table's record of a signature: none yet.
FS_VOLUME_INFO_def* FindVolumeInfoBySignature(DWORD dwSignature);

// Posts a message to the disks manager's queue "FSDiskManager" (2001: refresh
// of one agent's information, with the agent id as decimal text): recorded
// as (code, agent id); 1.
int FS_S_PostDiskManagerMessage(DWORD dwCode, const char* pszText, DWORD dwAgentID);
// The posts recorded so far, oldest first, as (code, agent id).
std::vector<std::pair<DWORD, DWORD>> FS_S_GetDiskManagerMessages(void);
