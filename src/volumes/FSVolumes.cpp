// The volume table of the file-system layer: records, the type table, entering,
// refreshing and removing disk volumes, look-ups and the console listing.
#include "volumes/FS.h"

#include "filesystems/Ext2.h"
#include "filesystems/Ntfs.h"
#include "filesystems/ReiserFs.h"
#include "filesystems/Ufs.h"
#include "filesystems/Unix.h"
#include "filesystems/VxFS.h"
#include "foundation/HashTable.h"
#include "foundation/RelaxedCounter.h"
#include "manager/MGR.h"
#include "foundation/EventLog.h"
#include "volumes/FSTree.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The records are linked through psNext in the order they were entered. Every change of the list
// is made under hFSVolumeSemaphore, while the look-ups below walk it without taking the semaphore.
// That is why links are stored with StRel and a record is filled completely before it is linked
// in.
FS_VOLUME_INFO_def* sHeadVolumeInfo = nullptr;
M_SEMAPHORE_HANDLE_def* hFSVolumeSemaphore = nullptr;
std::shared_mutex FS_sBoundRecordsLock;
// Numbering starts at 1, so that 0 in a volume's dwVolumeInfoIndex can mean that it has no record.
// The number moves on only after a volume was entered, so a failed attempt leaves it for the next
// one.
DWORD iNextFreeVolume = 1;
// The counter is not reset here, and a repository volume draws a fresh number at its entry and
// again at each successful refresh. A number kept from before a refresh therefore no longer finds
// the volume.
std::atomic<DWORD> REP_MGR_KZRepNoVols{0};

static MEM_POOL_def msVolumeInfo;
static MEM_POOL_def msScanBuffers;
// Maps a volume signature to the address of the bIndex field inside the record, not to a copy of
// the index. An entry must therefore be taken out before its record is cleared or released.
static HASH_TABLE_def* psVolumeNumberFromIndexHASH = nullptr;
static FS_TYPE_OPERATIONS_def g_asTypeOperations[FS_TYPES];

static const char kStopFile[] = "Server/FileSystem/FSVolumes";

// By volume-database type: the layer's type, and whether the volume is big-endian.
const BYTE FS_PartitionType[VMDB_VOLUME_TYPES] = {
    FS_TYPE_UNKNOWN,        FS_TYPE_UNKNOWN,   FS_TYPE_UNKNOWN,          FS_TYPE_NTFS,
    FS_TYPE_NTFS_REPOSITORY, FS_TYPE_UNKNOWN,  FS_TYPE_EXT2,             FS_TYPE_SPARC_UFS,
    FS_TYPE_X86_UFS,        FS_TYPE_VXFS,      FS_TYPE_FAT32_REPOSITORY, FS_TYPE_PHYSICAL_REPOSITORY,
    FS_TYPE_UNFORMATTED,    FS_TYPE_DISK,      FS_TYPE_EXT2,             FS_TYPE_REISER_FS};
// Indexed by volume-database type like the table above, not by the layer's type. The entries set
// are 7 and 9, which that table maps to SPARC UFS and VxFS.
const BYTE FS_flShouldSwapPartition[VMDB_VOLUME_TYPES] = {0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};
// Indexed by the layer's type, bFileSystemType, unlike the two tables above. PrintVolumeInfo
// prints an empty name for a type of 10 or more.
const char FS_PartitionTypes[10][FS_PARTITION_TYPE_NAME_SIZE] = {
    "UnKnown", "NTFS",          "EXT2",          "SPARC UFS",
    "x86 UFS", "Extended Partition", "VxFS", "FAT32- KZ Rep",
    "Unformatted partition", "Physical disk partition"};

