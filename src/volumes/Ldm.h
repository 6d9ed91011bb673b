// Dynamic disks: the private region of a Windows dynamic disk (MBR or GPT
// form) or of a Solaris-labelled disk with the same layout, its configuration
// database turned into disk groups, disks, volumes, components and
// partitions of the volume database. Runs inside the volume manager's rebuild.
#pragma once

#include "platform/WinTypes.h"

struct VMDB_PHYSICAL_DISK;

// Operations
// Reads the private region located from sector 0 and adds its records; 1/0.
int VM_parseDynamicDisk(VMDB_PHYSICAL_DISK* psDisk);
// Reads the private region whose header lies at qwHeaderSector (or, when that
// sector holds none, at sector 6) and whose configuration starts at
// qwConfigStart, and adds its records; 1/0. pSector0 is null for a GPT disk.
int VM_parseDynamicDiskData(VMDB_PHYSICAL_DISK* psDisk, const BYTE* pSector0, QWORD qwHeaderSector,
                            QWORD qwConfigStart, QWORD qwHeaderOffset);
