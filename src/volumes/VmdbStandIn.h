// The volume database's look-up of a physical disk by its disk signature,
// until the volume database lands here: it finds no disk, unless a look-up
// has been set in its place (tests).
#pragma once

#include "volumes/VM.h"

typedef VMDB_PHYSICAL_DISK* (*VMDB_PHYSICAL_DISK_LOOKUP_def)(DWORD dwSignature);

// Operations
// The physical disk whose disk signature it is, or null.
VMDB_PHYSICAL_DISK* VMDB_S_GetPhysicalDiskByPhysicalSignature(DWORD dwSignature);
// Sets the look-up; null: nothing is found.
void VMDB_S_SetPhysicalDiskLookup(VMDB_PHYSICAL_DISK_LOOKUP_def pfnLookup);
