// Linux logical volumes on the disks the volume manager reads, as far as the
// partition-table parser and the volume database need them today: no
// metadata is recognised yet, so a Linux partition is always a simple volume
// and no disk carries LVM identifiers. The LVM2 and LVM1 readers grow here.
#pragma once

#include "platform/WinTypes.h"

struct VMDB_PHYSICAL_DISK;

// Operations
// 1 when the two sectors (1024 bytes) hold LVM metadata; 0 until the readers land.
int LVM_S_IsLVMData(const BYTE* pSectors);
// Adds the volumes of the LVM metadata at a sector of the disk; 1/0.
int LVM_S_ParseLvmData(VMDB_PHYSICAL_DISK* psDisk, QWORD qwSector);
// 1 when the identifier is one of the disk's LVM identifiers.
int LVM_S_IsLvmGUIDOnDisk(VMDB_PHYSICAL_DISK* psDisk, const char* pszGUID);
// Frees the disk's list of LVM identifiers.
void LVM_S_FreeLvmDiskGUIDs(VMDB_PHYSICAL_DISK* psDisk);
