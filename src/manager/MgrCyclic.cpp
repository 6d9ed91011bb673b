#include "manager/MgrCyclic.h"

#include "agents/DAS.h"
#include "foundation/CrashDump.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/QuelmThread.h"
#include "foundation/WinUtilsCards.h"
#include "manager/DrReport.h"
#include "manager/MGR.h"
#include "platform/KernelObjects.h"
#include "service/DebugPrint.h"
#include "service/EventLog.h"
#include "service/Init.h"
#include "service/Liveness.h"
#include "volumes/FSWindows.h"

#include <cstdio>
#include <cstring>
#include <string>

Relaxed<DWORD> MGR_flPeriodicCheckPending = 0;

static HANDLE MGR_hCyclicThread = nullptr;
static Relaxed<DWORD> MGR_flStopCyclic = 0;

int MGR_S_PeriodicCheck(void) {
  MGR_flPeriodicCheckPending = 1;
  return 1;
}

void MGR_Cyclic(void* pArg) {
  (void)pArg;
  DWORD ticks = 0;
  while (!MGR_flStopCyclic) {
    INI_S_Sleep(MGR_CYCLIC_TICK_MS);
    if (!GEN_flInitializationStageCompleted || MGR_flStopCyclic) continue;
    if (MGR_flPeriodicCheckPending) {
      MGR_flPeriodicCheckPending = 0;
      INI_S_AnswerPeriodicCheck(MGR);
    }
    INI_S_PeriodicCheck();
    ++ticks;
    if (ticks % MGR_CYCLIC_CLOSE_HANDLES_TICKS == 0) FSWINDOWS_S_CloseAllHandlers();
    if (ticks % MGR_CYCLIC_EXPIRY_TICKS == 0) DAS_S_RemoveZombiStorageBlockNodes();
    if (ticks % MGR_CYCLIC_DR_REPORT_TICKS == 0 && DRMGR_sProtectionSemaphore)
      DRMGR_S_UpdateDRReportData(&DRMGR_sDRReportData, 1);
    if (ticks % MGR_CYCLIC_SLOW_TICKS == 0) {
      INI_S_CheckDebugPrintInconsistenceFile();
      DWORD level = 0;
      PROBLEM_STAGE_S_CheckDiskVolumeSpace(&level);
      WinUtils_S_CheckCurrentCardInfo();
    }
  }
}

int MGR_S_Init(void) {
  // A second call finds the cyclic thread running and a restart perhaps
  // asked for: the flags stay as they are.
  if (!MGR_hCyclicThread) {
    MGR_flResetAppliance = 0;
    MGR_flStackDumped = 0;
  }
  if (!MGR_hConfigurationFilesProtectionSemaphore) {
    MGR_hConfigurationFilesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    if (!MGR_hConfigurationFilesProtectionSemaphore) {
      EVENT_LOG_TRACE(18, MGR, "MGR_S_Init: Can't create MGR_hConfigurationFilesProtectionSemaphore\n");
      return 0;
    }
  }
  if (!MGR_hJobQueuesProtectionSemaphore) {
    MGR_hJobQueuesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    if (!MGR_hJobQueuesProtectionSemaphore) {
      EVENT_LOG_TRACE(18, MGR, "MGR_S_Init: Can't create MGR_hJobQueuesProtectionSemaphore\n");
      return 0;
    }
  }
  const std::string folder = szFilesPath;
  struct {
    char* pszPath;
    const char* pszName;
  } paths[] = {{szMGRHistory, "/history.txt"},     {szMGRInprogress, "/inprogress.txt"},
               {szMGRState, "/state.txt"},         {szMGRConf, "/conf.txt"},
               {szMGRKZVersionFile, "/KZVersion.txt"}};
  for (const auto& p : paths)
    if (folder.size() + strlen(p.pszName) >= sizeof szMGRInprogress) {
      EVENT_LOG_TRACE(18, MGR, "MGR_S_Init: the data folder's path is too long\n");
      return 0;
    }
  // The paths are read by other threads without a lock (a restart reads the
  // in-progress path): they are written before the cyclic thread starts, which
  // raises the restart, and never again while they stay the same.
  for (const auto& p : paths) {
    const std::string path = folder + p.pszName;
    if (strcmp(p.pszPath, path.c_str()) != 0) memcpy(p.pszPath, path.c_str(), path.size() + 1);
  }
  INI_S_SetPeriodicCheckProbe(MGR, MGR_S_PeriodicCheck);
  if (MGR_hCyclicThread) return 1;
  MGR_flStopCyclic = 0;
  MGR_hCyclicThread = QUELM_WIN_CreateThread("tMGR_C", MGR_Cyclic, MGR_CYCLIC_STACK_SIZE, nullptr,
                                             THREAD_PRIORITY_NORMAL);
  if (!MGR_hCyclicThread) {
    EVENT_LOG_TRACE(18, MGR, "MGR_S_Init: Can't create the thread tMGR_C\n");
    return 0;
  }
  return 1;
}

int MGR_S_Stop(void) {
  if (!MGR_hCyclicThread) return 1;
  MGR_flStopCyclic = 1;
  WaitForSingleObject(MGR_hCyclicThread, INFINITE);
  CloseHandle(MGR_hCyclicThread);
  MGR_hCyclicThread = nullptr;
  return 1;
}
