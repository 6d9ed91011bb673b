// The manager's whole-disk restore as the repository manager drives it,
// until the data mover's whole-disk restore lands here: the first step
// keeps a restore context for the target disk, which waits for the agents'
// unmount answer (its result byte) and is handed back to the repository
// manager's continuation; the continuation ends the restore and frees the
// context. No layout is written and no restore job is added yet.
#pragma once

#include "foundation/List.h"
#include "platform/WinTypes.h"

struct SECURITY_SID_def;

// Records
// One whole-disk restore between its first step and its continuation.
struct MGR_DISK_RESTORE_CONTEXT_def {
  LIST_ENTRY sLink;           // in the pending restores
  DWORD dwDiskNumber;         // the target disk
  DWORD dwDiskSignature;      // its physical signature
  BYTE bUnmountResult;        // 1 unmounted; 2-4 the agents' refusals
  LIST_ENTRY sAgentsList;     // JOB_AGENT_INFO_def entries of JOB_sAgentsInfoMemoryPool
  DWORD adwRestoreWords[3];
  char szRequest[1064];       // the restore request text
};

// Operations
// First step of a whole-disk restore of disk dwDiskNumber: 1 when it has
// started (the context waits for the agents), else 0 with *pdwError.
int MGR_S_DiskRestore(const char* pszRequest, SECURITY_SID_def* psSecurityContext, DWORD* pdwError,
                      DWORD dwDiskNumber, DWORD dwWord2, DWORD dwWord3, DWORD dwWord4);
// With flGoOn 1 goes on with the restore, with 0 ends it; the context is
// freed either way. 1 on success, else 0 with *pdwError.
int MGR_S_DiskRestoreContinue(MGR_DISK_RESTORE_CONTEXT_def* psContext, DWORD* pdwError, DWORD* pdwOut, DWORD flGoOn);
// Gives every JOB_AGENT_INFO_def of an agent list back to its pool and
// leaves the list empty; 1.
int MGR_S_FreeAgentsInformationList(LIST_ENTRY* psList);
// The pending restore of a disk, or null.
MGR_DISK_RESTORE_CONTEXT_def* MGR_S_GetPendingDiskRestore(DWORD dwDiskNumber);
// Number of restores started and not yet continued.
DWORD MGR_S_PendingDiskRestores(void);
