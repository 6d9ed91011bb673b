// The file-system layer's table of volumes and its disks manager.
//
// Every volume whose file system the server can read has one
// FS_VOLUME_INFO_def: each volume of the volume database while it is present
// (entered by the volume manager's rebuild, kept on the list sHeadVolumeInfo
// and in a hash by volume signature), and each snapshot volume the data mover
// opens on a job's stored blocks (never on the list). The record binds the
// volume to its file-system type and to the reader operations of that type.
//
// The thread "tFSDiskManager" reads the queue "FSDiskManager": volume-manager
// updates of one agent or of all (at most one pending per agent and one for
// all), refreshes of one agent's information, and the delayed release of a
// removed volume's record once the jobs that use it have ended.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "foundation/RelaxedCounter.h"
#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"
#include "volumes/VM.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

struct FS_FILE_INFO_ENTRY_def;
struct FSI_VOLUME_MAP_def;
struct FSI_MEGABLOCK_LUT;
struct CatalogInfo;
struct DATA_LIST_CHUNK_def;

// Constants
#define FS_LOGICAL_NAME_SIZE 520
#define FS_SCAN_BUFFER_SIZE 16416
#define FS_PARTITION_TYPE_NAME_SIZE 32
#define FS_ALL_AGENTS 0xFFFFFFFFu

// File-system types of the layer.
#define FS_TYPE_UNKNOWN 0
#define FS_TYPE_NTFS 1
#define FS_TYPE_EXT2 2
#define FS_TYPE_SPARC_UFS 3
#define FS_TYPE_X86_UFS 4
#define FS_TYPE_EXTENDED 5
#define FS_TYPE_VXFS 6
#define FS_TYPE_FAT32_REPOSITORY 7
#define FS_TYPE_NTFS_REPOSITORY 8
#define FS_TYPE_PHYSICAL_REPOSITORY 9
#define FS_TYPE_UNFORMATTED 10
#define FS_TYPE_DISK 11
#define FS_TYPE_NONE 12
#define FS_TYPE_REISER_FS 13
#define FS_TYPES 14

// Codes of the disks manager's queue.
#define FS_DISK_MANAGER_REMOVE_VOLUME 1015
#define FS_DISK_MANAGER_VM_UPDATE 2000
#define FS_DISK_MANAGER_AGENT_INFORMATION 2001
#define FS_DISK_MANAGER_ARGUMENT_SIZE 520

// Abort reason of a job whose volume disappeared.
#define FS_ABORT_VOLUME_REMOVED 7018

// Records
// One volume known to the file-system layer.
struct FS_VOLUME_INFO_def {
  FS_VOLUME_INFO_def* psNext;  // volume table order; unused in snapshot records
  WORD wBytesPerSector;
  BYTE bSectorsPerCluster;
  BYTE bFileSystemType;  // FS_TYPE_*
  QWORD qwSize;          // 512-byte sectors
  DWORD dwVolumeSignature;
  char szLogicalName[FS_LOGICAL_NAME_SIZE];
  BYTE bIndex;                 // low byte of iNextFreeVolume when entered
  void* pvFSVolumeInfo;        // the reader's own per-volume state, or null
  DWORD flBigEndian;
  DWORD flUFSSignatureValid;
  QWORD qwUFSSignature;
  DWORD flValid;  // 1 while the volume is present in the volume database
  int (*pfnRemoveBranch)(const char* pszPath);
  int (*pfnInitialize)(FS_VOLUME_INFO_def* psVolume);
  QWORD (*pfnCreateMegaBlockLut)(FS_VOLUME_INFO_def* psVolume, FSI_MEGABLOCK_LUT* psLut, QWORD qwBlockSize,
                                 QWORD qwBlocks, QWORD qwMegaBlockStart, DWORD dwJobID);
  // A catalogued file's security descriptor in the agent layout (owned by the
  // entry), or null.
  DATA_LIST_CHUNK_def* (*pfnGetSecurityDescriptor)(CatalogInfo* psCatalog, FS_FILE_INFO_ENTRY_def* psEntry);
  DWORD flInitialized;
  VMDB_VOLUME* psVMDBVolume;  // the volume in the volume database, null when unbound or a snapshot
  FS_FILE_INFO_ENTRY_def* psRootDirectory;
  FS_FILE_INFO_ENTRY_def* psSecurityFile;
  DWORD dwRepositoryVolumeNumber;  // types 8 and 9; -1 otherwise
  DWORD dwJobID;                   // 0 for a disk volume
  FSI_VOLUME_MAP_def* psVolumeMap; // a snapshot volume's job map
  // A private copy's listed record (GetCopyOfVolumeInfo), whose binding the
  // copy follows, since the rebuild rebinds only listed records; null otherwise.
  const FS_VOLUME_INFO_def* psCopiedFrom;
};

