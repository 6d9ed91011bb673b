// Copy-on-write notifications and data from agents, and the server's answers
// about copy-on-write data.
//
// For every write under copy-on-write an agent sends a notification (command
// 0x2000, sub-type 0x100), possibly in several parts: the read range whose
// former contents it preserved and the write range, with a 32-bit signature
// per sector of each (big-endian, in the command's extra bytes, read range
// first). The first part carries bit 31 in its read length, the last part in
// its write length; a continuation must start where the parts before it
// ended. Parts wait on AGI_COWNotificationList, keyed by agent and COW ID;
// after the last one the agent gets the acknowledge (0x2010, sub-type 0x110)
// with the summed lengths and the whole notification goes to the
// copy-on-write synchroniser (0x200). An invalid part aborts its job (1003).
// Notifications are taken only from an agent of the job they name.
//
// The synchroniser answers with accepts (0x2010/0x200: send me these
// sectors for this read) and discards (0x2010/0x300: drop them). The agent
// then sends the data (0x2000/0x400 and the sectors, see CowData.h), which is
// taken only from the agent that got the accept for its job and read ID.
//
// Runs on "tAGI" (the command handler, with the registry lock held); the
// senders may be called from any thread.
#pragma once

#include "platform/WinTypes.h"

struct AGI_MESSAGE_def;
struct COW_DATA;

// Constants
// Most sectors a notification's read or write range may reach over all its
// parts, and most notifications waiting for further parts per agent.
#define AGI_COW_NOTIFICATION_MAX_SECTORS 65536u
#define AGI_COW_PENDING_PER_AGENT 1024u
// Accepts remembered at most (the oldest jobs' are forgotten first).
#define AGI_COW_MAX_ACCEPTS 65536u
// Job event of an invalid notification part.
#define AGI_COW_ABORT_INVALID_NOTIFICATION 1003

// Operations
// Registers the handler of agent command 0x2000 with the agent interface; 1.
int AGI_COW_S_Init(void);
// The handler of 0x2000 (record in host order): a notification part
// (0x100) or data available (0x400); 1 handled, 0 refused or failed.
int AGI_COWDataReply(AGI_MESSAGE_def* psMessage);
// Data available (0x400 as an ordinary command after its sectors arrived on
// the agent link): posts the record's data to the synchroniser; 1, or 0.
int AGI_COWDataAvailable(AGI_MESSAGE_def* psMessage);
// Frees a notification or data record with its chunks and lists.
void AGI_ReleaseCOWMemory(COW_DATA* psData);
// Releases the notifications waiting for further parts: of one agent, or of
// every agent with 0. "tAGI" must not run (or the caller is "tAGI").
void AGI_COW_S_ReleasePending(DWORD dwAgentID);
// Notifications waiting for further parts (of one agent, or all with 0); the
// caller is "tAGI" or holds the registry lock, under which "tAGI" handles.
DWORD AGI_COW_S_PendingCount(DWORD dwAgentID);

// Accept: ask the agent for the preserved sectors of its COW ID for a read
// of the job; discard: let it drop them. 1 sent, 0 failed.
int AGI_S_SendAcceptCOWData(DWORD dwAgentID, DWORD dwJobID, DWORD dwCOWID, QWORD qwStartSector, DWORD dwLength,
                            DWORD dwReadID);
int AGI_S_SendDiscardCOWData(DWORD dwAgentID, DWORD dwJobID, DWORD dwCOWID, QWORD qwStartSector, DWORD dwLength);

// Tests of the synchroniser without agents: while a sink is set, accepts and
// discards go to it instead of the agents, and its result is the send's
// (null sends again).
typedef int (*AGI_COW_ANSWER_SINK_def)(int flAccept, DWORD dwAgentID, DWORD dwJobID, DWORD dwCOWID,
                                       QWORD qwStartSector, DWORD dwLength, DWORD dwReadID);
void AGI_COW_S_SetAnswerSink(AGI_COW_ANSWER_SINK_def pfnSink);
