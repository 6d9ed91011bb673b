/*
 * Picks the repository location for a job's new files and keeps the expected sectors booked on it
 * in memory. An assignment walks the repository's locations, takes the one with the most space
 * left after earlier bookings, ties a job node to a location entry and then, if asked, updates the
 * job's stored location list. When the job ends, the size of its folder is taken off the entry's
 * free space and the booking is given back. The nodes come from two pools and both lists share one
 * semaphore, so JOB_LOCATION_ASSIGNMENT_S_Init has to run first.
 */
#include "jobs/JobLocationAssignment.h"

#include "foundation/DirSearch.h"
#include "jobs/JobLocationList.h"
#include "platform/mlFileFunctions.h"
#include "repository/RepDb.h"
#include "repository/RepFsiStore.h"
#include "repository/ReplibListMgr.h"
#include "foundation/EventLog.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

// An empty list is a head that points to itself, and the walks below stop when they come back to
// the head.
LIST_ENTRY JOB_LOCATION_ASSIGNMENT_sAssignmentList = {&JOB_LOCATION_ASSIGNMENT_sAssignmentList,
                                                      &JOB_LOCATION_ASSIGNMENT_sAssignmentList};
LIST_ENTRY JOB_LOCATION_ASSIGNMENT_sLocationList = {&JOB_LOCATION_ASSIGNMENT_sLocationList,
                                                    &JOB_LOCATION_ASSIGNMENT_sLocationList};
MEM_POOL_def JOB_LOCATION_ASSIGNMENT_sJobAssignmentNodesMemoryPool;
MEM_POOL_def JOB_LOCATION_ASSIGNMENT_sLocationNodesMemoryPool;
// Null until JOB_LOCATION_ASSIGNMENT_S_Init has made it. Without it an assignment fails, while
// releasing a booking or asking for one succeeds with nothing found.
M_SEMAPHORE_HANDLE_def* JOB_LOCATION_ASSIGNMENT_hProtectionSemaphore = nullptr;

namespace {

constexpr int kTrace = 14;
using Job = JOB_LOCATION_ASSIGNMENT_JOB_def;
using Location = JOB_LOCATION_ASSIGNMENT_LOCATION_def;

// Holds the semaphore for the life of the object, so that every early return gives it back. The
// handle is taken without a null test: code that creates a Locked must know that the semaphore
// exists.
struct Locked {
  Locked() { M_SemaphoreTake(JOB_LOCATION_ASSIGNMENT_hProtectionSemaphore); }
  ~Locked() { M_SemaphoreGive(JOB_LOCATION_ASSIGNMENT_hProtectionSemaphore); }
};

// The caller holds the semaphore for as long as it uses the node, because
// JOB_LOCATION_ASSIGNMENT_S_JobFinished returns it to the pool.
Job* FindJob(DWORD dwJobID) {
  LIST_ENTRY* head = &JOB_LOCATION_ASSIGNMENT_sAssignmentList;
  for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
    Job* j = CONTAINING_RECORD(e, Job, sLink);
    if (j->dwJobID == dwJobID) return j;
  }
  return nullptr;
}

// Null means that the location has no entry, so its free space has to be measured in the
// repository.
Location* FindLocation(DWORD dwLocationID) {
  LIST_ENTRY* head = &JOB_LOCATION_ASSIGNMENT_sLocationList;
  for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
    Location* l = CONTAINING_RECORD(e, Location, sLink);
    if (l->dwLocationID == dwLocationID) return l;
  }
  return nullptr;
}

// The next candidate location: every location of the repository but the
// server's own data folder, in the database's order.
CLocation* NextCandidate(CLocation* psPrevious) {
  CLocation* l = psPrevious;
  while ((l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, l))) {
    // A location whose parameters cannot be had is handed out, not skipped; the assignment tests
    // for it and fails.
    const _REPOSITORY_LOCATION_PARAMATERS_def* p = REP_DB_GetLocationParams(l);
    if (!p || p->Type != REPOSITORY_LOCATION_TYPE_DATA_FOLDER) return l;
  }
  return nullptr;
}

