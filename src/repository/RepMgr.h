// The repository manager: the long operations on repository locations and
// disks run one at a time on the thread "tREP_MGR", which reads the queue
// "REP_MGR_MsgQ". Each action message names its action, its subject (a
// disk's physical signature or a folder or share location's ID) and a
// completion called on "tREP_MGR" with the action's result and the
// message's user data. While an action runs, its disk or location and the
// manager's current operation show a long-operation state, and every change
// of one raises update category 3 for the administrative clients.
//
// Posting an action (administrative commands and the agent interface):
//   REP_MGR_MESSAGE_def m;
//   REP_MGR_S_InitMessage(&m, REP_MGR_ADD_REPOSITORY, subject);
//   ...fill the action's fields...; m.pfnCompletion = done; m.dwUserData = id;
//   REP_MGR_S_PostMessage(&m);            // 0 not posted, 1 or 2 posted
// The completion runs later on "tREP_MGR" and must not wait on the queue. A
// caller on any other thread that wants the result at once uses
//   REP_MGR_S_PostAndWait(&m, timeoutMs, &result)   // 1 with the result
// which takes the completion and user data for itself.
//
// The same module registers the repository library's event callback, turns
// the machine's storage-change notices (thread "tSTORENOTIFY") into a
// volume-manager update of all agents, and opens the local disks of a
// restore's target to writing through the filter driver's table.
#pragma once

#include "foundation/MsgQ.h"
#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

struct SECURITY_SID_def;
struct VMDB_VOLUME;

// Constants
#define REP_MGR_MESSAGE_SIZE 3196
#define REP_MGR_QUEUE_NAME "REP_MGR_MsgQ"
#define REP_MGR_THREAD_NAME "tREP_MGR"
#define REP_MGR_NOTIFY_THREAD_NAME "tSTORENOTIFY"
#define REP_MGR_PATH_SIZE 520
#define REP_MGR_NOTES_SIZE 512
#define REP_MGR_LIFETIME_SIZE 536
// The restore request text of action 11 (it overlays the fields of actions 15
// and 16, which that action does not use).
#define REP_MGR_RESTORE_TEXT_SIZE 1064

// Action codes.
#define REP_MGR_NOP 0
#define REP_MGR_ADD_NEW_FAT32 1
#define REP_MGR_SAFE_DELETE 2
#define REP_MGR_MOVE 3
#define REP_MGR_READ_PERFORMANCE 4
#define REP_MGR_WRITE_PERFORMANCE 5
#define REP_MGR_CHKDSK 6
#define REP_MGR_VM_UPDATE 7
#define REP_MGR_SAFE_DELETE_MOVE_JOBS 8
#define REP_MGR_RESET_FC 9
#define REP_MGR_ADD_NEW_NTFS 10
#define REP_MGR_DISK_RESTORE 11
#define REP_MGR_DISK_RESTORE_CONTINUE 12
#define REP_MGR_DISK_RESTORE_CHECK_FAILED 13
#define REP_MGR_NOT_AN_ACTION 14
#define REP_MGR_ADD_REPOSITORY 15
#define REP_MGR_EDIT_REPOSITORY 16
#define REP_MGR_REBUILD_PRIMARY_REPOSITORY 17
#define REP_MGR_REBUILD_SECONDARY_REPOSITORY 18
#define REP_MGR_PERFORM_RECOVERY 19
#define REP_MGR_PERFORM_AVER_ON_PAIR 20

// Long-operation states (REP_MGR_szLongOperationStateAsString).
#define REP_MGR_STATE_NONE 0
#define REP_MGR_STATE_PERFORMANCE 1
#define REP_MGR_STATE_TAKING 2
#define REP_MGR_STATE_REMOVING 3
#define REP_MGR_STATE_MANAGING 4
#define REP_MGR_STATE_CHECKING 5
#define REP_MGR_STATE_RESTORING_DISK 6

// Results beside the repository library's (ReplibMgr.h).
#define REP_MGR_RESULT_NOT_LOCAL_DISK 5
#define REP_MGR_RESULT_PERFORMANCE_FAILED 23
#define REP_MGR_RESULT_CLEANUP_RUNNING 40
#define REP_MGR_RESULT_REFUSED 4
#define REP_MGR_RESULT_UNKNOWN_ACTION (-1)
#define REP_MGR_RESTORE_NO_CHECK 100
#define REP_MGR_RESTORE_UNMOUNT_FAILED 107
#define REP_MGR_RESTORE_PERMISSION_DENIED 108
#define REP_MGR_RESTORE_UNMOUNT_REFUSED 109

// Disks: numbers below 256 are the server's own, 10000 to 39999 agents',
// from 40000 mounted snapshots.
#define REP_MGR_LOCAL_DISKS 256u
#define REP_MGR_STATE_SLOTS 512u
#define REP_MGR_AGENT_FIRST_DISK 10000u
#define REP_MGR_MOUNT_FIRST_DISK 40000u

// Records
// Called on "tREP_MGR" after the action with its result and the user data.
typedef void (*REP_MGR_COMPLETION_def)(int iResult, DWORD dwUserData);

