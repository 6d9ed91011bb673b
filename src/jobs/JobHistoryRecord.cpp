// The copy of a completed snapshot's history record inside its repository
// folder ("JOB%d/history_record.txt", always 2,048 bytes), its rewrite at
// start-up on request, and the job debug-state file.
#include "jobs/JOB.h"
#include "jobs/JobFlags.h"
#include "jobs/JobIndex.h"
#include "jobs/QvdbAccess.h"

#include "foundation/CrashDump.h"
#include "foundation/HandleMgr.h"
#include "platform/mlFileFunctions.h"
#include "service/Conf.h"
#include "foundation/DebugPrint.h"
#include "foundation/EventLog.h"

#include <cstdio>
#include <string>
#include <vector>

#define JOB_HISTORY_RECORD_FILE_NAME "history_record.txt"
#define JOB_HISTORY_RECORD_FILE_SIZE 2048
#define JOB_DEBUG_STATE_FILE_NAME "DebugJobsState.txt"
#define JOB_DEBUG_STATE_TITLE "Debug Job Information"

// Dumps the job's history record into memory, then replaces the file with the full buffer. Returns
// 1 only when every byte was written.
int JOB_S_WriteJobHistoryRecordFile(DWORD dwJobID) {
  // Zeroed first, so the bytes after a shorter dump are zeros and the file keeps its fixed size.
  char image[JOB_HISTORY_RECORD_FILE_SIZE] = {};
  char path[64];
  // Job 57 gives "JOB57/history_record.txt". The longest ID has ten digits, which makes 32
  // characters and fits easily.
  snprintf(path, sizeof path, "JOB%u/%s", static_cast<unsigned>(dwJobID), JOB_HISTORY_RECORD_FILE_NAME);
  // Held from the dump to the close: two writers of the same job cannot mix their output, nor can
  // an older dump land over a newer one.
  if (JOB_hLockForWritingHistoryRecordFileOperation) M_SemaphoreTake(JOB_hLockForWritingHistoryRecordFileOperation);
  int result = 0;
  // The dump comes before the open because the open truncates: a failed dump leaves an existing
  // file as it was.
  if (!QVDB_ACCESS_S_DumpJob(QVDB_ACCESS_pvHistoryDB, dwJobID, image, sizeof image)) {
    EVENT_LOG_TRACE(18, JOB, "JOB_S_WriteJobHistoryRecordFile: Failed QVDB_ACCESS_S_DumpJob on Job [%d]\n",
                    static_cast<int>(dwJobID));
  } else {
    int h = HANDLE_MGR_OpenFileInRepository(path, _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY, 0, 0);
    if (h == -1) {
      EVENT_LOG_TRACE(18, JOB, "JOB_S_WriteJobHistoryRecordFile: Can't open for writing file [%s]\n", path);
    } else {
      // A short write counts as a failure too; the handle is closed either way.
      result = HANDLE_MGR_write(h, image, sizeof image) == static_cast<int>(sizeof image);
      HANDLE_MGR_CloseAndFlush(h);
      if (!result) EVENT_LOG_TRACE(18, JOB, "JOB_S_WriteJobHistoryRecordFile: Can't write to file [%s]\n", path);
    }
  }
  if (JOB_hLockForWritingHistoryRecordFileOperation) M_SemaphoreGive(JOB_hLockForWritingHistoryRecordFileOperation);
  return result;
}

int JOB_RecreateAllJobHistoryRecordFiles(void) {
  if (!JOB_sIndexedTableOfSnapShots) return 1;
  // The completed snapshots are taken from the table first: the files are
  // written after the walk, which holds the table's lock.
  std::vector<DWORD> jobs;
  void* data = nullptr;
  void* cursor = TBLINDX_CURSOR_NOT_SET;
  DWORD value = 0;
  int more = TBLINDX_S_GetFirst(JOB_sIndexedTableOfSnapShots, JOB_INDEX_COLUMN_START_TIME, &data, &value, &cursor, 0);
  // A null cursor is taken as a walk that did not start, so there is no walk to end.
  if (!cursor) return 1;
  for (; more;
       more = TBLINDX_S_GetNext(JOB_sIndexedTableOfSnapShots, JOB_INDEX_COLUMN_START_TIME, &data, &value, &cursor)) {
    auto* n = static_cast<JOB_INDEX_INFO_def*>(data);
    if (n && n->dwType == JOB_TYPE_SNAPSHOT && n->dwState == JOB_STATE_COMPLETED) jobs.push_back(n->dwJobID);
  }
  // Ends the walk before the first file is written; from here on only the copied IDs are used.
  TBLINDX_S_EndGetting(JOB_sIndexedTableOfSnapShots);
  int count = 0;
  for (DWORD id : jobs) {
    // One failed file does not stop the others, and the function still returns 1.
    if (!JOB_S_WriteJobHistoryRecordFile(id))
      EVENT_LOG_TRACE(18, JOB, "JOB_RecreateAllJobHistoryRecordFiles: Can't write the file of job [%d]\n",
                      static_cast<int>(id));
    // Failed jobs are counted too. With 250 jobs this logs at 100 and 200, and the closing line
    // reports 250.
    if (++count % 100 == 0)
      EVENT_LOG_TRACE(14, JOB, "JOB_RecreateAllJobHistoryRecordFiles: Finished going through %d jobs\n", count);
  }
  EVENT_LOG_TRACE(14, JOB, "JOB_RecreateAllJobHistoryRecordFiles: Finished! gone through %d jobs\n", count);
  return 1;
}

// Returns 1 without writing when the debug flag is off, so callers see no failure. Otherwise kind
// 1 records a state and kind 2 a type: kind 1, job 12, value 3 stores "3" under "Job State 12".
int JOB_S_DebugUpdateJobStatus(int iKind, DWORD dwJobID, INT iValue) {
  if (!GEN_flDebugPrintJobState) return 1;
  if (iKind != 1 && iKind != 2) return 0;
  char path[MAX_PATH * 2];
  // snprintf returns the length it needed, so a path that would be cut short is refused and no
  // wrongly named file is opened.
  if (snprintf(path, sizeof path, "%s/%s", szFilesPath, JOB_DEBUG_STATE_FILE_NAME) >= static_cast<int>(sizeof path)) return 0;
  char subject[48], value[16];
  snprintf(subject, sizeof subject, iKind == 1 ? "Job State %d" : "Job Type %d", static_cast<int>(dwJobID));
  snprintf(value, sizeof value, "%d", iValue);
  int h = CONF_S_OpenFile(path, CONF_OPEN_ALWAYS, 1);
  if (h == -1) return 0;
  const int ok = CONF_S_WriteString(h, JOB_DEBUG_STATE_TITLE, subject, value) == 1;
  CONF_S_CloseFile(h);
  if (ok) EVENT_LOG_TRACE(10, JOB, "Debug Job Information: %s %s\n", subject, value);
  return ok ? 1 : 0;
}

// This call and the unlock below change nothing and answer 1 for every job.
int JOB_S_LockAllJobsMirrorLocationsFromUnmount(DWORD) { return 1; }

int JOB_S_UnlockAllJobsMirrorLocationsFromUnmount(DWORD) { return 1; }
