/*
 * Keeps, for each job, the list of repository locations that hold its files, stored as one line of
 * text. The text lives in the in-progress file while the job is in the queues and in the history
 * database afterwards, and each read or write picks the place anew. An operation takes the
 * semaphore, turns the text into a list of pool nodes, changes it, writes it back and frees the
 * nodes, so nothing is cached between calls. JOB_LOCATION_LIST_S_Init must have made the pool
 * before a list can be filled.
 */
#include "jobs/JobLocationList.h"

#include "jobs/JOB.h"
#include "jobs/JobConfLock.h"
#include "jobs/QvdbAccess.h"
#include "manager/MGR.h"
#include "service/Conf.h"
#include "foundation/EventLog.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

// Held over a whole read, change and write of a list; otherwise two callers could each read the
// old text and the later write would lose the other's change.
M_SEMAPHORE_HANDLE_def* JOB_LOCATION_LIST_hProtectionSemaphore = nullptr;
MEM_POOL_def JOB_LOCATION_LIST_sJobLocationNodesMemoryPool;

namespace {

// Decides where the text lives. A finished job still counts as in progress for as long as the
// finished queue holds it.
bool InQueues(DWORD id) { return JOB_S_GetActiveJobByID(id) || JOB_S_GetFinishedJobByID(id); }

std::string Title(DWORD id) { return "JOB" + std::to_string(id); }

// Does nothing while the semaphore has not been made. No method here that holds it calls another
// one that takes it; the shared helpers rely on their caller's lock.
class ListLock {
 public:
  ListLock() {
    if (JOB_LOCATION_LIST_hProtectionSemaphore) M_SemaphoreTake(JOB_LOCATION_LIST_hProtectionSemaphore);
  }
  ~ListLock() {
    if (JOB_LOCATION_LIST_hProtectionSemaphore) M_SemaphoreGive(JOB_LOCATION_LIST_hProtectionSemaphore);
  }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;
};

// The job's stored text (at most dwRoom - 1 characters); 1 read, 0 not.
int ReadText(DWORD id, char* text, DWORD room) {
  // Emptied first, so that the early failures leave a valid empty string.
  text[0] = 0;
  if (InQueues(id)) {
    // Declared before the file is opened, so the lock is released only after the file has been
    // closed.
    JOB_CONF_LOCK lock;
    int h = JOB_OpenForReading(szMGRInprogress);
    if (h == -1) {
      EVENT_LOG_TRACE(14, JOB, "JOB_LOCATION_LIST_S_ReadFromFile: Can't open file [%s] for reading \n",
                      szMGRInprogress);
      return 0;
    }
    DWORD len = room;
    int r = CONF_S_ReadString(h, Title(id).c_str(), JOB_LOCATION_LIST_KEY, text, &len) == 1;
    CONF_S_CloseFile(h);
    return r;
  }
  void* db = QVDB_ACCESS_pvHistoryDB;
  if (!QVDB_ACCESS_S_LockJob(db, id)) {
    EVENT_LOG_TRACE(14, JOB, "JOB_LOCATION_LIST_ReadFromFile_QVDB: Failed QVDB_ACCESS_S_LockJob on Job [%d] \n",
                    static_cast<int>(id));
    return 0;
  }
  // One byte is kept back for the terminating zero, which is set below whatever the database call
  // wrote.
  DWORD len = room - 1;
  int r = QVDB_ACCESS_S_GetRecordProperty(db, id, JOB_LOCATION_LIST_KEY, text, &len);
  QVDB_ACCESS_S_UnLockJob(db, id);
  if (!r)
    EVENT_LOG_TRACE(10, JOB,
                    "JOB_LOCATION_LIST_ReadFromFile_QVDB: Failed in QVDB_ACCESS_S_GetRecordProperty of \"Repository "
                    "Locations\" with %d\n",
                    static_cast<int>(id));
  text[room - 1] = 0;
  return r ? 1 : 0;
}

int ReadList(JOB_LOCATION_LIST_def* list) {
  char text[JOB_LOCATION_LIST_STORED_SIZE + 1];
  // A failed read leaves the list as it was. Once text has been read the result is 1, even if no
  // item in it could be understood.
  if (!ReadText(list->dwJobID, text, sizeof text)) return 0;
  return JOB_LOCATION_LIST_FromString(list, text);
}

// Writes the text where the job's list lives; 1 written, 0 not.
int WriteText(DWORD id, const char* text) {
  if (InQueues(id)) {
    JOB_CONF_LOCK lock;
    int h = CONF_S_OpenFile(szMGRInprogress, CONF_OPEN_EXISTING, 1);
    if (h == -1) {
      EVENT_LOG_TRACE(14, JOB, "JOB_LOCATION_LIST_S_WriteToFile: Can't open file [%s] for writing \n",
                      szMGRInprogress);
      return 0;
    }
    int ok = CONF_S_WriteString(h, Title(id).c_str(), JOB_LOCATION_LIST_KEY, text) == 1;
    if (!ok)
      EVENT_LOG_TRACE(14, JOB, "JOB_LOCATION_LIST_S_WriteToFile: Can't write to file [%s] [%d][%s] \n",
                      szMGRInprogress, static_cast<int>(id), text);
    // A failed close makes the whole write count as failed, even when the string itself was
    // accepted.
    if (CONF_S_CloseFile(h) != 1) {
      EVENT_LOG_TRACE(14, JOB, "JOB_LOCATION_LIST_S_WriteToFile: Can't close file [%s]\n", szMGRInprogress);
      ok = 0;
    }
    return ok;
  }
  void* db = QVDB_ACCESS_pvHistoryDB;
  if (!QVDB_ACCESS_S_LockJob(db, id)) {
    EVENT_LOG_TRACE(14, JOB, "JOB_LOCATION_LIST_S_WriteToFile: Failed QVDB_ACCESS_S_LockJob on Job [%d] \n",
                    static_cast<int>(id));
    return 0;
  }
  // The commit is tried only after the property has been set. The job is unlocked in either case,
  // and a failed unlock is logged without changing the result.
  int ok = QVDB_ACCESS_S_SetRecordProperty(db, id, JOB_LOCATION_LIST_KEY, text) &&
           QVDB_ACCESS_S_CommitJob(db, id);
  if (!ok)
    EVENT_LOG_TRACE(14, JOB, "JOB_LOCATION_LIST_S_WriteToFile: Can't set [%s] on Job [%d]\n", text,
                    static_cast<int>(id));
  if (!QVDB_ACCESS_S_UnLockJob(db, id))
    EVENT_LOG_TRACE(14, JOB, "JOB_LOCATION_LIST_S_WriteToFile: Failed QVDB_ACCESS_S_UnLockJob on Job [%d] \n",
                    static_cast<int>(id));
  return ok ? 1 : 0;
}

int WriteList(const JOB_LOCATION_LIST_def* list) {
  char text[JOB_LOCATION_LIST_STORED_SIZE + 1];
  // The extra byte of the buffer is for the terminating zero, which the room passed here does not
  // include.
  JOB_LOCATION_LIST_ToString(list, text, JOB_LOCATION_LIST_STORED_SIZE);
  return WriteText(list->dwJobID, text);
}

JOB_LOCATION_NODE_def* NodeOf(LIST_ENTRY* e) { return CONTAINING_RECORD(e, JOB_LOCATION_NODE_def, sLink); }

// Unlinks the node before the pool takes it back. The node's links must not be read afterwards, so
// a walk has to stop or fetch its next entry beforehand.
void RemoveNode(JOB_LOCATION_LIST_def* list, JOB_LOCATION_NODE_def* n) {
  RemoveEntryList(&n->sLink);
  MEM_S_FreeChunk(&JOB_LOCATION_LIST_sJobLocationNodesMemoryPool, n);
  --list->dwCount;
}

}  // namespace

