// The rebuild of the volume database and its suspension.
#include "volumes/VMUpdate.h"

#include "foundation/RelaxedCounter.h"

#include "foundation/mlCat.h"
#include "service/CLog.h"
#include "foundation/EventLog.h"
#include "service/Init.h"
#include "volumes/DC.h"
#include "volumes/FS.h"
#include "volumes/MntVol.h"
#include "volumes/VM.h"
#include "volumes/VMAgentDisks.h"
#include "volumes/VMAgents.h"
#include "volumes/VMLinks.h"
#include "manager/MGR.h"
#include "foundation/DebugSemaphore.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>

Relaxed<DWORD> VM_flInUpdating = 0;
std::atomic<DWORD> VM_flDataBaseIsValid{0};
std::atomic<DWORD> VM_flDelayedSpreadFilesInRepository{0};
// Held by a rebuild while it changes the database, or on behalf of all suspenders while their
// count is above 0, so the two exclude each other.
M_SEMAPHORE_HANDLE_def* VM_hInVMUpdateProtectionSemaphore = nullptr;
M_SEMAPHORE_HANDLE_def* VM_hDBProtectionSemaphore = nullptr;
// Guards the suspension count below, together with the taking and giving of the update lock that
// follows from it.
M_SEMAPHORE_HANDLE_def* VM_hSuspendUpdateProtectionSemaphore = nullptr;
DWORD VM_uiProtectionSemaphoreSuspendConter = 0;
// Every volume of the database, linked through sBaseLink; empty when it points to itself.
// VM_CreateVolumesConnections fills it anew in each rebuild.
LIST_ENTRY VM_sVolumesBaseList = {&VM_sVolumesBaseList, &VM_sVolumesBaseList};
// Counts finished rebuilds only; one that is refused or fails leaves it unchanged.
std::atomic<DWORD> VM_dwRebuilds{0};
char MANAGER_DEFS_szSanityProblemString[VM_SANITY_TEXTS][VM_SANITY_TEXT_SIZE];
char MANAGER_DEFS_szSanityProblemRecoveryString[VM_SANITY_TEXTS][VM_SANITY_TEXT_SIZE];

static const char kStopFile[] = "Server/FileSystem/VolumeManagment/vm_update";

int VM_UPDATE_S_InitLocks(void) {
  struct {
    M_SEMAPHORE_HANDLE_def** lock;
    const char* line;
  } const locks[] = {
      {&VM_hSuspendUpdateProtectionSemaphore,
       "VM_S_Init: Can't create VM_hSuspendUpdateProtectionSemaphore semaphore \n"},
      {&VM_hDBProtectionSemaphore, "VM_S_Init: Can't create VM_hDBProtectionSemaphore semaphore \n"},
      {&VM_hInVMUpdateProtectionSemaphore, "VM_S_Init: Can't create VM_hInVMUpdateProtectionSemaphore semaphore \n"},
  };
  for (const auto& l : locks) {
    // A lock that exists is kept, so a call repeated after a failure creates just those still
    // absent.
    if (*l.lock) continue;
    if (!(*l.lock = WIN_DebugSemaphoreCreate(1))) {
      EVENT_LOG_TRACE(18, VM_IF, "%s", l.line);
      return 0;
    }
  }
  return 1;
}

// ---- suspension

int VM_S_SuspendUpdate(void) {
  if (!GEN_flInitializationStageCompleted || !VM_hSuspendUpdateProtectionSemaphore) return 0;
  M_SemaphoreTake(VM_hSuspendUpdateProtectionSemaphore);
  // Only the step from 0 to 1 takes the update lock; later suspenders just add to the count. If a
  // rebuild is running, the wait for its end happens here, with the count's lock still held.
  if (VM_uiProtectionSemaphoreSuspendConter++ == 0) M_SemaphoreTake(VM_hInVMUpdateProtectionSemaphore);
  M_SemaphoreGive(VM_hSuspendUpdateProtectionSemaphore);
  return 1;
}

// Same counting as VM_S_SuspendUpdate, but both waits are bounded; 0 means that nothing is held
// and VM_S_ResumeUpdate must not be called.
int VM_S_SuspendUpdateNonBlocking(void) {
  if (!GEN_flInitializationStageCompleted || !VM_hSuspendUpdateProtectionSemaphore) return 0;
  if (!M_SemaphoreTakeWithTimeout(VM_hSuspendUpdateProtectionSemaphore, 10)) return 0;
  // When the count was already above 0 the update lock is held and the second wait is skipped. If
  // that wait fails, the increment is taken back, or the next suspender would believe the lock
  // held.
  if (VM_uiProtectionSemaphoreSuspendConter++ == 0 && !M_SemaphoreTakeWithTimeout(VM_hInVMUpdateProtectionSemaphore, 10)) {
    --VM_uiProtectionSemaphoreSuspendConter;
    M_SemaphoreGive(VM_hSuspendUpdateProtectionSemaphore);
    return 0;
  }
  M_SemaphoreGive(VM_hSuspendUpdateProtectionSemaphore);
  return 1;
}

