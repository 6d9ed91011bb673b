// Signatures of disks, partitions and volumes: the names by which the server
// knows them for ever, so every rule here must give the same value for the
// same layout on every rebuild.
#include "foundation/Crc32.h"
#include "service/WinUtilsCards.h"
#include "foundation/EventLog.h"
#include "volumes/EFI.h"
#include "volumes/FSWindows.h"
#include "volumes/VM.h"

#include <cstring>

static DWORD VM_Le32(const BYTE* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<DWORD>(p[3]) << 24; }

static bool VM_IsUnreadSector(const BYTE* p) {
  return memcmp(p, FSWINDOWS_UNREAD_TEXT, sizeof FSWINDOWS_UNREAD_TEXT - 1) == 0;
}

DWORD VM_GetMSPhysicalDiskSignature(DWORD dwDiskNumber) {
  BYTE s[VM_SECTOR_SIZE];
  if (VM_ReadSector(dwDiskNumber, 0, s) != 0 || VM_IsUnreadSector(s)) return 0;
  const WORD mark = static_cast<WORD>(s[510] | s[511] << 8);
  if (mark != 0xAA55 && mark != 0xAA33) return 0;
  if (DWORD sig = VM_Le32(s + 440)) return sig;
  if (!EFI_S_IsPmbrValid(s)) return 0;
  EVENT_LOG_TRACE(4, VM_IF, "VM_GetMSPhysicalDiskSignature: GPT Disk with MBR signature 0. Use GUID to calculate signature\n");
  return EFI_S_GetDiskSignatureFromGUID(dwDiskNumber);
}

void CheckValidityOfInquiry83(BYTE* page) {
  if (!page) return;
  DWORD end = (page[3] + 4u) % 256u;
  if (end > VM_INQUIRY_DATA_SIZE) end = VM_INQUIRY_DATA_SIZE;
  for (DWORD at = 4; at + 4 <= end;) {
    const DWORD step = (page[at + 3] + 4u) % 256u;
    if (step == 0) break;  // a length byte of 252: no further descriptor can be told
    if ((page[at + 1] & 0x30) == 0x10) memset(page + at, 0, step < VM_INQUIRY_DATA_SIZE - at ? step : VM_INQUIRY_DATA_SIZE - at);
    at += step;
  }
}

// Length of the text at byte 8 of an inquiry page (bounded by the page).
static DWORD VM_TextAt8(const BYTE* page) {
  return static_cast<DWORD>(strnlen(reinterpret_cast<const char*>(page + 8), VM_INQUIRY_DATA_SIZE - 8));
}

// Adds the hash of an answered inquiry page to s. Its length is the byte at
// lengthAt; when that is 0 the disk counts as IDE and the text at byte 8 (plus
// textAdd) gives the length. A length above 0 becomes (length + lengthAdd)
// mod 256, at most cap, and that many bytes from byte from are hashed, from
// s, after the target-port descriptors are cleared when asked.
static DWORD VM_AddPageHash(DWORD s, BYTE* page, int lengthAt, DWORD textAdd, DWORD lengthAdd, DWORD cap, DWORD from,
                            bool clean, bool* ide) {
  DWORD L = page[lengthAt];
  if (L == 0) {
    *ide = true;
    if (DWORD n = VM_TextAt8(page)) L = n + textAdd;
  }
  if (L == 0) return s;
  if (clean) CheckValidityOfInquiry83(page);
  L = (L + lengthAdd) % 256;
  if (L > cap) L = cap;
  return s + CalcHashValueWithLength(page + from, s, L);
}

DWORD VM_CreatePhysicalDiskSignature(DWORD disk) {
  DWORD s = VM_GetMSPhysicalDiskSignature(disk);
  if (!VMDB_S_GetPhysicalDiskByPhysicalSignature(s)) return s;
  bool ide = false, vmware = false;
  BYTE page[VM_INQUIRY_DATA_SIZE];
  if (VM_S_SendInquiryPage83(disk, page)) {
    if (page[3] == 0) vmware = memcmp(page + 8, "VMware", 6) == 0;
    s = VM_AddPageHash(s, page, 3, 4, 4, VM_INQUIRY_DATA_SIZE, 0, true, &ide);
  }
  if (VM_S_SendInquiryPage80(disk, page)) s = VM_AddPageHash(s, page, 3, 4, 4, VM_INQUIRY_DATA_SIZE, 0, false, &ide);
  if (VM_S_SendInquiryPage00(disk, page)) s = VM_AddPageHash(s, page, 4, 3, 1, 26, 8, false, &ide);
  if (ide) {
    char host[256] = "";
    DWORD size = sizeof host;
    if (!WinUtils_S_GetHostName(host, &size)) {
      EVENT_LOG_TRACE(4, VM_IF, "Could not get get name for IDE disk\n");
      s = 0xABCD;
    } else {
      s = s + CalcHashValue(host, 0xFFFFFFFFu);
    }
  }
  if (vmware) s = s + disk;
  return s;
}

