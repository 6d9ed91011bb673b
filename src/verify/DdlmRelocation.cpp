#include "verify/DdlmRelocation.h"

volatile DWORD DDLM_RELOCATION_dwNumberOfRelocationsCurrentlyHappening = 0;
