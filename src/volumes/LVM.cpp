#include "volumes/LVM.h"

#include "volumes/VMDB.h"

int LVM_S_IsLVMData(const BYTE*) { return 0; }

int LVM_S_ParseLvmData(VMDB_PHYSICAL_DISK*, QWORD) { return 0; }

int LVM_S_IsLvmGUIDOnDisk(VMDB_PHYSICAL_DISK*, const char*) { return 0; }

void LVM_S_FreeLvmDiskGUIDs(VMDB_PHYSICAL_DISK* psDisk) {
  if (psDisk) InitializeHeadList(&psDisk->sLvmGUIDList);
}
