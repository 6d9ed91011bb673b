// The relocation count of the repository disk lifecycle, as the status
// indications read it, until relocation lands here.
#pragma once

#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

// Globals
// The number of relocations of repository data running now.
extern Relaxed<DWORD> DDLM_RELOCATION_dwNumberOfRelocationsCurrentlyHappening;
