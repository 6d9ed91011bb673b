#include "verify/DdlmRelocation.h"

Relaxed<DWORD> DDLM_RELOCATION_dwNumberOfRelocationsCurrentlyHappening = 0;