// Must be paired with a successful suspension. The last one to resume gives the update lock back,
// whichever suspender took it.
int VM_S_ResumeUpdate(void) {
  if (!GEN_flInitializationStageCompleted || !VM_hSuspendUpdateProtectionSemaphore) return 0;
  M_SemaphoreTake(VM_hSuspendUpdateProtectionSemaphore);
  // Tested before the decrement: an unsigned 0 would wrap to 4294967295, and the update lock would
  // be given without having been taken.
  if (!VM_uiProtectionSemaphoreSuspendConter) {
    M_SemaphoreGive(VM_hSuspendUpdateProtectionSemaphore);
    PrintToTrace("VM_S_ResumeUpdate: The semaphore counter is already zero.\n");
    PrintToTrace("DEBUG_STOP_EXECUTION at %s(%d)\n", kStopFile, __LINE__);
    return 0;
  }
  if (--VM_uiProtectionSemaphoreSuspendConter == 0) M_SemaphoreGive(VM_hInVMUpdateProtectionSemaphore);
  M_SemaphoreGive(VM_hSuspendUpdateProtectionSemaphore);
  return 1;
}

// ---- helpers

static void SetFlags(int valid, int updating) {
  M_SemaphoreTake(VM_hDBProtectionSemaphore);
  // A negative argument leaves its flag alone, so SetFlags(1, -1) declares the database valid
  // while the rebuild still counts as running.
  if (valid >= 0) VM_flDataBaseIsValid = static_cast<DWORD>(valid);
  if (updating >= 0) VM_flInUpdating = static_cast<DWORD>(updating);
  M_SemaphoreGive(VM_hDBProtectionSemaphore);
}

// Walks one list of the database under its lock.
template <typename T, typename F>
static void ForEach(int type, F fn) {
  void* cursor = nullptr;
  // The callback returns false to stop early; the walk is closed below in that case too.
  for (int r = VM_DB_S_GetFirstFromVMDBList(type, &cursor); r && cursor;
       r = VM_DB_S_GetNextFromVMDBList(type, &cursor))
    if (!fn(static_cast<T*>(cursor))) break;
  VM_DB_S_EndGetting(type);
}

static bool FromAgent(VMDB_VOLUME* v, DWORD agent) { return agent == VM_ALL_AGENTS || VMDB_IsVolumeFromAgent(v, agent); }

// Volume-table entries bound to volumes of the agent.
static DWORD VM_CountPhysicalVolumes(DWORD agent) {
  // This is the agent's old share of the volumes, which VM_S_Update subtracts before it adds the
  // number the agent knows now.
  DWORD n = 0;
  for (FS_VOLUME_INFO_def* r = FS_FirstVolumeInfo(); r; r = FS_NextVolumeInfo(r))
    if (r->psVMDBVolume && VMDB_IsVolumeFromAgent(r->psVMDBVolume, agent)) ++n;
  return n;
}

// The binding is read without the update lock by the agents' interface (is a
// volume of an agent known?), so it changes by relaxed atomic stores.
static void VM_InvalidatePhysicalVolumes(DWORD agent) {
  // The agent is found through the bound volume itself, so this must run before the volume records
  // are freed.
  for (FS_VOLUME_INFO_def* r = FS_FirstVolumeInfo(); r; r = FS_NextVolumeInfo(r))
    if (r->psVMDBVolume && FromAgent(r->psVMDBVolume, agent)) St(r->psVMDBVolume, static_cast<VMDB_VOLUME*>(nullptr));
}

// Used only when everything is rebuilt. The dummy IDs start again from fixed bases, 10,000 apart
// for each kind; a rebuild of one agent must not reset them, because the records of the others
// keep theirs.
static void VM_ResetVMDataBase(void) {
  VMDB_RemoveAllVMDBUnits();
  VM_uiDiskDummyID = 10000;
  VM_uiVolumeDummyID = 20000;
  VM_uiComponentDummyID = 30000;
  VM_uiPartitonDummyID = 40000;
  MNTVOL_uiVolumeCounterID = MOUNT_FIRST_DISK_NUMBER;
  VMDB_uiNumberOfDiskGroups = VMDB_uiNumberOfPhysicalDisks = VMDB_uiNumberOfDisks = 0;
  VMDB_uiNumberOfVolumes = VMDB_uiNumberOfComponents = VMDB_uiNumberOfPartitons = 0;
  REP_MGR_KZRepNoDisks = 0;
}