int JOB_LOCATION_LIST_S_Init(void) {
  static std::once_flag once;
  static int pool = 0;
  if (!JOB_LOCATION_LIST_hProtectionSemaphore) {
    JOB_LOCATION_LIST_hProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    if (!JOB_LOCATION_LIST_hProtectionSemaphore) {
      EVENT_LOG_TRACE(18, JOB, "JOB_LOCATION_LIST_S_Init: Could not create JOB_LOCATION_LIST_hProtectionSemaphore.\n");
      return 0;
    }
  }
  // The pool is made once in the process and its result is kept: after a failure later calls fail
  // as well, whereas the semaphore is tried again.
  std::call_once(once, [] {
    pool = MEM_S_CreateMEMPool(&JOB_LOCATION_LIST_sJobLocationNodesMemoryPool, sizeof(JOB_LOCATION_NODE_def), 1, 1,
                               "JOB_LOCATION_LIST_sJobLocationNodesMemoryPool");
  });
  if (!pool) {
    EVENT_LOG_TRACE(18, JOB,
                    "JOB_LOCATION_LIST_S_Init: Could not create JOB_LOCATION_LIST_sJobLocationNodesMemoryPool.\n");
    return 0;
  }
  return 1;
}

// Has to come before any other use of a list. It does not free nodes, so a list that still holds
// some goes through JOB_LOCATION_LIST_FreeList instead.
void JOB_LOCATION_LIST_InitList(JOB_LOCATION_LIST_def* psList, DWORD dwJobId) {
  psList->dwCount = 0;
  psList->dwJobID = dwJobId;
  InitializeHeadList(&psList->sEntries);
}

