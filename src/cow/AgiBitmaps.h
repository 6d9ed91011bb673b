// The job bitmaps sent to the agents of a snapshot, until the copy-on-write
// control lands: the least a job without agents needs.
#pragma once

#include "platform/WinTypes.h"

struct BITMAP_CONTROL_LIST_HOLDER_def;

// Constants
// The list type of the used-block bitmaps of a snapshot.
#define AGI_BITMAP_LIST_USED_BLOCKS 4

// Operations
// Sends a job's physical bitmaps to its agents; 1. Stand-in: nothing is sent
// and copy-on-write counts as activated at once.
int AGI_S_SendBitmapList(DWORD dwJobID, BITMAP_CONTROL_LIST_HOLDER_def* psBitmaps, DWORD dwListType);
