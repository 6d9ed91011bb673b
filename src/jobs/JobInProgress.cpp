// The in-progress file "inprogress.txt": a job's section written at its
// first write and on every update, the start-up reload that moves every job
// left in the file into the history, the next-ID walk, the databases lists,
// the mirror location list and the report of undocumented job folders.
#include "jobs/JobInProgress.h"

#include "jobs/JOB.h"
#include "jobs/JobConfLock.h"
#include "jobs/JobIndex.h"
#include "jobs/JobProperties.h"
#include "jobs/Qvdb.h"
#include "jobs/QvdbAccess.h"

#include "foundation/CrashDump.h"
#include "foundation/QuelmThread.h"
#include "foundation/mlCat.h"
#include "manager/MGR.h"
#include "manager/MgrJobs.h"
#include "cow/ContJob.h"
#include "platform/Root.h"
#include "platform/mlFileFunctions.h"
#include "repository/RepFsiStore.h"
#include "repository/ReplibListMgr.h"
#include "service/CLog.h"
#include "service/Conf.h"
#include "foundation/EventLog.h"
#include "service/State.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

#define JOB_SECTION_TEXT_SIZE 4096
#define JOB_READ_SIZE 255

std::string Title(DWORD id) { return "JOB" + std::to_string(id); }

bool Read(int h, const std::string& title, const char* subject, char* out, DWORD size) {
  DWORD len = size;
  out[0] = 0;
  return CONF_S_ReadString(h, title.c_str(), subject, out, &len) == 1;
}

long ReadNumber(int h, const std::string& title, const char* subject, long missing, int base = 10) {
  char text[JOB_READ_SIZE];
  if (!Read(h, title, subject, text, sizeof text)) return missing;
  return static_cast<long>(strtoll(text, nullptr, base));
}

bool WriteProperties(int h, const std::string& title, const std::vector<JOB_PROPERTY_def>& props, const char* who) {
  for (const JOB_PROPERTY_def& p : props) {
    if (CONF_S_WriteString(h, title.c_str(), p.pszKey, p.sValue.c_str()) != 1) {
      EVENT_LOG_TRACE(18, JOB, "%s: Can't write to file [%s][%d]\n", who, szMGRInprogress, h);
      return false;
    }
  }
  return true;
}

// The job IDs of the file, oldest first.
std::vector<DWORD> JobsOfFile() {
  std::vector<DWORD> ids;
  for (DWORD id = JOB_S_GetNextJobIDInFile(0, 0, 0); id; id = JOB_S_GetNextJobIDInFile(id, 0, 0)) {
    bool seen = false;
    for (DWORD x : ids) seen = seen || x == id;
    if (seen) break;
    ids.push_back(id);
  }
  return ids;
}

// The text of a section made into a history record: its databases list
// removed and its leading line feeds skipped. Empty when unreadable.
std::string SectionAsRecord(int h, const std::string& title, DWORD id) {
  std::vector<char> text(JOB_SECTION_TEXT_SIZE + 1, 0);
  DWORD len = JOB_SECTION_TEXT_SIZE;
  if (CONF_S_ReadTitleToBuffer(h, text.data(), title.c_str(), &len, 0) != 1) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_GetInProgressParameters: Can't read job [%d] section\n", static_cast<int>(id));
    return "";
  }
  size_t used = strnlen(text.data(), JOB_SECTION_TEXT_SIZE);
  CONF_BUFFER_def buffer = {text.data(), static_cast<DWORD>(used), 0, JOB_SECTION_TEXT_SIZE};
  if (CONF_S_RemoveListBuffer(&buffer, title.c_str(), "Databases list") != 1)
    EVENT_LOG_TRACE(10, JOB, "JOB_S_GetInProgressParameters: Can't remove the databases list of job [%d]\n",
                    static_cast<int>(id));
  std::string s(buffer.pData, buffer.dwUsed);
  size_t start = s.find_first_not_of('\n');
  return start == std::string::npos ? "" : s.substr(start);
}

// ---------------------------------------------------------------------------
// Progress records and their writer

// What one job had recorded when its record was made.
struct ProgressRecord {
  std::vector<JOB_PROPERTY_def> props;  // the running-state properties
  std::vector<std::string> events;      // the job's events, in list order
};

// Never destroyed: a writer left running by a process that ends without a
// stop still waits on them.
std::mutex& g_recordsLock = *new std::mutex;
std::condition_variable& g_recordsCv = *new std::condition_variable;  // signalled on a new record and on stop
std::map<DWORD, ProgressRecord>& g_records = *new std::map<DWORD, ProgressRecord>;  // guarded by g_recordsLock: the latest record per job
std::map<DWORD, std::vector<std::string>>& g_written =
    *new std::map<DWORD, std::vector<std::string>>;  // guarded by g_recordsLock: events last written per job
