// The job bitmaps of a snapshot sent to its agents. Once the job's volume map
// is ready, the used-block bitmaps of its volume go to every agent of the job
// (0x5010 announcing them, then each bitmap over the buffer layer); when the
// last agent has taken them (0x5040) copy-on-write is activated on the
// agents. A job without agents, or without bitmaps, is activated at once.
#pragma once

#include "platform/WinTypes.h"

struct BITMAP_CONTROL_LIST_HOLDER_def;

// Constants
// The list type of the used-block bitmaps of a snapshot.
#define AGI_BITMAP_LIST_USED_BLOCKS 4
// Bitmaps taken: agent command 0x5040.
#define AGI_CMD_BITMAP_RESPONSE 0x5040u

// Operations
// Sends the holder's bitmaps to every agent of the job under one
// multi-message and stamps the job's dwBitmapSentTime; the holder stays the
// caller's (the transfer copies the bits). A null holder, a holder without
// bitmaps or a job without agents activates copy-on-write at once (no
// multi-message is taken then). 1, or 0 (the job is not active, no
// multi-message, a 0x5010 could not be posted).
int AGI_S_SendBitmapList(DWORD dwJobID, BITMAP_CONTROL_LIST_HOLDER_def* psBitmaps, DWORD dwListType);
// An agent has taken the bitmaps (0x5040); the last one activates
// copy-on-write for the multi-message's job unless one of its agents
// disconnected meanwhile. 1, or the activation's result; 1 also for an
// unknown multi-message or one that is not a bitmap list.
int AGI_S_BitmapResponseArrived(DWORD dwAgentID, DWORD dwJobID, DWORD dwType, DWORD dwMultiMessageID);
