// Job location lists: the repository locations that hold a job's files,
// stored as the text value "Repository Locations" of the job, in the
// in-progress file while the job manager holds the job in its active or
// finished queue and in the job's history record afterwards. The text is a
// row of 13-character items "0x%0.8x|%c," (location ID, kind 1 data or 2
// mirror); at most 19 items are stored.
//
// Every operation reads the stored text into a fresh list, changes it and
// writes it back. A change of a job's list holds
// JOB_LOCATION_LIST_hProtectionSemaphore from its read to its write, so that
// two changes of one list do not lose each other's locations. Lock order:
// this lock, then the configuration-files lock or a history record lock.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "platform/WinTypes.h"

// Constants
#define JOB_LOCATION_LIST_ROLE_PRIMARY 1
#define JOB_LOCATION_LIST_ROLE_MIRROR 2
#define JOB_LOCATION_LIST_TEXT_SIZE 520
#define JOB_LOCATION_LIST_ITEM_SIZE 13
#define JOB_LOCATION_LIST_STORED_SIZE 255  // at most 19 items are written
#define JOB_LOCATION_LIST_MAX_ENTRIES 100
#define JOB_LOCATION_LIST_KEY "Repository Locations"

// Records
struct JOB_LOCATION_NODE_def {
  LIST_ENTRY sLink;
  DWORD dwLocationID;  // never 0
  BYTE bKind;          // JOB_LOCATION_LIST_ROLE_*
};

struct JOB_LOCATION_LIST_def {
  DWORD dwCount;
  DWORD dwJobID;
  LIST_ENTRY sEntries;  // JOB_LOCATION_NODE_def in stored order
};

// Globals
// Serialises the read-change-write of a job's stored location list (the add, remove,
// move to history and read operations).
extern M_SEMAPHORE_HANDLE_def* JOB_LOCATION_LIST_hProtectionSemaphore;
extern MEM_POOL_def JOB_LOCATION_LIST_sJobLocationNodesMemoryPool;

// Operations (1 success, 0 failure)
int JOB_LOCATION_LIST_S_Init(void);
int JOB_LOCATION_LIST_S_AddJobLocation(DWORD dwJobId, DWORD dwLocationId, DWORD dwKind);
int JOB_LOCATION_LIST_S_RemoveJobLocation(DWORD dwJobId, DWORD dwLocationId, DWORD dwKind);
int JOB_LOCATION_LIST_S_RemoveMirrorLocations(DWORD dwJobId);
// The entry after dwPrevious (0: the first) of the text, or of the job's
// stored list when the text is null; 0 in both outs when there is none.
int JOB_LOCATION_LIST_S_GetNextLocation(DWORD dwJobId, DWORD dwPrevious, DWORD* pdwLocation, DWORD* pdwKind,
                                        const char* pszText);
int JOB_LOCATION_LIST_S_MoveLocationListToHistory(DWORD dwJobId);
// The job named by a repository path ("...JOB12\file") and its stored text.
int JOB_LOCATION_LIST_S_GetJobLocationsString(const char* pszPath, char* pszText, DWORD dwSize, DWORD* pdwJobId);
// The job ID of a repository name: the number after its first "JOB"; 0 when none.
DWORD JOB_LOCATION_LIST_S_JobIDFromName(const char* pszName);

// The parts (also for tests and the fuzz target)
// Parses a stored text into the list (emptied first); 1.
int JOB_LOCATION_LIST_FromString(JOB_LOCATION_LIST_def* psList, const char* pszText);
// The stored text of the list, items appended while they fit dwRoom characters.
void JOB_LOCATION_LIST_ToString(const JOB_LOCATION_LIST_def* psList, char* pszText, DWORD dwRoom);
int JOB_LOCATION_LIST_AddLocationToList(JOB_LOCATION_LIST_def* psList, DWORD dwLocationId, DWORD dwKind);
void JOB_LOCATION_LIST_InitList(JOB_LOCATION_LIST_def* psList, DWORD dwJobId);
void JOB_LOCATION_LIST_FreeList(JOB_LOCATION_LIST_def* psList);