// Types whose super block is read (a reader must be registered), types that
// read nothing, and types that are never entered.
static bool ReadsSuperBlock(DWORD t) {
  return t == FS_TYPE_NTFS || t == FS_TYPE_EXT2 || t == FS_TYPE_SPARC_UFS || t == FS_TYPE_X86_UFS ||
         t == FS_TYPE_VXFS || t == FS_TYPE_NTFS_REPOSITORY || t == FS_TYPE_REISER_FS;
}
static bool ReadsNothing(DWORD t) {
  return t == FS_TYPE_UNKNOWN || t == FS_TYPE_PHYSICAL_REPOSITORY || t == FS_TYPE_UNFORMATTED || t == FS_TYPE_DISK;
}
static bool TakesRepositoryNumber(DWORD t) {
  return t == FS_TYPE_NTFS_REPOSITORY || t == FS_TYPE_PHYSICAL_REPOSITORY;
}

// Never returns: the calling thread raises the reset flag and then sleeps in alertable waits of
// 100 ms. Callers can therefore go on after the call as if the allocation they tested had
// succeeded.
[[noreturn]] void FatalError(void) {
  MGR_flResetAppliance = 1;
  for (;;) SleepEx(100, TRUE);
}

int FS_S_RegisterTypeOperations(DWORD dwType, const FS_TYPE_OPERATIONS_def* psOperations) {
  if (dwType >= FS_TYPES) return 0;
  // The operations are copied, so the caller's structure need not outlive the call. A null pointer
  // clears the entry, after which a type that needs its super block read can no longer be entered.
  g_asTypeOperations[dwType] = psOperations ? *psOperations : FS_TYPE_OPERATIONS_def{};
  return 1;
}

const FS_TYPE_OPERATIONS_def* FS_S_GetTypeOperations(DWORD dwType) {
  return dwType < FS_TYPES ? &g_asTypeOperations[dwType] : nullptr;
}

// ---- records

FS_VOLUME_INFO_def* AllocateVolumeInfo(void) {
  auto* r = static_cast<FS_VOLUME_INFO_def*>(MEM_S_GetChunk(&msVolumeInfo));
  if (!r) {
    EVENT_LOG_TRACE(18, FSI, "AllocateVolumeInfo: FATAL Error could not allocate memory for Volume Info.\n");
    PrintToTrace("DEBUG_STOP_EXECUTION at %s(%d)\n", kStopFile, __LINE__);
    return nullptr;
  }
  memset(r, 0, sizeof *r);
  return r;
}

static void FreeState(FS_VOLUME_INFO_def* r) {
  // The type stored in the record selects the function that releases its state. This must run
  // while bFileSystemType still names the type that built the state, so before the record is
  // cleared or given another type.
  if (r->pvFSVolumeInfo && r->bFileSystemType < FS_TYPES && g_asTypeOperations[r->bFileSystemType].pfnFreeState)
    g_asTypeOperations[r->bFileSystemType].pfnFreeState(r);
  r->pvFSVolumeInfo = nullptr;
}

FS_VOLUME_INFO_def* GetCopyOfVolumeInfo(const FS_VOLUME_INFO_def* psVolume) {
  if (!psVolume) return nullptr;
  auto* r = static_cast<FS_VOLUME_INFO_def*>(MEM_S_GetChunk(&msVolumeInfo));
  if (!r) {
    EVENT_LOG_TRACE(18, FSI, "GetCopyOfVolumeInfo: FATAL Error could not allocate memory for Volume Info.\n");
    return nullptr;
  }
  *r = *psVolume;
  // The structure assignment also copied the pointer to the original's private state. It is
  // dropped here so that the two records never release the same state; the type's pfnCopyState, if
  // registered, gives the copy its own.
  r->pvFSVolumeInfo = nullptr;
  // Refers to the first original, not to the copy in between: if B is copied from A and C from B,
  // both B and C point to A.
  r->psCopiedFrom = psVolume->psCopiedFrom ? psVolume->psCopiedFrom : psVolume;
  const DWORD t = psVolume->bFileSystemType;
  if (t < FS_TYPES && g_asTypeOperations[t].pfnCopyState) {
    g_asTypeOperations[t].pfnCopyState(r, psVolume);
  } else if (t != FS_TYPE_UNKNOWN && t != FS_TYPE_UNFORMATTED && psVolume->pvFSVolumeInfo) {
    EVENT_LOG_TRACE(14, FSI, "GetCopyOfVolumeInfo: please add function that allocate and copy pvFSVolumeInfo.\n");
  }
  return r;
}