// The free sectors of a location without an entry: its size limit less its
// used space (recounted), or 0.
int GetLocationFreeSizeByLocationID(DWORD dwLocationID, ULONGLONG* pqwFree) {
  *pqwFree = 0;
  CLocation* l = REP_DB_FindLocationByID(REPLIB_LISTMGR_szRepositoryName, dwLocationID);
  if (!l) {
    EVENT_LOG_TRACE(kTrace, JOB,
                    "JOB_LOCATION_ASSIGNMENT_GetLocationSizeByLocationID: location not found location ID - [%d].\n",
                    static_cast<int>(dwLocationID));
    return 0;
  }
  // Both values are signed. A location filled to its limit or beyond gives 0 free sectors and
  // still returns 1, since a negative difference turned unsigned would look like an enormous free
  // space. A return of 0 means that the size is unknown.
  LONGLONG limit = 0, used = 0;
  if (!REP_DB_GetLocationSizeInSectors(l, &limit, &used)) {
    EVENT_LOG_TRACE(kTrace, JOB,
                    "JOB_LOCATION_ASSIGNMENT_GetLocationSizeByLocationID: REP_DB_GetLocationSizeInSectors failed - "
                    "location ID - [%d].\n",
                    static_cast<int>(dwLocationID));
    return 0;
  }
  *pqwFree = used < limit ? static_cast<ULONGLONG>(limit - used) : 0;
  return 1;
}

// Free space can fall below the bookings when a job writes more than it booked. With 500000 free
// and 300000 + 100000 booked, a first job that wrote 450000 leaves 50000 free against 100000
// booked: the answer is 0, where a plain subtraction would wrap around.
ULONGLONG Available(const Location* l) { return l->qwFree > l->qwAssigned ? l->qwFree - l->qwAssigned : 0; }

// Books the job on the entry; a need beyond what is left is cut to it.
void UpdateLocationAddAssignment(Location* l, Job* j) {
  // With 600000 available, a need of 1000000 is cut to 600000 and the entry is then fully booked.
  // The cut value is stored in the job, so that its end gives back exactly what was added here.
  ULONGLONG available = Available(l);
  if (available <= j->qwNeeded) {
    j->qwNeeded = available;
    l->qwAssigned = l->qwFree;
  } else {
    l->qwAssigned += j->qwNeeded;
  }
  j->psLocation = l;
  j->dwLocationID = l->dwLocationID;
}

// Moves the sub-folders of the job's folder from one location to another
// (files directly in the job folder stay).
int MoveToSetLocation(DWORD dwJobID, DWORD dwFrom, DWORD dwTo) {
  std::string paths[2];
  const DWORD ids[2] = {dwFrom, dwTo};
  for (int i = 0; i < 2; ++i) {
    CLocation* l = REP_DB_FindLocationByID(REPLIB_LISTMGR_szRepositoryName, ids[i]);
    if (!l) {
      EVENT_LOG_TRACE(kTrace, JOB, "JOB_LOCATION_ASSIGNMENT_MoveToSetLocation: location not found location ID - [%d].\n",
                      static_cast<int>(ids[i]));
      return 0;
    }
    const _REPOSITORY_LOCATION_PARAMATERS_def* p = REP_DB_GetLocationParams(l);
    if (!p) {
      EVENT_LOG_TRACE(kTrace, JOB,
                      "JOB_LOCATION_ASSIGNMENT_MoveToSetLocation: location params not found location ID - [%d].\n",
                      static_cast<int>(ids[i]));
      return 0;
    }
    // No separator is put before "JOB", so PhysicalPath has to end with one. The source path lands
    // in paths[0] and the target in paths[1].
    paths[i] = std::string(p->PhysicalPath) + "JOB" + std::to_string(dwJobID) + "\\";
  }
  // The job's folder on the target is prepared before anything is moved into it. The move takes
  // the target first and the source second.
  DIR_SEARCH_CreateSubDirectories(paths[1].c_str());
  return DIR_SEARCH_S_MoveSubDirectories(paths[1].c_str(), paths[0].c_str());
}

