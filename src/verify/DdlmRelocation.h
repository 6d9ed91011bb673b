// The relocation count of the repository disk lifecycle, as the status
// indications read it, until relocation lands here.
#pragma once

#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

// Globals
// The number of relocations of repository data running now.
extern Relaxed<DWORD> DDLM_RELOCATION_dwNumberOfRelocationsCurrentlyHappening;
// Until relocation lands: the last location asked to move and the answer
// every request gets (1 success).
extern Relaxed<DWORD> DDLM_RELOCATION_dwLastRelocatedLocation;
extern Relaxed<DWORD> DDLM_RELOCATION_dwRelocationCount;
extern Relaxed<int> DDLM_RELOCATION_iStandInResult;

// Operations
// Moves the jobs of a location to the other locations; 0 on failure. Until
// relocation lands it records the request and answers the stand-in result.
int DDLM_RELOCATION_S_Relocate(DWORD dwLocationID, int iFirst, int iSecond, int iLock, int iMove);
