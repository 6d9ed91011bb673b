// Multi-messages: a request sent to several agents at once completes when the
// last awaited agent has answered or disconnected. The agent interface keeps
// the open ones in AGI_sMultiMessageList under
// AGI_hMultiMessageProtectionSemaphore; the copy-on-write control and the
// restore and database operations build on them.
#pragma once

#include "foundation/List.h"
#include "platform/WinTypes.h"

// Records
// One request sent to several agents at once. The mode and the user
// information also serve the other requesters on multi-messages (restores,
// mounts, databases) under their older names: dwCallerValue and
// pCallerContext, flDone for the killed mark.
struct AGI_MULTI_MESSAGE_def {
  DWORD dwJobID;
  union {
    DWORD dwMode;         // the request's sub-type; replaced by the reply modes 0x3001 and 0x3002
    DWORD dwCallerValue;
  };
  union {
    void* pUserInformation;  // copy-on-write: the agents' BITMAP_CONTROL_LIST_HOLDER_def, or null
    void* pCallerContext;
  };
  union {
    DWORD flKilled;  // an awaited agent disconnected before all answered
    DWORD flDone;
  };
  DWORD dwID;             // from AGI_dwGlobalMultiMessageID
  LIST_ENTRY sListEntry;  // in AGI_sMultiMessageList, new ones at the tail
  DWORD dwCoverFlags;     // 0x1 a 0x3100 database cover was sent, 0x2 a 0x2100 or 0x2200 cover
  DWORD dwPendingAgents;  // awaited agents that have not answered, never below 0
  LIST_ENTRY sAgents;     // JOB_AGENT_INFO_def entries of the agents asked (registry ids)
  DWORD dwResult;         // the restore requests' result marker
  DWORD flHolderInformation;  // the user information is a bitmap holder, deleted with the request
};

// Cover flags of a multi-message.
#define AGI_MULTI_COVER_SQL_SERVER 0x1u
#define AGI_MULTI_COVER_EXCHANGE 0x2u

// Operations
// Makes the pool, the lock and the open list once (the agent interface's
// start, and a copy-on-write start before it); 1, or 0 when they could not be made.
int AGI_S_InitMultiMessages(void);

// Operations (the caller holds AGI_hMultiMessageProtectionSemaphore, except
// for AGI_S_KillMultiMessageByAgent, which takes it)
// A zeroed multi-message with the next id, linked into the open list; null
// when no chunk.
AGI_MULTI_MESSAGE_def* AGI_S_GetMultiMessage(void);
// Adds the agent to the awaited list and counts it pending (agent 0 is
// ignored); 1, 0 when no list entry could be had.
int AGI_S_AddAgentToMultiMessage(AGI_MULTI_MESSAGE_def* psMulti, DWORD dwAgentID);
// The open multi-message with that id, or null.
AGI_MULTI_MESSAGE_def* AGI_S_FindMultiMessageByID(DWORD dwID);
// 1 when the agent is awaited (always 1 for agent 0); with mark set it counts
// as answered and the pending count drops by one, not below 0. 0 when not found.
int AGI_S_FindAgentInMultiMessage(AGI_MULTI_MESSAGE_def* psMulti, DWORD dwAgentID, int flMark);
// Unlinks it, frees its agent list and returns it to its pool; 1, 0 when a free failed.
int AGI_S_FreeMultiMessage(AGI_MULTI_MESSAGE_def* psMulti);
// Marks the agent answered in every open multi-message that awaits it: one
// with agents still pending gets its done flag, one with none left is freed.
// The number touched, -1 when a free failed.
int AGI_S_KillMultiMessageByAgent(DWORD dwAgentID);