// Returns the nodes of both lists to their pools. The pools must exist and the semaphore must be
// held; the links from jobs to locations are not followed, so the order of the two loops does not
// matter.
void FreeAll(void) {
  LIST_ENTRY* jobs = &JOB_LOCATION_ASSIGNMENT_sAssignmentList;
  while (jobs->Flink && jobs->Flink != jobs) {
    LIST_ENTRY* e = jobs->Flink;
    RemoveEntryList(e);
    MEM_S_FreeChunk(&JOB_LOCATION_ASSIGNMENT_sJobAssignmentNodesMemoryPool, CONTAINING_RECORD(e, Job, sLink));
  }
  LIST_ENTRY* locations = &JOB_LOCATION_ASSIGNMENT_sLocationList;
  while (locations->Flink && locations->Flink != locations) {
    LIST_ENTRY* e = locations->Flink;
    RemoveEntryList(e);
    MEM_S_FreeChunk(&JOB_LOCATION_ASSIGNMENT_sLocationNodesMemoryPool, CONTAINING_RECORD(e, Location, sLink));
  }
}

}  // namespace

int JOB_LOCATION_ASSIGNMENT_S_Init(void) {
  // The semaphore outlives a restart. If its creation fails, nothing else is touched and a later
  // call tries again.
  if (!JOB_LOCATION_ASSIGNMENT_hProtectionSemaphore) {
    JOB_LOCATION_ASSIGNMENT_hProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    if (!JOB_LOCATION_ASSIGNMENT_hProtectionSemaphore) {
      EVENT_LOG_TRACE(18, JOB,
                      "JOB_LOCATION_ASSIGNMENT_S_Init: Could not create JOB_LOCATION_ASSIGNMENT_hProtectionSemaphore.\n");
      return 0;
    }
  }
  // The pools are made once in the process; a later start only empties the lists.
  static std::once_flag once;
  static int jobs = 0, locations = 0;
  // The two results are static, so a pool that could not be made is reported as a failure by each
  // later call too, without another attempt.
  std::call_once(once, [] {
    jobs = MEM_S_CreateMEMPool(&JOB_LOCATION_ASSIGNMENT_sJobAssignmentNodesMemoryPool, sizeof(Job),
                               JOB_LOCATION_ASSIGNMENT_POOL_SIZE, JOB_LOCATION_ASSIGNMENT_POOL_GROWTH,
                               "JOB_LOCATION_ASSIGNMENT_sJobAssignmentNodesMemoryPool");
    locations = MEM_S_CreateMEMPool(&JOB_LOCATION_ASSIGNMENT_sLocationNodesMemoryPool, sizeof(Location),
                                    JOB_LOCATION_ASSIGNMENT_POOL_SIZE, JOB_LOCATION_ASSIGNMENT_POOL_GROWTH,
                                    "JOB_LOCATION_ASSIGNMENT_sLocationNodesMemoryPool");
  });
  if (!jobs) {
    EVENT_LOG_TRACE(18, JOB,
                    "JOB_LOCATION_ASSIGNMENT_S_Init: Could not create JOB_LOCATION_ASSIGNMENT_sJobAssignmentNodesMemoryPool.\n");
    return 0;
  }
  if (!locations) {
    EVENT_LOG_TRACE(18, JOB,
                    "JOB_LOCATION_ASSIGNMENT_S_Init: Could not create JOB_LOCATION_ASSIGNMENT_sLocationNodesMemoryPool.\n");
    return 0;
  }
  // The old nodes go back to the pools before the heads are reset; the other way round they would
  // be unlinked from the lists but never returned.
  Locked lock;
  FreeAll();
  InitializeHeadList(&JOB_LOCATION_ASSIGNMENT_sAssignmentList);
  InitializeHeadList(&JOB_LOCATION_ASSIGNMENT_sLocationList);
  return 1;
}