void FreeVolumeInfo(FS_VOLUME_INFO_def* psVolume) {
  if (!psVolume) return;
  FreeState(psVolume);
  // Comes after FreeState, which needs the type and the state pointer. The caller must already
  // have taken a listed record off the list and out of the hash, since neither is done here.
  memset(psVolume, 0, sizeof *psVolume);
  MEM_S_FreeChunk(&msVolumeInfo, psVolume);
}

// ---- binding the operations

static int FS_GetPartitionInfo(FS_VOLUME_INFO_def* r) {
  const DWORD t = r->bFileSystemType;
  if (ReadsNothing(t)) return 1;
  // FS_TYPE_FAT32_REPOSITORY, for example, is in neither group, so a volume of that type is
  // refused here and never entered.
  if (!ReadsSuperBlock(t)) {
    EVENT_LOG_TRACE(16, FSI, "FS_GetPartitionInfo was called for an unknown partition - %d type - %d.\n", r->bIndex,
                    static_cast<int>(t));
    return 0;
  }
  // Until the reader of the type is registered, its super block cannot be read.
  return g_asTypeOperations[t].pfnGetPartitionInfo && g_asTypeOperations[t].pfnGetPartitionInfo(r) ? 1 : 0;
}

static int FS_InitPartition(FS_VOLUME_INFO_def* r) {
  r->pfnRemoveBranch = RemoveBranchByName;
  // Drops the pointer without releasing anything, so a reused record must have gone through
  // FreeState before. The type's reader can then rely on starting without state.
  r->pvFSVolumeInfo = nullptr;
  const DWORD t = r->bFileSystemType;
  if (!FS_GetPartitionInfo(r)) {
    PrintToTrace("FS_InitPartition could not get partition info - %d type - %d.\n", r->bIndex, static_cast<int>(t));
    return 0;
  }
  if (!ReadsNothing(t) && !ReadsSuperBlock(t)) {
    EVENT_LOG_TRACE(12, FSI, "FS_InitPartition was called for an unknown partition - %d type - %d.\n", r->bIndex,
                    static_cast<int>(t));
    return 0;
  }
  r->pfnInitialize = g_asTypeOperations[t].pfnInitialize;
  r->pfnCreateMegaBlockLut = g_asTypeOperations[t].pfnCreateMegaBlockLut;
  // Drawn only once everything that can fail has passed, so a volume that is refused uses up no
  // number.
  if (TakesRepositoryNumber(t)) r->dwRepositoryVolumeNumber = REP_MGR_KZRepNoVols.fetch_add(1);
  r->flInitialized = 1;
  return 1;
}

// ---- the table

static void Unlink(FS_VOLUME_INFO_def* r) {
  // Walks the links themselves instead of the records, so the head and a record in the middle are
  // handled alike. The caller holds hFSVolumeSemaphore. A record that is not found leaves the list
  // as it was.
  for (FS_VOLUME_INFO_def** p = &sHeadVolumeInfo; *p; p = &(*p)->psNext)
    if (*p == r) {
      StRel(*p, r->psNext);
      break;
    }
  StRel(r->psNext, static_cast<FS_VOLUME_INFO_def*>(nullptr));
}