// The message of "FSDiskManager".
struct FS_DISK_MANAGER_MESSAGE_def {
  DWORD dwCode;
  char szArgument[FS_DISK_MANAGER_ARGUMENT_SIZE];  // decimal agent ID for 2001
  DWORD dwReserved;
  QWORD qwSubject;  // agent ID or -1 (2000), agent ID (2001), record address (1015)
};

// The operations a file-system reader registers for its type.
struct FS_TYPE_OPERATIONS_def {
  int (*pfnGetPartitionInfo)(FS_VOLUME_INFO_def* psVolume);  // reads the super block; non-zero on success
  int (*pfnInitialize)(FS_VOLUME_INFO_def* psVolume);
  QWORD (*pfnCreateMegaBlockLut)(FS_VOLUME_INFO_def* psVolume, FSI_MEGABLOCK_LUT* psLut, QWORD qwBlockSize,
                                 QWORD qwBlocks, QWORD qwMegaBlockStart, DWORD dwJobID);
  int (*pfnRefresh)(FS_VOLUME_INFO_def* psVolume);  // refresh of a present volume; non-zero on success
  int (*pfnCopyState)(FS_VOLUME_INFO_def* psTarget, const FS_VOLUME_INFO_def* psSource);
  void (*pfnFreeState)(FS_VOLUME_INFO_def* psVolume);
};

// Globals
// The list of disk volume records. Only the volume manager's rebuild changes
// the list (also under hFSVolumeSemaphore) and a listed record's validity,
// binding and repository number, one rebuild at a time under its update lock;
// look-ups on other threads walk the list without either lock. So
// links are stored releasing and walked acquiring (FS_FirstVolumeInfo,
// FS_NextVolumeInfo), and flValid, psVMDBVolume and dwRepositoryVolumeNumber of
// a listed record are read and written atomically (Ld, St); a binding is
// stored releasing, and the bound record is read under FS_sBoundRecordsLock.
extern FS_VOLUME_INFO_def* sHeadVolumeInfo;
// Guards the volume record list from sHeadVolumeInfo (adding, removing, validity
// flags) and the table's release.
extern M_SEMAPHORE_HANDLE_def* hFSVolumeSemaphore;
inline FS_VOLUME_INFO_def* FS_FirstVolumeInfo() { return LdAcq(sHeadVolumeInfo); }
inline FS_VOLUME_INFO_def* FS_NextVolumeInfo(const FS_VOLUME_INFO_def* r) { return LdAcq(r->psNext); }
// Guards the volume database records that listed records are bound to
// (psVMDBVolume) against the rebuild, which frees the records it replaces and
// relinks those that stay. A thread that follows a binding holds it shared
// while it reads the bound record (FS_BOUND_VOLUME); the rebuild holds it
// exclusively while it unbinds and frees records and while it relinks them.
// It is taken before the volume database's own locks (its lists', the range
// mappings', the disks' table), the pools' and the trace's, and before no
// other; nothing under it waits for another thread.
extern std::shared_mutex FS_sBoundRecordsLock;
// A record's binding, read once (a rebuild may unbind it meanwhile) and kept
// whole while this lives; null for no record or an unbound one. Hold it for
// the reads of the bound record only: no I/O, no wait, no other lock.
class FS_BOUND_VOLUME {
 public:
  explicit FS_BOUND_VOLUME(const FS_VOLUME_INFO_def* r) : m_hold(FS_sBoundRecordsLock), m_psVolume(Binding(r)) {}
  FS_BOUND_VOLUME(const FS_BOUND_VOLUME&) = delete;
  FS_BOUND_VOLUME& operator=(const FS_BOUND_VOLUME&) = delete;
  VMDB_VOLUME* get() const { return m_psVolume; }
  VMDB_VOLUME* operator->() const { return m_psVolume; }
  explicit operator bool() const { return m_psVolume != nullptr; }