// One message of "REP_MGR_MsgQ"; unused fields zero.
struct REP_MGR_MESSAGE_def {
  DWORD dwAction;   // REP_MGR_* action code
  DWORD dwSubject;  // a disk's physical signature, or a folder or share location's ID
  REP_MGR_COMPLETION_def pfnCompletion;  // null: none
  DWORD dwUserData;
  union {
    struct {                 // actions 15 and 16
      DWORD dwLocationType;  // 1 repository disk, 4-6 folders and shares
      QWORD qwSizeLimit;     // bytes
      DWORD dwDetectFSCorruption;
      DWORD flDedupe;
      DWORD dwNetworkDisplay;
      char szPath[REP_MGR_PATH_SIZE];
      char szUNCPath[REP_MGR_PATH_SIZE];
    } sLocation;
    char szRestoreText[REP_MGR_RESTORE_TEXT_SIZE];  // action 11, zero-terminated
  };
  // Action 11: the requester's security context (owned by the message and
  // freed after the action) and three restore arguments in words 1 to 3;
  // action 13: the error code in word 0.
  SECURITY_SID_def* psSecurityContext;
  DWORD adwRestoreWords[4];
  void* pvRestoreContext;  // action 12: the manager's disk-restore context
  char szNotes[REP_MGR_NOTES_SIZE];
  BYTE abLifetimeParameters[REP_MGR_LIFETIME_SIZE];  // zero in this system
  DWORD flLifetime;                                  // 0 in this system
  // The storage-bin pair's second-disk fields are not kept: no action reads them.
};
static_assert(sizeof(REP_MGR_MESSAGE_def) <= REP_MGR_MESSAGE_SIZE, "a queue message holds one action");

// Globals
extern MSGQ_def* REP_MGR_MsgQ;
// 1 while a location is being removed (cleanup, retention and the manager
// hold back meanwhile).
extern Relaxed<DWORD> REP_MGR_flIsRemoveRepositoryHappening;
// 1 while another server's repository is being taken over.
extern Relaxed<DWORD> REP_MGR_flRunningClaim;

// Operations: start and stop
// Clears the current long operation and registers the event callback; 1.
int REP_MGR_S_VarsInit(void);
// The queue, "tREP_MGR" and "tSTORENOTIFY"; 1 or 0.
int REP_MGR_S_Init(void);
// Stops and joins both threads; messages left in the queue are dropped
// without their completions; 1.
int REP_MGR_S_Stop(void);

// Operations: posting
// Zeroes the message and sets its action and subject.
void REP_MGR_S_InitMessage(REP_MGR_MESSAGE_def* psMessage, DWORD dwAction, DWORD dwSubject);
// Copies the message into the queue: 0 not posted (the manager is not
// running, the queue is full or no buffer), 1 posted, 2 posted above the
// queue's alert level. A message not posted stays the caller's, with the
// security context of action 11.
int REP_MGR_S_PostMessage(const REP_MGR_MESSAGE_def* psMessage);
// Posts with a completion of its own and waits up to dwTimeoutMs for the
// result; 1 with *piResult, 0 when not posted or not done in time. Never on
// "tREP_MGR".
int REP_MGR_S_PostAndWait(const REP_MGR_MESSAGE_def* psMessage, DWORD dwTimeoutMs, int* piResult);
// Action 12 for a disk restore whose agents have answered, and action 13
// for one they refused (error 100 or 108), both completed by RepMgrCallback.
int REP_MGR_S_SendDiskRestoreContinue(void* pvRestoreContext);
int REP_MGR_S_SendDiskRestoreCheckFailed(DWORD dwDiskSignature, DWORD dwError);

// Shows a long-operation state for a disk (own disks in their disk-cache
// slot, agents' disks in their record) and as the current operation, and
// raises update category 3.
void REP_MGR_S_ShowDiskState(DWORD dwDiskNumber, DWORD dwSignature, DWORD dwState);

// Operations: the thread's work
// Runs one action on the calling thread; its result.
int REP_MGR_Dispatch(REP_MGR_MESSAGE_def* psMessage);
// The repository library's events: 0 update all agents, 1 suspend and 2
// resume volume-manager updates, 3 restart the server (not during a claim),
// 4 save the location list; 1.
int REP_DISPATCHER_RepEventHanling(DWORD dwEvent, LONG lArgument);
// Drops the logical views, the cached catalogs and every cached repository
// file when the system is idle: 0, else 15.
int REP_MGR_S_ResetFC(void);

// Operations: restore targets
// Sets the filter flags of every local disk under the volume to 5 (open) or
// 0 (close), leaving this server's repository disks (bit 1) as they are;
// agents' disks are not touched. 1, or 0 when a disk cannot be opened or its
// flags not set.
int REP_WIN_UTILS_S_OpenDiskForRestore(VMDB_VOLUME* psVolume);
int REP_WIN_UTILS_S_CloseDiskAfterRestore(VMDB_VOLUME* psVolume);

// Operations: storage-change notices ("tSTORENOTIFY")
// Starts and stops the thread that listens to the kernel's device events
// (REP_MGR_S_Init and REP_MGR_S_Stop do both); start 1 or 0.
int REP_MGR_StartNotifyThread(void);
void REP_MGR_StopNotifyThread(void);
// Kinds of a block-device event.
#define REP_MGR_DEVICE_ADD 1
#define REP_MGR_DEVICE_REMOVE 2
#define REP_MGR_DEVICE_CHANGE 3
#define REP_MGR_DEVICE_OTHER 7  // device nodes changed and the like: ignored
// One event of the block subsystem: any but REP_MGR_DEVICE_OTHER asks
// "tFSWINDOWS" for a volume-manager update of all agents once start-up is
// complete; 1 when asked, else 0.
int REPDispatcher_NotifyStorageChange(DWORD dwEvent);
// The kind of a kernel uevent datagram ("ACTION@DEVPATH\0KEY=VALUE\0...") of
// the block subsystem, or 0 for any other datagram.
DWORD REPDispatcher_ParseUevent(const char* pbData, DWORD dwLength);
// Number of update requests the notices have made (for the status and tests).
DWORD REPDispatcher_GetNotifyCount(void);
