// Fuzz target of the job history files that can come back from a location:
// arbitrary slots fed to the history database's loader and record parser,
// arbitrary older sectioned files to the conversion, and arbitrary ".sig"
// files to the verification.
//
// Input: byte 0 picks the reader (0: history slots after a header, 1: an
// older sectioned file, 2: a signature file), the rest is the file.
#include "FuzzRoot.h"
#include "jobs/Qvdb.h"
#include "jobs/QvdbAccess.h"
#include "jobs/QvdbCachePools.h"
#include "manager/MGR.h"
#include "repository/FsiRedundant.h"
#include "service/Init.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Set once in LLVMFuzzerInitialize; the readers write their files into this one folder, so each
// input overwrites those of the one before.
std::string g_folder;
MemPoolObj g_recordPool;
MemPoolObj g_stringPool;

// Lines are dropped: the fuzzer wants speed, not the trace.
class QuietLogger : public KZ_INFRASTRUCTURE::ILogger {
 public:
  bool trace(KZ_INFRASTRUCTURE::eLogSeverity, const char*, ...) override { return true; }
};
QuietLogger g_logger;

// Opening with "wb" empties an existing file first, so a size of zero leaves an empty file rather
// than the previous input's bytes.
void Write(const std::string& path, const void* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return;
  if (size) fwrite(data, 1, size, f);
  fclose(f);
}

// The file object must outlive the database, so callers declare it first and call QVDB_S_Destroy
// before it goes out of scope. The two pools above are shared by each database made here.
void* NewDatabase(CServerFileIO* file) {
  return QVDB_S_Init(QVDB_CACHE_CAPACITY, QVDB_CACHE_BUCKETS, 1, file, &g_logger, &serverSemaphoreFactory,
                     &CacheManagerElementMemPool, &CacheManagerElementListMemPool, &CacheManagerElementListMemPool,
                     &g_recordPool, &g_stringPool);
}

void Slots(const uint8_t* data, size_t size) {
  std::string file(QVDB_HEADER_SIZE, ' ');
  // The header is built here rather than taken from the input, so the fuzzed bytes start exactly
  // at QVDB_HEADER_SIZE, where the slots begin.
  QVDB_FillVersionHeader(file.data(), "6.1.4.000001");
  file.append(reinterpret_cast<const char*>(data), size);
  Write(szMGRHistory, file.data(), file.size());
  CServerFileIO io;
  void* db = NewDatabase(&io);
  if (!db) return;
  if (QVDB_ACCESS_S_FileLoad(db, szMGRHistory)) {
    int n = 0;
    // The limit of 64 ends the walk even if damaged records make the IDs repeat.
    for (DWORD id = QVDB_ACCESS_S_GetNextJobID(db, QVDB_NO_ID); id != QVDB_NO_ID && n < 64;
         id = QVDB_ACCESS_S_GetNextJobID(db, id), ++n) {
      char buf[QVDB_RECORD_SIZE];
      // Passed by address, so it is set to the full buffer size again for each record.
      DWORD len = sizeof buf;
      QVDB_ACCESS_S_GetRecordProperty(db, id, "State", buf, &len);
      QVDB_ACCESS_S_DumpJob(db, id, buf, sizeof buf);
      // Record 0 is read above but never changed or removed.
      if (id && QVDB_ACCESS_S_LockJob(db, id)) {
        QVDB_ACCESS_S_SetRecordProperty(db, id, "State", "C");
        QVDB_ACCESS_S_SetRecordProperty(db, id, "A much longer value for a new key", "xxxxxxxxxxxxxxxxxxxxxxxxxxx");
        QVDB_ACCESS_S_RemoveProperty(db, id, "State");
        // Jobs 0, 5, 10 and so on of the walk are removed, the others committed, so both paths run
        // over one file. A removed job is unlocked only when the removal fails.
        if (n % 5 == 0) {
          if (!QVDB_ACCESS_S_RemoveJob(db, id)) QVDB_ACCESS_S_UnLockJob(db, id);
        } else {
          QVDB_ACCESS_S_CommitJob(db, id);
          QVDB_ACCESS_S_UnLockJob(db, id);
        }
      }
    }
    QVDB_ACCESS_S_CreateJob(db, 0x7FFFFFF0u);
    QVDB_ACCESS_S_UnLockJob(db, 0x7FFFFFF0u);
    QVDB_ACCESS_S_Commit(db, 0);
  }
  QVDB_S_Destroy(db);
}

void Sectioned(const uint8_t* data, size_t size) {
  Write(szMGRHistory, data, size);
  Write(g_folder + "/install.txt", "created history", 15);
  CServerFileIO io;
  void* db = NewDatabase(&io);
  if (!db) return;
  int created = 0;
  if (QVDB_Convert(db, szMGRHistory, &created)) QVDB_ACCESS_S_FileLoad(db, szMGRHistory);
  QVDB_S_Destroy(db);
  // Side files left behind would otherwise be found by the next input and make its result depend
  // on this one.
  for (const char* suffix : {".new", ".saved", ".sig", ".sig.saved"}) unlink((std::string(szMGRHistory) + suffix).c_str());
}

void Signature(const uint8_t* data, size_t size) {
  const std::string path = g_folder + "/conf.txt";
  // The signed file stays the same for each input; only its signature varies. The size, 36, leaves
  // out the terminating zero.
  Write(path, "[Jobs information]\nJobs counter\t=\t1\n", 36);
  Write(path + ".sig", data, size);
  FSI_REDUNDENT_SignatureFile(path.c_str(), FSI_REDUNDENT_VERIFY, 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_folder = FUZZ_StartConfModules("fuzz_history_");
  snprintf(szFilesPath, sizeof szFilesPath, "%s", g_folder.c_str());
  snprintf(szMGRHistory, sizeof szMGRHistory, "%s/history.txt", g_folder.c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  switch (data[0] % 3) {
    case 0: Slots(data + 1, size - 1); break;
    case 1: Sectioned(data + 1, size - 1); break;
    default: Signature(data + 1, size - 1); break;
  }
  return 0;
}