std::map<DWORD, uint64_t>& g_superseded = *new std::map<DWORD, uint64_t>;  // guarded by g_recordsLock: immediate writes per job
// Held across one whole flush, from taking the records to writing them, by
// the writer and by JOB_S_FlushProgress: a flush that finds the table empty
// while the writer is still writing what it took waits for that write, so
// that it returns only once everything recorded before it is in the file.
// Taken before the file's lock and g_recordsLock.
std::mutex& g_flushLock = *new std::mutex;
// Held across a job's events check and write, by the writer and by the
// immediate writer, so that the older events never land after the newer.
std::mutex& g_eventsLock = *new std::mutex;
constexpr size_t kSupersededKept = 256;
bool g_flStopWriter = false;                           // guarded by g_recordsLock
HANDLE g_hWriter = nullptr;                            // guarded by g_recordsLock
std::chrono::steady_clock::time_point g_lastWrite;     // guarded by g_recordsLock
std::atomic<DWORD> g_dwWrites{0};
std::atomic<DWORD> g_dwRecordsWritten{0};

// A job's record not yet written goes: the caller writes the job as it is now.
void DropRecord(DWORD id) {
  std::lock_guard<std::mutex> g(g_recordsLock);
  g_records.erase(id);
  g_written.erase(id);
  ++g_superseded[id];
}


// Writes the job's events as they were recorded (the events file is
// rewritten whole, as the immediate writer does); skipped when they are the
// ones written last time, or when the job was written immediately since
// (generation) and its newer events with it. The caller holds g_eventsLock.
void WriteRecordedEvents(DWORD id, uint64_t generation, const std::vector<std::string>& events) {
  {
    std::lock_guard<std::mutex> g(g_recordsLock);
    auto it = g_written.find(id);
    if (it != g_written.end() && it->second == events) return;
    auto s = g_superseded.find(id);
    if ((s == g_superseded.end() ? 0 : s->second) != generation) return;
  }
  std::vector<JOB_EVENT_def> nodes(events.size());
  LIST_ENTRY list;
  InitializeHeadList(&list);
  for (size_t i = 0; i < events.size(); ++i) {
    snprintf(nodes[i].szText, sizeof nodes[i].szText, "%s", events[i].c_str());
    InsertTailList(&list, &nodes[i].sListEntry);
  }
  if (!JOB_S_WriteEventsToFile(id, &list, 0, 1)) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_FlushProgress: Can't JOB_S_WriteEventsToFile for job [%d]\n", static_cast<int>(id));
    return;
  }
  std::lock_guard<std::mutex> g(g_recordsLock);
  g_written[id] = events;
}

// Writes every record taken from the table into the file, in one
// replacement; 1, or 0 when the file could not be written. The caller holds
// g_flushLock.
int FlushRecordsLocked() {
  std::vector<DWORD> written;
  std::map<DWORD, uint64_t> generations;
  std::map<DWORD, ProgressRecord> records;
  int ok = 1;
  {
    JOB_CONF_LOCK lock;
    // Taken under the file's lock: an immediate write of a job, which drops
    // its record under the same lock, is never followed by an older record.
    {
      std::lock_guard<std::mutex> g(g_recordsLock);
      records.swap(g_records);
      for (const auto& r : records) {
        auto it = g_superseded.find(r.first);
        generations[r.first] = it == g_superseded.end() ? 0 : it->second;
      }
    }
    if (records.empty()) return 1;
    int h = CONF_S_OpenFile(szMGRInprogress, CONF_OPEN_EXISTING, 1);
    if (h == -1) {
      EVENT_LOG_TRACE(18, JOB, "JOB_S_FlushProgress: Can't open file [%s] for writing \n", szMGRInprogress);
      return 0;
    }
    CONF_S_BeginChanges(h);
    for (auto& [id, record] : records) {
      const std::string title = Title(id);
      // A job whose section is gone (completed, finalised, moved to the
      // history) has left the file: its record is not written back.
      char type[JOB_READ_SIZE];
      if (!Read(h, title, "Type", type, sizeof type)) {
        std::lock_guard<std::mutex> g(g_recordsLock);
        g_written.erase(id);
        g_superseded.erase(id);
        continue;
      }
      if (!WriteProperties(h, title, record.props, "JOB_S_FlushProgress")) {
        ok = 0;
        break;
      }
      written.push_back(id);
    }
    if (CONF_S_EndChanges(h) != 1) {
      EVENT_LOG_TRACE(18, JOB, "JOB_S_FlushProgress: Can't write to file [%s][%d]\n", szMGRInprogress, h);
      ok = 0;
      written.clear();
    }
    // The immediate writes of jobs that have left the file are forgotten,
    // so that the table stays as small as the file.
    std::vector<DWORD> known;
    {
      std::lock_guard<std::mutex> g(g_recordsLock);
      if (g_superseded.size() > kSupersededKept)
        for (const auto& e : g_superseded) known.push_back(e.first);
    }
    for (DWORD id : known) {
      char type[JOB_READ_SIZE];
      if (Read(h, Title(id), "Type", type, sizeof type)) continue;
      std::lock_guard<std::mutex> g(g_recordsLock);
      if (!g_records.count(id)) g_superseded.erase(id);
    }
    CONF_S_CloseFile(h);
    if (!written.empty()) {
      g_dwWrites.fetch_add(1, std::memory_order_relaxed);
      g_dwRecordsWritten.fetch_add(static_cast<DWORD>(written.size()), std::memory_order_relaxed);
    }
  }
  // The events files are written outside the file's lock (opening one may
  // take it); g_eventsLock orders them against the immediate writer's.
  for (DWORD id : written) {
    std::lock_guard<std::mutex> g(g_eventsLock);
    WriteRecordedEvents(id, generations[id], records[id].events);
  }
  for (DWORD id : written)
    if (!JOB_S_UpdateJobInIndex(id, JOB_BROWSE_INFO_FROM_INPROGRESS, 0, 1))
      EVENT_LOG_TRACE(10, JOB, "JOB_S_FlushProgress: Can't update index of job [%d]\n", static_cast<int>(id));
  return ok;
}