// The name of the volume's partition: the first partition of its first component.
static void PartitionName(VMDB_VOLUME* v, char* out, size_t size) {
  out[0] = 0;
  LIST_ENTRY* c = v->sComponentList.Flink;
  // An empty list points back to its own head, and a list that was never set up has a null link.
  // In both cases the name stays empty.
  if (!c || c == &v->sComponentList) return;
  auto* comp = CONTAINING_RECORD(c, VMDB_COMPONENT, sVolumeLink);
  LIST_ENTRY* p = comp->sPartitionList.Flink;
  if (!p || p == &comp->sPartitionList) return;
  snprintf(out, size, "%s", CONTAINING_RECORD(p, VMDB_PARTITION, sComponentLink)->sPartitonName);
}

// With a null psRecord a new record is taken from the pool; otherwise the given one is taken out,
// rebuilt and entered again at the tail under a new index. When 0 comes from a failed
// FS_InitPartition, a record passed in has been released too and must not be used again.
int FS_AddPhysicalVolume(VMDB_VOLUME* psVolume, FS_VOLUME_INFO_def* psRecord) {
  if (!psVolume || psVolume->dwType >= VMDB_VOLUME_TYPES) return 0;
  FS_VOLUME_INFO_def* r = psRecord;
  if (r) {
    // Must precede the clearing below, because the entry is found by the old signature and the
    // address of bIndex.
    HASH_RemoveSpecificDataFromHash(r->dwVolumeSignature, &r->bIndex, psVolumeNumberFromIndexHASH, 1);
    M_SemaphoreTake(hFSVolumeSemaphore);  // the list's walkers under the lock see it whole
    Unlink(r);
    M_SemaphoreGive(hFSVolumeSemaphore);
    FreeState(r);
  } else if (!(r = AllocateVolumeInfo())) {
    return 0;
  }
  // Held until the record is linked, also while the super block is read, so other changes to the
  // table wait for that read.
  M_SemaphoreTake(hFSVolumeSemaphore);
  memset(r, 0, sizeof *r);
  StRel(r->psVMDBVolume, psVolume);
  psVolume->dwVolumeInfoIndex = iNextFreeVolume;
  r->flBigEndian = FS_flShouldSwapPartition[psVolume->dwType];
  r->bFileSystemType = FS_PartitionType[psVolume->dwType];
  r->bIndex = static_cast<BYTE>(iNextFreeVolume);
  St(r->flValid, DWORD{1});
  // A default for the types that read nothing, whose records no reader fills in.
  r->bSectorsPerCluster = 1;
  r->dwJobID = 0;
  // Marks a volume without a repository number. The 0 left by the clearing would not do, since 0
  // is the first number handed out and GetPVolumeInfoByMountId would find the wrong volume.
  r->dwRepositoryVolumeNumber = 0xFFFFFFFFu;
  r->dwVolumeSignature = psVolume->physicalSig;
  if (!FS_InitPartition(r)) {
    // Neither entered nor kept: a record that is not on the list goes back to the pool.
    M_SemaphoreGive(hFSVolumeSemaphore);
    psVolume->dwVolumeInfoIndex = 0;
    FreeVolumeInfo(r);
    return 0;
  }
  if (psVolume->dwType == VMDB_VOLUME_TYPE_SPARC_UFS || psVolume->dwType == VMDB_VOLUME_TYPE_X86_UFS) {
    PartitionName(psVolume, r->szLogicalName, sizeof r->szLogicalName);
    // The signature the volume's "KZ.id" holds names the volume to the server.
    QWORD inode = 0;
    const int signature = UFSGetSignatureFromFile(r, &inode);
    r->flUFSSignatureValid = signature != 0;
    // The cast through DWORD stops the sign from spreading into the upper half: a signature of -1
    // is stored as 0x00000000FFFFFFFF, not as 64 one bits.
    r->qwUFSSignature = signature != 0 ? static_cast<QWORD>(static_cast<DWORD>(signature)) : 0;
  }
  HASH_InsertGenericNodeIntoHash(r->dwVolumeSignature, &r->bIndex, psVolumeNumberFromIndexHASH);
  FS_VOLUME_INFO_def** tail = &sHeadVolumeInfo;
  while (*tail) tail = &(*tail)->psNext;
  StRel(*tail, r);
  ++iNextFreeVolume;
  M_SemaphoreGive(hFSVolumeSemaphore);
  return 1;
}

