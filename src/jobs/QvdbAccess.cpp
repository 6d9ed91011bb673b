// The history database's C interface, its start-up and the conversion of an
// older sectioned history file.
#include "jobs/QvdbAccess.h"

#include "jobs/Qvdb.h"
#include "jobs/QvdbCachePools.h"
#include "manager/MGR.h"
#include "platform/mlFileFunctions.h"
#include "foundation/RepFSI.h"
#include "foundation/EventLog.h"
#include "service/Init.h"
#include "service/Versions.h"

#include <cerrno>
#include <cstring>
#include <string>

// Stays null until QVDB_ACCESS_S_InitializeStep succeeds. The record operations below refuse a
// null handle, so calling one too early gives a trace line and a failure value rather than a
// crash.
void* QVDB_ACCESS_pvHistoryDB = nullptr;

// ---------------------------------------------------------------------------
// Start-up

void* QVDB_S_Init(DWORD dwCapacity, DWORD dwBuckets, DWORD dwBatch, KZ_INFRASTRUCTURE::IFileIO* piFile,
                  KZ_INFRASTRUCTURE::ILogger* piLogger, KZ_INFRASTRUCTURE::IObjectFactory* piLockFactory,
                  KZ_INFRASTRUCTURE::IMemoryMgrObject* piElementPool, KZ_INFRASTRUCTURE::IMemoryMgrObject* piLRUPool,
                  KZ_INFRASTRUCTURE::IMemoryMgrObject* piHashPool, KZ_INFRASTRUCTURE::IMemoryMgrObject* piRecordPool,
                  KZ_INFRASTRUCTURE::IMemoryMgrObject* piStringPool) {
  // The nothrow form turns a failed allocation into a null result, which callers test for, instead
  // of an exception.
  CDBAccess* db = new (std::nothrow) CDBAccess();
  if (!db) return nullptr;
  if (!db->Init(dwCapacity, dwBuckets, dwBatch, piFile, piLogger, piLockFactory, piElementPool, piLRUPool, piHashPool,
                piRecordPool, piStringPool)) {
    if (piLogger) piLogger->trace(KZ_INFRASTRUCTURE::eLogError, "QVDB_S_Init: failed CDBAccess Init\n");
    // A database whose Init failed is destroyed here, so a non-null handle has been through a
    // successful Init.
    delete db;
    return nullptr;
  }
  return db;
}

// The cast back to CDBAccess is needed for the destructor to run; a null handle is harmless.
// QVDB_ACCESS_pvHistoryDB is not cleared here, so it must not be used again if it was the handle
// destroyed.
void QVDB_S_Destroy(void* pvHandle) { delete static_cast<CDBAccess*>(pvHandle); }

void* QVDB_ACCESS_S_Initialize(void) {
  // The pools live as long as the process: the record and string classes
  // keep pointing at them.
  static MemPoolObj* recordPool = new MemPoolObj();
  static MemPoolObj* stringPool = new MemPoolObj();
  // The list pool is passed twice, as the LRU pool and as the hash pool, so both kinds of node
  // come from one pool. The static pools above are made on the first call and reused by later
  // ones.
  return QVDB_S_Init(QVDB_CACHE_CAPACITY, QVDB_CACHE_BUCKETS, QVDB_CACHE_SWAP_OUT_BATCH, &serverFileIO, &QVDB_Logger,
                     &serverSemaphoreFactory, &CacheManagerElementMemPool, &CacheManagerElementListMemPool,
                     &CacheManagerElementListMemPool, recordPool, stringPool);
}

int QVDB_ACCESS_S_InitializeStep(void) {
  // Repeating the step succeeds without making a second database; after a failure the handle is
  // still null and the step can be tried again.
  if (QVDB_ACCESS_pvHistoryDB) return 1;
  QVDB_ACCESS_pvHistoryDB = QVDB_ACCESS_S_Initialize();
  return QVDB_ACCESS_pvHistoryDB != nullptr;
}