void JOB_LOCATION_LIST_FreeList(JOB_LOCATION_LIST_def* psList) {
  while (!IsListEmpty(&psList->sEntries)) RemoveNode(psList, NodeOf(psList->sEntries.Flink));
}

int JOB_LOCATION_LIST_AddLocationToList(JOB_LOCATION_LIST_def* psList, DWORD dwLocationId, DWORD dwKind) {
  // 0 cannot be stored, since JOB_LOCATION_LIST_S_GetNextLocation uses it both to start a walk and
  // to report its end.
  if (!dwLocationId) {
    EVENT_LOG_TRACE(10, JOB, "JOB_LOCATION_LIST_S_AddLocationToList: dwLocationID is ZERO \n");
    return 0;
  }
  // An ID is held once, whatever its kind, and adding it again succeeds without a change. The walk
  // by previous ID depends on this: in a list 5, 7, 5 it would go from 7 back to 5 and never end.
  for (LIST_ENTRY* e = psList->sEntries.Flink; e != &psList->sEntries; e = e->Flink)
    if (NodeOf(e)->dwLocationID == dwLocationId) return 1;
  if (psList->dwCount >= JOB_LOCATION_LIST_MAX_ENTRIES) return 0;
  auto* n = static_cast<JOB_LOCATION_NODE_def*>(MEM_S_GetChunk(&JOB_LOCATION_LIST_sJobLocationNodesMemoryPool));
  if (!n) return 0;
  n->dwLocationID = dwLocationId;
  n->bKind = static_cast<BYTE>(dwKind);
  InsertTailList(&psList->sEntries, &n->sLink);
  ++psList->dwCount;
  return 1;
}

