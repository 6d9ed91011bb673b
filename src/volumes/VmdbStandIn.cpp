/*
 * Forwards a disk signature to a look-up function that can be replaced at run time.
 */
#include "volumes/VmdbStandIn.h"

static VMDB_PHYSICAL_DISK_LOOKUP_def s_pfnLookup = nullptr;

VMDB_PHYSICAL_DISK* VMDB_S_GetPhysicalDiskByPhysicalSignature(DWORD dwSignature) {
  // Loaded once, so the null test and the call use the same pointer even if it is replaced in
  // between.
  VMDB_PHYSICAL_DISK_LOOKUP_def f = __atomic_load_n(&s_pfnLookup, __ATOMIC_ACQUIRE);
  return f ? f(dwSignature) : nullptr;
}

void VMDB_S_SetPhysicalDiskLookup(VMDB_PHYSICAL_DISK_LOOKUP_def pfnLookup) {
  __atomic_store_n(&s_pfnLookup, pfnLookup, __ATOMIC_RELEASE);
}