void JOB_ProgressWriterCyclic(void*) {
  std::unique_lock<std::mutex> lk(g_recordsLock);
  for (;;) {
    g_recordsCv.wait(lk, [] { return g_flStopWriter || !g_records.empty(); });
    if (g_flStopWriter) break;
    // Records made within the interval after the last write go together.
    g_recordsCv.wait_until(lk, g_lastWrite + std::chrono::milliseconds(JOB_PROGRESS_WRITE_INTERVAL_MS),
                           [] { return g_flStopWriter; });
    lk.unlock();
    {
      std::lock_guard<std::mutex> f(g_flushLock);
      FlushRecordsLocked();
    }
    lk.lock();
    g_lastWrite = std::chrono::steady_clock::now();
  }
  lk.unlock();
  std::lock_guard<std::mutex> f(g_flushLock);
  FlushRecordsLocked();
}

}  // namespace

int JOB_S_WriteToConfigurationFile(JOB_RECORD_def* psJob, int iMode) {
  if (!psJob) return 0;
  if (iMode == JOB_WRITE_MODE_HISTORY) {
    if (JOB_S_WriteToConfigurationFile_QVDB(psJob, QVDB_ACCESS_pvHistoryDB)) return 1;
    EVENT_LOG_TRACE(18, JOB, "JOB_S_WriteToConfigurationFile: JOB_S_WriteToConfigurationFile_QVDB failed for [%d]\n",
                    static_cast<int>(psJob->Id));
    return 0;
  }
  if (iMode != JOB_WRITE_MODE_INPROGRESS) {
    EVENT_LOG_TRACE(18, JOB, "DEBUG_STOP_EXECUTION at %s(%d)\n", "JOB_S_WriteToConfigurationFile", __LINE__);
    return 0;
  }
  std::vector<JOB_PROPERTY_def> w, u;
  JOB_BuildProperties(psJob, &w, &u);
  const std::string title = Title(psJob->Id);
  {
    JOB_CONF_LOCK lock;
    int h = CONF_S_OpenFile(szMGRInprogress, CONF_OPEN_ALWAYS, 1);
    if (h == -1) {
      EVENT_LOG_TRACE(18, JOB, "JOB_S_WriteToConfigurationFile: Can't open file [%s] for writing \n", szMGRInprogress);
      return 0;
    }
    // Every change of the job goes into the file in one replacement; a
    // failure still keeps what was written before it.
    CONF_S_BeginChanges(h);
    auto fail = [&] {
      EVENT_LOG_TRACE(18, JOB, "JOB_S_WriteToConfigurationFile: Can't write to file [%s][%d]\n", szMGRInprogress, h);
      CONF_S_CloseFile(h);
      return 0;
    };
    if (CONF_S_WriteString(h, JOB_INPROGRESS_PARAMETERS_TITLE, JOB_INPROGRESS_COUNTER_SUBJECT,
                           std::to_string(JOB_dwCounter).c_str()) != 1)
      return fail();
    if (CONF_S_FindInTheList(h, JOB_INPROGRESS_PARAMETERS_TITLE, JOB_INPROGRESS_LIST_SUBJECT, title.c_str()) != 1 &&
        CONF_S_WriteToList(h, JOB_INPROGRESS_PARAMETERS_TITLE, JOB_INPROGRESS_LIST_SUBJECT, title.c_str()) != 1)
      return fail();
    if ((psJob->psPolicy || psJob->iPolicyID != -1) && psJob->eSubType != JOB_SUB_TYPE_CONSOLIDATION) {
      const std::string item = "ACTION ITEM" + std::to_string(psJob->iPolicyID);
      const std::string id = std::to_string(psJob->Id);
      if (CONF_S_FindInTheList(h, item.c_str(), "JOB List", id.c_str()) != 1 &&
          CONF_S_WriteToList(h, item.c_str(), "JOB List", id.c_str()) != 1)
        return fail();
    }
    // The subjects in their order; the databases list sits after the class
    // name, as in the subjects' table.
    for (size_t i = 0; i < w.size(); ++i) {
      if (CONF_S_WriteString(h, title.c_str(), w[i].pszKey, w[i].sValue.c_str()) != 1) return fail();
      if (strcmp(w[i].pszKey, "Class user friendly name") != 0) continue;
      if (psJob->eType != JOB_TYPE_SNAPSHOT || !psJob->dwVolumeSignature) continue;
      M_SemaphoreTake(JOB_hDatabasesListsSemaphore);
      bool ok = true;
      for (LIST_ENTRY* e = psJob->sDatabasesList.Flink; ok && e != &psJob->sDatabasesList; e = e->Flink) {
        char name[JOB_DATABASE_NAME_SIZE];
        JOB_CleanPropertyText(name, sizeof name, CONTAINING_RECORD(e, JOB_DATABASE_NAME_def, sListEntry)->szName);
        ok = CONF_S_WriteToList(h, title.c_str(), "Databases list", name) == 1;
      }
      M_SemaphoreGive(JOB_hDatabasesListsSemaphore);
      if (!ok) {
        EVENT_LOG_TRACE(18, JOB, "JOB_S_WriteToConfigurationFile: Can't write databases list to file [%s][%d]\n",
                        szMGRInprogress, h);
        CONF_S_CloseFile(h);
        return 0;
      }
    }
    if (CONF_S_EndChanges(h) != 1) return fail();
    if (CONF_S_CloseFile(h) != 1) {
      EVENT_LOG_TRACE(18, JOB, "JOB_S_WriteToConfigurationFile: Can't close file [%s][%d]\n", szMGRInprogress, h);
      return 0;
    }
  }
  if (!JOB_S_UpdateJobInIndex(psJob->Id, JOB_BROWSE_INFO_FROM_INPROGRESS, 0, 1))
    EVENT_LOG_TRACE(14, JOB, "JOB_S_WriteToConfigurationFile: Can't update index\n");
  return 1;
}

