// Names of neighbouring modules that the agent link reads or calls, defined
// weak here until their owners' modules land: the owners' own definitions
// then take their place. Until then the flags keep their start values (start-up
// completion, which tests and the server's start-up raise, excepted) and the
// calls do nothing.
#include "agents/VokAgent.h"

__attribute__((weak)) Published<DWORD> GEN_flCancelBugFix2008 = 0;
__attribute__((weak)) Published<DWORD> GEN_flInitializationStageCompleted = 0;

__attribute__((weak)) void EVENT_LOG_PrintVAComm(const char*, ...) {}
