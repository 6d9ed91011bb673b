// The catalog cache's and the CIFS front end's clean-ups until they land:
// counted calls.
#include "catalog/CatalogAccess.h"

std::atomic<DWORD> CATALOG_dwStandInZombieChecks{0};
std::atomic<DWORD> CCMAIN_dwStandInZombieChecks{0};

int CATALOG_S_CheckZombiCatalogsInCache(void) {
  CATALOG_dwStandInZombieChecks.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

int CCMAIN_S_CheckZombies(void) {
  CCMAIN_dwStandInZombieChecks.fetch_add(1, std::memory_order_relaxed);
  return 1;
}