int JOB_S_UpdateConfigurationFile(JOB_RECORD_def* psJob, int iMode) {
  if (!psJob) return 0;
  if (iMode == JOB_WRITE_MODE_HISTORY) {
    if (JOB_S_UpdateConfigurationFile_QVDB(psJob)) return 1;
    EVENT_LOG_TRACE(18, JOB, "JOB_S_UpdateConfigurationFile: Failed JOB_S_UpdateConfigurationFile_QVDB for Job [%d]\n",
                    static_cast<int>(psJob->Id));
    return 0;
  }
  if (iMode != JOB_WRITE_MODE_INPROGRESS) {
    EVENT_LOG_TRACE(18, JOB, "DEBUG_STOP_EXECUTION at %s(%d)\n", "JOB_S_UpdateConfigurationFile", __LINE__);
    return 0;
  }
  std::vector<JOB_PROPERTY_def> w, u;
  {
    JOB_CONF_LOCK lock;
    // The job as it is now replaces what it had recorded and not yet written:
    // its properties are read after the record is dropped, so that a record
    // made just before the drop is never replaced by an older reading.
    DropRecord(psJob->Id);
    JOB_BuildProperties(psJob, &w, &u);
    int h = CONF_S_OpenFile(szMGRInprogress, CONF_OPEN_ALWAYS, 1);
    if (h == -1) {
      EVENT_LOG_TRACE(18, JOB, "JOB_S_UpdateConfigurationFile: Can't open file [%s] for writing \n", szMGRInprogress);
      return 0;
    }
    CONF_S_BeginChanges(h);
    if (!WriteProperties(h, Title(psJob->Id), u, "JOB_S_UpdateConfigurationFile")) {
      CONF_S_CloseFile(h);
      return 0;
    }
    if (CONF_S_EndChanges(h) != 1) {
      EVENT_LOG_TRACE(18, JOB, "JOB_S_UpdateConfigurationFile: Can't write to file [%s][%d]\n", szMGRInprogress, h);
      CONF_S_CloseFile(h);
      return 0;
    }
    if (CONF_S_CloseFile(h) != 1) {
      EVENT_LOG_TRACE(18, JOB, "JOB_S_UpdateConfigurationFile: Can't write to file [%s][%d]\n", szMGRInprogress, h);
      return 0;
    }
  }
  std::unique_lock<std::mutex> events(g_eventsLock);
  if (!JOB_S_WriteEventsToFile(psJob->Id, &psJob->sEventsList, 0, 1)) {
    EVENT_LOG_TRACE(18, JOB, "JOB_S_UpdateConfigurationFile: Can't JOB_S_WriteEventsToFile to file [%s][%d]\n",
                    szMGRInprogress, static_cast<int>(psJob->Id));
    return 0;
  }
  events.unlock();
  if (!JOB_S_UpdateJobInIndex(psJob->Id, JOB_BROWSE_INFO_FROM_INPROGRESS, 0, 1))
    EVENT_LOG_TRACE(14, JOB, "JOB_S_UpdateConfigurationFile: Can't update index\n");
  return 1;
}

