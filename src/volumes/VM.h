// Volume manager: the volume database (VMDB.h) filled from one disk at a
// time, the signatures that name disks, partitions and volumes, the mapping
// between the logical sectors of a volume and the physical sectors of its
// disks, and the sector reads and writes that every disk parser uses.
//
// Disk discovery (VM_AddDisk, VM_parseMBR and the recognisers) and the
// signature operations run inside the volume manager's rebuild, which holds
// VM_hInVMUpdateProtectionSemaphore (VMUpdate.h). The range mappings and the
// cover hold VM_hDBProtectionSemaphore for their whole run and work only while
// VM_flDataBaseIsValid is 1; the one-sector mappings take no lock of their own.
//
// Extent lists handed out are singly linked through their first word and end
// with null; the receiver returns every entry to its pool with
// MEM_S_FreeChunk.
#pragma once

#include "foundation/MemPool.h"
#include "platform/WinTypes.h"
#include "volumes/VMDB.h"

#include <atomic>

// Constants
#define VM_SECTOR_SIZE 512u
#define VM_PARTITIONS_POOL_INITIAL 100
#define VM_PARTITIONS_POOL_GROWTH 100
#define VM_OWNER_TEXT_SIZE 520
#define VM_DYNAMIC_TEXT_SIZE 64

// Records
// One physical extent of the mapping of a logical range.
struct VM_PHYSICAL_PARTITION_def {
  VM_PHYSICAL_PARTITION_def* psNext;
  DWORD dwDiskNumber;
  QWORD qwStartSector;  // first physical sector
  QWORD qwLength;       // sectors
  QWORD qwOffset;       // position within the requested logical range
  DWORD dwID;
};

// One logical extent of the reverse mapping of a physical range.
struct VM_LOGICAL_PARTITION_def {
  VM_LOGICAL_PARTITION_def* psNext;
  VMDB_VOLUME* psVolume;
  QWORD qwStartSector;     // logical start, rounded down to the block size
  QWORD qwLength;          // logical length, at most one block
  QWORD qwOffset;          // first physical sector's position in that block
  QWORD qwPhysicalSector;  // first physical sector of the piece
  QWORD qwPhysicalLength;  // physical sectors of the request the piece covers
};

// Counts and time of the own-disk sector transfers.
struct VM_SCAN_STATISTICS_def {
  std::atomic<QWORD> qwOperations;
  std::atomic<QWORD> qwTimeMs;
};

// The repository facts of a disk, from its sector 0.
struct VM_REPOSITORY_FACTS_def {
  DWORD flIsRepository;
  DWORD flKnownLocation;
  DWORD flOwnRepository;
  DWORD dwRepositoryVolumes;
  char szOwner[VM_OWNER_TEXT_SIZE];
};

// Globals
extern MEM_POOL_def VM_sPhysicalPartitionsMemoryPool;
extern MEM_POOL_def VM_sLogicalPartitionsMemoryPool;
extern DWORD VM_uiPhysicalPartitonsIDCounter;
extern DWORD VM_uiVolumeDummyID, VM_uiComponentDummyID, VM_uiPartitonDummyID, VM_uiDiskDummyID;
extern VM_SCAN_STATISTICS_def sFSScanStatistics;

// Operations: start-up
// Starts the volume-layout modules: mounted volumes, the logical-volume and
// GUID-partition-table readers, the update locks, the extent pools, the
// volume database and the catalogue texts; 1/0. A second call finds them.
int VM_S_Init(void);

// Operations: look-ups
// The valid physical disk with this number, or null (under the list's lock).
VMDB_PHYSICAL_DISK* VM_GetPhysicalDiskBYPhysicalDiskNumber(DWORD dwDiskNumber);

// Operations: sector mapping
int VM_Get_PhysicalSectorFromLogicSector(QWORD qwLogical, VMDB_VOLUME* psVolume, QWORD* pqwPhysical,
                                         QWORD* pqwRemaining, DWORD* pdwDiskNumber);
int VM_S_GetPhysicalSectorsFromLogicalSectors(VMDB_VOLUME* psVolume, QWORD qwStartSector, QWORD qwSectors,
                                              VM_PHYSICAL_PARTITION_def** ppList);
// 0, 8 when the range cannot be mapped, else the OR of the disk reads' results.
DWORD VM_ReadLogicalSectors(VMDB_VOLUME* psVolume, QWORD qwStartSector, QWORD qwCount, void* pBuffer);
int VM_GetLogicalSectorFromPhysicalSector(DWORD dwDiskSignature, QWORD qwPhysical, VMDB_VOLUME** ppsVolume,
                                          QWORD* pqwLogical, QWORD* pqwRemaining);
int VM_S_GetLogicalSectorFromPhysicalSector(DWORD dwDiskSignature, QWORD qwPhysical, VMDB_VOLUME** ppsVolume,
                                            QWORD* pqwLogical, QWORD* pqwRemaining);
int VM_S_GetLogicalSectorsFromPhysicalSectors(DWORD dwDiskSignature, QWORD qwStartSector, QWORD qwSectors,
                                              DWORD dwBlockSize, VM_LOGICAL_PARTITION_def** ppList);
