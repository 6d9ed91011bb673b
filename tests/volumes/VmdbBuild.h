// Fills the volume database through VMDB_Add* and connects the records the
// way the rebuild's connection pass does, for tests of the mapping, the
// signatures and their users.
#pragma once

#include "volumes/VM.h"
#include "volumes/VMUpdate.h"

#include <cstdio>
#include <cstring>

namespace vmdb_build {

inline void Reset() {
  VMDB_RemoveAllVMDBUnits();
  VM_flDataBaseIsValid = 1;
}

// A valid physical disk with its basic VMDB_DISK, bound to each other.
inline VMDB_DISK* Disk(DWORD number, DWORD signature, QWORD size = 1u << 30) {
  VMDB_PHYSICAL_DISK* pd = VMDB_AddPhysicalDisk();
  VMDB_DISK* d = VMDB_AddDisk();
  if (!pd || !d) return nullptr;
  pd->uiPhysicalDiskNumber = number;
  pd->dwDiskSignature = signature;
  pd->dwUniqueDiskSignature = signature;
  pd->qwSize = size;
  pd->flValid = 1;
  d->uiDiskID = VM_uiDiskDummyID++;
  snprintf(d->szDiskGUID, sizeof d->szDiskGUID, "BasicDisk-%u", d->uiDiskID);
  snprintf(d->szName, sizeof d->szName, "BasicDisk-%u", d->uiDiskID);
  snprintf(d->szDiskGroupGUID, sizeof d->szDiskGroupGUID, "BasicGroup-%u", d->uiDiskID);
  memcpy(pd->sGUID, d->szDiskGUID, sizeof pd->sGUID);
  snprintf(pd->sGroupGUID, sizeof pd->sGroupGUID, "BasicDisksGroup");
  d->pPhysicalDisk = pd;
  return d;
}

// The basic VMDB_DISK of a physical disk that the disk discovery added, as
// the rebuild makes it before parsing the disk's table.
inline VMDB_DISK* BasicDisk(VMDB_PHYSICAL_DISK* pd) {
  VMDB_DISK* d = pd ? VMDB_AddDisk() : nullptr;
  if (!d) return nullptr;
  d->uiDiskID = VM_uiDiskDummyID++;
  snprintf(d->szDiskGUID, sizeof d->szDiskGUID, "BasicDisk-%u", d->uiDiskID);
  snprintf(d->szDiskGroupGUID, sizeof d->szDiskGroupGUID, "BasicGroup-%u", d->uiDiskID);
  memcpy(pd->sGUID, d->szDiskGUID, sizeof pd->sGUID);
  d->pPhysicalDisk = pd;
  return d;
}

// Adds a disk through the disk discovery with its basic disk record and
// parses its table, as the rebuild does for a basic disk.
inline VMDB_PHYSICAL_DISK* AddBasic(DWORD disk, int* parsed = nullptr) {
  VMDB_PHYSICAL_DISK* pd = VM_AddDisk(disk);
  if (!pd) return nullptr;
  BasicDisk(pd);
  const int r = VM_parseMBR(pd, 0, 0);
  if (parsed) *parsed = r;
  return pd;
}

inline VMDB_VOLUME* Volume(DWORD signature, QWORD size, DWORD type = VMDB_VOLUME_TYPE_RAW) {
  VMDB_VOLUME* v = VMDB_AddVolume();
  if (!v) return nullptr;
  v->uiVolumeID = VM_uiVolumeDummyID++;
  snprintf(v->VolumeName, sizeof v->VolumeName, "Volume-%u", v->uiVolumeID);
  v->physicalSig = signature;
  v->qwSize = size;
  v->dwType = type;
  InitializeHeadList(&v->sComponentList);
  return v;
}

inline VMDB_COMPONENT* Component(VMDB_VOLUME* v, DWORD type, QWORD stripe = 0, DWORD columns = 0, DWORD parts = 1) {
  VMDB_COMPONENT* c = VMDB_AddComponent();
  if (!c) return nullptr;
  c->ComponentVBLK_ID = VM_uiComponentDummyID++;
  c->eComponentType = type;
  c->qwStripeSize = stripe;
  c->dwColumns = columns;
  c->bNumberOfParts = parts;
  InitializeHeadList(&c->sPartitionList);
  if (v) {
    c->uiOnVolumeID = v->uiVolumeID;
    c->psVolume = v;
    InsertTailList(&v->sComponentList, &c->sVolumeLink);
    ++v->dwComponents;
  }
  return c;
}

inline VMDB_PARTITION* Partition(VMDB_COMPONENT* c, VMDB_DISK* d, QWORD start, QWORD size, QWORD offset = 0,
                                 DWORD column = 0) {
  VMDB_PARTITION* p = VMDB_AddPartition();
  if (!p) return nullptr;
  p->uiPartitonID = VM_uiPartitonDummyID++;
  p->qwStart = start;
  p->qwSize = size;
  p->qwOffset = offset;
  p->dwColumn = column;
  p->psDisk = d;
  if (d) p->onDiskID = d->uiDiskID;
  p->psComponent = c;
  if (c) {
    p->dwComponentID = c->ComponentVBLK_ID;
    InsertTailList(&c->sPartitionList, &p->sComponentLink);
    ++c->dwPartitionsAdded;
  }
  return p;
}

}  // namespace vmdb_build
