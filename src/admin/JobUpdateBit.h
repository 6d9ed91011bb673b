// The job bitmaps of the administrative clients: a job marked changed is
// read again by every client. No client sessions exist yet: the mark is
// counted, and the last job marked is kept.
#pragma once

#include "platform/WinTypes.h"

// Operations
// Marks the job changed for every administrative client; 1.
int SetJobUpdatedBit(DWORD dwJobID);
// The last job marked and the number of marks so far (tests).
DWORD ADMIN_S_LastJobUpdated(void);
DWORD ADMIN_S_JobUpdatesCount(void);