int FS_UpdatePhysicalVolume(FS_VOLUME_INFO_def* psRecord) {
  VMDB_VOLUME* bound = psRecord ? psRecord->psVMDBVolume : nullptr;  // bound by this rebuild
  if (!bound || bound->dwType >= VMDB_VOLUME_TYPES) return 0;
  const DWORD t = FS_PartitionType[bound->dwType];
  // A change of type is accepted only for a volume that was unformatted, which is then entered
  // anew as the type it has now. Any other change returns 0 and leaves the record as it is.
  if (t != psRecord->bFileSystemType) {
    if (psRecord->bFileSystemType != FS_TYPE_UNFORMATTED) return 0;
    return FS_AddPhysicalVolume(bound, psRecord);
  }
  if (TakesRepositoryNumber(t)) {
    if (t == FS_TYPE_NTFS_REPOSITORY &&
        !(g_asTypeOperations[t].pfnRefresh && g_asTypeOperations[t].pfnRefresh(psRecord)))
      return 0;
    // Reached by an NTFS repository only after its refresh succeeded, so a failed refresh keeps
    // the old number. A physical repository has nothing to refresh and just gets a new number.
    St(psRecord->dwRepositoryVolumeNumber, REP_MGR_KZRepNoVols.fetch_add(1));
    return 1;
  }
  if (t == FS_TYPE_NTFS || t == FS_TYPE_EXT2 || t == FS_TYPE_REISER_FS)
    return g_asTypeOperations[t].pfnRefresh && g_asTypeOperations[t].pfnRefresh(psRecord) ? 1 : 0;
  return 1;
}

// First half of a removal: the record becomes invalid and leaves the hash and the list, but stays
// allocated. The message posted to the disk manager carries its address, and
// FS_RemovePhysicalVolume does the release.
int FS_RemovePhysicalVolumeDelayed(FS_VOLUME_INFO_def* psRecord) {
  if (!psRecord) return 0;
  M_SemaphoreTake(hFSVolumeSemaphore);
  // A record that is off the list was removed before (an invalid one still on
  // it is taken off, so that it cannot stay listed without a volume).
  bool listed = false;
  // Compares addresses only, so nothing is read through psRecord before it is known to be listed.
  // A second removal of the same record thus ends with 1 even if its memory was already given
  // back.
  for (FS_VOLUME_INFO_def* r = FS_FirstVolumeInfo(); r && !listed; r = FS_NextVolumeInfo(r)) listed = r == psRecord;
  if (!listed) {
    M_SemaphoreGive(hFSVolumeSemaphore);
    EVENT_LOG_TRACE(16, FSI, "FS_RemovePhysicalVolumeDelayed: This volume has already been removed \n");
    return 1;
  }
  St(psRecord->flValid, DWORD{0});  // read without the lock by the look-up by signature
  HASH_RemoveSpecificDataFromHash(psRecord->dwVolumeSignature, &psRecord->bIndex, psVolumeNumberFromIndexHASH, 1);
  Unlink(psRecord);
  M_SemaphoreGive(hFSVolumeSemaphore);
  auto* m = DiskManagerMsgQID ? static_cast<FS_DISK_MANAGER_MESSAGE_def*>(MSGQ_S_GetChunkForMessage(DiskManagerMsgQID))
                              : nullptr;
  if (!m) {
    EVENT_LOG_TRACE(16, FSI, "FS_RemovePhysicalVolumeDelayed: Sorry can't allocate psDeleteMessage\n");
    return 0;
  }
  memset(m, 0, sizeof *m);
  m->dwCode = FS_DISK_MANAGER_REMOVE_VOLUME;
  m->qwSubject = reinterpret_cast<uintptr_t>(psRecord);
  if (!MSGQ_S_PostMessage(DiskManagerMsgQID, m, 0)) {
    EVENT_LOG_TRACE(16, FSI, "FS_RemovePhysicalVolumeDelayed: Sorry can't MSGQ_S_PostMessage of psDeleteMessage\n");
    return 0;
  }
  return 1;
}

