// The indexed job table: the node of a job, its nine column values, the
// start-up fill, updates and removal.
#include "jobs/JobIndex.h"

#include "admin/KzCli.h"
#include "foundation/Crc32.h"
#include "foundation/Date.h"
#include "jobs/JOB.h"
#include "jobs/JobFlags.h"
#include "jobs/Qvdb.h"
#include "jobs/QvdbAccess.h"
#include "manager/MGR.h"
#include "foundation/EventLog.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <sched.h>

namespace {

// Local seconds of the server's clock, the one of the jobs' start times.
DWORD LocalNow() {
  return static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000) + static_cast<DWORD>(DATE_ulLocalTimeZoneInSec);
}

// The fields a node and its values need, read through the browse reader.
bool ReadJob(DWORD id, int source, int lock, JOB_BROWSE_INFO_def* b) {
  // The struct is input as well as output: the fields set to 1 here go into the reader with that
  // value, and the rest go in as zero. A caller that starts to use another field should look here
  // first.
  memset(b, 0, sizeof *b);
  b->dwSubType = b->dwState = b->dwStartTime = b->dwVolumeID = 1;
  b->iVolumeGroupID = b->iScheduleID = b->iPolicyID = 1;
  b->dwShowUntil = b->dwCompletionTime = b->dwSize = 1;
  b->iPercentage = 1;
  b->szClassUserFriendlyName[0] = b->szJobName[0] = b->szClientOSInformation[0] = 1;
  return JOB_S_GetJOBBrowseInfoFromFileByID(id, source, b, lock, 0) == 1;
}

}  // namespace

// Builds a sortable number: the first character fills the top byte, the second the next, and a
// hash the low 16 bits. "A" gives 0x41000000 and "AB" gives 0x41420000. Texts sharing two
// characters therefore group together, but inside the group they follow the hash, not the
// alphabet. Null or empty gives 0.
DWORD JOB_CalculateIndexValueFromString(const char* pszText) {
  if (!pszText || !pszText[0]) return 0;
  DWORD v = static_cast<DWORD>(static_cast<INT>(static_cast<signed char>(pszText[0]))) << 24;
  if (pszText[1]) {
    // The character is sign-extended, so a byte of 0x80 or more also takes one from the top byte:
    // 0x41 followed by 0xE9 gives 0x40E90000.
    v += static_cast<DWORD>(static_cast<INT>(static_cast<signed char>(pszText[1]))) << 16;
    // The hash covers the whole text, not just what follows the second character.
    if (pszText[2]) v += CalcHashValue(pszText, 0xFFFFFFFFu) & 0xFFFFu;
  }
  return v;
}

// Puts the volume letter in the top byte and a hash of the name before it in the low 24 bits. "on
// srv VolLetter C" gives 0x43 on top and the hash of "srv" below. Text matching neither form gives
// 0 without being flagged malformed.
DWORD JOB_CalculateVolumeIndexValue(const char* pszText, int* pflMalformed) {
  *pflMalformed = 0;
  if (!pszText) return 0;
  const char* letter = strstr(pszText, "VolLetter ");
  const char* on = strstr(pszText, "on ");
  if (letter && on) {
    const char* name = on + 3;
    // The 1 drops the space before "VolLetter ". In "on VolLetter C" there is no name, the span is
    // -1 and the text is malformed.
    const long span = static_cast<long>(letter - 1 - name);
    if (span < 0) {
      *pflMalformed = 1;
      return 0xFFFFFFFFu;
    }
    // Index 10 is the character just after "VolLetter "; if the text ends there it is the
    // terminator, and the top byte is 0.
    const DWORD top = static_cast<DWORD>(static_cast<INT>(static_cast<signed char>(letter[10]))) << 24;
    return top + (CalcHashValueWithLength(name, 0xFFFFFFFFu, static_cast<size_t>(span)) & 0xFFFFFFu);
  }
  if (on && !letter) {
    const char* san = strstr(pszText, "SAN_Layout ");
    if (san) return (static_cast<DWORD>('S') << 24) + (CalcHashValue(san + 11, 0xFFFFFFFFu) & 0xFFFFFFu);
  }
  return 0;
}

// Copies what follows the key up to '#', the end of the text or the room available. *pdwLength is
// the buffer size on entry and the copied length, without the terminator, on return. With key
// "OS=", "OS=Linux#x" gives "Linux" and 5. An empty or shortened value still returns 1.
int JOB_ExtractValueFromOSInformation(const char* pszText, const char* pszKey, char* pszOut, DWORD* pdwLength) {
  if (!pszOut || !pdwLength || !*pdwLength) return 0;
  pszOut[0] = 0;
  const char* at = pszText && pszKey && pszKey[0] ? strstr(pszText, pszKey) : nullptr;
  if (!at) {
    *pdwLength = 0;
    return 0;
  }
  at += strlen(pszKey);
  DWORD n = 0;
  const DWORD room = *pdwLength - 1 < JOB_CLIENT_OS_SIZE - 1 ? *pdwLength - 1 : JOB_CLIENT_OS_SIZE - 1;
  while (at[n] && at[n] != '#' && n < room) {
    pszOut[n] = at[n];
    ++n;
  }
  pszOut[n] = 0;
  *pdwLength = n;
  return 1;
}