void QVDB_FillVersionHeader(char* pBuffer, const char* pszVersion) {
  memset(pBuffer, ' ', QVDB_HEADER_SIZE);
  char text[QVDB_HEADER_SIZE];
  int n = snprintf(text, sizeof text, "VERSION=%s", pszVersion);
  if (n < 0) n = 0;
  // snprintf returns the length the full text would have had, which can exceed the buffer. The cap
  // keeps the copy inside what was really written: at most 1,023 characters of the 1,024.
  if (n > static_cast<int>(QVDB_HEADER_SIZE) - 1) n = QVDB_HEADER_SIZE - 1;
  // The terminating null is left out, so the header holds printable text and newlines only.
  memcpy(pBuffer, text, static_cast<size_t>(n));
  for (unsigned i = static_cast<unsigned>(n); i < QVDB_HEADER_SIZE; i += QVDB_LINE_BLOCK) pBuffer[i] = '\n';
  // The stepping above need not land on the last byte, so it is set separately; whatever follows
  // the header then starts on a new line.
  pBuffer[QVDB_HEADER_SIZE - 1] = '\n';
}

// The stream stays open and belongs to the caller. A result of 1 means the bytes were accepted by
// the stream, not yet that they reached the disk.
int QVDB_AddVersionHeaderToFile(FILE* pStream) {
  if (!pStream) return 0;
  char header[QVDB_HEADER_SIZE];
  QVDB_FillVersionHeader(header, VERSION_SERVER_TEXT);
  return fwrite(header, 1, sizeof header, pStream) == sizeof header ? 1 : 0;
}

int QVDB_AddTraceToLog(int iSeverity, const char* pszText) {
  if (!CDBAccess::QVDB_piLogger || !pszText) return 0;
  // The text goes through "%s" so that percent signs in it are not taken as format directives.
  CDBAccess::QVDB_piLogger->trace(static_cast<KZ_INFRASTRUCTURE::eLogSeverity>(iSeverity), "%s", pszText);
  return 1;
}

// ---------------------------------------------------------------------------
// Conversion of an older sectioned file

