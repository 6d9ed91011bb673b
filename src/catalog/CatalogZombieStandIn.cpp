// The CIFS front end's clean-up until it lands: counted calls.
#include "catalog/CatalogAccess.h"

std::atomic<DWORD> CCMAIN_dwStandInZombieChecks{0};

int CCMAIN_S_CheckZombies(void) {
  CCMAIN_dwStandInZombieChecks.fetch_add(1, std::memory_order_relaxed);
  return 1;
}