// One disk number of the build; false ends the build.
static bool BuildDisk(DWORD number) {
  VMDB_PHYSICAL_DISK* pd = VM_AddDisk(number);
  // A number without a disk is no failure; the build goes on with the next one.
  if (!pd) return true;
  // Numbers below 256 come from the first loop of VM_BuildVMDataBase. If no result can be had for
  // such a disk, the whole build ends, not just this disk.
  if (number < 256) {
    DAS_S_RemovePhysicalDiskBySignature(pd->dwDiskSignature);
    if (!DC_S_GetBestResultsForDisk(number)) {
      EVENT_LOG_TRACE(14, VM_IF, "VM_BuildVMDataBase: Can't DC_S_GetBestResultsForDisk for disk [%d]\n",
                      static_cast<int>(number));
      return false;
    }
  }
  // The order decides: a disk flagged both dynamic and GPT is parsed as dynamic.
  if (pd->flDynamic) {
    pd->dwParseState = static_cast<DWORD>(VM_parseDynamicDisk(pd));
  } else if (pd->flGPT) {
    pd->qwLogicalStart = 0;
    pd->dwParseState = static_cast<DWORD>(VM_parseGPT(pd));
  } else {
    VMDB_DISK* d = VMDB_AddDisk();
    if (!d) return false;
    d->uiDiskID = VM_uiDiskDummyID;
    // A basic disk gets names made from its dummy ID, such as "BasicDisk-10000" in the group
    // "BasicGroup-10000". Since the group differs per disk, equal partition or volume IDs on two
    // basic disks are not mixed up.
    snprintf(d->szName, sizeof d->szName, "BasicDisk-%u", d->uiDiskID);
    snprintf(d->szDiskGUID, sizeof d->szDiskGUID, "BasicDisk-%u", d->uiDiskID);
    snprintf(d->szDiskGroupGUID, sizeof d->szDiskGroupGUID, "BasicGroup-%u", d->uiDiskID);
    ++VM_uiDiskDummyID;
    // The physical disk gets the same GUID text, because VM_CreateVolumesConnections finds it by
    // that text.
    snprintf(pd->sGUID, sizeof pd->sGUID, "%s", d->szDiskGUID);
    snprintf(pd->sGroupGUID, sizeof pd->sGroupGUID, "BasicDisksGroup");
    pd->dwParseState = static_cast<DWORD>(VM_parseMBR(pd, 0, 0));
    pd->qwLogicalStart = 0;
  }
  return true;
}

static void VM_BuildVMDataBase(DWORD agent) {
  if (agent == VM_ALL_AGENTS)
    for (DWORD n = 0; n < 255; ++n)
      if (!BuildDisk(n)) return;
  for (DWORD n = VMDB_FIRST_AGENT_DISK_NUMBER; n < VMDB_FIRST_AGENT_DISK_NUMBER + 255; ++n) {
    // For a single agent, disk numbers of other agents are passed over; their records were not
    // removed and would otherwise be added twice.
    if (agent != VM_ALL_AGENTS && DAS_S_GetAgentIDOfDiskNumber(n) != agent)
      continue;
    // Ending early is not reported to the caller: VM_S_Update goes on with the disks built so far.
    if (!BuildDisk(n)) return;
  }
}

// Collects the partitions of one component and finds the disk under each. The component's list and
// counter must have been reset by the caller, and the disks must already know their physical
// disks.
static void LinkPartitionsOfComponent(VMDB_COMPONENT* c) {
  ForEach<VMDB_PARTITION>(VMDB_LIST_TYPE_PARTITION, [&](VMDB_PARTITION* p) {
    if (p->dwComponentID != c->ComponentVBLK_ID) return true;
    // An LVM partition has two groups: the LVM group is compared with the component here, the disk
    // group with the disk further down.
    const char* group = p->dwLVM ? p->szLvmGroupGUID : p->szDiskGroupGUID;
    if (strcmp(group, c->szDiskGroupGUID) != 0) return true;
    InsertHeadList(&c->sPartitionList, &p->sComponentLink);
    p->psComponent = c;
    ++c->dwPartitionsAdded;
    // The dead pointer means "linked to a component, but nothing found beneath". It stays in
    // psDisk when no disk matches, and the sub-disk pass of VM_CreateVolumesConnections looks for
    // exactly this value.
    p->psDisk = static_cast<VMDB_DISK*>(VMDB_DEAD_POINTER);
    p->psSubVolume = static_cast<VMDB_VOLUME*>(VMDB_DEAD_POINTER);
    ForEach<VMDB_DISK>(VMDB_LIST_TYPE_DISK, [&](VMDB_DISK* d) {
      if (d->uiDiskID != p->onDiskID || strcmp(d->szDiskGroupGUID, p->szDiskGroupGUID) != 0) return true;
      p->psDisk = d;
      // The start becomes absolute only once. Connections are remade for all volumes even when one
      // agent is rebuilt, so without the flag a kept partition with start 63 on a disk with
      // logical start 1000 would go from 1063 to 2063.
      if (d->pPhysicalDisk && strncasecmp(p->sPartitonName, "EISA", 4) != 0 && !p->flStartAdjusted) {
        p->qwStart += d->pPhysicalDisk->qwLogicalStart;
        p->flStartAdjusted = 1;
      }
      return false;
    });
    return true;
  });
  // A mismatch is only logged; the component keeps the partitions that were found.
  if (c->dwPartitionsAdded != c->bNumberOfParts)
    EVENT_LOG_TRACE(12, VM_IF,
                    "VM_CreateVolumesConnections: Number of partitions on the component from VMDB:[%d] added "
                    "partition:[%d]. component ID [%d] \n",
                    static_cast<int>(c->bNumberOfParts), static_cast<int>(c->dwPartitionsAdded),
                    static_cast<int>(c->ComponentVBLK_ID));
}