int JOB_LOCATION_ASSIGNMENT_S_AssignJobLocation(DWORD dwJobID, DWORD dwNeededLow, DWORD dwNeededHigh, DWORD,
                                                DWORD* pdwLocationID, DWORD flUpdateList) {
  if (!pdwLocationID || !JOB_LOCATION_ASSIGNMENT_hProtectionSemaphore) {
    EVENT_LOG_TRACE(kTrace, JOB, "JOB_LOCATION_ASSIGNMENT_S_AssignJobLocation: null input.\n");
    return 0;
  }
  *pdwLocationID = 0;
  // The need arrives as two halves of a 64-bit sector count: high 1 and low 0 make 4294967296
  // sectors, which is 2 TB.
  const ULONGLONG needed = (static_cast<ULONGLONG>(dwNeededHigh) << 32) | dwNeededLow;
  DWORD assigned = 0;
  {
    Locked lock;
    // A job has at most one booking. A second call gets the location of the first; its new need is
    // not looked at and the job's location list is left alone.
    if (Job* booked = FindJob(dwJobID)) {
      *pdwLocationID = booked->dwLocationID;
      return 1;
    }
    Job* j = static_cast<Job*>(MEM_S_GetChunk(&JOB_LOCATION_ASSIGNMENT_sJobAssignmentNodesMemoryPool));
    if (!j) {
      EVENT_LOG_TRACE(kTrace, JOB, "JOB_LOCATION_ASSIGNMENT_S_AssignJobLocation: failed to create assignment.\n");
      return 0;
    }
    memset(j, 0, sizeof *j);
    j->dwJobID = dwJobID;
    j->qwNeeded = needed;
    // The node is not on the list until a location is booked, so each failure before that has to
    // hand it back itself.
    auto drop = [j] { MEM_S_FreeChunk(&JOB_LOCATION_ASSIGNMENT_sJobAssignmentNodesMemoryPool, j); };

    CLocation* candidate = NextCandidate(nullptr);
    if (!candidate) {
      EVENT_LOG_TRACE(kTrace, JOB, "JOB_LOCATION_ASSIGNMENT_S_AssignJobLocation: no repository primary locations.\n");
      drop();
      return 0;
    }
    // At most one of chosenEntry and chosenID is set: the first for a location that already has
    // bookings, the second for one that needs a new entry. Since only a larger value replaces the
    // best, the earlier of two equal locations in the database's order wins.
    ULONGLONG best = 0, total = 0;
    Location* chosenEntry = nullptr;
    DWORD chosenID = 0;
    for (; candidate; candidate = NextCandidate(candidate)) {
      const _REPOSITORY_LOCATION_PARAMATERS_def* p = REP_DB_GetLocationParams(candidate);
      if (!p) {
        drop();
        EVENT_LOG_TRACE(kTrace, JOB, "JOB_LOCATION_ASSIGNMENT_S_AssignJobLocation: bad repository location params.\n");
        return 0;
      }
      const DWORD id = p->Signature;
      // An entry's own figures are used here instead of a new measurement, because the repository
      // knows nothing of the space that running jobs have booked but not yet written.
      if (Location* entry = FindLocation(id)) {
        ULONGLONG available = Available(entry);
        if (available < JOB_LOCATION_ASSIGNMENT_MIN_FREE_SECTORS) {
          EVENT_LOG_TRACE(kTrace, JOB,
                          "JOB_LOCATION_ASSIGNMENT_S_AssignJobLocation: JOB_LOCATION_ASSIGNMENT_CheckLocationForAssignment "
                          "failed for location [0x%x] (for job [%d])\n",
                          id, static_cast<int>(dwJobID));
          continue;
        }
        total += available;
        if (available > best) {
          best = available;
          chosenEntry = entry;
          chosenID = 0;
        }
        continue;
      }
      ULONGLONG free = 0;
      if (!GetLocationFreeSizeByLocationID(id, &free)) {
        EVENT_LOG_TRACE(kTrace, JOB,
                        "JOB_LOCATION_ASSIGNMENT_S_AssignJobLocation: JOB_LOCATION_ASSIGNMENT_GetLocationFreeSizeByLocationID "
                        "failed for location [0x%x] (for job [%d])\n",
                        id, static_cast<int>(dwJobID));
        // A location that cannot be measured is passed over and adds nothing to the total; the
        // others can still take the job.
        continue;
      }
      total += free;
      if (free > JOB_LOCATION_ASSIGNMENT_MIN_FREE_SECTORS && free > best) {
        best = free;
        chosenEntry = nullptr;
        chosenID = id;
      }
    }
    // The need is compared with the sum over the locations, not with the chosen one. For 1000000
    // sectors, locations with 600000 and 500000 give a total of 1100000, so the job is booked on
    // the first with its need cut to 600000. With 300000 on the second the total is 900000 and no
    // location is chosen.
    if (total < needed) {
      EVENT_LOG_TRACE(kTrace, JOB,
                      "JOB_LOCATION_ASSIGNMENT_S_AssignJobLocation: Not enough space in the whole repository for job "
                      "[%d], needed %u sectors, got only %u.\n",
                      static_cast<int>(dwJobID), static_cast<unsigned>(needed), static_cast<unsigned>(total));
      chosenEntry = nullptr;
      chosenID = 0;
    }
    if (chosenEntry) {
      UpdateLocationAddAssignment(chosenEntry, j);
      assigned = chosenEntry->dwLocationID;
    } else if (chosenID) {
      Location* entry = static_cast<Location*>(MEM_S_GetChunk(&JOB_LOCATION_ASSIGNMENT_sLocationNodesMemoryPool));
      if (!entry) {
        EVENT_LOG_TRACE(kTrace, JOB, "JOB_LOCATION_ASSIGNMENT_S_AssignJobLocation: failed to create location node.\n");
      } else {
        memset(entry, 0, sizeof *entry);
        entry->dwLocationID = chosenID;
        // best is the free space just measured for this location. The entry keeps it as its
        // starting value and does not measure again while it has bookings.
        entry->qwFree = best;
        UpdateLocationAddAssignment(entry, j);
        InsertHeadList(&JOB_LOCATION_ASSIGNMENT_sLocationList, &entry->sLink);
        assigned = chosenID;
      }
    }
    // Reached with 0 when the space is too small, when no location passes the minimum, or when no
    // entry could be made. The node is not linked yet, so dropping it is enough.
    if (!assigned) {
      drop();
      EVENT_LOG_TRACE(kTrace, JOB, "JOB_LOCATION_ASSIGNMENT_S_AssignJobLocation: failed to find a location for job [%d].\n",
                      static_cast<int>(dwJobID));
      return 0;
    }
    InsertHeadList(&JOB_LOCATION_ASSIGNMENT_sAssignmentList, &j->sLink);
    *pdwLocationID = assigned;
  }
  // The semaphore has been given back by now, so the file moves and list updates below do not hold
  // up other jobs' assignments.
  if (!flUpdateList) return 1;

  // The job's primary location in its list becomes the assigned one; files
  // already written on another primary location move with it.
  DWORD previous = 0, location = 0, kind = 0;
  // Each call reads the stored list again and returns the entry after the previous one. The end of
  // the list is a success with location 0, hence the second test.
  while (JOB_LOCATION_LIST_S_GetNextLocation(dwJobID, previous, &location, &kind, nullptr) && location) {
    if (kind == JOB_LOCATION_LIST_ROLE_PRIMARY && location != assigned) {
      MoveToSetLocation(dwJobID, location, assigned);
      JOB_LOCATION_LIST_S_RemoveJobLocation(dwJobID, location, JOB_LOCATION_LIST_ROLE_PRIMARY);
      break;  // the walk would go on from the entry just removed: it ends here
    }
    previous = location;
  }
  // If this fails the booking remains, and JOB_LOCATION_ASSIGNMENT_S_JobFinished is still needed
  // to release it.
  if (!JOB_LOCATION_LIST_S_AddJobLocation(dwJobID, assigned, JOB_LOCATION_LIST_ROLE_PRIMARY)) {
    EVENT_LOG_TRACE(kTrace, JOB, "JOB_LOCATION_ASSIGNMENT_S_AssignJobLocation: failed to add location to job.[%d]\n",
                    static_cast<int>(dwJobID));
    return 0;
  }
  return 1;
}

