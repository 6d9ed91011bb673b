// The data mover's removal of a job's repository folder, with the least
// behaviour until the data mover lands here.
#pragma once

#include "platform/WinTypes.h"

// Operations
// pszDir: a repository folder ("JOB%d\\"). For a job folder the job's events
// file goes first when asked (flRemoveEvents); then the folder is removed on
// every location with flLast. The search index is not kept yet. 1 when the
// folder is gone everywhere.
int FSI_S_RemoveSubDirectoriesInRepository(const char* pszDir, int flRemoveEvents, int iUnused1, int iUnused2,
                                           const char* pszMirrorLocations, int flSearchIndex, int flLast);