static void VM_CreateVolumesConnections(void) {
  // Physical disks come first, since linking the partitions reads their logical start.
  ForEach<VMDB_DISK>(VMDB_LIST_TYPE_DISK, [](VMDB_DISK* d) {
    d->pPhysicalDisk = VMDB_GetPhysicalDiskByGUID(d->szDiskGUID);
    if (!d->pPhysicalDisk)
      EVENT_LOG_TRACE(12, VM_IF, "VM_CreateVolumesConnections: Sorry, cant find Physical disk [%s]\n", d->szName);
    return true;
  });
  // The list head is reset because volumes kept from an earlier rebuild are inserted again below.
  InitializeHeadList(&VM_sVolumesBaseList);
  ForEach<VMDB_VOLUME>(VMDB_LIST_TYPE_VOLUME, [](VMDB_VOLUME* v) {
    v->dwComponents = 0;
    InsertHeadList(&VM_sVolumesBaseList, &v->sBaseLink);
    v->psHolderPartition = nullptr;
    InitializeHeadList(&v->sComponentList);
    ForEach<VMDB_COMPONENT>(VMDB_LIST_TYPE_COMPONENT, [&](VMDB_COMPONENT* c) {
      // Both the volume ID and the group must match; the ID alone does not tell volumes of
      // different groups apart.
      if (c->uiOnVolumeID != v->uiVolumeID || strcmp(c->szDiskGroupGUID, v->szDiskGroupGUID) != 0) return true;
      // Components in other states are not linked or counted, so their partitions have no part in
      // the volume's signature.
      if (strcmp(c->szComponentState, "ACTIVE") != 0 && strcmp(c->szComponentState, "BASIC") != 0) return true;
      c->dwPartitionsAdded = 0;
      InsertHeadList(&v->sComponentList, &c->sVolumeLink);
      c->psVolume = v;
      ++v->dwComponents;
      InitializeHeadList(&c->sPartitionList);
      LinkPartitionsOfComponent(c);
      return true;
    });
    return true;
  });
  // Sub-disks: a partition that lies on a volume rather than a disk. The
  // volumes are searched without their list's lock (this runs inside the rebuild).
  ForEach<VMDB_PARTITION>(VMDB_LIST_TYPE_PARTITION, [](VMDB_PARTITION* p) {
    // Only partitions whose disk search failed go on. For them onDiskID is taken as the ID of a
    // volume in the same group.
    if (p->psDisk != VMDB_DEAD_POINTER) return true;
    for (LIST_ENTRY* e = VMDB_sVolumeList.Flink; e != &VMDB_sVolumeList; e = e->Flink) {
      // The cast holds only as long as the list link is the first member of VMDB_VOLUME.
      auto* v = reinterpret_cast<VMDB_VOLUME*>(e);
      if (v->uiVolumeID != p->onDiskID || strcmp(v->szDiskGroupGUID, p->szDiskGroupGUID) != 0) continue;
      p->psSubVolume = v;
      v->psHolderPartition = p;
      // The new type keeps the inner volume out of type detection and out of the volume table, and
      // its own signature is set to 0; the outer volume stands for it.
      v->dwType = VMDB_VOLUME_TYPE_SUB_DISK;
      break;
    }
    return true;
  });
}