int JOB_S_RecordProgress(JOB_RECORD_def* psJob) {
  if (!psJob) return 0;
  ProgressRecord record;
  std::vector<JOB_PROPERTY_def> w;
  JOB_BuildProperties(psJob, &w, &record.props);
  if (psJob->sEventsList.Flink) {
    if (JOB_hJobEventListsSemaphore) M_SemaphoreTake(JOB_hJobEventListsSemaphore);
    for (LIST_ENTRY* e = psJob->sEventsList.Flink; e != &psJob->sEventsList; e = e->Flink) {
      const JOB_EVENT_def* ev = CONTAINING_RECORD(e, JOB_EVENT_def, sListEntry);
      record.events.emplace_back(ev->szText, strnlen(ev->szText, sizeof ev->szText));
    }
    if (JOB_hJobEventListsSemaphore) M_SemaphoreGive(JOB_hJobEventListsSemaphore);
  }
  std::lock_guard<std::mutex> g(g_recordsLock);
  g_records[psJob->Id] = std::move(record);
  if (!g_hWriter) {
    g_flStopWriter = false;
    g_lastWrite = std::chrono::steady_clock::time_point();
    g_hWriter = QUELM_WIN_CreateThread("tJobProgress", JOB_ProgressWriterCyclic, 0, nullptr, THREAD_PRIORITY_NORMAL);
    if (!g_hWriter) EVENT_LOG_TRACE(18, JOB, "JOB_S_RecordProgress: Can't create the tJobProgress thread\n");
  }
  g_recordsCv.notify_one();
  return 1;
}

int JOB_S_FlushProgress(void) {
  // Nothing waiting: the file's lock is not taken (the process's end calls
  // this whatever state the jobs are in). A flush of the writer under way
  // is waited for first: its records are no longer in the table.
  std::lock_guard<std::mutex> f(g_flushLock);
  {
    std::lock_guard<std::mutex> g(g_recordsLock);
    if (g_records.empty()) return 1;
  }
  return FlushRecordsLocked();
}

int JOB_S_StopProgressWriter(void) {
  HANDLE writer;
  {
    std::lock_guard<std::mutex> g(g_recordsLock);
    writer = g_hWriter;
    g_flStopWriter = true;
  }
  g_recordsCv.notify_one();
  if (writer) {
    WaitForSingleObject(writer, INFINITE);
    CloseHandle(writer);
  }
  {
    std::lock_guard<std::mutex> g(g_recordsLock);
    g_hWriter = nullptr;
    g_flStopWriter = false;
  }
  // Records made while the writer was leaving.
  {
    std::lock_guard<std::mutex> f(g_flushLock);
    FlushRecordsLocked();
  }
  std::lock_guard<std::mutex> g(g_recordsLock);
  g_written.clear();
  return 1;
}

DWORD JOB_S_ProgressWrites(void) { return g_dwWrites.load(std::memory_order_relaxed); }

DWORD JOB_S_ProgressRecordsWritten(void) { return g_dwRecordsWritten.load(std::memory_order_relaxed); }

DWORD JOB_S_GetNextJobIDInFile(DWORD dwJobID, int iFileType, int iLock) {
  if (iFileType == JOB_BROWSE_INFO_FROM_HISTORY) {
    DWORD next = QVDB_ACCESS_S_GetNextJobID(QVDB_ACCESS_pvHistoryDB, dwJobID ? dwJobID : QVDB_NO_ID);
    if (next == QVDB_NO_ID || next == 0) {
      EVENT_LOG_TRACE(14, JOB, "JOB_S_GetNextJobIDInFile: Failed QVDB_ACCESS_S_GetNextJobID on Job [%d]\n",
                      static_cast<int>(dwJobID));
      return 0;
    }
    return next;
  }
  if (iFileType != JOB_BROWSE_INFO_FROM_INPROGRESS) {
    EVENT_LOG_TRACE(18, JOB, "JOB_S_GetNextJobIDInFile: Incompatible eFileType [%d]\n", iFileType);
    return 0;
  }
  if (iLock && MGR_hConfigurationFilesProtectionSemaphore) M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
  DWORD answer = 0;
  // The title index is not kept (the look-up answers -1): the list is walked.
  int indexed = CONF_S_GetNextValueByIndex(szMGRInprogress, "[JOB", static_cast<int>(dwJobID));
  if (indexed != -1) {
    answer = static_cast<DWORD>(indexed);
  } else {
    int h = JOB_OpenForReading(szMGRInprogress);
    if (h != -1) {
      char entry[JOB_READ_SIZE];
      DWORD len = sizeof entry;
      DWORD previous = 0;
      for (int32_t c = CONF_S_ReadFirstInList(h, JOB_INPROGRESS_PARAMETERS_TITLE, JOB_INPROGRESS_LIST_SUBJECT, entry,
                                              &len);
           c; len = sizeof entry, c = CONF_S_ReadNextInList(h, c, entry, &len)) {
        unsigned id = 0;
        if (sscanf(entry, "JOB%u", &id) != 1) continue;
        if (id == dwJobID) break;
        previous = id;
      }
      answer = previous;
      CONF_S_CloseFile(h);
    }
  }
  if (iLock && MGR_hConfigurationFilesProtectionSemaphore) M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  return answer;
}

