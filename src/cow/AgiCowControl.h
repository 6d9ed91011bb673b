// Copy-on-write control on the agents of a snapshot job: the monitor-control
// command 0x1010 sent to every agent of the job at once (start, refine,
// activate) or to one agent (end of the job), each request of several
// agents tracked by a multi-message whose collected replies go to the data
// mover (start, 0x1500) or to the synchroniser (refine) (AgiMonitor.h). A job
// without agents is answered at once, as if every agent had replied.
//
// Locks: AGI_hMultiMessageProtectionSemaphore is held while a start or
// refine is sent, including the wait for the policy's server-side pre
// point-in-time script; MGR_hJobQueuesProtectionSemaphore is taken inside it.
// What the registry and the volume database hold is gathered before.
#pragma once

#include "platform/WinTypes.h"

#include <string>

struct FS_VOLUME_INFO_def;
struct AGI_EXTRA_BUFFER_def;

// Constants
// Agent command and its sub-types.
#define AGI_CMD_MONITOR_CONTROL 0x1010u
#define AGI_MONITOR_START_COW 0x1001u
#define AGI_MONITOR_ACTIVATE_COW 0x1002u
#define AGI_MONITOR_REFINE_COW 0x1003u
#define AGI_MONITOR_END_JOB 0x2001u
#define AGI_MONITOR_END_JOB_ABORT 0x2002u
// The start's text area at the head of the extra data, and the most the
// extra data may use.
#define AGI_MONITOR_TEXT_AREA_SIZE 1024u
#define AGI_MONITOR_MAX_EXTRA_LENGTH 16324u
// One cover entry: disk signature, first sector, sectors (big-endian).
#define AGI_MONITOR_COVER_ENTRY_SIZE 20u
// COW mode of a job with quick copy-on-write, and of a volume on a disk.
#define AGI_MONITOR_COW_MODE_QUICK 32u
#define AGI_MONITOR_COW_MODE_DISK 1u
// Request flags.
#define AGI_MONITOR_FLAG_SCRIPT_TAGS 0x1u
#define AGI_MONITOR_FLAG_VSS_FLUSH 0x2u
#define AGI_MONITOR_FLAG_NO_VSS_FLUSH 0x4u
// Job status recorded once copy-on-write was activated.
#define AGI_MONITOR_STATUS_ACTIVATED 40

// Operations
// Starts copy-on-write on the job's agents; 1, or 0 (the job is not active,
// the command could not be built or sent).
int AGI_S_StartCOW(DWORD dwJobID, FS_VOLUME_INFO_def* psVolumeInfo, DWORD dwPriority, QWORD qwStartSector,
                   QWORD qwLength, DWORD dwBaseJobID);
// Sends a refine (a new copy-on-write range; length 0 for the last) to the
// job's agents; 1, or 0.
int AGI_S_RefineCOW(DWORD dwJobID, FS_VOLUME_INFO_def* psVolumeInfo, QWORD qwStartSector, QWORD qwLength);
// Activates copy-on-write on the job's agents once they hold its bitmaps and
// clears the job's dwBitmapSentTime; 0 when the job is not active, else 1.
int AGI_S_ActivateCOW(DWORD dwJobID);

// The pieces of the start's extra data, for the send path and its tests.
// Puts the start text into the 1,024-byte area (zero-terminated); 0, with
// nothing written, when it does not fit (traced with its length).
int AGI_S_PutStartText(BYTE* pbArea, const std::string& sText);
// Appends one cover entry at the buffer's used length; 0, with nothing
// written, when the used length would pass 16,324 bytes (traced).
int AGI_S_AppendCoverEntry(AGI_EXTRA_BUFFER_def* psExtra, DWORD dwDiskSignature, QWORD qwStart, QWORD qwLength);