static void VM_GetVolumeTypes(DWORD agent) {
  // One block of 8 sectors serves all reads: 1 for s2, 3 for s16, 1 for s0, 1 for s6 and 2 for
  // s128. A longer read needs a larger block and shifted pointers.
  std::unique_ptr<BYTE[]> buf(new BYTE[8 * VM_SECTOR_SIZE]);
  BYTE* s2 = buf.get();
  BYTE* s16 = s2 + VM_SECTOR_SIZE;
  BYTE* s0 = s16 + 3 * VM_SECTOR_SIZE;
  BYTE* s6 = s0 + VM_SECTOR_SIZE;
  BYTE* s128 = s6 + VM_SECTOR_SIZE;
  for (LIST_ENTRY* e = VM_sVolumesBaseList.Flink; e != &VM_sVolumesBaseList; e = e->Flink) {
    VMDB_VOLUME* v = CONTAINING_RECORD(e, VMDB_VOLUME, sBaseLink);
    // A volume whose type was already set, by the parsers or as a sub-disk, is left as it is.
    if (!FromAgent(v, agent) || v->dwType != VMDB_VOLUME_TYPE_RAW) continue;
    memset(buf.get(), 0, 8 * VM_SECTOR_SIZE);
    // A nonzero result is a failure. One failed read is enough to leave the volume raw, even if
    // another sector would have told its type.
    if (VM_ReadLogicalSectors(v, 2, 1, s2) || VM_ReadLogicalSectors(v, 16, 3, s16) ||
        VM_ReadLogicalSectors(v, 0, 1, s0) || VM_ReadLogicalSectors(v, 6, 1, s6) ||
        VM_ReadLogicalSectors(v, 128, 2, s128)) {
      EVENT_LOG_TRACE(6, VM_IF, "VM_GetVolumeTypes: Sorry, can't read from volume [0x%x] \n", v->physicalSig);
      continue;
    }
    // The chain stops at the first test that accepts the volume, so the order is a priority.
    // Sector 6 is tried for FAT32 only when sector 0 was not accepted, and the handling of unknown
    // volumes comes last.
    VM_IsANTFSBootSector(s0, v) || VM_IsAFAT16BootSector(s0, v) || VM_IsAFAT32KZRepBootSector(s0, v) ||
        VM_IsAFAT32KZRepBootSector(s6, v) || VM_IsAX86EXT2BootSector(s2, v) || VM_IsAReiserFsBootSector(s128, v) ||
        VM_IsAX86UFSBootSector(s16, v) || VM_IsASparcUFSBootSector(s16, v) || VM_IsASparcVxFSBootSector(s16, v) ||
        VM_AddVirtualUnknownPartitions(v);
  }
}

// Asked only for volumes without an entry in the volume table; one that matches an existing entry
// by signature is bound whatever its type.
static bool EntersTable(DWORD type) {
  return type != VMDB_VOLUME_TYPE_RAW && type != VMDB_VOLUME_TYPE_EXTENDED && type != VMDB_VOLUME_TYPE_SUB_DISK &&
         type != VMDB_VOLUME_TYPE_FAT32 && type < VMDB_VOLUME_TYPES;
}

static void VM_ConnectToPhysicalVolumes(DWORD agent) {
  int position = 0;
  ForEach<VMDB_VOLUME>(VMDB_LIST_TYPE_VOLUME, [&](VMDB_VOLUME* v) {
    ++position;
    if (!FromAgent(v, agent)) return true;
    bool bound = false;
    for (FS_VOLUME_INFO_def* r = FS_FirstVolumeInfo(); r; r = FS_NextVolumeInfo(r)) {
      // The signature is what survives a rebuild: the same layout gives the same value, so the
      // volume finds its earlier entry and index again.
      if (r->dwVolumeSignature != v->physicalSig) continue;
      M_SemaphoreTake(hFSVolumeSemaphore);
      if (!Ld(r->flValid)) {
        St(r->flValid, DWORD{1});
        PrintToTrace("VM_ConnectToPhysicalVolumes: validating volume [%x] Physical [%d] Logical [%d] \n",
                     v->physicalSig, r->bIndex, position);
      }
      M_SemaphoreGive(hFSVolumeSemaphore);
      v->dwVolumeInfoIndex = r->bIndex;
      StRel(r->psVMDBVolume, v);  // what the rebuild wrote in v goes with it
      bound = true;
      // If the update fails, the binding is undone and the old entry is given up for removal; the
      // volume then goes on below as if it had matched nothing and may get a new entry.
      if (!FS_UpdatePhysicalVolume(r)) {
        St(r->psVMDBVolume, static_cast<VMDB_VOLUME*>(nullptr));
        EVENT_LOG_TRACE(14, VM_IF, "VM_ConnectToPhysicalVolumes: Sorry, can't update physical volume [%x] \n",
                        v->physicalSig);
        FS_RemovePhysicalVolumeDelayed(r);
        bound = false;
      }
      break;
    }
    if (bound) return true;
    // Index 0 stands for "no entry"; VM_S_ValidInvalidVolumes tests for it.
    v->dwVolumeInfoIndex = 0;
    if (!EntersTable(v->dwType)) return true;
    PrintToTrace("VM_ConnectToPhysicalVolumes: Adding volume with signature [0x%x]\n", v->physicalSig);
    if (!FS_AddPhysicalVolume(v, nullptr))
      EVENT_LOG_TRACE(14, VM_IF, "VM_ConnectToPhysicalVolumes: Sorry, can't add physical volume [0x%x] \n",
                      v->physicalSig);
    return true;
  });
}

