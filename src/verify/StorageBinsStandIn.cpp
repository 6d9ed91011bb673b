// Every disk answers as one without storage bins until the bin records land.
#include "verify/StorageBins.h"

int StorageBins_MGR_S_CalculateBinNumbersAndSizes(DWORD, char* pszOut, DWORD dwSize, DWORD* pdwLength) {
  if (pszOut && dwSize) pszOut[0] = 0;
  if (pdwLength) *pdwLength = 0;
  return 1;
}

int StorageBins_MGR_S_GetBinLocationIDFromBinLabel(const char*, DWORD* pdwLocationID) {
  if (pdwLocationID) *pdwLocationID = 0;
  return 0;
}