// Returns every extent of a mapping's list to its pool.
void VM_S_FreeExtents(VM_PHYSICAL_PARTITION_def* psList);
// The physical extents of every partition of the volume from a logical start
// given as two words (low, high).
int VM_S_GetPhysicalCoverOfVolume(VMDB_VOLUME* psVolume, DWORD dwStartLow, DWORD dwStartHigh,
                                  VM_PHYSICAL_PARTITION_def** ppList);

// Operations: signatures
DWORD VM_GetMSPhysicalDiskSignature(DWORD dwDiskNumber);
DWORD VM_CreatePhysicalDiskSignature(DWORD dwDiskNumber);
void CheckValidityOfInquiry83(BYTE* pPage);
void VM_CreatePhysicalPartitionSignature(VMDB_PARTITION* psPartition);
void VM_CreatePhysicalVolumeSignature(VMDB_VOLUME* psVolume);
int VM_CreatePhysicalSignatures(DWORD dwAgentID);
// The identity pages of an own disk (each buffer VM_INQUIRY_DATA_SIZE bytes);
// 1 when the disk answered.
#define VM_INQUIRY_DATA_SIZE 192
int VM_S_SendInquiryPage83(DWORD dwDiskNumber, BYTE* pBuffer);
int VM_S_SendInquiryPage80(DWORD dwDiskNumber, BYTE* pBuffer);
int VM_S_SendInquiryPage00(DWORD dwDiskNumber, BYTE* pBuffer);

// Operations: disk discovery and partition tables
VMDB_PHYSICAL_DISK* VM_AddDisk(DWORD dwDiskNumber);
QWORD VM_GetDiskSizeInSectors(DWORD dwDiskNumber, QWORD* pqwCylinders, DWORD* pdwTracksPerCylinder,
                              DWORD* pdwSectorsPerTrack);
int VM_GetDiskInformation(VMDB_PHYSICAL_DISK* psDisk);
int VM_IsDiskDynamicOrKZRepositoryOrGPT(char* pszDynamicText, DWORD* pflDynamic, DWORD* pflGPT, QWORD qwSize,
                                        DWORD dwDiskNumber, VM_REPOSITORY_FACTS_def* psFacts);
int VM_parseMBR(VMDB_PHYSICAL_DISK* psDisk, QWORD qwSector, QWORD qwExtendedBase);
int VM_parseX86MBR(VMDB_PHYSICAL_DISK* psDisk, QWORD qwSector, QWORD qwExtendedBase, const BYTE* pSector);
int VM_parseSolarisOnSparcMBR(VMDB_PHYSICAL_DISK* psDisk, QWORD qwSector, QWORD qwExtendedBase, const BYTE* pSector);
int VM_parseSolarisOnX86MBR(VMDB_PHYSICAL_DISK* psDisk, QWORD qwSector, QWORD qwExtendedBase, const BYTE* pSector);
int VM_ParseAndBuildNTFSPartitionInSector0(VMDB_PHYSICAL_DISK* psDisk, const BYTE* pSector0);
int VM_IsNTFSPartitionInSector0(VMDB_PHYSICAL_DISK* psDisk, const BYTE* pSector, int flSetSignatures);
int VM_Add_NTFS_VolumeToVMDB(VMDB_PHYSICAL_DISK* psDisk, const BYTE* pSector0);
VMDB_VOLUME* VM_S_AddSimpleVolume(VMDB_PHYSICAL_DISK* psDisk, QWORD qwStart, QWORD qwLength, DWORD dwLVM);

// Boot-sector recognisers: 1 when recognised (the volume's type is set).
int VM_IsANTFSBootSector(const BYTE* pBuffer, VMDB_VOLUME* psVolume);
int VM_IsAFAT16BootSector(const BYTE* pBuffer, VMDB_VOLUME* psVolume);
int VM_IsAFAT32KZRepBootSector(const BYTE* pBuffer, VMDB_VOLUME* psVolume);
int VM_IsAX86EXT2BootSector(const BYTE* pBuffer, VMDB_VOLUME* psVolume);
int VM_IsAReiserFsBootSector(const BYTE* pBuffer, VMDB_VOLUME* psVolume);
int VM_IsAX86UFSBootSector(const BYTE* pBuffer, VMDB_VOLUME* psVolume);
int VM_IsASparcUFSBootSector(const BYTE* pBuffer, VMDB_VOLUME* psVolume);
int VM_IsASparcVxFSBootSector(const BYTE* pBuffer, VMDB_VOLUME* psVolume);
int VM_AddVirtualUnknownPartitions(VMDB_VOLUME* psVolume);

// Sector I/O routed by disk number: 0 success, else the failure (4 for an
// agent's disk or a refused mounted-volume write).
DWORD VM_ReadSector(DWORD dwDiskNumber, QWORD qwSector, void* pBuffer);
DWORD VM_ReadSectors(DWORD dwDiskNumber, QWORD qwSector, void* pBuffer, DWORD dwCount);
DWORD VM_WriteSectors(DWORD dwDiskNumber, QWORD qwSector, const void* pBuffer, DWORD dwCount);