int AddChainToRetryIfNeeded(DWORD dwJobID, INT iPolicyID, DWORD dwVolumeID) {
  char value[JOB_READ_SIZE] = "";
  const DWORD policy = static_cast<DWORD>(iPolicyID);
  if (STATE_S_GetChainStatusNoSemaphore(policy, dwVolumeID, JOB_RETRY_AFTER_RESTART_STATUS, value) == 1) {
    STATE_S_ClearChainStatusNoSemaphore(policy, dwVolumeID, JOB_RETRY_AFTER_RESTART_STATUS);
  } else {
    MGR_AddNodeToAbortedPendingRetryJobsList(dwJobID, iPolicyID);
    STATE_S_SetChainStatusNoSemaphore(policy, dwVolumeID, JOB_RETRY_AFTER_RESTART_STATUS, "1");
  }
  return 1;
}

int JOB_S_GetInProgressParameters(void) {
  // 1: the counter.
  {
    JOB_CONF_LOCK lock;
    int h = CONF_S_OpenFile(szMGRInprogress, CONF_OPEN_ALWAYS, 1);
    if (h == -1) {
      EVENT_LOG_TRACE(18, JOB, "JOB_S_GetInProgressParameters: Can't open file [%s] \n", szMGRInprogress);
      return 0;
    }
    char text[JOB_READ_SIZE];
    DWORD counter = 1;
    if (Read(h, JOB_INPROGRESS_PARAMETERS_TITLE, JOB_INPROGRESS_COUNTER_SUBJECT, text, sizeof text)) {
      counter = static_cast<DWORD>(strtoul(text, nullptr, 10));
    } else if (CONF_S_WriteString(h, JOB_INPROGRESS_PARAMETERS_TITLE, JOB_INPROGRESS_COUNTER_SUBJECT, "1") != 1) {
      EVENT_LOG_TRACE(18, JOB, "JOB_S_GetInProgressParameters: Can't write to file [%s][%d]\n", szMGRInprogress, h);
      CONF_S_CloseFile(h);
      return 0;
    }
    JOB_dwCounter = counter;
    if (CONF_S_CloseFile(h) != 1) {
      EVENT_LOG_TRACE(18, JOB, "JOB_S_GetInProgressParameters: Can't close file [%s][%d]\n", szMGRInprogress, h);
      return 0;
    }
  }
  // 2: every job of the file, oldest first.
  std::vector<DWORD> kept;
  std::vector<DWORD> moved;
  for (DWORD id : JobsOfFile()) {
    char mirror[JOB_BROWSE_LOCATIONS_SIZE];
    JOB_ReadLocationListForMirror(id, szMGRInprogress, mirror);
    const std::string title = Title(id);
    long type = 0, subType = 0, state = JOB_NO_STATE, repair = 0, subState = 0, policy = -1, continuous = 0;
    DWORD volume = 0;
    bool turnedToFailed = false, added = false;
    DWORD baseJob = 0;
    {
      JOB_CONF_LOCK lock;
      int h = CONF_S_OpenFile(szMGRInprogress, CONF_OPEN_EXISTING, 1);
      if (h == -1) {
        EVENT_LOG_TRACE(18, JOB, "JOB_S_GetInProgressParameters: Can't open file [%s] \n", szMGRInprogress);
        kept.push_back(id);
        continue;
      }
      // The job's changes of the file are written together when it closes.
      CONF_S_BeginChanges(h);
      policy = ReadNumber(h, title, "Action ITEM", -1);
      if (policy != -1) CONF_S_RemoveTitle(h, ("ACTION ITEM" + std::to_string(policy)).c_str());
      type = ReadNumber(h, title, "Type", 0);
      subType = ReadNumber(h, title, "Sub-Type", 0);
      state = ReadNumber(h, title, "State", JOB_NO_STATE);
      repair = ReadNumber(h, title, "Is a repair job", 0);
      subState = ReadNumber(h, title, "Sub State", 0);
      char text[JOB_PROPERTY_LINE_SIZE + 1];
      if (Read(h, title, "Volume ID", text, sizeof text)) {
        volume = static_cast<DWORD>(strtoul(text, nullptr, 16));
      } else if (Read(h, title, "Class user friendly name", text, sizeof text)) {
        const char* s = strstr(text, "Signature ");
        unsigned v = 0;
        if (s && sscanf(s, "Signature %x on", &v) == 1) volume = v;
      }
      continuous = ReadNumber(h, title, "Continuous snapshot", 0);
      baseJob = static_cast<DWORD>(ReadNumber(h, title, "Base Job", 0));
      // 3: a job that did not complete is recorded as failed.
      if (state != JOB_STATE_COMPLETED || subState != 0) {
        if (continuous) {
          long operation = ReadNumber(h, title, "Last CDP Operation time", 0);
          long end = ReadNumber(h, title, "Cont end time", 0);
          if (end == 0 && operation != 0) {
            char value[16];
            snprintf(value, sizeof value, "%.10ld", operation);
            CONF_S_WriteString(h, title.c_str(), "Cont end time", value);
          }
        }
        CONF_S_WriteString(h, title.c_str(), "State", std::to_string(JOB_STATE_FAILED).c_str());
        state = JOB_STATE_FAILED;
        turnedToFailed = true;
        AddChainToRetryIfNeeded(id, static_cast<INT>(policy), volume);
      }
      // 4: the section becomes the job's history record.
      EVENT_LOG_TRACE(14, JOB,
                      "JOB_S_GetInProgressParameters: job [%d] will be added to the history (From the inprogress "
                      "file) \n",
                      static_cast<int>(id));
      std::string record = SectionAsRecord(h, title, id);
      if (!record.empty()) {
        // A job killed after its policy run wrote its history record but
        // before its section left this file has both. The database deletes
        // only a locked record: without the lock the old record stayed, the
        // add below was refused and the job stayed in this file for good.
        if (!QVDB_ACCESS_S_IsJobExist(QVDB_ACCESS_pvHistoryDB, id)) {
          EVENT_LOG_TRACE(10, JOB, "JOB_S_GetInProgressParameters: job [%d] has no history record yet\n",
                          static_cast<int>(id));
        } else if (!QVDB_ACCESS_S_LockJob(QVDB_ACCESS_pvHistoryDB, id)) {
          EVENT_LOG_TRACE(18, JOB, "JOB_S_GetInProgressParameters: Can't lock the history record of job [%d]\n",
                          static_cast<int>(id));
        } else if (!QVDB_ACCESS_S_RemoveJob(QVDB_ACCESS_pvHistoryDB, id)) {
          QVDB_ACCESS_S_UnLockJob(QVDB_ACCESS_pvHistoryDB, id);
          EVENT_LOG_TRACE(18, JOB, "JOB_S_GetInProgressParameters: Can't remove the history record of job [%d]\n",
                          static_cast<int>(id));
        }
        if (QVDB_ACCESS_S_AddJob(QVDB_ACCESS_pvHistoryDB, id, record.c_str())) {
          added = QVDB_ACCESS_S_CommitJob(QVDB_ACCESS_pvHistoryDB, id) == 1;
          if (!added)
            EVENT_LOG_TRACE(18, JOB, "JOB_S_GetInProgressParameters: Failed QVDB_ACCESS_S_CommitJob for %d\n",
                            static_cast<int>(id));
        } else {
          EVENT_LOG_TRACE(18, JOB, "JOB_S_GetInProgressParameters: Failed QVDB_ACCESS_S_AddJob for %d\n",
                          static_cast<int>(id));
        }
      }
      // 5: the section goes only once the history holds the job; otherwise
      // the job stays for the next start.
      if (added) CONF_S_RemoveTitle(h, title.c_str());
      CONF_S_CloseFile(h);
    }
    if (!added) {
      kept.push_back(id);
      continue;
    }
    moved.push_back(id);
    JOB_S_RemoveJobFromIndex(id, 0);
    // 6.
    if (repair && type == JOB_TYPE_SNAPSHOT &&
        (subType == JOB_SUB_TYPE_FULL || subType == JOB_SUB_TYPE_INCREMENTAL || subType == JOB_SUB_TYPE_DIFFERENTIAL))
      STATE_S_ClearChainStatus(static_cast<DWORD>(policy), volume, JOB_CHAINS_NEED_REPAIR_STATUS);
    // 7.
    if (continuous) {
      // A continuous snapshot found unfinished failed: its continuous states follow.
      if (turnedToFailed && !CONT_JOB_S_UpdateCDPStatesAfterAbortJob(id, baseJob))
        EVENT_LOG_TRACE(14, JOB, "JOB_S_GetInProgressParameters: Can't CONT_JOB_S_UpdateCDPStatesAfterAbortJob [%d]\n",
                        static_cast<int>(id));
      JOB_S_UpdateJobInIndex(id, JOB_BROWSE_INFO_FROM_HISTORY, 0, 0);
      JOB_S_WriteJobHistoryRecordFile(id);
      STATE_S_ClearChainStatus(static_cast<DWORD>(policy), volume, JOB_LAST_SUCCESSFUL_SNAPSHOT_STATUS);
    } else {
      JOB_S_UpdateJobInIndex(id, JOB_BROWSE_INFO_FROM_HISTORY, 1, 0);
      if (turnedToFailed) JOB_S_RemoveJobDirectoryFromRepository(id, 1, 0, mirror, 0, 1, 0);
    }
  }
  // 3: the list of the file.
  {
    JOB_CONF_LOCK lock;
    int h = CONF_S_OpenFile(szMGRInprogress, CONF_OPEN_EXISTING, 1);
    if (h != -1) {
      CONF_S_BeginChanges(h);
      if (kept.empty()) {
        CONF_S_RemoveList(h, JOB_INPROGRESS_PARAMETERS_TITLE, JOB_INPROGRESS_LIST_SUBJECT);
      } else {
        for (DWORD id : moved)
          CONF_S_RemoveFromList(h, JOB_INPROGRESS_PARAMETERS_TITLE, JOB_INPROGRESS_LIST_SUBJECT, Title(id).c_str());
      }
      CONF_S_CloseFile(h);
    }
    if (!MGR_S_RedundantConfigurationFile(szMGRInprogress, 1))
      EVENT_LOG_TRACE(14, JOB, "JOB_S_GetInProgressParameters: Can't MGR_S_RedundantConfigurationFile [%s]\n",
                      szMGRInprogress);
    if (szMGRState[0] && !MGR_S_RedundantConfigurationFile(szMGRState, 1))
      EVENT_LOG_TRACE(14, JOB, "JOB_S_GetInProgressParameters: Can't MGR_S_RedundantConfigurationFile [%s]\n",
                      szMGRState);
  }
  JOB_RemoveFailedToBeDeletedJobs();
  JOB_ReportUndocumentedJobsInRepository();
  return 1;
}