static void VM_RemoveBrokenPhysicalVolumes(void) {
  for (FS_VOLUME_INFO_def *r = sHeadVolumeInfo, *next; r; r = next) {
    // The successor is read first, since the removal may change the entry's links.
    next = r->psNext;
    // Entries stay when they are bound, already invalid, or physical repositories. Other agents'
    // entries are still bound after a rebuild of one agent, so they are not touched.
    if (Ld(r->psVMDBVolume) || !Ld(r->flValid) || r->bFileSystemType == FS_TYPE_PHYSICAL_REPOSITORY) continue;
    EVENT_LOG_TRACE(4, VM_IF, "Removing volume with signature [%x]\n", r->dwVolumeSignature);
    if (!FS_RemovePhysicalVolumeDelayed(r))
      EVENT_LOG_TRACE(6, VM_IF, "VM_RemoveBrokenPhysicalVolumes: Sorry, can't add remove volume\n");
  }
}

// Works in two passes whose order matters: the first makes validity follow the binding, the second
// takes it away again where a disk is absent or invalid. Reversed, the first would make those
// volumes valid again.
int VM_S_ValidInvalidVolumes(void) {
  for (FS_VOLUME_INFO_def* r = FS_FirstVolumeInfo(); r; r = FS_NextVolumeInfo(r)) {
    if (!Ld(r->psVMDBVolume))
      SetVolumeValidity(r, 0);
    else if (!Ld(r->flValid))
      SetVolumeValidity(r, 1);
  }
  ForEach<VMDB_PARTITION>(VMDB_LIST_TYPE_PARTITION, [](VMDB_PARTITION* p) {
    if (!VMDB_IS_SET(p->psDisk)) return true;
    VMDB_PHYSICAL_DISK* pd = p->psDisk->pPhysicalDisk;
    // One partition on a bad disk is enough to make its whole volume invalid, even if the other
    // partitions lie on good disks.
    if (pd && pd->flValid) return true;
    if (!p->psComponent || !p->psComponent->psVolume) return true;
    const DWORD index = p->psComponent->psVolume->dwVolumeInfoIndex;
    if (!index) {
      EVENT_LOG_TRACE(14, VM_IF,
                      "VM_S_ValidInvalidVolumes: there is a volume in the database with invalid index [%d]\n",
                      static_cast<int>(index));
      return true;
    }
    FS_VOLUME_INFO_def* r = GetPVolumeInfoByIndex(index);
    if (r && Ld(r->flValid)) SetVolumeValidity(r, 0);
    return true;
  });
  return 1;
}

// The drive letter of a volume of the server's own disks: this platform names
// no volume by a letter, so the letter stays '?'; 0.
static int GetVolumeLetterAndLabelByDiskAndVolumeNumber(VMDB_VOLUME*, char* pcLetter, FS_VOLUME_INFO_def*) {
  *pcLetter = '?';
  return 0;
}

static void VM_AttachKZRepository(void) {
  ForEach<VMDB_DISK>(VMDB_LIST_TYPE_DISK, [](VMDB_DISK* d) {
    VMDB_PHYSICAL_DISK* pd = d->pPhysicalDisk;
    if (!pd) {
      PrintToTrace("VM_AttachKZRepository: Sorry, cant find Physical disk \n");
      return true;
    }
    if (!pd->flIsRepository) return true;
    pd->dwRepositoryVolumes = 0;
    // The highest value serves as the start of a minimum search: volumes numbered 3 and then 1
    // leave 1 here and a count of 2. It remains when no volume is found.
    pd->dwFirstRepositoryVolume = 0xFFFFFFFFu;
    if (!pd->flOwnRepository) return true;
    ForEach<VMDB_VOLUME>(VMDB_LIST_TYPE_VOLUME, [&](VMDB_VOLUME* v) {
      // Just one component with one partition is accepted. The counts also protect the steps
      // below, because Flink of an empty list is the list head and not a record.
      if (v->dwComponents != 1) return true;
      auto* c = CONTAINING_RECORD(v->sComponentList.Flink, VMDB_COMPONENT, sVolumeLink);
      if (c->dwPartitionsAdded != 1) return true;
      auto* p = CONTAINING_RECORD(c->sPartitionList.Flink, VMDB_PARTITION, sComponentLink);
      if (p->psDisk != d) return true;
      FS_VOLUME_INFO_def* r = GetPVolumeInfoByVMVolume(v);
      if (!r) {
        PrintToTrace(
            "VM_AttachKZRepository: Probbably KZ Repository without any volumes, just skip on the disk\n");
        return true;
      }
      ++pd->dwRepositoryVolumes;
      if (r->dwRepositoryVolumeNumber < pd->dwFirstRepositoryVolume)
        pd->dwFirstRepositoryVolume = r->dwRepositoryVolumeNumber;
      char letter = '?';
      GetVolumeLetterAndLabelByDiskAndVolumeNumber(v, &letter,
                                                   v->dwType == VMDB_VOLUME_TYPE_FAT32_REPOSITORY ? r : nullptr);
      snprintf(v->szMount, sizeof v->szMount, "%c:\\", letter);
      return true;
    });
    return true;
  });
}

