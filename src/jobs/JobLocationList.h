// The locations of each job's repository files ("Repository Locations"), as
// far as the repository file store needs them until the job records land:
// kept in memory per job ID as the text of items "0x%0.8x|%c," (location ID
// and role, 1 primary or 2 mirror), in the order they were added.
#pragma once

#include "platform/WinTypes.h"

// Constants
#define JOB_LOCATION_LIST_ROLE_PRIMARY 1
#define JOB_LOCATION_LIST_ROLE_MIRROR 2
#define JOB_LOCATION_LIST_TEXT_SIZE 520

// Operations
// The job ID of a repository name: the number after its first "JOB"; 0 when
// there is none.
DWORD JOB_LOCATION_LIST_S_JobIDFromName(const char* pszName);
// Adds the location with the role unless it is listed already; 1, or 0.
int JOB_LOCATION_LIST_S_AddJobLocation(DWORD dwJobId, DWORD dwLocationId, DWORD dwRole);
// The job's list text for a name of the job's; 1, or 0 when the name has no "JOB".
int JOB_LOCATION_LIST_S_GetJobLocationsString(const char* pszName, char* pszText, DWORD dwSize, DWORD* pdwJobId);
// The entry after dwPrevious (0: the first) of the text, or of the job's list
// when the text is null; *pdwLocation 0 at the end. 1, or 0 for a malformed text.
int JOB_LOCATION_LIST_S_GetNextLocation(DWORD dwJobId, DWORD dwPrevious, DWORD* pdwLocation, DWORD* pdwRole,
                                        const char* pszText);
// Forgets a job's list (tests and job removal).
void JOB_LOCATION_LIST_S_Remove(DWORD dwJobId);