// Releases a removed record unless it became valid again; 1.
int FS_RemovePhysicalVolume(FS_VOLUME_INFO_def* psRecord) {
  M_SemaphoreTake(hFSVolumeSemaphore);
  // Tested under the semaphore that SetVolumeValidity also takes, so the flag cannot be changed
  // through it between this test and the release.
  if (Ld(psRecord->flValid)) {
    M_SemaphoreGive(hFSVolumeSemaphore);
    EVENT_LOG_TRACE(16, FSI, "FS_RemovePhysicalVolume: The volume is alive, no need to remove \n");
    return 1;
  }
  // Kept for the trace, since FreeVolumeInfo clears the record.
  const int index = psRecord->bIndex;
  FreeVolumeInfo(psRecord);
  M_SemaphoreGive(hFSVolumeSemaphore);
  PrintToTrace("partition %d removed\n", index);
  return 1;
}

int SetVolumeValidity(FS_VOLUME_INFO_def* psRecord, DWORD flValid) {
  M_SemaphoreTake(hFSVolumeSemaphore);
  St(psRecord->flValid, flValid);
  M_SemaphoreGive(hFSVolumeSemaphore);
  return 1;
}

FS_VOLUME_INFO_def* GetPVolumeInfoByVMVolume(const VMDB_VOLUME* psVolume) {
  for (FS_VOLUME_INFO_def* r = FS_FirstVolumeInfo(); r; r = FS_NextVolumeInfo(r))
    if (Ld(r->flValid) && Ld(r->psVMDBVolume) == psVolume) return r;
  return nullptr;
}

FS_VOLUME_INFO_def* GetPVolumeInfoBySignature(DWORD dwSignature) {
  // Walks the list and also asks for a bound volume, whereas FindVolumeInfoBySignature goes
  // through the hash and tests only the valid flag.
  for (FS_VOLUME_INFO_def* r = FS_FirstVolumeInfo(); r; r = FS_NextVolumeInfo(r))
    if (Ld(r->flValid) && Ld(r->psVMDBVolume) && r->dwVolumeSignature == dwSignature) return r;
  return nullptr;
}

FS_VOLUME_INFO_def* GetPVolumeInfoByMountId(DWORD dwNumber) {
  // The number compared is the repository number, which changes when the volume is refreshed.
  for (FS_VOLUME_INFO_def* r = FS_FirstVolumeInfo(); r; r = FS_NextVolumeInfo(r))
    if (Ld(r->flValid) && Ld(r->dwRepositoryVolumeNumber) == dwNumber) return r;
  return nullptr;
}

FS_VOLUME_INFO_def* GetPVolumeInfoByIndex(DWORD dwIndex) {
  // Does not test flValid, unlike the other look-ups, so the caller may get an invalid record that
  // is still listed.
  for (FS_VOLUME_INFO_def* r = FS_FirstVolumeInfo(); r; r = FS_NextVolumeInfo(r))
    if (r->bIndex == dwIndex) return r;
  return nullptr;
}

FS_VOLUME_INFO_def* FindVolumeInfoBySignature(DWORD dwSignature) {
  if (!psVolumeNumberFromIndexHASH) return nullptr;
  auto* index = static_cast<BYTE*>(HASH_GetDataFromHash(dwSignature, psVolumeNumberFromIndexHASH));
  if (!index) return nullptr;
  // The hash gives the address of the bIndex member; subtracting the member's offset leads back to
  // the start of the record holding it.
  auto* r = reinterpret_cast<FS_VOLUME_INFO_def*>(index - offsetof(FS_VOLUME_INFO_def, bIndex));
  return Ld(r->flValid) ? r : nullptr;
}