static void WriteDump(const char* name, DWORD format) {
  std::unique_ptr<char[]> buf(new char[VM_DUMP_BUFFER_SIZE]());
  // Goes in as the size of the buffer and comes back as the length of the text, which is what gets
  // written to the file.
  DWORD length = VM_DUMP_BUFFER_SIZE;
  if (!VM_S_DumpDataBaseToBuffer(buf.get(), &length, format)) return;
  char folder[MAX_PATH * 2], path[MAX_PATH * 2 + 32];
  if (!EVENT_LOG_S_GetFilesPath(folder, sizeof folder)) return;
  snprintf(path, sizeof path, "%s/%s", folder, name);
  if (FILE* f = fopen(path, "w")) {
    fwrite(buf.get(), 1, length, f);
    fclose(f);
  }
}

constexpr DWORD VM_CLASSES_LOCK_WAIT_MS = 2000;

// The volume groups' signatures again. The groups are the job queues' data:
// they are read under that lock, unless this thread holds it already (a
// rescan asked by job creation). The wait is bounded, since job creation
// holds the job queues while it waits for an update; the signatures left at 0
// are resolved by the next update.
static int UpdateSignaturesInClasses(void) {
  M_SEMAPHORE_HANDLE_def* lock = MGR_hJobQueuesProtectionSemaphore;
  // Waiting for a lock this thread already holds would run into the timeout, and the signatures
  // would be put off for no reason.
  if (!lock || WIN_DebugSemaphoreHeldByCaller(lock)) return MGR_S_UpdateVolumesSignaturessInClasses(0);
  if (!M_SemaphoreTakeWithTimeout(lock, VM_CLASSES_LOCK_WAIT_MS)) {
    EVENT_LOG_TRACE(8, VM_IF, "VM_S_Update: the job queues are busy, the volume groups' signatures wait for the next update\n");
    // Counts as success, so that busy job queues do not make the rebuild fail.
    return 1;
  }
  const int r = MGR_S_UpdateVolumesSignaturessInClasses(0);
  M_SemaphoreGive(lock);
  return r;
}

// Ends a rebuild that failed after the database was built: the update flag
// goes back to 0, so that job creation and scheduling do not wait for the
// next rebuild.
static int FailAfterBuild(void) {
  // The valid flag is left at the 1 it got after the signatures were made; only the update flag
  // changes.
  SetFlags(-1, 0);
  M_SemaphoreGive(VM_hInVMUpdateProtectionSemaphore);
  return 0;
}

