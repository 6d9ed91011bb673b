// Job location assignment: the repository location on which a job's new
// files are written, chosen among the repository's locations (the server's
// own data folder never) by the most space available, and booked for the
// sectors the job is expected to need until the job ends. A booking lowers
// the space later assignments see on its location. Bookings live in memory
// only. The data mover's catalog scan asks for a location; its job
// finalisation releases the booking of every job that ends.
//
// All sizes are 512-byte sectors. JOB_LOCATION_ASSIGNMENT_hProtectionSemaphore
// guards both lists; it is held during the choice, the booking and the
// release, and given before the job's location list is updated.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "platform/WinTypes.h"

// Constants
// A location without bookings needs more free space than this, a booked one
// at least this much still available.
#define JOB_LOCATION_ASSIGNMENT_MIN_FREE_SECTORS 0x40000ull
#define JOB_LOCATION_ASSIGNMENT_POOL_SIZE 10
#define JOB_LOCATION_ASSIGNMENT_POOL_GROWTH 10

// Records
struct JOB_LOCATION_ASSIGNMENT_LOCATION_def;

// One job's booking.
struct JOB_LOCATION_ASSIGNMENT_JOB_def {
  LIST_ENTRY sLink;
  DWORD dwJobID;
  ULONGLONG qwNeeded;  // sectors booked
  DWORD dwLocationID;
  JOB_LOCATION_ASSIGNMENT_LOCATION_def* psLocation;
};

// A location with at least one booking.
struct JOB_LOCATION_ASSIGNMENT_LOCATION_def {
  LIST_ENTRY sLink;
  DWORD dwLocationID;
  ULONGLONG qwAssigned;  // the sum of the bookings on it
  ULONGLONG qwFree;      // measured when the entry was made, lowered as its jobs end
};

// Globals
extern LIST_ENTRY JOB_LOCATION_ASSIGNMENT_sAssignmentList;
extern LIST_ENTRY JOB_LOCATION_ASSIGNMENT_sLocationList;
extern MEM_POOL_def JOB_LOCATION_ASSIGNMENT_sJobAssignmentNodesMemoryPool;
extern MEM_POOL_def JOB_LOCATION_ASSIGNMENT_sLocationNodesMemoryPool;
// Guards the two lists above and the bookings and free sizes in them.
extern M_SEMAPHORE_HANDLE_def* JOB_LOCATION_ASSIGNMENT_hProtectionSemaphore;

// Operations (1 success, 0 failure)
// Creates the lock and the pools and empties both lists (bookings of an
// earlier start are dropped).
int JOB_LOCATION_ASSIGNMENT_S_Init(void);
// Books a location for the job: its ID in *pdwLocationID (0 when none).
// dwReserved plays no part. With flUpdateList the job's location list gets
// the location (the job's folders on another primary location move to it).
int JOB_LOCATION_ASSIGNMENT_S_AssignJobLocation(DWORD dwJobID, DWORD dwNeededLow, DWORD dwNeededHigh,
                                                DWORD dwReserved, DWORD* pdwLocationID, DWORD flUpdateList);
// Releases the job's booking; 1 also when it had none.
int JOB_LOCATION_ASSIGNMENT_S_JobFinished(DWORD dwJobID);
// The booked location, or 0.
int JOB_LOCATION_ASSIGNMENT_S_GetJobLocation(DWORD dwJobID, DWORD* pdwLocationID);
// The bytes of a folder tree (deduplicated data files at their stored size);
// 0 for a path that cannot be listed. The counts may be null.
ULONGLONG JOB_LOCATION_ASSIGNMENT_GetFolderSize(const char* pszPath, DWORD* pdwFiles, DWORD* pdwFolders);
