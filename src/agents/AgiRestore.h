// Agent operations for restores and mounts. Before the data mover writes a
// restore, the agents that see the destination check that the requesting
// user may write there and unmount it; after a volume restore they mount it
// again; before a whole disk is restored its volumes are unmounted on every
// agent that sees the disk. Each request goes to several agents at once as a
// multi-message and completes when the last awaited agent has answered or
// disconnected; only then is the data mover (a job's forms) or the
// repository manager (the disk forms) told. The agent's question about a
// job's state, its share list of a snapshot and the log-purge result of a
// script reply are handled here too.
//
// Senders run on the data mover's or the manager's thread; the replies run
// on "tAGI" with the registry lock held. Both take
// AGI_hMultiMessageProtectionSemaphore while they touch a multi-message.
#pragma once

#include "agents/AGI.h"
#include "datamover/DM.h"
#include "platform/WinTypes.h"

struct SECURITY_SID_def;
struct MGR_UNMOUNT_DISK_VOLUMES;

// Constants
// Commands to the agents and their replies.
#define AGI_CMD_MOUNT_VOLUME 0x200u
#define AGI_CMD_UNMOUNT_VOLUME 0x201u
#define AGI_CMD_UNMOUNT_DISK_VOLUMES 0x203u
#define AGI_CMD_CHECK_PERMISSION 0x9000u
#define AGI_CMD_JOB_STATE 0x180u
#define AGI_CMD_SHARES_OF_VOLUME 0x8005u
#define AGI_CMD_MOUNT_VOLUME_REPLY 0x1200u
#define AGI_CMD_UNMOUNT_VOLUME_REPLY 0x1201u
#define AGI_CMD_UNMOUNT_DISK_VOLUMES_REPLY 0x1203u
#define AGI_CMD_CHECK_PERMISSION_REPLY 0x9001u
#define AGI_CMD_JOB_STATE_QUESTION 0x1180u
#define AGI_CMD_SHARES_OF_VOLUME_REPLY 0x8006u
#define AGI_CMD_SCRIPT_REPLY 0x8001u
// Job states of the 0x180 answer.
#define AGI_JOB_STATE_ACTIVE 0x1500u
#define AGI_JOB_STATE_NOT_ACTIVE 0x1501u
// Abort reasons (job messages) and the last errors of the administrative clients.
#define AGI_ABORT_PERMISSION_DENIED 1012
#define AGI_ABORT_INCREMENTAL_NOT_NEEDED 1013
#define AGI_ABORT_UNMOUNT_FAILED 1014
#define AGI_ABORT_UNMOUNT_REFUSED 7014
#define AGI_DISK_RESTORE_NO_CHECK 100u
#define AGI_DISK_RESTORE_PERMISSION_DENIED 108u
// Fields of the permission request.
#define AGI_PERMISSION_NAME_SIZE 124
#define AGI_PERMISSION_SID_TEXT_SIZE 513
#define AGI_PERMISSION_FORM_OFFSET 774

// Operations: requests of a job (the job's agents)
int AGI_MountVolume(DWORD dwJobID, DWORD dwValue);
int AGI_UnMountVolume(DWORD dwJobID, DWORD dwDestinationVolume, DWORD dwUnmountOption, DWORD flIncremental);
// The login context is freed in every case.
int AGI_CheckDestinationPermissions(DWORD dwJobID, DWORD dwVolumeSignature, SECURITY_SID_def* psLogin);

// Operations: requests of a disk restore (the context's agents)
int AGI_CheckDestinationDiskPermissions(MGR_UNMOUNT_DISK_VOLUMES* psContext, const char* pszSidText,
                                        const char* pszMachineName, const char* pszDomainName);
int AGI_UnMountDiskVolumes(DWORD dwDiskSignature, MGR_UNMOUNT_DISK_VOLUMES* psContext, BYTE bOption);
// Tells the repository manager the disk restore failed with the reason (100
// or 108), ends its suspension of volume-database updates and empties the
// context's agent list; 1.
int AGI_CheckDestinationDiskPermissionsFailed(MGR_UNMOUNT_DISK_VOLUMES* psContext, DWORD dwDiskSignature,
                                              DWORD dwReason);

// Operations: replies (1 handled, 0 failed)
int AGI_MountVolumeReply(DWORD dwAgentID, DWORD dwID);
int AGI_UnMountVolumeReply(DWORD dwAgentID, DWORD dwID, DWORD dwStatus);
int AGI_UnMountDiskVolumesReply(DWORD dwAgentID, DWORD dwID, DWORD dwStatus);
int AGI_CheckDestinationPermissionsReply(DWORD dwAgentID, DWORD dwID, DWORD dwPermission);
int AGI_CheckDestinationDiskPermissionsReply(DWORD dwAgentID, DWORD dwID, const BYTE* pbArguments, DWORD dwPermission);
int AGI_CheckJobState(DWORD dwAgentID, DWORD dwJobID, DWORD dwValue);
int AGI_S_SetSharesForLabelReply(AGI_MESSAGE_def* psMessage);
// The argument area of a script reply (VAC_COMMAND_ARGUMENTS_SIZE bytes); 1.
int AGI_HandlePurgeLogsReply(const BYTE* pbArguments);
// Asks the agent for the shares of a snapshot's volume (0x8005); 1 sent.
int AGI_S_GetSharesForLabel(DWORD dwAgentID, DWORD dwVolumeSignature, DWORD dwJobID);

// Dispatch: the handler of one of the reply codes above (record in host
// order); 1 handled, 0 failed, -1 not one of these codes.
int AGI_RestoreAction(AGI_MESSAGE_def* psMessage);
// Registers the catalogue texts of these operations; 1.
int AGI_RESTORE_S_Init(void);