int JOB_S_GetListOfRelevantDatabases(DWORD dwJobID, LIST_ENTRY* psList) {
  if (!psList) return 0;
  JOB_CONF_LOCK lock;
  int h = JOB_OpenForReading(szMGRInprogress);
  if (h == -1) return 0;
  const std::string title = Title(dwJobID);
  char name[JOB_AGENT_NAME_SIZE];
  DWORD len = sizeof name;
  for (int32_t c = CONF_S_ReadFirstInList(h, title.c_str(), "Databases list", name, &len); c;
       len = sizeof name, c = CONF_S_ReadNextInList(h, c, name, &len)) {
    auto* node = static_cast<JOB_DATABASE_NAME_def*>(MEM_S_GetChunk(&JOB_sDatabaseNamesMemoryPool));
    if (!node) continue;
    snprintf(node->szName, sizeof node->szName, "%.*s", static_cast<int>(sizeof node->szName - 1), name);
    M_SemaphoreTake(JOB_hDatabasesListsSemaphore);
    InsertTailList(psList, &node->sListEntry);
    M_SemaphoreGive(JOB_hDatabasesListsSemaphore);
  }
  CONF_S_CloseFile(h);
  return 1;
}

int JOB_S_FreeDatabasesList(LIST_ENTRY* psList) {
  if (!psList || !psList->Flink) return 1;
  int ok = 1;
  if (JOB_hDatabasesListsSemaphore) M_SemaphoreTake(JOB_hDatabasesListsSemaphore);
  while (!IsListEmpty(psList)) {
    LIST_ENTRY* e = RemoveHeadList(psList);
    if (!MEM_S_FreeChunk(&JOB_sDatabaseNamesMemoryPool, CONTAINING_RECORD(e, JOB_DATABASE_NAME_def, sListEntry)))
      ok = 0;
  }
  if (JOB_hDatabasesListsSemaphore) M_SemaphoreGive(JOB_hDatabasesListsSemaphore);
  return ok;
}