int JOB_LOCATION_LIST_FromString(JOB_LOCATION_LIST_def* psList, const char* pszText) {
  // The list must be initialised, as its old entries are freed first. Null or empty text therefore
  // gives an empty list and a success.
  JOB_LOCATION_LIST_FreeList(psList);
  if (!pszText) return 1;
  const size_t length = strlen(pszText);
  for (size_t at = 0; at < length; at += JOB_LOCATION_LIST_ITEM_SIZE) {
    // One item is scanned from its own 13 characters.
    char item[JOB_LOCATION_LIST_ITEM_SIZE + 1] = {};
    // The last item may be shorter, for example without its comma; only what is left is copied,
    // and the zeroed buffer ends the string.
    memcpy(item, pszText + at, length - at < JOB_LOCATION_LIST_ITEM_SIZE ? length - at : JOB_LOCATION_LIST_ITEM_SIZE);
    unsigned location = 0;
    char kind = 0;
    // "0x00001a2b|0," gives location 0x1a2b and kind 0. The first item that does not fit this form
    // ends the reading, and the items before it stay in the list.
    if (sscanf(item, "0x%x|%c", &location, &kind) != 2) break;
    if (!JOB_LOCATION_LIST_AddLocationToList(psList, location, static_cast<DWORD>(static_cast<BYTE>(kind - '0'))))
      EVENT_LOG_TRACE(10, JOB, "JOB_LOCATION_LIST_FromString: Can't JOB_LOCATION_LIST_S_AddLocationToList on job [%d] [%.8x]\n",
                      static_cast<int>(psList->dwJobID), location);
  }
  return 1;
}

void JOB_LOCATION_LIST_ToString(const JOB_LOCATION_LIST_def* psList, char* pszText, DWORD dwRoom) {
  size_t used = 0;
  pszText[0] = 0;
  for (LIST_ENTRY* e = psList->sEntries.Flink; e != &psList->sEntries; e = e->Flink) {
    // Only whole items are written, so a list too long for the room loses its last entries and no
    // item is cut in the middle. The buffer needs one byte more than dwRoom for the terminating
    // zero.
    if (used + JOB_LOCATION_LIST_ITEM_SIZE > dwRoom) break;
    const JOB_LOCATION_NODE_def* n = NodeOf(e);
    // The fixed width matters, because JOB_LOCATION_LIST_FromString steps through the text by item
    // size. Location 0x1a2b of kind 1 becomes "0x00001a2b|1,", which is 13 characters.
    snprintf(pszText + used, JOB_LOCATION_LIST_ITEM_SIZE + 1, "0x%08x|%c,", static_cast<unsigned>(n->dwLocationID),
             static_cast<char>('0' + n->bKind));
    used += JOB_LOCATION_LIST_ITEM_SIZE;
  }
}

int JOB_LOCATION_LIST_S_AddJobLocation(DWORD dwJobId, DWORD dwLocationId, DWORD dwKind) {
  ListLock lock;
  JOB_LOCATION_LIST_def list;
  JOB_LOCATION_LIST_InitList(&list, dwJobId);
  // Unlike in the removals, a failed read does not end the call: the list is then empty and is
  // written with this location as its only entry.
  if (ReadList(&list)) {
    // If the same location is already there with the same kind, the call succeeds without writing.
    for (LIST_ENTRY* e = list.sEntries.Flink; e != &list.sEntries; e = e->Flink)
      if (NodeOf(e)->dwLocationID == dwLocationId && NodeOf(e)->bKind == dwKind) {
        JOB_LOCATION_LIST_FreeList(&list);
        return 1;
      }
  }
  int ok = JOB_LOCATION_LIST_AddLocationToList(&list, dwLocationId, dwKind);
  if (!ok)
    EVENT_LOG_TRACE(14, JOB, "JOB_LOCATION_LIST_S_AddJobLocation: Can't add location [%.8x] to job [%d]\n",
                    dwLocationId, static_cast<int>(dwJobId));
  else if (!(ok = WriteList(&list)))
    EVENT_LOG_TRACE(14, JOB, "JOB_LOCATION_LIST_S_AddJobLocation: Can't write the list of job [%d]\n",
                    static_cast<int>(dwJobId));
  JOB_LOCATION_LIST_FreeList(&list);
  return ok;
}

