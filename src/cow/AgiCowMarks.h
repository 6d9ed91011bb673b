// Smaller exchanges of copy-on-write control with the agents:
// - mark sectors (0x104): every agent of a job that holds a disk is asked to
//   mark a run of its physical sectors for a bitmap read; when every agent
//   asked has replied (0x1104) the synchroniser gets a bitmap reply (0x202)
//   with the job and the read ID;
// - change job (0x2020): an agent is told to rename or drop a job;
// - an agent's own request to drop or update a job (0x3020), acted on only
//   when that agent is one of the job's agents;
// - the label of a volume as the agents report it.
// Multi-messages are taken and answered under
// AGI_hMultiMessageProtectionSemaphore (see cow/COW.h).
#pragma once

#include "platform/WinTypes.h"

struct AGI_MULTI_MESSAGE_def;

// Constants
#define AGI_CMD_MARK_SECTORS 0x104u
#define AGI_CMD_MARK_SECTORS_REPLY 0x1104u
#define AGI_CMD_AGENT_CHANGE_JOB 0x3020u
// The mode of a mark request for a file-system bitmap read.
#define AGI_MARK_MODE_BITMAP 0x3001u
// Requests of 0x3020.
#define AGI_AGENT_REQUEST_DELETE_JOB 0x1010u
#define AGI_AGENT_REQUEST_UPDATE_JOB 0x1020u
// The one kill reason of an update request that is understood: the volume was resized.
#define AGI_KILL_REASON_VOLUME_RESIZED 4464u
// Job events.
#define AGI_EVENT_AGENT_DELETED_JOB 7002
#define AGI_EVENT_VOLUME_RESIZED 5017

// Operations
// Registers the handlers of 0x1104, 0x3020 and 0x5040 with the agent
// interface and the catalogue texts of the job events; 1.
int AGI_COW_MARKS_S_Init(void);

// Asks every connected, discovered agent of the active job that holds the
// disk to mark the physical run (0x104, mode 0x3001). With the caller's
// multi-message the caller holds AGI_hProtectionSemaphore and then
// AGI_hMultiMessageProtectionSemaphore, and completes the multi-message
// itself when no agent was asked (AGI_S_SyncSectorsReply with agent 0).
// Without one it takes both locks, and a run that no agent holds is answered
// at once. 1, or 0 (no multi-message, an agent without a record, a failed post).
int AGI_S_SyncSectors(DWORD dwJobID, DWORD dwDiskSignature, DWORD dwReadID, QWORD qwPhysicalStart, DWORD dwLength,
                      AGI_MULTI_MESSAGE_def* psMulti);
// The mark-sectors reply of an agent (0 when none was asked), mode 0x3001.
int AGI_S_SyncSectorsReply(DWORD dwAgentID, DWORD dwJobID, DWORD dwReadID, DWORD dwMultiMessageID);
// A mark-sectors reply (0x1104): the last awaited agent's reply posts the
// bitmap reply for the multi-message's job unless one of its agents
// disconnected. 1 (also for an unknown multi-message), 0 when the
// multi-message could not be freed or the post failed.
int AGI_MarkSectorsReply(DWORD dwMode, DWORD dwAgentID, DWORD dwJobID, DWORD dwReadID, DWORD dwMultiMessageID);

// An agent's answer to an open multi-message of one kind (its request's
// command code, kept in dwCallerValue): the agent counts as answered; the
// last answer frees the multi-message and gives its job and whether one of
// its agents disconnected. Takes AGI_hMultiMessageProtectionSemaphore.
enum AGI_ANSWER_def { AGI_ANSWER_UNKNOWN, AGI_ANSWER_PENDING, AGI_ANSWER_LAST, AGI_ANSWER_FREE_FAILED };
AGI_ANSWER_def AGI_TakeMultiMessageAnswer(DWORD dwMultiMessageID, DWORD dwKind, DWORD dwAgentID,
                                          const char* pszCaller, DWORD* pdwJobID, bool* pflKilled);

// AGI_S_ChangeJob: see agents/AGI.h.
// An agent's request about a job (0x3020): delete aborts the job with event
// 7002 and the parameter, update with kill reason 4464 adds event 5017. The
// result of the action; 0 for another request or kill reason, a job that is
// not active, or an agent that is not one of the job's agents.
int AGI_S_AgentRequestChangeJob(DWORD dwAgentID, DWORD dwRequest, DWORD dwJobID, DWORD dwParameter);

// The label (the agent's name for the volume) of the first volume with that
// signature, copied into pszLabel (AGI_NAME_SIZE bytes), searched in the
// named agent or, when the name is empty, in every agent in registry order;
// an empty name is then filled with the holding agent's name (pszAgentName
// holds AGI_NAME_SIZE bytes). pszLabel, or null when not found or the
// registry's lock is not had within 10 seconds.
char* AGI_S_GetLabelFromServerSignature(char* pszAgentName, DWORD dwVolumeSignature, char* pszLabel);