int FindVolumeIndexByName(const char* pszName) {
  if (!pszName) return -1;
  char* end = nullptr;
  // The name is the signature in hexadecimal, as PrintVolumeInfo prints it: "1a2f" gives 6703.
  // Text after the digits is ignored, and a name that does not start with a number gives -1.
  const unsigned long sig = strtoul(pszName, &end, 16);
  if (end == pszName) return -1;
  for (FS_VOLUME_INFO_def* r = FS_FirstVolumeInfo(); r; r = FS_NextVolumeInfo(r))
    if (Ld(r->flValid) && r->dwVolumeSignature == static_cast<DWORD>(sig)) return r->bIndex;
  return -1;
}

void PrintVolumeInfo(const FS_VOLUME_INFO_def* r) {
  if (!r) return;
  const char* name = r->bFileSystemType < 10 ? FS_PartitionTypes[r->bFileSystemType] : "";
  const DWORD low = static_cast<DWORD>(r->qwSize);
  printf("Volume info %d \n", r->bIndex);
  printf("***************************************\n");
  printf("Valid: %d \n", static_cast<int>(Ld(r->flValid)));
  printf("System Code: %s \n", name);
  printf("Volume Name: %x \n", r->dwVolumeSignature);
  printf("Logical Name: %s \n", r->szLogicalName);
  // 2097152 sectors of 512 bytes make one gigabyte, so 4194304 sectors are printed as 2.00.
  printf("Volume Size: Number of Sectors: %d, Giga Bytes= %.2f\n", static_cast<int>(low), low / 2097152.0);
  printf("UFS Name Valid: %d \n", static_cast<int>(r->flUFSSignatureValid));
  printf("UFS Name inode number: %d%d \n", static_cast<int>(r->qwUFSSignature >> 32),
         static_cast<int>(static_cast<DWORD>(r->qwUFSSignature)));
}

void PrintAvailableVolumeInfo(int flOnlyValid) {
  for (FS_VOLUME_INFO_def* r = FS_FirstVolumeInfo(); r; r = FS_NextVolumeInfo(r))
    if (!flOnlyValid || Ld(r->flValid)) PrintVolumeInfo(r);
}

// ---- scan buffers

void* AllocateScanBuffer(void) {
  // The buffer is handed out without being cleared and goes back through FreeScanBuffer. Null
  // means the pool gave none, and the caller has to handle it.
  void* b = MEM_S_GetChunk(&msScanBuffers);
  if (!b) {
    EVENT_LOG_TRACE(18, FSI,
                    "AllocateScanBuffer: FATAL Error could not allocate memory for Block read of the Inode Table.\n");
    PrintToTrace("DEBUG_STOP_EXECUTION at %s(%d)\n", kStopFile, __LINE__);
  }
  return b;
}

void FreeScanBuffer(void* pBuffer) {
  if (pBuffer) MEM_S_FreeChunk(&msScanBuffers, pBuffer);
}

// ---- start-up of the table (the disks manager starts in FSDiskManager.cpp)