int JOB_LOCATION_LIST_S_RemoveJobLocation(DWORD dwJobId, DWORD dwLocationId, DWORD dwKind) {
  ListLock lock;
  JOB_LOCATION_LIST_def list;
  JOB_LOCATION_LIST_InitList(&list, dwJobId);
  if (!ReadList(&list)) return 0;
  int ok = 0;
  for (LIST_ENTRY* e = list.sEntries.Flink; e != &list.sEntries; e = e->Flink) {
    JOB_LOCATION_NODE_def* n = NodeOf(e);
    // Both the ID and the kind must match. When no entry does, the result is 0 and nothing is
    // written.
    if (n->dwLocationID == dwLocationId && n->bKind == dwKind) {
      RemoveNode(&list, n);
      ok = 1;
      // The node that e points into is back in the pool, so the loop must not go on to e->Flink.
      break;
    }
  }
  if (ok) ok = WriteList(&list);
  JOB_LOCATION_LIST_FreeList(&list);
  return ok;
}

int JOB_LOCATION_LIST_S_RemoveMirrorLocations(DWORD dwJobId) {
  ListLock lock;
  JOB_LOCATION_LIST_def list;
  JOB_LOCATION_LIST_InitList(&list, dwJobId);
  if (!ReadList(&list)) return 0;
  for (LIST_ENTRY* e = list.sEntries.Flink; e != &list.sEntries;) {
    JOB_LOCATION_NODE_def* n = NodeOf(e);
    // The next entry is fetched before the node may be freed. The list is written back even if it
    // had no mirror entry, so such a job also gives a success.
    e = e->Flink;
    if (n->bKind == JOB_LOCATION_LIST_ROLE_MIRROR) RemoveNode(&list, n);
  }
  int ok = WriteList(&list);
  JOB_LOCATION_LIST_FreeList(&list);
  return ok;
}

// One step of a walk that keeps no state between calls: it returns the entry after dwPrevious. For
// a list of 5 and 7, a previous of 0 gives 5, 5 gives 7, and 7 gives location 0 with a result of
// 1. A result of 0 means a null output or a failed read.
int JOB_LOCATION_LIST_S_GetNextLocation(DWORD dwJobId, DWORD dwPrevious, DWORD* pdwLocation, DWORD* pdwKind,
                                        const char* pszText) {
  if (!pdwLocation || !pdwKind) return 0;
  *pdwLocation = *pdwKind = 0;
  ListLock lock;
  JOB_LOCATION_LIST_def list;
  JOB_LOCATION_LIST_InitList(&list, dwJobId);
  // A caller that already has the text, such as from JOB_LOCATION_LIST_S_GetJobLocationsString,
  // walks it without reading the store at each step.
  if (pszText)
    JOB_LOCATION_LIST_FromString(&list, pszText);
  else if (!ReadList(&list))
    return 0;
  bool take = dwPrevious == 0;
  for (LIST_ENTRY* e = list.sEntries.Flink; e != &list.sEntries; e = e->Flink) {
    JOB_LOCATION_NODE_def* n = NodeOf(e);
    if (take) {
      *pdwLocation = n->dwLocationID;
      *pdwKind = n->bKind;
      break;
    }
    // If dwPrevious is no longer in the list this never becomes true, and the walk ends with
    // location 0.
    take = n->dwLocationID == dwPrevious;
  }
  JOB_LOCATION_LIST_FreeList(&list);
  return 1;
}