int JOB_ReadLocationListForMirror(DWORD dwJobID, const char* pszPath, char* pszText) {
  pszText[0] = 0;
  JOB_CONF_LOCK lock;
  int h = JOB_OpenForReading(pszPath);
  if (h == -1) return 0;
  const std::string title = Title(dwJobID);
  if (ReadNumber(h, title, "Enable soft mirror", 0) == 1) Read(h, title, "Repository Locations", pszText,
                                                             JOB_BROWSE_LOCATIONS_SIZE);
  CONF_S_CloseFile(h);
  return 1;
}

int JOB_ReportUndocumentedJobsInRepository(void) {
  // Without a location list there is no repository folder to look at.
  if (!REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore) return 1;
  if (MGR_hJobQueuesProtectionSemaphore) M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_CONF_LOCK lock;
  char report[MAX_PATH * 2 + 64];  // the data folder and the report's name
  snprintf(report, sizeof report, "%s/%s", szFilesPath, JOB_UNDOCUMENTED_FILE_NAME);
  int h = -1, count = 0, result = 1;
  for (const char* root = REP_FSI_S_GetNextRepositoryLocation(nullptr); root && result;
       root = REP_FSI_S_GetNextRepositoryLocation(root)) {
    char folder[MAX_PATH * 2];
    if (!PLAT_MapPath(root, folder, sizeof folder)) continue;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      const std::string name = entry.path().filename().string();
      unsigned id = 0;
      char rest = 0;
      if (sscanf(name.c_str(), "JOB%u%c", &id, &rest) != 1 || !id) continue;
      if (JOB_S_GetActiveJobByID(id) || QVDB_ACCESS_S_IsJobExist(QVDB_ACCESS_pvHistoryDB, id) == 1) continue;
      if (h == -1) {
        ml_unlink(report);
        h = CONF_S_OpenFile(report, CONF_OPEN_ALWAYS, 1);
        if (h == -1) {
          EVENT_LOG_TRACE(18, JOB, "JOB_S_CleanUndocumentedJobsFromRepository: CONF_S_OpenFile failed for file [%s]\n",
                          report);
          result = 0;
          break;
        }
      }
      if (CONF_S_WriteToList(h, "Undocumented Jobs", "Job List", name.c_str()) != 1)
        EVENT_LOG_TRACE(10, JOB, "JOB_S_CleanUndocumentedJobsFromRepository: Can't list [%s]\n", name.c_str());
      ++count;
    }
  }
  if (h != -1) {
    CONF_S_CloseFile(h);
    CLOG_Add(JOB_MSG_UNDOCUMENTED_JOBS, count, report);
    EVENT_LOG_TRACE(18, JOB, "JOB_S_CleanUndocumentedJobsFromRepository: Found and reported %d undocumented Jobs\n",
                    count);
  }
  if (MGR_hJobQueuesProtectionSemaphore) M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return result;
}