// Returns nonzero for a match, unlike memcmp; a null on either side never matches.
int JOB_ComapreIndexes(void* pStored, void* pKey) {
  return pStored && pKey && static_cast<JOB_INDEX_INFO_def*>(pStored)->dwJobID ==
                                static_cast<JOB_INDEX_INFO_def*>(pKey)->dwJobID;
}

int JOB_S_FreeIndexInformation(void* pNode) {
  if (MEM_S_FreeChunk(&JOB_sIndexInfoMemoryPool, pNode)) return 1;
  EVENT_LOG_TRACE(18, JOB, "JOB_S_FreeIndexInformation: Can't free to JOB_sIndexInfoMemoryPool\n");
  return 0;
}

static void FreeIndexNode(void* pNode) { JOB_S_FreeIndexInformation(pNode); }

int JOB_S_UpdateJobInIndex(DWORD dwJobID, int iSource, int flAdd, int iLock) {
  return JOB_S_UpdateJobInIndexConsiderUpdateBit(dwJobID, iSource, flAdd, 1, iLock);
}

int JOB_S_UpdateJobInIndexConsiderUpdateBit(DWORD dwJobID, int iSource, int flAdd, int flClient, int iLock) {
  if (!JOB_sIndexedTableOfSnapShots) return 0;
  JOB_BROWSE_INFO_def b;
  if (!ReadJob(dwJobID, iSource, iLock, &b)) return 0;
  // These jobs are turned away before a node is taken or the table touched.
  if (b.dwType == 0 || static_cast<INT>(b.dwSubType) == JOB_SUB_TYPE_CONSOLIDATION) return 0;
  int malformed = 0;
  const DWORD volume = JOB_CalculateVolumeIndexValue(b.szClassUserFriendlyName, &malformed);
  if (malformed) {
    EVENT_LOG_TRACE(18, JOB, "JOB_S_UpdateJobInIndex: Job UserFriendlyName [%s] Format Error\n",
                    b.szClassUserFriendlyName);
    return 0;
  }
  DWORD duration = b.dwCompletionTime - b.dwStartTime;
  // Estimates the total time from the share done: 50 seconds at 25 percent gives 200. The lower
  // bound also prevents a division by zero.
  if (b.dwState == JOB_STATE_RUNNING && b.iPercentage > 0 && b.iPercentage < 100)
    duration = (LocalNow() - b.dwStartTime) * 100u / static_cast<DWORD>(b.iPercentage);
  const DWORD size = b.dwState == JOB_STATE_FAILED || b.dwState == JOB_STATE_ABORTING ? 0 : b.dwSize;
  char os[JOB_CLIENT_OS_SIZE];
  // Must hold the buffer size before the call. If the key is missing, os comes back empty and its
  // column value is 0.
  DWORD osLength = sizeof os;
  JOB_ExtractValueFromOSInformation(b.szClientOSInformation, JOB_OS_INFORMATION_KEY, os, &osLength);

  auto* node = static_cast<JOB_INDEX_INFO_def*>(MEM_S_GetChunk(&JOB_sIndexInfoMemoryPool));
  if (!node) return 0;
  *node = {dwJobID,
           b.dwState,
           b.dwType,
           b.dwStartTime,
           b.dwVolumeID,
           static_cast<DWORD>(b.iVolumeGroupID),
           static_cast<DWORD>(b.iScheduleID),
           static_cast<DWORD>(b.iPolicyID),
           b.dwShowUntil};
  if (flClient) SetJobUpdatedBit(dwJobID);
  // The subtype sits above the low byte, so subtype 2 with type 3 gives 515.
  const DWORD type = b.dwSubType * 256u + b.dwType;
  const DWORD scheduler = JOB_CalculateIndexValueFromString(b.szJobName);
  const DWORD agentOS = JOB_CalculateIndexValueFromString(os);
  int ok;
  if (flAdd) {
    ok = TBLINDX_S_AddNode(JOB_sIndexedTableOfSnapShots, node, dwJobID, type, b.dwState, b.dwStartTime, volume,
                           scheduler, duration, size, agentOS);
  } else {
    // The table keeps the new data pointer of a matched row: the old node
    // goes back to the pool first, and the row is made again at its place.
    JOB_S_RemoveJobFromIndex(dwJobID, 0);
    ok = TBLINDX_S_UpdateNode(JOB_sIndexedTableOfSnapShots, JOB_ComapreIndexes, node, dwJobID, type, b.dwState,
                              b.dwStartTime, volume, scheduler, duration, size, agentOS);
  }
  // On failure the node is still owned here and must go back to the pool; on success the table
  // keeps the pointer.
  if (!ok) JOB_S_FreeIndexInformation(node);
  return ok ? 1 : 0;
}

