// Dynamic disks (see Ldm.h).
#include "volumes/Ldm.h"

#include "volumes/VM.h"

int VM_parseDynamicDisk(VMDB_PHYSICAL_DISK*) { return 0; }

int VM_parseDynamicDiskData(VMDB_PHYSICAL_DISK*, const BYTE*, QWORD, QWORD, QWORD) { return 0; }
