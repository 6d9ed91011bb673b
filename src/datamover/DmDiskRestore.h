// Whole-disk restore: several snapshots (one per partition of a protected
// disk) put back onto one disk. The repository manager's thread runs both
// steps: action 11 checks the request (DmDiskRestoreText.h), the rights and
// the snapshots, builds the layout text and asks the agents that see the
// disk to unmount its volumes (or first to check the login's right there);
// when they answered, action 12 writes the layout, waits until the volume
// database sees the disk again and starts one volume restore per partition.
// Volume-database updates stay suspended from the first step until the
// layout is written.
//
// Result codes handed back to the repository manager: 100 general failure,
// 101 request can't be parsed, 102 disk not found, 103 unknown job, 104 the
// layout can't be written, 105 not enough space, 106 a snapshot or restore
// runs on the disk, 107 the agents did not unmount, 108 permission denied,
// 109 the agents refused to unmount, 110 the disk signature would be
// duplicated.
#pragma once

#include "datamover/DmDiskRestoreText.h"
#include "foundation/List.h"
#include "platform/WinTypes.h"

struct SECURITY_SID_def;

// Constants
#define MGR_DISK_RESTORE_GENERAL_FAILURE 100
#define MGR_DISK_RESTORE_NO_DISK 102
#define MGR_DISK_RESTORE_UNKNOWN_JOB 103
#define MGR_DISK_RESTORE_LAYOUT_FAILED 104
#define MGR_DISK_RESTORE_NO_SPACE 105
#define MGR_DISK_RESTORE_BUSY 106
#define MGR_DISK_RESTORE_NOT_UNMOUNTED 107
#define MGR_DISK_RESTORE_DENIED 108
#define MGR_DISK_RESTORE_DUPLICATE_SIGNATURE 110
// Customer-log messages: a chain a cleanup holds; a job whose restore could
// not be started on the recreated disk.
#define MGR_CLOG_DISK_RESTORE_CLEANUP 5514
#define MGR_CLOG_DISK_RESTORE_JOB_NOT_STARTED 5515
// The waits of the second step (milliseconds on the "now" source).
#define MGR_DISK_RESTORE_ROUND_MS 2000
#define MGR_DISK_RESTORE_ROUND_LIMIT_MS 20000
#define MGR_DISK_RESTORE_WAIT_MS 120000
// Agent disks are numbered from here; mounted snapshots from 40000.
#define MGR_DISK_RESTORE_AGENT_DISKS 10000
#define MGR_DISK_RESTORE_MOUNTED_DISKS 40000

// Records
// One whole-disk restore request between its two steps, from a pool of its
// own; the agent interface fills the unmount status. It goes back to its
// pool when the second step ends, or when the first step fails before any
// agent was asked; a record whose agent request failed stays until a late
// answer brings it to the second step.
struct MGR_UNMOUNT_DISK_VOLUMES {
  LIST_ENTRY sAgentsList;          // JOB_AGENT_INFO_def: the agents connected to the destination disk
  DWORD dwPhysicalDiskSignature;   // the destination disk
  DWORD dwDestinationDiskNumber;   // its number in the volume database
  DWORD dwSignatureToWrite;        // 0, or the source disk's signature kept
  DWORD dwDiskId;                  // the disk number the repository manager found
  char szRequest[MGR_DISK_RESTORE_TEXT_SIZE];
  char szLayout[MGR_DISK_RESTORE_TEXT_SIZE];
  DWORD dwUnmountStatus;           // 1 all unmounted; 4 refused; else failed
  LIST_ENTRY sLink;                // in the records not yet returned
};

// Operations
// First step (action 11) of a request on disk dwDiskNumber: 1 started (the
// agents were asked) or nothing to do (an empty list), else 0 with
// *pdwError. flKeepSignature: the disk keeps the source disk's signature;
// dwUnmountArgument goes to the agents' unmount.
int MGR_S_DiskRestore(const char* pszRequest, SECURITY_SID_def* psSecurityContext, DWORD* pdwError,
                      DWORD dwDiskNumber, DWORD flKeepSignature, DWORD dwUnused, DWORD dwUnmountArgument);
// Second step (action 12): with flAgentsUnmounted 1 writes the layout and
// starts the restores; the record goes back to its pool either way. 1, or 0
// with *pdwError; *pdwDiskNumber is the record's disk number.
int MGR_S_DiskRestoreContinue(MGR_UNMOUNT_DISK_VOLUMES* psRecord, DWORD* pdwError, DWORD* pdwDiskNumber,
                              DWORD flAgentsUnmounted);
// Gives every JOB_AGENT_INFO_def of an agent list back to its pool and
// leaves the list empty; 1 (0 when one could not be freed).
int MGR_S_FreeAgentsInformationList(LIST_ENTRY* psList);
// 1 when the login may restore the job's snapshot (the server named in the
// job's volume text).
int MGR_CheckSourcePermissions(SECURITY_SID_def* psSecurityContext, DWORD dwJobID);
// 1 when the login may write on the host of at least one agent of the record.
int MGR_CheckDestinationPermissions(SECURITY_SID_def* psSecurityContext, MGR_UNMOUNT_DISK_VOLUMES* psRecord);

// A record not yet returned whose destination is disk dwDiskId, or null;
// the number of such records. A record made for a disk without the first
// step (tests of the agent and repository-manager sides).
MGR_UNMOUNT_DISK_VOLUMES* MGR_S_GetPendingDiskRestore(DWORD dwDiskId);
DWORD MGR_S_PendingDiskRestores(void);
MGR_UNMOUNT_DISK_VOLUMES* MGR_S_NewUnmountRecord(DWORD dwDiskSignature, DWORD dwDiskId);