// Copies the text as it stands, without parsing it. Both places are addressed directly: ReadText
// and WriteText choose by the job's queue and would both pick the same one.
int JOB_LOCATION_LIST_S_MoveLocationListToHistory(DWORD dwJobId) {
  char text[JOB_LOCATION_LIST_TEXT_SIZE + 1] = "";
  ListLock lock;
  {
    // The inner block releases the configuration lock before the job's history record is locked,
    // so the two are not held together.
    JOB_CONF_LOCK conf;
    int h = JOB_OpenForReading(szMGRInprogress);
    if (h == -1) {
      EVENT_LOG_TRACE(14, JOB, "JOB_LOCATION_LIST_S_MoveLocationListToHistory: Can't ml_open file [%s] for reading \n",
                      szMGRInprogress);
      return 0;
    }
    DWORD len = JOB_LOCATION_LIST_TEXT_SIZE;
    int r = CONF_S_ReadString(h, Title(dwJobId).c_str(), JOB_LOCATION_LIST_KEY, text, &len);
    CONF_S_CloseFile(h);
    if (r != 1) {
      EVENT_LOG_TRACE(14, JOB, "JOB_LOCATION_LIST_S_MoveLocationListToHistory: Can't read from file [%s] [%s] \n",
                      szMGRInprogress, JOB_LOCATION_LIST_KEY);
      return 0;
    }
  }
  void* db = QVDB_ACCESS_pvHistoryDB;
  if (!QVDB_ACCESS_S_LockJob(db, dwJobId)) {
    EVENT_LOG_TRACE(14, JOB, "JOB_LOCATION_LIST_S_MoveLocationListToHistory: Failed QVDB_ACCESS_S_LockJob on Job [%d]\n",
                    static_cast<int>(dwJobId));
    return 0;
  }
  if (!QVDB_ACCESS_S_SetRecordProperty(db, dwJobId, JOB_LOCATION_LIST_KEY, text) ||
      !QVDB_ACCESS_S_CommitJob(db, dwJobId))
    EVENT_LOG_TRACE(14, JOB, "JOB_LOCATION_LIST_S_MoveLocationListToHistory: Can't set [%s] on Job [%d]\n", text,
                    static_cast<int>(dwJobId));
  if (!QVDB_ACCESS_S_UnLockJob(db, dwJobId))
    EVENT_LOG_TRACE(14, JOB, "JOB_LOCATION_LIST_S_MoveLocationListToHistory: Failed QVDB_ACCESS_S_UnLockJob [%d]\n",
                    static_cast<int>(dwJobId));
  return 1;
}

DWORD JOB_LOCATION_LIST_S_JobIDFromName(const char* pszName) {
  // The first "JOB" in the name is the one that counts.
  const char* job = pszName ? strstr(pszName, "JOB") : nullptr;
  if (!job) return 0;
  char part[32] = {};
  size_t n = 0;
  // The part ends at the next slash or, if there is none, at the next backslash:
  // "D:\repo\JOB123\data" gives "JOB123" and so 123. The length limit keeps a zero at the end of
  // the buffer for sscanf.
  const char* end = strchr(job, '/');
  if (!end) end = strchr(job, '\\');
  while (job[n] && job + n != end && n < sizeof part - 1) {
    part[n] = job[n];
    ++n;
  }
  unsigned id = 0;
  // 0 stands for no job, also when no digits follow "JOB".
  return sscanf(part, "JOB%u", &id) == 1 ? id : 0;
}

int JOB_LOCATION_LIST_S_GetJobLocationsString(const char* pszPath, char* pszText, DWORD dwSize, DWORD* pdwJobId) {
  // The output is emptied before any check, so a caller who gave a buffer finds an empty string
  // after a failure.
  if (pszText && dwSize) pszText[0] = 0;
  if (!pszPath || !strstr(pszPath, "JOB") || !pszText || !dwSize) {
    EVENT_LOG_TRACE(10, JOB, "JOB_LOCATION_LIST_S_GetJobLocationsString: no job in [%s]\n", pszPath ? pszPath : "");
    return 0;
  }
  const DWORD id = JOB_LOCATION_LIST_S_JobIDFromName(pszPath);
  // The ID is passed out before the list is read, so the caller has it even when that read fails.
  if (pdwJobId) *pdwJobId = id;
  if (!id) return 0;
  char text[JOB_LOCATION_LIST_STORED_SIZE + 1];
  ListLock lock;
  if (!ReadText(id, text, sizeof text)) {
    EVENT_LOG_TRACE(10, JOB, "JOB_LOCATION_LIST_S_GetJobLocationsString: Can't read the list of job [%d]\n",
                    static_cast<int>(id));
    return 0;
  }
  // Text longer than the caller's buffer is cut to dwSize - 1 characters, and the result is still
  // 1.
  snprintf(pszText, dwSize, "%s", text);
  return 1;
}