namespace {

bool StartsWith(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// Creates a file holding only the header; 1 or 0 (traced).
int WriteHeaderOnlyFile(const char* pszPath, const char* pszMode) {
  // Both modes in use, "wb" from CreateFresh and "wb+" from QVDB_Convert, empty a file that is
  // already there.
  FILE* f = ml_fopen(pszPath, pszMode);
  if (!f) {
    // The mode only selects the wording of the trace; both cases fail the same way.
    if (strcmp(pszMode, "wb") == 0)
      EVENT_LOG_TRACE(18, MGR, "QVDB_S_Convert: Can't create file [%s], due to error [%d]\n", pszPath, errno);
    else
      EVENT_LOG_TRACE(18, MGR, "QVDB_S_Convert: Failed opening file %s\n", pszPath);
    return 0;
  }
  if (!QVDB_AddVersionHeaderToFile(f)) {
    fclose(f);
    EVENT_LOG_TRACE(18, MGR, "QVDB_S_Convert: Failed QVDB_S_AddVersionHeaderToFile on file [%s]\n", pszPath);
    return 0;
  }
  // Buffered bytes are flushed by fclose, so a full disk may show up only here. That is why its
  // result counts as part of the write.
  if (fclose(f) != 0) {
    EVENT_LOG_TRACE(18, MGR, "QVDB_S_Convert: Failed QVDB_S_AddVersionHeaderToFile on file [%s]\n", pszPath);
    return 0;
  }
  return 1;
}

// Handles a first start with no history file: write the header, load the file, commit, then set
// the install marker. The marker comes last because QVDB_Convert treats a marked but absent file
// as an error; if the file can't be created, the next start may try again.
int CreateFresh(void* pvHandle, const char* pszPath, int* pflCreated) {
  EVENT_LOG_TRACE(4, MGR, "QVDB_S_Convert: The file [%s] does not exist, creating it.\n", pszPath);
  if (!WriteHeaderOnlyFile(pszPath, "wb")) return 0;
  if (!QVDB_ACCESS_S_FileLoad(pvHandle, pszPath)) {
    EVENT_LOG_TRACE(18, MGR, "QVDB_S_Convert: Failed QVDB_ACCESS_S_FileLoad after creating from scratch\n");
    return 0;
  }
  if (!QVDB_ACCESS_S_Commit(pvHandle, 1)) {
    EVENT_LOG_TRACE(18, MGR, "QVDB_S_Convert: QVDB_ACCESS_S_Commit failed for file %s after creation\n", pszPath);
    return 0;
  }
  if (!MGR_S_SetInstallTxt(QVDB_INSTALL_MARKER_HISTORY)) {
    EVENT_LOG_TRACE(18, MGR, "QVDB_S_Convert: MGR_S_SetInstallTxt failed for file %s after creation\n", pszPath);
    return 0;
  }
  *pflCreated = 1;
  // The database stays in use from here: with the created flag set, QVDB_S_ConvertFilesToQVDBStyle
  // skips its own load.
  return 1;
}

// Moves the job sections, from the first one (its title in pszLine), into
// the database as records; 1 or 0 (traced).
int ConvertSections(void* pvHandle, FILE* pOld, const char* pszPath, char* pszLine, uint32_t dwFirstID) {
  // text gathers the lines of the section being read, id is the job it belongs to, and current is
  // the line to append next. A section can only be stored once the following title or the end of
  // the file is seen, so the loop always works one line ahead.
  uint32_t id = dwFirstID;
  std::string text;
  std::string current = pszLine;
  for (;;) {
    // Blank lines are dropped and don't count towards the record size.
    if (current != "\n") {
      // The size is tested before appending, so a record of exactly QVDB_RECORD_SIZE bytes still
      // passes. One that is longer stops the whole conversion instead of being cut.
      if (text.size() + current.size() > QVDB_RECORD_SIZE) {
        EVENT_LOG_TRACE(18, MGR, "QVDB_S_Convert: The created job record size: %d has exceeded the record MAX size %d.\n",
                        static_cast<int>(text.size() + current.size()), static_cast<int>(QVDB_RECORD_SIZE));
        return 0;
      }
      text += current;
    }
    bool have = fgets(pszLine, QVDB_CONVERT_LINE_SIZE, pOld) != nullptr;
    // These sections hold no job data and are skipped: lines are read until one starts neither
    // with a tab nor with "History JOBS". That line stays in pszLine and is then judged like any
    // other. Reaching the end of the file while skipping is treated as corruption.
    if (have && (StartsWith(pszLine, "Databases list") || StartsWith(pszLine, "[Parameters]"))) {
      do {
        if (!fgets(pszLine, QVDB_CONVERT_LINE_SIZE, pOld)) {
          EVENT_LOG_TRACE(18, MGR, "QVDB_S_Convert: Failed reading irrelevant section from corrupted history file %s\n",
                          pszPath);
          return 0;
        }
      } while (pszLine[0] == '\t' || StartsWith(pszLine, "History JOBS"));
    }
    // Any line not starting with '[' still belongs to the current section.
    if (have && pszLine[0] != '[') {
      current = pszLine;
      continue;
    }
    // The section is complete, because a new one begins or the file has ended. The last job is
    // stored here too, before the return below.
    if (!QVDB_ACCESS_S_AddJob(pvHandle, id, text.c_str())) {
      EVENT_LOG_TRACE(18, MGR, "QVDB_S_Convert: QVDB_ACCESS_S_AddJob failed for job %d\n", static_cast<int>(id));
      return 0;
    }
    if (!have) return 1;
    uint32_t next = 0;
    // A bracketed line that isn't a job title fails the conversion, since the lines after it could
    // not be assigned to a job.
    if (!CRecord::ScanTitle(pszLine, &next)) {
      EVENT_LOG_TRACE(18, MGR, "QVDB_S_Convert: QVDB_ACCESS_S_AddJob failed after job %d\n", static_cast<int>(id));
      return 0;
    }
    if (next == 0) {
      EVENT_LOG_TRACE(18, MGR, "QVDB_S_Convert: QVDB_ACCESS_S_AddJob failed on job 0 after job %d\n",
                      static_cast<int>(id));
      return 0;
    }
    // The title just read becomes the first line of the next record. With titles for jobs 5 and 8,
    // meeting the second title stores job 5, then id becomes 8 and text restarts from that title.
    id = next;
    text.clear();
    current = pszLine;
  }
}

}  // namespace

// Ends in one of three successful states: a missing file was created and loaded (*pflCreated is
// 1), the file already had a version header and was left alone, or it was rewritten in the new
// style. In the last two *pflCreated is 0 and the caller still has to load the file.
int QVDB_Convert(void* pvHandle, const char* pszPath, int* pflCreated) {
  int createdDummy = 0;
  if (!pflCreated) pflCreated = &createdDummy;
  *pflCreated = 0;
  // The name may appear anywhere in the path, so a full path is accepted.
  if (!pszPath || !strstr(pszPath, QVDB_HISTORY_FILE_NAME)) {
    EVENT_LOG_TRACE(18, MGR, "QVDB_S_Convert: QVDB does not support file [%s]\n", pszPath ? pszPath : "");
    return 0;
  }
  // The marker tells a first start, where a missing file is normal, from a history that has been
  // lost.
  const int marked = MGR_S_CheckInstallTxt(QVDB_INSTALL_MARKER_HISTORY);
  FILE* old = ml_fopen(pszPath, "rb");
  if (!old) {
    // errno has to be read straight after the failed open. Only ENOENT means that the file is
    // absent; with other errors it may exist, and creating a new one would overwrite it.
    if (errno != ENOENT) {
      EVENT_LOG_TRACE(18, MGR, "QVDB_S_Convert: Failed opening file %s\n", pszPath);
      return 0;
    }
    if (marked) {
      EVENT_LOG_TRACE(18, MGR, "QVDB_S_Convert: File [%s] does not exist, when it should\n", pszPath);
      return 0;
    }
    return CreateFresh(pvHandle, pszPath, pflCreated);
  }
  if (!marked) {
    EVENT_LOG_TRACE(4, MGR, "QVDB_S_Convert: File [%s] exists\n", pszPath);
    // An existing file is marked as soon as it is found, so that its later disappearance is
    // reported instead of being covered by a new empty history.
    if (!MGR_S_SetInstallTxt(QVDB_INSTALL_MARKER_HISTORY)) {
      fclose(old);
      EVENT_LOG_TRACE(18, MGR, "QVDB_S_Convert: MGR_S_SetInstallTxt failed for file %s after creation\n", pszPath);
      return 0;
    }
  }
  char line[QVDB_CONVERT_LINE_SIZE];
  bool atJob = false;
  uint32_t firstID = 0;
  // Looks for whichever comes first, a version line or a job title. Lines ahead of the first title
  // are not carried over.
  while (fgets(line, sizeof line, old)) {
    int a = 0, b = 0, c = 0, d = 0;
    if (sscanf(line, "VERSION=%d.%d.%d.%d\n", &a, &b, &c, &d) == 4) {
      EVENT_LOG_TRACE(4, MGR, "QVDB_S_Convert: New style history file\n");
      fclose(old);
      return 1;
    }
    if (CRecord::ScanTitle(line, &firstID)) {
      atJob = true;
      break;
    }
  }
  // Job ID 0 is refused by the record operations, so the conversion stops before any file is
  // changed.
  if (atJob && firstID == 0) {
    fclose(old);
    EVENT_LOG_TRACE(18, MGR, "QVDB_S_Convert: Job 0 exists in the file\n");
    return 0;
  }
  // The new content is built in a file beside the old one, so a failure up to and including the
  // commit leaves the original under its own name.
  const std::string newPath = std::string(pszPath) + ".new";
  ml_DeleteFile(newPath.c_str());
  if (!WriteHeaderOnlyFile(newPath.c_str(), "wb+")) {
    fclose(old);
    return 0;
  }
  // Without a job title there are no records to move, and the header-only file is the whole
  // result.
  if (atJob) {
    if (!QVDB_ACCESS_S_FileLoad(pvHandle, newPath.c_str())) {
      fclose(old);
      EVENT_LOG_TRACE(18, MGR,
                      "QVDB_S_Convert: Failed QVDB_ACCESS_S_FileLoad of the new style history with only a header\n");
      return 0;
    }
    // line already holds the first title, and the stream stands just after it; the conversion
    // needs both to start with a whole section.
    int ok = ConvertSections(pvHandle, old, pszPath, line, firstID);
    if (!ok) {
      fclose(old);
      return 0;
    }
  }
  fclose(old);
  // The commit must precede the moves, because the records added above went to the database loaded
  // from the ".new" path.
  if (!QVDB_ACCESS_S_Commit(pvHandle, 0)) {
    EVENT_LOG_TRACE(18, MGR, "QVDB_S_Convert: QVDB_ACCESS_S_Commit failed for file %s\n", pszPath);
    return 0;
  }
  const std::string saved = std::string(pszPath) + ".saved";
  const std::string sig = std::string(pszPath) + ".sig";
  const std::string sigSaved = sig + ".saved";
  // The old file moves aside first to free its name for the new one. For "history.txt" the steps
  // are: "history.txt" to "history.txt.saved", "history.txt.new" to "history.txt", and
  // "history.txt.sig" to "history.txt.sig.saved". Earlier saved copies are deleted beforehand to
  // make way, so only the latest is kept.
  ml_DeleteFile(saved.c_str());
  ml_MoveFile(pszPath, saved.c_str());
  ml_MoveFile(newPath.c_str(), pszPath);
  ml_DeleteFile(sigSaved.c_str());
  ml_MoveFile(sig.c_str(), sigSaved.c_str());
  // The flag is global, so it is raised for this single call and lowered again whatever the
  // result, which is also the result of the conversion.
  GEN_flForceRedundentConfigurationFiles = 1;
  int result = MGR_S_RedundantConfigurationFile(pszPath, 1);
  GEN_flForceRedundentConfigurationFiles = 0;
  return result;
}

// Needs QVDB_ACCESS_pvHistoryDB to be set, so QVDB_ACCESS_S_InitializeStep has to run first.
// Having no repository counts as success, and nothing is loaded then.
int QVDB_S_ConvertFilesToQVDBStyle(void) {
  MGR_ResetInformation();
  if (REPLIB_MGR_eRepositoryStatus == REPLIB_MGR_STATUS_NO_REPOSITORY) {
    EVENT_LOG_TRACE(4, MGR, "QVDB_S_ConvertFilesToQVDBStyle: No need for files conversion, while there is no repository\n");
    return 1;
  }
  int created = 0;
  if (!QVDB_Convert(QVDB_ACCESS_pvHistoryDB, szMGRHistory, &created)) {
    EVENT_LOG_TRACE(18, MGR, "QVDB_S_ConvertFilesToQVDBStyle: Failed QVDB_S_Convert on %s\n", szMGRHistory);
    return 0;
  }
  // A file just created is already loaded; a converted or already new-style one is loaded here.
  if (!created && !QVDB_ACCESS_S_FileLoad(QVDB_ACCESS_pvHistoryDB, szMGRHistory)) {
    EVENT_LOG_TRACE(18, MGR, "QVDB_S_ConvertFilesToQVDBStyle: Failed QVDB_ACCESS_S_FileLoad on file %s to the QVDB lib\n",
                    szMGRHistory);
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Record operations

namespace {

// The database's logger may not be set when a handle is refused, so the line then goes to the
// event log.
void GuardLine(const char* pszName, const char* pszWhat) {
  if (CDBAccess::QVDB_piLogger)
    CDBAccess::QVDB_piLogger->trace(KZ_INFRASTRUCTURE::eLogError, "\n\n%s: %s", pszName, pszWhat);
  else
    EVENT_LOG_TRACE(18, LIB, "\n\n%s: %s", pszName, pszWhat);
}

// The guards: the database and, for record operations, a job ID other than 0.
CDBAccess* Guarded(void* pvHandle, const char* pszName) {
  if (!pvHandle) {
    GuardLine(pszName, "QVDB_S_ NULL\n\n");
    return nullptr;
  }
  // The cast can't check the type: the handle must be one returned by QVDB_S_Init.
  return static_cast<CDBAccess*>(pvHandle);
}

CDBAccess* GuardedJob(void* pvHandle, DWORD dwJobID, const char* pszName) {
  CDBAccess* db = Guarded(pvHandle, pszName);
  // A null handle has already been traced by Guarded; testing db first avoids a second line.
  if (db && dwJobID == 0) {
    GuardLine(pszName, "Usage in job ID 0 is forbidden\n");
    return nullptr;
  }
  return db;
}

// The format must take exactly one %d. Unlike GuardLine, this stays silent when there is no
// logger.
void Info(const char* pszFormat, DWORD dwJobID) {
  if (CDBAccess::QVDB_piLogger)
    CDBAccess::QVDB_piLogger->trace(KZ_INFRASTRUCTURE::eLogInformation, pszFormat, static_cast<int>(dwJobID));
}

}  // namespace

int QVDB_S_Load(void* pvHandle, const char* pszPath) {
  CDBAccess* db = Guarded(pvHandle, "QVDB_S_Load");
  // A null path fails without a trace line; only the null handle is reported.
  if (!db || !pszPath) return 0;
  if (CDBAccess::QVDB_piLogger) CDBAccess::QVDB_piLogger->trace(KZ_INFRASTRUCTURE::eLogInformation, "\n\nQVDB_S_Load\n\n");
  return db->Open(pszPath);
}

int QVDB_S_Commit(void* pvHandle, int iCommit) {
  CDBAccess* db = Guarded(pvHandle, "QVDB_S_Commit");
  return db ? db->Close(iCommit) : 0;
}

int QVDB_S_AddJob(void* pvHandle, DWORD dwJobID, const char* pszRecord) {
  CDBAccess* db = GuardedJob(pvHandle, dwJobID, "QVDB_S_AddJob");
  // The final 0 goes with a ready record text, where QVDB_S_CreateJob passes no text and 1.
  return db ? db->AddRecord(dwJobID, pszRecord, 0) : 0;
}

int QVDB_S_CreateJob(void* pvHandle, DWORD dwJobID) {
  CDBAccess* db = GuardedJob(pvHandle, dwJobID, "QVDB_S_CreateJob");
  return db ? db->AddRecord(dwJobID, nullptr, 1) : 0;
}

int QVDB_S_DeleteJob(void* pvHandle, DWORD dwJobID) {
  CDBAccess* db = GuardedJob(pvHandle, dwJobID, "QVDB_S_DeleteJob");
  if (!db) return 0;
  // Traced before the call, so the attempt is logged even if the deletion fails.
  Info("QVDB_S_DeleteJob: %d\n", dwJobID);
  return db->DeleteRecord(dwJobID);
}

int QVDB_S_CommitJob(void* pvHandle, DWORD dwJobID) {
  CDBAccess* db = GuardedJob(pvHandle, dwJobID, "QVDB_S_CommitJob");
  return db ? db->CommitRecord(dwJobID) : 0;
}

int QVDB_S_LockJob(void* pvHandle, DWORD dwJobID) {
  CDBAccess* db = GuardedJob(pvHandle, dwJobID, "QVDB_S_LockJob");
  return db ? db->LockRecord(dwJobID) : 0;
}

int QVDB_S_UnLockJob(void* pvHandle, DWORD dwJobID) {
  CDBAccess* db = GuardedJob(pvHandle, dwJobID, "QVDB_S_UnLockJob");
  return db ? db->UnLockRecord(dwJobID) : 0;
}

// A refused handle or job ID also gives 0, so 0 alone doesn't prove that the record is absent.
int QVDB_S_IsJobExist(void* pvHandle, DWORD dwJobID) {
  CDBAccess* db = GuardedJob(pvHandle, dwJobID, "QVDB_S_IsJobExist");
  return db ? db->IsRecordExist(dwJobID) : 0;
}

int QVDB_S_SetString(void* pvHandle, DWORD dwJobID, const char* pszKey, const char* pszValue) {
  CDBAccess* db = GuardedJob(pvHandle, dwJobID, "QVDB_S_SetString");
  return db ? db->SetRecordProperty(dwJobID, pszKey, pszValue) : 0;
}

int QVDB_S_GetString(void* pvHandle, DWORD dwJobID, const char* pszKey, char* pszBuffer, DWORD* pdwLength) {
  CDBAccess* db = GuardedJob(pvHandle, dwJobID, "QVDB_S_GetString");
  if (!db || !pdwLength) return 0;
  // DWORD and uint32_t may be different types, so the length passes through a local instead of a
  // pointer cast. It is written back whether or not the call succeeded.
  uint32_t length = *pdwLength;
  int r = db->GetRecordProperty(dwJobID, pszKey, pszBuffer, &length);
  *pdwLength = length;
  return r;
}

int QVDB_S_RemoveProperty(void* pvHandle, DWORD dwJobID, const char* pszKey) {
  CDBAccess* db = GuardedJob(pvHandle, dwJobID, "QVDB_S_RemoveProperty");
  if (!db) return 0;
  Info("QVDB_S_RemoveProperty: %d\n", dwJobID);
  return db->RemoveRecordProperty(dwJobID, pszKey);
}

int QVDB_S_DumpJob(void* pvHandle, DWORD dwJobID, char* pBuffer, DWORD dwLength) {
  CDBAccess* db = GuardedJob(pvHandle, dwJobID, "QVDB_S_DumpJob");
  return db ? db->DumpRecord(dwJobID, pBuffer, dwLength) : 0;
}

// Refusals give QVDB_NO_ID, not 0, so a loop over the jobs must compare with that value. It can't
// be started from 0 either.
DWORD QVDB_S_GetNextJobID(void* pvHandle, DWORD dwJobID) {
  CDBAccess* db = Guarded(pvHandle, "QVDB_S_GetNextJobID");
  if (!db) return QVDB_NO_ID;
  if (dwJobID == 0) {
    GuardLine("QVDB_S_GetNextJobID", "Job ID 0 does not exist\n");
    return QVDB_NO_ID;
  }
  return db->GetNextRecordID(dwJobID);
}

void QVDB_S_Dump(void* pvHandle) {
  CDBAccess* db = Guarded(pvHandle, "QVDB_S_Dump");
  if (db) db->Dump();
}

// These forwarders add no checks of their own. Some names differ between the layers: RemoveJob
// leads to DeleteJob, and the record property calls lead to SetString and GetString.
int QVDB_ACCESS_S_FileLoad(void* h, const char* p) { return QVDB_S_Load(h, p); }
int QVDB_ACCESS_S_Commit(void* h, int c) { return QVDB_S_Commit(h, c); }
int QVDB_ACCESS_S_AddJob(void* h, DWORD id, const char* r) { return QVDB_S_AddJob(h, id, r); }
int QVDB_ACCESS_S_CreateJob(void* h, DWORD id) { return QVDB_S_CreateJob(h, id); }
int QVDB_ACCESS_S_RemoveJob(void* h, DWORD id) { return QVDB_S_DeleteJob(h, id); }
int QVDB_ACCESS_S_CommitJob(void* h, DWORD id) { return QVDB_S_CommitJob(h, id); }
int QVDB_ACCESS_S_LockJob(void* h, DWORD id) { return QVDB_S_LockJob(h, id); }
int QVDB_ACCESS_S_UnLockJob(void* h, DWORD id) { return QVDB_S_UnLockJob(h, id); }
int QVDB_ACCESS_S_IsJobExist(void* h, DWORD id) { return QVDB_S_IsJobExist(h, id); }
int QVDB_ACCESS_S_SetRecordProperty(void* h, DWORD id, const char* k, const char* v) {
  return QVDB_S_SetString(h, id, k, v);
}
int QVDB_ACCESS_S_GetRecordProperty(void* h, DWORD id, const char* k, char* b, DWORD* l) {
  return QVDB_S_GetString(h, id, k, b, l);
}
int QVDB_ACCESS_S_RemoveProperty(void* h, DWORD id, const char* k) { return QVDB_S_RemoveProperty(h, id, k); }
int QVDB_ACCESS_S_DumpJob(void* h, DWORD id, char* b, DWORD l) { return QVDB_S_DumpJob(h, id, b, l); }
DWORD QVDB_ACCESS_S_GetNextJobID(void* h, DWORD id) { return QVDB_S_GetNextJobID(h, id); }