int JOB_LOCATION_ASSIGNMENT_S_JobFinished(DWORD dwJobID) {
  if (!JOB_LOCATION_ASSIGNMENT_hProtectionSemaphore) return 1;
  Locked lock;
  Job* j = FindJob(dwJobID);
  if (!j) return 1;
  char root[REP_LOCATION_PATH_SIZE] = {};
  if (!REP_FILE_LOCATION_S_GetLocationPath(j->dwLocationID, root)) {
    EVENT_LOG_TRACE(kTrace, JOB, "JOB_LOCATION_ASSIGNMENT_S_JobFinished: Couldn't get path for location.\n");
    return 0;
  }
  char folder[REP_LOCATION_PATH_SIZE + 32];
  snprintf(folder, sizeof folder, "%s\\JOB%d", root, static_cast<int>(dwJobID));
  // Bytes are rounded up to whole sectors: 513 bytes count as 2. The semaphore is held during the
  // whole folder walk.
  const ULONGLONG sectors = (JOB_LOCATION_ASSIGNMENT_GetFolderSize(folder, nullptr, nullptr) + 511) / 512;
  Location* l = j->psLocation;
  if (!l) {
    EVENT_LOG_TRACE(kTrace, JOB, "JOB_LOCATION_ASSIGNMENT_S_JobFinished: failed to update location.\n");
    return 0;
  }
  // What the job wrote is no longer free; a folder larger than the entry's
  // free space takes it to 0.
  l->qwFree = l->qwFree > sectors ? l->qwFree - sectors : 0;
  // With 1000000 free and bookings of 300000 and 200000, the end of the first job after writing
  // 250000 sectors leaves 750000 free and 200000 booked, so 550000 are available.
  l->qwAssigned = l->qwAssigned > j->qwNeeded ? l->qwAssigned - j->qwNeeded : 0;
  // An entry lives only while something is booked on it. Once it is gone, the next assignment
  // measures the location afresh, which picks up changes made by anything other than these jobs.
  if (!l->qwAssigned) {
    RemoveEntryList(&l->sLink);
    MEM_S_FreeChunk(&JOB_LOCATION_ASSIGNMENT_sLocationNodesMemoryPool, l);
  }
  RemoveEntryList(&j->sLink);
  if (!MEM_S_FreeChunk(&JOB_LOCATION_ASSIGNMENT_sJobAssignmentNodesMemoryPool, j)) {
    EVENT_LOG_TRACE(kTrace, JOB, "JOB_LOCATION_ASSIGNMENT_S_JobFinished: failed to remove assignment.\n");
    return 0;
  }
  return 1;
}

