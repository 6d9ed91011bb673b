// The manager's start and its maintenance thread "tMGR_C", as far as the
// start-up and the liveness check need them today: the manager's flags and
// file paths are set, and the thread ticks once a second once start-up has
// completed, running the liveness check every tick, closing idle raw-disk
// handles and ending the disk data channel's expired requests every tenth
// tick, and the debug flag files, the system volume's free space and the
// adapters' addresses every 30 seconds. The policies, the scheduler and the
// other manager threads grow
// here with the manager's own subsystem.
#pragma once

#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

// Constants
#define MGR_CYCLIC_TICK_MS 1000
#define MGR_CYCLIC_SLOW_TICKS 30
// Every tenth tick the idle raw-disk handles are closed.
#define MGR_CYCLIC_CLOSE_HANDLES_TICKS 10
// Every tenth tick the disk data channel's expired requests end.
#define MGR_CYCLIC_EXPIRY_TICKS 10
// Every 60th tick the disaster-recovery report is refreshed.
#define MGR_CYCLIC_DR_REPORT_TICKS 60
#define MGR_CYCLIC_STACK_SIZE (256 * 1024)

// Globals
// Raised by the liveness probe, cleared by the maintenance thread's answer.
extern Relaxed<DWORD> MGR_flPeriodicCheckPending;

// Operations
// Sets the manager's flags and paths, registers its liveness probe and starts
// "tMGR_C"; 1 or 0.
int MGR_S_Init(void);
// Stops and joins "tMGR_C" (tests and a clean exit); 1.
int MGR_S_Stop(void);
// The liveness probe: asks the maintenance thread to stamp its entry; 1.
int MGR_S_PeriodicCheck(void);
// The maintenance thread.
void MGR_Cyclic(void* pArg);