int JOB_S_RemoveJobFromIndex(DWORD dwJobID, int flClient) {
  if (!JOB_sIndexedTableOfSnapShots) return 0;
  if (flClient) SetJobUpdatedBit(dwJobID);
  return TBLINDX_S_RemoveNodeByIndex(JOB_sIndexedTableOfSnapShots, dwJobID, JOB_INDEX_COLUMN_JOB_ID, FreeIndexNode);
}

// Walks back from the latest start time, so recent jobs are found soonest and an unknown ID costs
// a full pass. The caller gets a copy, not the pooled node.
int JOB_S_GetJobInfoFromTBLIndx(DWORD dwJobID, JOB_INDEX_INFO_def* psOut) {
  if (!JOB_sIndexedTableOfSnapShots || !psOut) return 0;
  void* data = nullptr;
  void* cursor = TBLINDX_CURSOR_NOT_SET;
  DWORD value = 0;
  int found = 0;
  int more = TBLINDX_S_GetLast(JOB_sIndexedTableOfSnapShots, JOB_INDEX_COLUMN_START_TIME, &data, &value, &cursor, 0);
  if (!cursor) return 0;
  for (; more; more = TBLINDX_S_GetPrevious(JOB_sIndexedTableOfSnapShots, JOB_INDEX_COLUMN_START_TIME, &data, &value,
                                            &cursor)) {
    auto* n = static_cast<JOB_INDEX_INFO_def*>(data);
    if (n && n->dwJobID == dwJobID) {
      *psOut = *n;
      found = 1;
      break;
    }
  }
  // Reached after a match as well as after a full walk, so the read is closed either way.
  TBLINDX_S_EndGetting(JOB_sIndexedTableOfSnapShots);
  return found;
}

void JOB_S_ClearIndex(void) {
  if (!JOB_sIndexedTableOfSnapShots) return;
  while (true) {
    void* data = nullptr;
    void* cursor = TBLINDX_CURSOR_NOT_SET;
    DWORD value = 0;
    int got = TBLINDX_S_GetFirst(JOB_sIndexedTableOfSnapShots, JOB_INDEX_COLUMN_JOB_ID, &data, &value, &cursor, 0);
    // The read is closed before the removal below, and each turn starts again from the first row.
    TBLINDX_S_EndGetting(JOB_sIndexedTableOfSnapShots);
    if (!got || !data) break;
    // Stopping on failure matters: the same first row would otherwise come back forever. The node
    // is freed only once the table has let go of it.
    if (!TBLINDX_S_RemoveNodeByData(JOB_sIndexedTableOfSnapShots, data)) break;
    JOB_S_FreeIndexInformation(data);
  }
}

int JOB_UpdateDataBase(void) {
  if (!JOB_sIndexedTableOfSnapShots) return 1;
  const auto started = std::chrono::steady_clock::now();
  EVENT_LOG_TRACE(14, JOB, "JOB_UpdateDataBase started at [%d]\n", static_cast<int>(LocalNow()));
  // Held for the whole fill, which is why the calls below pass 0 for their lock argument.
  if (MGR_hConfigurationFilesProtectionSemaphore) M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
  for (DWORD id = JOB_S_GetNextJobIDInFile(0, JOB_BROWSE_INFO_FROM_INPROGRESS, 0); id;
       id = JOB_S_GetNextJobIDInFile(id, JOB_BROWSE_INFO_FROM_INPROGRESS, 0)) {
    // Adds without setting the job's updated bit, as this is a fill and not a change to the job.
    JOB_S_UpdateJobInIndexConsiderUpdateBit(id, JOB_BROWSE_INFO_FROM_INPROGRESS, 1, 0, 0);
    sched_yield();
  }
  if (QVDB_ACCESS_pvHistoryDB) {
    // QVDB_NO_ID both starts the walk and, like 0, ends it.
    for (DWORD id = QVDB_ACCESS_S_GetNextJobID(QVDB_ACCESS_pvHistoryDB, QVDB_NO_ID); id && id != QVDB_NO_ID;
         id = QVDB_ACCESS_S_GetNextJobID(QVDB_ACCESS_pvHistoryDB, id)) {
      JOB_S_UpdateJobInIndexConsiderUpdateBit(id, JOB_BROWSE_INFO_FROM_HISTORY, 1, 0, 0);
      sched_yield();
    }
  }
  // A failed sort is only traced; the rows stay and the function still returns 1.
  if (!TBLINDX_S_SortIndexes(JOB_sIndexedTableOfSnapShots))
    EVENT_LOG_TRACE(14, JOB, "JOB_UpdateDataBase: Can't sort the indexes \n");
  if (MGR_hConfigurationFilesProtectionSemaphore) M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  const long long secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  EVENT_LOG_TRACE(14, JOB, "JOB_UpdateDataBase ended, took [%lld] seconds\n", secs);
  return 1;
}