int JOB_LOCATION_ASSIGNMENT_S_GetJobLocation(DWORD dwJobID, DWORD* pdwLocationID) {
  if (!pdwLocationID) return 0;
  *pdwLocationID = 0;
  // Without a semaphore there are no bookings, so the answer is a success with location 0, the
  // same as for a job that has none.
  if (!JOB_LOCATION_ASSIGNMENT_hProtectionSemaphore) return 1;
  Locked lock;
  if (Job* j = FindJob(dwJobID)) *pdwLocationID = j->dwLocationID;
  return 1;
}

// Adds up the files of one folder and calls itself for each sub-folder, with one search handle
// open per level. The counts are added to and never reset, so the caller sets them to 0 first; the
// top folder itself is not counted.
ULONGLONG JOB_LOCATION_ASSIGNMENT_GetFolderSize(const char* pszPath, DWORD* pdwFiles, DWORD* pdwFolders) {
  if (!pszPath) return 0;
  std::string folder = pszPath;
  std::string pattern = folder + "\\*.*";
  WIN32_FIND_DATAA fd{};
  HANDLE h = ml_FindFirstFile(pattern.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return 0;
  ULONGLONG total = 0;
  do {
    const std::string name = fd.cFileName;
    const std::string path = folder + "\\" + name;
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      // These two entries name the folder itself and its parent; following them would recurse
      // without end. In this loop continue goes to the ml_FindNextFile test, so the search still
      // moves on.
      if (name == "." || name == "..") continue;
      if (pdwFolders) ++*pdwFolders;
      total += JOB_LOCATION_ASSIGNMENT_GetFolderSize(path.c_str(), pdwFiles, pdwFolders);
      continue;
    }
    if (pdwFiles) ++*pdwFiles;
    if (REP_FSI_S_IsDedupedFile(path.c_str())) {
      char stored[REP_LOCATION_PATH_SIZE * 2];
      // The converted path may be longer than the original, and 8 characters are kept for that. A
      // path too long for the buffer falls through and counts with the size from its directory
      // entry.
      if (path.size() + 8 < sizeof stored) {
        REP_FSI_S_ConvertToDedupeIfNeeded(path.c_str(), stored);
        total += REP_FSI_S_GetDedupeFileSize(stored);
        continue;
      }
    }
    total += (static_cast<ULONGLONG>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
  } while (ml_FindNextFile(h, &fd));
  ml_FindClose(h);
  return total;
}