void VM_CreatePhysicalPartitionSignature(VMDB_PARTITION* p) {
  if (!p) return;
  if (!VMDB_IS_SET(p->psDisk) || !VMDB_IS_SET(p->psDisk->pPhysicalDisk)) {
    p->dwPhysicalSignature = VMDB_NO_DISK_PARTITION_SIGNATURE;
  } else if (p->psDisk->pPhysicalDisk->uiPhysicalDiskNumber >= 40000) {
    p->dwPhysicalSignature = p->psDisk->pPhysicalDisk->dwDiskSignature;
  } else {
    const QWORD v = (static_cast<QWORD>(p->psDisk->pPhysicalDisk->dwDiskSignature) + p->qwStart) * p->qwSize;
    p->dwPhysicalSignature = static_cast<DWORD>(v) ^ static_cast<DWORD>(v >> 32);
  }
  EVENT_LOG_TRACE(4, VM_IF, "VM_CreatePhysicalPartitionSignature:uiPartitonID 0x%x sPartitonName %s onDiskID 0x%x Physical sig 0x%x\n",
                  p->uiPartitonID, p->sPartitonName, p->onDiskID, p->dwPhysicalSignature);
}

// Sub-disk volumes nest only a few deep; a deeper (or looping) nesting is cut.
static void VM_VolumeSignature(VMDB_VOLUME* vol, int depth) {
  DWORD m = 0xFFFFFFFFu, c = 0;
  if (vol->sComponentList.Flink)
    for (LIST_ENTRY* ce = vol->sComponentList.Flink; ce != &vol->sComponentList; ce = ce->Flink) {
      VMDB_COMPONENT* comp = CONTAINING_RECORD(ce, VMDB_COMPONENT, sVolumeLink);
      if (!comp->sPartitionList.Flink) continue;
      for (LIST_ENTRY* pe = comp->sPartitionList.Flink; pe != &comp->sPartitionList; pe = pe->Flink) {
        VMDB_PARTITION* p = CONTAINING_RECORD(pe, VMDB_PARTITION, sComponentLink);
        if (!VMDB_IS_SET(p->psDisk) && VMDB_IS_SET(p->psSubVolume) && depth < 8) {
          VMDB_VOLUME* sub = p->psSubVolume;
          VM_VolumeSignature(sub, depth + 1);
          const DWORD v = sub->physicalSig - sub->dwComponents;
          if (v < m) m = v;
          c += sub->dwComponents;
          sub->physicalSig = 0;
        } else {
          if (p->dwPhysicalSignature < m) m = p->dwPhysicalSignature;
          c += 1;
        }
      }
    }
  vol->physicalSig = m + c;
  EVENT_LOG_TRACE(4, VM_IF, "VM_CreatePhysicalVolumeSignature:uiVolumeID 0x%x VolumeName %s physicalSig 0x%x\n",
                  vol->uiVolumeID, vol->VolumeName, vol->physicalSig);
}

void VM_CreatePhysicalVolumeSignature(VMDB_VOLUME* vol) {
  if (vol) VM_VolumeSignature(vol, 0);
}

int VM_CreatePhysicalSignatures(DWORD agent) {
  const DWORD all = static_cast<DWORD>(-1);
  void* cursor = nullptr;
  for (int r = VM_DB_S_GetFirstFromVMDBList(VMDB_LIST_TYPE_PARTITION, &cursor); r && cursor;
       r = VM_DB_S_GetNextFromVMDBList(VMDB_LIST_TYPE_PARTITION, &cursor)) {
    auto* p = static_cast<VMDB_PARTITION*>(cursor);
    bool mine = agent == all;
    if (!mine && VMDB_IS_SET(p->psDisk) && VMDB_IS_SET(p->psDisk->pPhysicalDisk))
      mine = VMDB_AgentOfDiskNumber(p->psDisk->pPhysicalDisk->uiPhysicalDiskNumber) == agent;
    if (mine) VM_CreatePhysicalPartitionSignature(p);
  }
  VM_DB_S_EndGetting(VMDB_LIST_TYPE_PARTITION);
  cursor = nullptr;
  for (int r = VM_DB_S_GetFirstFromVMDBList(VMDB_LIST_TYPE_VOLUME, &cursor); r && cursor;
       r = VM_DB_S_GetNextFromVMDBList(VMDB_LIST_TYPE_VOLUME, &cursor)) {
    auto* v = static_cast<VMDB_VOLUME*>(cursor);
    if (agent != all && !VMDB_IsVolumeFromAgent(v, agent)) continue;
    if (v->dwType == VMDB_VOLUME_TYPE_SUB_DISK)
      v->physicalSig = 0;
    else
      VM_CreatePhysicalVolumeSignature(v);
  }
  VM_DB_S_EndGetting(VMDB_LIST_TYPE_VOLUME);
  return 1;
}
