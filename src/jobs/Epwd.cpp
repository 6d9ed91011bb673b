/*
 * Runs one thread that counts a tick about once a minute and applies the set control to each table
 * entry whose period divides the tick. EPWD_S_Init must come first, since the loop takes the
 * semaphore created there. EPWD_S_Stop raises the flag the loop polls and joins the thread, after
 * which EPWD_S_Init can start a new one.
 */
#include "jobs/Epwd.h"

#include "foundation/QuelmThread.h"
#include "platform/KernelObjects.h"
#include "foundation/EventLog.h"
#include "service/Init.h"

EPWD_PROCESS_CONTROL_def sProcessControlArray[EPWD_ENTRIES] = {
    {0, "QuorvaneMount", "QuorvaneMount.exe", EPWD_CONTROL_NONE, 5},
    {1, "Indexing Service", "cisvc.exe", EPWD_CONTROL_NONE, 5},
};
M_SEMAPHORE_HANDLE_def* EPWD_hSemaphore = nullptr;
Relaxed<DWORD> EPWD_dwTickCount = 0;
Relaxed<DWORD> EPWD_adwVisits[EPWD_ENTRIES];
Relaxed<DWORD> EPWD_adwLastVisitTick[EPWD_ENTRIES];

static HANDLE EPWD_hThread = nullptr;
static Relaxed<DWORD> EPWD_flStop = 0;

int EPWD_PerformProcessControl(EPWD_PROCESS_CONTROL_def* pEntry) {
  if (!pEntry) {
    EVENT_LOG_TRACE(16, JOB, "EPWD_PerformProcessControl: NULL input\n");
    return 0;
  }
  switch (pEntry->dwControl) {
    case EPWD_CONTROL_NONE:
      return 1;
    default:
      EVENT_LOG_TRACE(8, JOB, "EPWD_PerformProcessControl: control %u of [%s] is not known\n", pEntry->dwControl,
                      pEntry->pszServiceName);
      return 0;
  }
}

void EPWD_Cyclic(void* pArg) {
  (void)pArg;
  while (!EPWD_flStop) {
    // A minute of the service clock, in slices so that a stop is seen soon.
    for (DWORD slept = 0; slept < EPWD_TICK_MS && !EPWD_flStop; slept += 1000) INI_S_Sleep(1000);
    // Leaves before the lock, so a minute cut short by a stop is not counted as a tick.
    if (EPWD_flStop) break;
    M_SemaphoreTake(EPWD_hSemaphore);
    DWORD tick = ++EPWD_dwTickCount;
    for (int i = 0; i < EPWD_ENTRIES; ++i) {
      EPWD_PROCESS_CONTROL_def& e = sProcessControlArray[i];
      // A period of 5 is due at ticks 5, 10, 15; testing for 0 first keeps the modulo from
      // dividing by zero.
      if (!e.dwPeriod || tick % e.dwPeriod) continue;
      EPWD_PerformProcessControl(&e);
      ++EPWD_adwVisits[i];
      EPWD_adwLastVisitTick[i] = tick;
    }
    M_SemaphoreGive(EPWD_hSemaphore);
  }
}

int EPWD_S_Init(void) {
  if (!EPWD_hSemaphore) EPWD_hSemaphore = WIN_DebugSemaphoreCreate(1);
  if (!EPWD_hSemaphore) {
    EVENT_LOG_TRACE(18, JOB, "EPWD_S_Init: EPWD_hSemaphore failed to create\n");
    return 0;
  }
  if (EPWD_hThread) return 1;
  // Cleared before the thread exists, or a restart after EPWD_S_Stop would leave the loop at once.
  EPWD_flStop = 0;
  EPWD_dwTickCount = 0;
  for (int i = 0; i < EPWD_ENTRIES; ++i) EPWD_adwVisits[i] = EPWD_adwLastVisitTick[i] = 0;
  EPWD_hThread = QUELM_WIN_CreateThread(EPWD_THREAD_NAME, EPWD_Cyclic, EPWD_THREAD_STACK, nullptr, THREAD_PRIORITY_NORMAL);
  if (!EPWD_hThread) {
    EVENT_LOG_TRACE(18, JOB, "EPWD_S_Init: could not create the thread %s\n", EPWD_THREAD_NAME);
    return 0;
  }
  return 1;
}

int EPWD_S_Stop(void) {
  if (!EPWD_hThread) return 1;
  EPWD_flStop = 1;
  // Waits without limit for the current sleep slice or tick to finish; the semaphore is kept for
  // the next start.
  WaitForSingleObject(EPWD_hThread, INFINITE);
  CloseHandle(EPWD_hThread);
  EPWD_hThread = nullptr;
  return 1;
}
