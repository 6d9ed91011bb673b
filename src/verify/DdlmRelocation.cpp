#include "verify/DdlmRelocation.h"

Relaxed<DWORD> DDLM_RELOCATION_dwNumberOfRelocationsCurrentlyHappening = 0;
Relaxed<DWORD> DDLM_RELOCATION_dwLastRelocatedLocation = 0;
Relaxed<DWORD> DDLM_RELOCATION_dwRelocationCount = 0;
Relaxed<int> DDLM_RELOCATION_iStandInResult = 1;

int DDLM_RELOCATION_S_Relocate(DWORD dwLocationID, int, int, int, int) {
  DDLM_RELOCATION_dwLastRelocatedLocation = dwLocationID;
  ++DDLM_RELOCATION_dwRelocationCount;
  return DDLM_RELOCATION_iStandInResult;
}
