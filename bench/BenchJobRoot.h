// A job manager started on a benchmark's private root over a history of
// completed snapshots 1 ... n (the properties the indexed table reads).
#pragma once

#include "BenchConfRoot.h"
#include "foundation/CrashDump.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/MsgQ.h"
#include "foundation/TableIndex.h"
#include "jobs/JOB.h"
#include "jobs/JobLocationList.h"
#include "jobs/Qvdb.h"
#include "jobs/QvdbAccess.h"
#include "manager/MGR.h"
#include "platform/Root.h"
#include "repository/FsiRedundant.h"
#include "foundation/RepFSI.h"
#include "service/Init.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::string g_data;

// A history file of n completed snapshots with the properties the index reads.
inline void MakeHistory(const std::string& path, int n) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  char header[QVDB_HEADER_SIZE];
  QVDB_FillVersionHeader(header, "6.1.4.000001");
  fwrite(header, 1, sizeof header, f);
  for (int id = 1; id <= n; ++id) {
    char slot[QVDB_RECORD_SIZE];
    CRecord::FillSlot(slot, sizeof slot);
    int at = snprintf(slot, sizeof slot,
                      "[JOB%d]\nClass user friendly name\t=\tSignature 0x%x on host%d VolLetter C:\n"
                      "Completion time\t=\t%d\nMGR Action Item ID\t=\t%d\nMGR Class ID\t=\t1\nMGR JOB ID\t=\t2\n"
                      "Show until\t=\t000002147483531\nSize\t=\t%d\nStart time\t=\t%d\nState\t=\t67\nSub-Type\t=\t1\n"
                      "Type\t=\t1\nVolume ID\t=\t%x\n",
                      id, id % 97, id % 13, 1000 + id * 2, id % 50, id * 16, 1000 + id, id % 97);
    slot[at] = ' ';
    fwrite(slot, 1, sizeof slot, f);
  }
  fclose(f);
}

// A job manager over a root with a history of n records.
inline void Start(int records) {
  static bool once = [] {
    BENCH_StartConfModules();
    MSGQ_S_Init();
    TBLINDX_S_Init();
    REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
    g_data = std::string(PLAT_S_GetCommonAppDataFolder()) + "/" + INIT_DATA_FOLDER_PARENT + "/" + INIT_DATA_FOLDER_NAME;
    std::filesystem::create_directories(g_data);
    snprintf(szFilesPath, sizeof szFilesPath, "%s", g_data.c_str());
    snprintf(szMGRInprogress, sizeof szMGRInprogress, "%s/inprogress.txt", g_data.c_str());
    snprintf(szMGRState, sizeof szMGRState, "%s/state.txt", g_data.c_str());
    MGR_hConfigurationFilesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    MGR_hJobQueuesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    MGR_S_ResetInstallTxt();
    JOB_LOCATION_LIST_S_Init();
    return true;
  }();
  (void)once;
  const std::string history = g_data + "/history" + std::to_string(records) + ".txt";
  MakeHistory(history, records);
  // Signed, as the server's history always is: a record written to a history
  // without its ".sig" first reads the whole file again to check it.
  FSI_REDUNDENT_SignatureFile(history.c_str(), FSI_REDUNDENT_SIGN, 0);
  if (QVDB_ACCESS_pvHistoryDB) QVDB_S_Destroy(QVDB_ACCESS_pvHistoryDB);
  QVDB_ACCESS_pvHistoryDB = QVDB_ACCESS_S_Initialize();
  if (!QVDB_ACCESS_S_FileLoad(QVDB_ACCESS_pvHistoryDB, history.c_str())) abort();
  if (!JOB_S_Init()) abort();
}

}  // namespace