  // A record's binding, or its listed record's for a private copy.
  static VMDB_VOLUME* Binding(const FS_VOLUME_INFO_def* r) {
    if (r && r->psCopiedFrom) r = r->psCopiedFrom;
    return r ? LdAcq(r->psVMDBVolume) : nullptr;
  }

 private:
  std::shared_lock<std::shared_mutex> m_hold;
  VMDB_VOLUME* m_psVolume;
};
// Whether a record (or a private copy's listed record) is bound now; the
// answer may change at once.
inline bool FS_IsBound(const FS_VOLUME_INFO_def* r) { return FS_BOUND_VOLUME::Binding(r) != nullptr; }
// The length in sectors of a bound record's volume as the volume database
// gives it into *pqwSectors; false (and *pqwSectors as it was) when the
// record is unbound.
bool FS_BoundSectors(const FS_VOLUME_INFO_def* r, QWORD* pqwSectors);
// The same, or the record's own length when it is unbound.
QWORD FS_VolumeSectors(const FS_VOLUME_INFO_def* r);
// The physical extents of a bound record's logical sectors (start, count) and
// the physical cover of its volume from start, mapped while the binding is
// held; 0 with *ppList null when the record is unbound or the mapping fails.
int FS_MapBoundRange(const FS_VOLUME_INFO_def* r, QWORD start, QWORD count, VM_PHYSICAL_PARTITION_def** ppList);
int FS_BoundCover(const FS_VOLUME_INFO_def* r, QWORD start, VM_PHYSICAL_PARTITION_def** ppList);
extern DWORD iNextFreeVolume;
extern std::atomic<DWORD> REP_MGR_KZRepNoVols;
extern MSGQ_def* DiskManagerMsgQID;
extern Relaxed<DWORD> FS_MANAGER_flPendingFSUpdateSanInfo;
// Guards FS_MANAGER_flPendingFSUpdateSanInfo and the agents' wait-for-update flags
// that are set and cleared with it.
extern M_SEMAPHORE_HANDLE_def* FS_MANAGER_hPendingFSUpdateSanInfoProtectionSemaphore;
extern const BYTE FS_PartitionType[VMDB_VOLUME_TYPES];
extern const BYTE FS_flShouldSwapPartition[VMDB_VOLUME_TYPES];
extern const char FS_PartitionTypes[10][FS_PARTITION_TYPE_NAME_SIZE];

// Operations: start-up and stop
// Starts the whole layer: pools, the volume table, the file tree's pools and
// the disks-manager thread (waits until it made its queue). 1, or 0 when the
// pending-update lock cannot be made; other failures end the server.
int FSInitialize(void);
// Stops and joins "tFSDiskManager", releases every record of the table and
// the pools (tests and a clean exit); 1.
int FS_S_Stop(void);
// Releases every record of the volume table (the stop's step; a test that
// replaces the volume database releases them first).
void FS_S_ReleaseTable(void);
// Raises the restart flag and parks the calling thread for good.
[[noreturn]] void FatalError(void);

