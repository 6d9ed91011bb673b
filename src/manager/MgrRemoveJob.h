// Removal of one job from the repository: its history record (when asked),
// its index node, and its folder and files on every location.
#pragma once

#include "platform/WinTypes.h"

// Operations
// 0 when the job's history record cannot be locked (nothing is removed) or
// when its folder stays on a location (the record and the index row are
// gone, as asked); else 1.
int MGR_S_RemoveJobFromRepository(DWORD dwJobID, int flRemoveHistoryRecord);
