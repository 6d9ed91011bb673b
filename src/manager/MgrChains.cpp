/*
 * Builds a chain's display text: policy "Daily" with signature 0x1a2b gives "Daily / 0x1a2b".
 */
#include "manager/MgrChains.h"

#include <cstdio>

int CHAIN_MGR_S_GetChainDescription(const char* pszPolicy, DWORD dwVolumeSignature, char* pszText) {
  if (!pszText) return 0;
  snprintf(pszText, CHAIN_DESCRIPTION_SIZE, "%s / 0x%x", pszPolicy ? pszPolicy : "", dwVolumeSignature);
  return 1;
}