// Rebuilds the records of one agent or of everything. Unknown agents and exceeded limits are
// refused before anything changes. Then old bindings and records go, disks are parsed,
// connections, signatures and types are made, and volumes are bound to the table, in that order,
// since each step uses the one before. Returns 1 after a full run, else 0.
int VM_S_Update(DWORD dwAgentID) {
  if (!VM_hInVMUpdateProtectionSemaphore) return 0;
  const VM_AGENT_REGISTRY_def* reg = VM_S_AgentRegistry();
  const bool all = dwAgentID == VM_ALL_AGENTS;
  M_SemaphoreTake(VM_hInVMUpdateProtectionSemaphore);
  if (!all) {
    VM_AGENT_FACTS_def facts{};
    if (!reg->pfnGetAgentFacts || !reg->pfnGetAgentFacts(dwAgentID, &facts)) {
      M_SemaphoreGive(VM_hInVMUpdateProtectionSemaphore);
      EVENT_LOG_TRACE(6, VM_IF, "VM_S_Update: Could not find agent by ID [%d]\n", static_cast<int>(dwAgentID));
      return 0;
    }
    // The expected total is compared, not the present one: with 100 volumes, of which 10 are the
    // agent's, and 15 known now, 100 - 10 + 15 = 105 is checked.
    if (VMDB_uiNumberOfVolumes - VM_CountPhysicalVolumes(dwAgentID) + facts.dwKnownVolumesCount > VMDB_MAX_VOLUMES) {
      CLOG_Add(VM_MSG_TOO_MANY_VOLUMES, facts.szLogicName, VMDB_MAX_VOLUMES);
      M_SemaphoreGive(VM_hInVMUpdateProtectionSemaphore);
      return 0;
    }
    if (VMDB_uiNumberOfDisks - VM_DB_S_CountAgentDisks(dwAgentID) + facts.dwKnownPhysicalDisksCount >
        VMDB_MAX_DISKS) {
      CLOG_Add(VM_MSG_TOO_MANY_DISKS, facts.szLogicName, VMDB_MAX_DISKS);
      M_SemaphoreGive(VM_hInVMUpdateProtectionSemaphore);
      return 0;
    }
  }
  // Readers of the flags see the database as invalid before the first record is removed.
  SetFlags(0, 1);
  REP_MGR_KZRepNoVols = 0;
  DC_S_ClearAllDisksCache();
  {
    // No thread may still read a record this frees (see FS_sBoundRecordsLock).
    std::lock_guard<std::shared_mutex> hold(FS_sBoundRecordsLock);
    // The bindings go before the records, so that no table entry is left pointing to a freed
    // volume.
    VM_InvalidatePhysicalVolumes(dwAgentID);
    if (all)
      VM_ResetVMDataBase();
    else
      RemoveAllVMDBUnitsFromAgent(dwAgentID);
  }
  VM_BuildVMDataBase(dwAgentID);
  {
    // The connections of every volume are made again, the bound ones too.
    std::lock_guard<std::shared_mutex> hold(FS_sBoundRecordsLock);
    VM_CreateVolumesConnections();
  }
  // Needs the connections: a partition's signature is made from its disk, a volume's from its
  // linked partitions.
  VM_CreatePhysicalSignatures(dwAgentID);
  SetFlags(1, -1);
  // Types must be known before the binding, because they decide which new volumes enter the table.
  VM_GetVolumeTypes(dwAgentID);
  VM_ConnectToPhysicalVolumes(dwAgentID);
  VM_RemoveBrokenPhysicalVolumes();
  VM_S_ValidInvalidVolumes();
  if (all) VM_AttachKZRepository();
  if (!UpdateSignaturesInClasses()) {
    EVENT_LOG_TRACE(6, VM_IF, "VM_S_Update: can't MGR_S_UpdateVolumesIdsInClasses \n");
    return FailAfterBuild();
  }
  if (!all) {
    VM_AGENT_FACTS_def facts{};
    // The facts are asked for again, as the agent may have gone or lost its connection during the
    // rebuild.
    if (!reg->pfnGetAgentFacts || !reg->pfnGetAgentFacts(dwAgentID, &facts)) {
      EVENT_LOG_TRACE(6, VM_IF, "VM_S_Update: Could not find agent by ID [%d]\n", static_cast<int>(dwAgentID));
      return FailAfterBuild();
    }
    if (facts.flConnected && reg->pfnMarkKnownToVMVolumesPerAgent &&
        !reg->pfnMarkKnownToVMVolumesPerAgent(dwAgentID))
      EVENT_LOG_TRACE(14, VM_IF, "VM_S_Update: Sorry, AGI_MarkKnownToVMVolumesPerAgent failed \n");
  } else if (reg->pfnReArangeKnownVolumesInformation) {
    reg->pfnReArangeKnownVolumesInformation();
  }
  NTFS_BuildMountListInAllVolume(dwAgentID);
  SetFlags(-1, 0);
  // The lock is given before the reports, because the dumps need a suspension of their own and
  // could not get it while the rebuild held the lock.
  M_SemaphoreGive(VM_hInVMUpdateProtectionSemaphore);
  VM_dwRebuilds.fetch_add(1, std::memory_order_release);
  if (all) REPLIB_LISTMGR_S_UpdateRepositoryMountPointsList(0);
  SetUpdateStatus(3, 1);
  VM_S_PrintPhysicalSignatures(1);
  VM_S_PrintPhysicalSignatures(0);
  MGR_S_CheckClassesListWithAgentVolumes();
  // The exchange reads and clears the request in one step, so a request made meanwhile is either
  // served now or kept for the next rebuild.
  if (VM_flDelayedSpreadFilesInRepository.exchange(0)) MGR_S_RedundentConfigurationFiles(1);
  if (GEN_flInitializationStageCompleted) REPLIB_LISTMGR_S_SanityCheck();
  WriteDump("vminfo.htm", 256);
  WriteDump("vminfo.txt", 512);
  return 1;
}

int VM_S_UpdateAllAtStartUp(void) { return VM_S_Update(VM_ALL_AGENTS); }
