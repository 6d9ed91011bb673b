// Copy-on-write control on the agents of a snapshot job: the monitor-control
// command 0x1010 sent to every agent of the job at once, whose collected
// replies go to the data mover (start, 0x1500) or to the synchroniser
// (refine). A job without agents is answered at once, as if every agent had
// replied.
#pragma once

#include "platform/WinTypes.h"

struct FS_VOLUME_INFO_def;

// Operations
// Starts copy-on-write on the job's agents; 1, or 0 (the job is not active,
// or the command could not be sent).
int AGI_S_StartCOW(DWORD dwJobID, FS_VOLUME_INFO_def* psVolumeInfo, DWORD dwPriority, QWORD qwStartSector,
                   QWORD qwLength, DWORD dwBaseJobID);
// Sends a refine (a new copy-on-write range; length 0 for the last) to the
// job's agents; 1, or 0.
int AGI_S_RefineCOW(DWORD dwJobID, FS_VOLUME_INFO_def* psVolumeInfo, QWORD qwStartSector, QWORD qwLength);
// Activates copy-on-write on the job's agents once they hold its bitmaps and
// clears the job's dwBitmapSentTime; 0 when the job is not active, else 1.
int AGI_S_ActivateCOW(DWORD dwJobID);
