// Fuzz target of the texts the command-line administrative client sends to
// the job lists: the job-monitor filter's texts, parsed and tested
// against browse records and index nodes and listed over a small history,
// and the user text that names a snapshot.
//
// Input: byte 0 picks the use (0: parse and test, 1: listing into a small
// buffer, 2: the user text), the rest is the text.
#include "FuzzRoot.h"
#include "jobs/JOB.h"
#include "jobs/JobLookups.h"
#include "jobs/JobMonitorFilter.h"
#include "jobs/QvdbAccess.h"
#include "manager/MGR.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

// A history of three snapshots and a catalog.
bool StartHistory(const std::string& root) {
  snprintf(szMGRHistory, sizeof szMGRHistory, "%s/history.txt", root.c_str());
  FILE* f = fopen(szMGRHistory, "wb");
  if (!f) return false;
  QVDB_AddVersionHeaderToFile(f);
  fclose(f);
  void* db = QVDB_ACCESS_S_Initialize();
  if (!db || !QVDB_ACCESS_S_FileLoad(db, szMGRHistory)) return false;
  QVDB_ACCESS_pvHistoryDB = db;
  const char* const names[] = {"Signature 0x1a2b on host7 VolLetter C:", "Signature 0x77 on host8 VolLetter /home"};
  for (DWORD id = 1; id <= 4; ++id) {
    if (!QVDB_ACCESS_S_CreateJob(db, id)) return false;
    QVDB_ACCESS_S_SetRecordProperty(db, id, "Type", id == 4 ? "3" : "1");
    QVDB_ACCESS_S_SetRecordProperty(db, id, "State", "67");
    QVDB_ACCESS_S_SetRecordProperty(db, id, "Start time", std::to_string(1000 * id).c_str());
    QVDB_ACCESS_S_SetRecordProperty(db, id, "Volume ID", "1a2b");
    QVDB_ACCESS_S_SetRecordProperty(db, id, "Class user friendly name", names[id % 2]);
    QVDB_ACCESS_S_CommitJob(db, id);
    QVDB_ACCESS_S_UnLockJob(db, id);
  }
  return true;
}

void ParseAndTest(std::string text) {
  auto criteria = std::make_unique<JOBMF_CRITERIA_def>();
  memset(criteria.get(), 0, sizeof *criteria);
  JOBMF_S_ParseFilterSpecString(text.data(), criteria.get());
  for (const auto& slot : criteria->aszValue)
    if (strnlen(slot, JOBMF_CRITERION_SIZE) >= JOBMF_CRITERION_SIZE) __builtin_trap();
  JOB_BROWSE_INFO_def info;
  memset(&info, 0, sizeof info);
  info.dwJobID = 5, info.dwState = 'C', info.dwStartTime = 100, info.dwVolumeID = 0x1a2b;
  JOBMF_S_CheckFilterQualification(&info, criteria.get());
  JOB_INDEX_INFO_def node = {5, 'C', 1, 100, 0x1a2b, 4, 6, 5, 0};
  JOBMF_S_CheckFilterQualificationByIndex(&node, criteria.get());
}

void Listing(const std::string& text) {
  char out[24];
  memset(out, 0x7f, sizeof out);
  int cut = 0;
  const DWORD n = JOBMF_S_GetFilterQualifiedJobsIDs(text.c_str(), out, 20, 1, &cut);
  if (out[20] != 0x7f || (n < JOBMF_REFUSED_LENGTH && (n >= 20 || strlen(out) != n))) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = StartHistory(FUZZ_StartConfModules("qvfuzz_filter"));
  if (!started || size < 1) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  text = text.c_str();  // the client's texts are zero-terminated
  switch (data[0] % 3) {
    case 0:
      ParseAndTest(text);
      break;
    case 1:
      Listing(text);
      break;
    default:
      JOB_S_GetJobByUserFriendlyString(text.c_str());
      break;
  }
  return 0;
}
