// The external-process watchdog: a thread that visits a compiled-in table of
// outside processes once a minute and applies to each entry, every period of
// its minutes, the control set for it. No control is set in this server, so
// nothing is ever started or stopped.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

// Constants
#define EPWD_ENTRIES 2
#define EPWD_TICK_MS 60000
#define EPWD_CONTROL_NONE 0
#define EPWD_THREAD_NAME "tEPWD_Cyclic"
#define EPWD_THREAD_STACK (64 * 1024)

// Records
// One watched process; five 32-bit words.
struct EPWD_PROCESS_CONTROL_def {
  DWORD dwEntry;
  const char* pszServiceName;
  const char* pszFileName;
  DWORD dwControl;  // 0: no action
  DWORD dwPeriod;   // in one-minute ticks
};

// Globals
extern EPWD_PROCESS_CONTROL_def sProcessControlArray[EPWD_ENTRIES];
// Held by the watchdog thread over one tick: the tick count and the checks of
// sProcessControlArray and their visit counters.
extern M_SEMAPHORE_HANDLE_def* EPWD_hSemaphore;
// Minutes counted by the thread since it started.
extern Relaxed<DWORD> EPWD_dwTickCount;
// Per entry: how often it was visited and at which tick last.
extern Relaxed<DWORD> EPWD_adwVisits[EPWD_ENTRIES];
extern Relaxed<DWORD> EPWD_adwLastVisitTick[EPWD_ENTRIES];

// Operations
// Creates the lock and starts "tEPWD_Cyclic"; 1, or 0 (traced) when the lock
// or the thread cannot be made. It sets no control.
int EPWD_S_Init(void);
// Stops and joins the thread (tests and a clean exit); 1.
int EPWD_S_Stop(void);
// Applies an entry's control: 0 does nothing and succeeds; a null entry is
// traced and fails.
int EPWD_PerformProcessControl(EPWD_PROCESS_CONTROL_def* pEntry);
void EPWD_Cyclic(void* pArg);