// Operations: reader types
// Registers the operations of a file-system type (readers call it at their
// start-up); 1, or 0 for a type outside the table.
int FS_S_RegisterTypeOperations(DWORD dwType, const FS_TYPE_OPERATIONS_def* psOperations);
// The operations registered for a file-system type (all empty when none
// are), or null for a type outside the table.
const FS_TYPE_OPERATIONS_def* FS_S_GetTypeOperations(DWORD dwType);

// Operations: records
FS_VOLUME_INFO_def* AllocateVolumeInfo(void);
FS_VOLUME_INFO_def* GetCopyOfVolumeInfo(const FS_VOLUME_INFO_def* psVolume);
void FreeVolumeInfo(FS_VOLUME_INFO_def* psVolume);

// Operations: the volume table
int FS_AddPhysicalVolume(VMDB_VOLUME* psVolume, FS_VOLUME_INFO_def* psRecord);
int FS_UpdatePhysicalVolume(FS_VOLUME_INFO_def* psRecord);
int FS_RemovePhysicalVolumeDelayed(FS_VOLUME_INFO_def* psRecord);
int SetVolumeValidity(FS_VOLUME_INFO_def* psRecord, DWORD flValid);
FS_VOLUME_INFO_def* GetPVolumeInfoByVMVolume(const VMDB_VOLUME* psVolume);
FS_VOLUME_INFO_def* GetPVolumeInfoBySignature(DWORD dwSignature);
FS_VOLUME_INFO_def* GetPVolumeInfoByMountId(DWORD dwNumber);
FS_VOLUME_INFO_def* GetPVolumeInfoByIndex(DWORD dwIndex);
FS_VOLUME_INFO_def* FindVolumeInfoBySignature(DWORD dwSignature);
int FindVolumeIndexByName(const char* pszName);
void PrintAvailableVolumeInfo(int flOnlyValid);
void PrintVolumeInfo(const FS_VOLUME_INFO_def* psVolume);

// Operations: readers' services
void* AllocateScanBuffer(void);
void FreeScanBuffer(void* pBuffer);
// Marks the used blocks of one megablock look-up table from an allocation
// bitmap (one bit per cluster, least significant bit first); the number of
// entries changed. *pqwLastBlock receives the highest block index a used
// cluster covers when it is all ones or lower.
QWORD SetMegaBlockLutByBitMap(FSI_MEGABLOCK_LUT* psLut, QWORD qwMegaBlockStart, QWORD qwBlockSize, QWORD qwBlocks,
                              QWORD qwBitmapStart, const BYTE* pbBitmap, QWORD qwBits, QWORD qwClusterSize,
                              DWORD dwJobID, QWORD* pqwLastBlock, const FS_VOLUME_INFO_def* psVolume,
                              BYTE* pbDebugBitmap);
int PrintBitMapToFile(DWORD dwJobID, const BYTE* pbBytes, DWORD dwLength);

// Operations: disks manager
// Asks "tFSDiskManager" for a volume-manager update of one agent or of all
// (-1) unless one is already pending; 1, or 0 when no message could be had.
int FS_S_Send_VM_S_Update(DWORD dwAgentID);
// Posts a message to "FSDiskManager" (2001: refresh of one agent's
// information, the agent ID also as decimal text); 1/0.
int FS_S_PostDiskManagerMessage(DWORD dwCode, const char* pszText, DWORD dwAgentID);
// Test hook: called by "tFSDiskManager" with each message it takes (code,
// subject: the agent ID of an update or refresh). A non-zero return leaves
// the rebuild or the refresh undone (the pending-update marks are still
// cleared, as for a handled request); the release of a removed volume always
// runs. Null removes the hook.
typedef int (*FS_DISK_MANAGER_HOOK_def)(DWORD dwCode, QWORD qwSubject);
void FS_S_SetDiskManagerHook(FS_DISK_MANAGER_HOOK_def pfnHook);