int FS_S_InitTable(void) {
  iNextFreeVolume = 1;
  // Pools, hash and semaphore are created only if they do not exist yet, so a start after a stop
  // uses them again. The list head and the numbering do start afresh, so FS_S_ReleaseTable must
  // have emptied the list before.
  if (!msVolumeInfo.hLock &&
      !MEM_S_CreateMEMPool(&msVolumeInfo, sizeof(FS_VOLUME_INFO_def), 5, 1, "msVolumeInfo")) {
    EVENT_LOG_TRACE(18, FSI, "FSInitialize: FATAL Error could not allocate Volume Info.\n");
    FatalError();
  }
  StRel(sHeadVolumeInfo, static_cast<FS_VOLUME_INFO_def*>(nullptr));
  AllocateFreeSectrosList();
  AllocateFreeFileInfoBlock();
  if (!psVolumeNumberFromIndexHASH &&
      !(psVolumeNumberFromIndexHASH = HASH_CreateNewHash(10, "iVolumeNumberFromIndexHASH", 0, 1, 0, nullptr))) {
    EVENT_LOG_TRACE(18, FSI, "FSInitialize: FATAL Error could not allocate Volume Info.\n");
    FatalError();
  }
  if (!msScanBuffers.hLock &&
      !MEM_S_CreateMEMPool(&msScanBuffers, FS_SCAN_BUFFER_SIZE, 10, 1, "msScanBuffers")) {
    EVENT_LOG_TRACE(18, FSI, "FSInitialize: FATAL Error could not allocate Scan Buffers.\n");
    FatalError();
  }
  if (!hFSVolumeSemaphore && !(hFSVolumeSemaphore = WIN_DebugSemaphoreCreate(1))) {
    EVENT_LOG_TRACE(18, FSI, "FSInitialize: could not create main disk thread.\n");
    FatalError();
  }
  // The readers register their operations by type.
  NTFSInitialize();
  UnixInitialize();
  EXT2Initialize();
  UFSInitialize();
  VxFSInitialize();
  REISER_FS_S_Initialize();
  return 1;
}

// Releases every record of the table (stop).
void FS_S_ReleaseTable(void) {
  if (!hFSVolumeSemaphore) return;
  M_SemaphoreTake(hFSVolumeSemaphore);
  while (FS_VOLUME_INFO_def* r = sHeadVolumeInfo) {
    // The head moves on first, because FreeVolumeInfo clears psNext along with the rest of the
    // record.
    StRel(sHeadVolumeInfo, r->psNext);
    HASH_RemoveSpecificDataFromHash(r->dwVolumeSignature, &r->bIndex, psVolumeNumberFromIndexHASH, 1);
    if (r->psVMDBVolume) r->psVMDBVolume->dwVolumeInfoIndex = 0;
    FreeVolumeInfo(r);
  }
  M_SemaphoreGive(hFSVolumeSemaphore);
}

int FS_MapBoundRange(const FS_VOLUME_INFO_def* r, QWORD start, QWORD count, VM_PHYSICAL_PARTITION_def** ppList) {
  *ppList = nullptr;
  FS_BOUND_VOLUME bound(r);
  // An empty list counts as failure, so a result of 1 always comes with at least one extent.
  // Whatever a failed mapping left behind is freed below, and the caller gets null.
  if (bound && VM_S_GetPhysicalSectorsFromLogicalSectors(bound.get(), start, count, ppList) && *ppList) return 1;
  VM_S_FreeExtents(*ppList);
  *ppList = nullptr;
  return 0;
}

int FS_BoundCover(const FS_VOLUME_INFO_def* r, QWORD start, VM_PHYSICAL_PARTITION_def** ppList) {
  *ppList = nullptr;
  FS_BOUND_VOLUME bound(r);
  // The 64-bit start is passed as low and high halves: 0x100000005 becomes 5 and 1.
  return bound && VM_S_GetPhysicalCoverOfVolume(bound.get(), static_cast<DWORD>(start), static_cast<DWORD>(start >> 32),
                                                ppList);
}

bool FS_BoundSectors(const FS_VOLUME_INFO_def* r, QWORD* pqwSectors) {
  FS_BOUND_VOLUME bound(r);
  // Without a bound volume the caller's value is left untouched, which FS_VolumeSectors relies on
  // for its fallback.
  if (bound) *pqwSectors = bound->qwSize;
  return static_cast<bool>(bound);
}

QWORD FS_VolumeSectors(const FS_VOLUME_INFO_def* r) {
  // The size in the record, or 0 without a record, is the fallback; the bound volume's own size
  // replaces it when there is one.
  QWORD sectors = r ? r->qwSize : 0;
  FS_BoundSectors(r, &sectors);
  return sectors;
}
