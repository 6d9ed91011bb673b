// Volume manager: the volume database of every disk the server can read and
// the mapping between the logical sectors of a volume and the physical sectors
// of its disks.
//
// For now the database is filled by hand (VM_S_AddPhysicalDisk,
// VM_S_AddVolume, VM_S_AddVolumeExtent): a volume is a list of extents, each a
// run of sectors on one disk, laid end to end in logical order. The partition
// parsers that fill it from partition tables, dynamic disks and LVM come with
// the volume subsystem; the mapping operations below keep their contract.
//
// Extent lists handed out are singly linked through their first word and end
// with null; the receiver returns every entry to its pool with
// MEM_S_FreeChunk.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "platform/WinTypes.h"

// Constants
#define VM_MAX_VOLUME_EXTENTS 64
#define VM_PARTITIONS_POOL_INITIAL 256
#define VM_PARTITIONS_POOL_GROWTH 256

// Records
// A run of logical sectors of a volume.
struct VM_LOGICAL_PARTITION_def {
  VM_LOGICAL_PARTITION_def* psNext;
  QWORD qwStartSector;
  QWORD qwLength;  // sectors
};

// A run of sectors of a physical disk.
struct VM_PHYSICAL_PARTITION_def {
  VM_PHYSICAL_PARTITION_def* psNext;
  DWORD dwDiskNumber;
  QWORD qwStartSector;
  QWORD qwLength;  // sectors
};

struct VMDB_PHYSICAL_DISK {
  LIST_ENTRY sLink;  // in the list of physical disks
  DWORD dwDiskNumber;
  DWORD flValid;
  DWORD dwSignature;
  DWORD dwMBRSignature;  // the signature word of the disk's master boot record
};

// One piece of a volume: qwLength sectors from qwPhysicalStart of the disk,
// standing at qwLogicalStart in the volume.
struct VM_VOLUME_EXTENT_def {
  DWORD dwDiskNumber;
  QWORD qwPhysicalStart;
  QWORD qwLogicalStart;
  QWORD qwLength;
};

struct VMDB_VOLUME {
  LIST_ENTRY sLink;  // in the list of volumes
  QWORD qwSectors;   // logical size: the sum of the extents
  DWORD dwExtents;
  VM_VOLUME_EXTENT_def asExtents[VM_MAX_VOLUME_EXTENTS];
};

// Globals
extern MEM_POOL_def VM_sPhysicalPartitionsMemoryPool;
extern MEM_POOL_def VM_sLogicalPartitionsMemoryPool;
// Guards the lists of disks and volumes; mapping holds it, so updates wait.
extern M_SEMAPHORE_HANDLE_def* VM_hDataBaseProtectionSemaphore;

// Operations
// Creates the lock, the two extent pools and the lists; 1/0. A second call
// finds them in place and returns 1.
int VM_S_Init(void);

// The valid disk with this number, or null.
VMDB_PHYSICAL_DISK* VM_GetPhysicalDiskBYPhysicalDiskNumber(DWORD dwDiskNumber);

// The logical extents that the physical run [start, start + count) of the disk
// with this signature holds, in every volume on that disk: one extent per unit
// of the volume that the run touches, its start rounded down to a multiple of
// the unit and its length at most the unit. Sectors that belong to no volume
// are logged and skipped. 1, or 0 when an extent cannot be had (the partial
// list is released and *ppList is null).
int VM_S_GetLogicalSectorsFromPhysicalSectors(DWORD dwDiskSignature, QWORD qwStartSector, QWORD qwSectors,
                                              DWORD dwUnit, VM_LOGICAL_PARTITION_def** ppList);

// One physical extent per piece of the volume, in logical order. The two
// words are reserved and passed as 0. 1, or 0 (null volume, no extent to be
// had; nothing is handed out).
int VM_S_GetPhysicalCoverOfVolume(VMDB_VOLUME* psVolume, DWORD dwReserved1, DWORD dwReserved2,
                                  VM_PHYSICAL_PARTITION_def** ppList);

// The physical extents, in order, that the logical run [start, start + count)
// of the volume occupies; a run that passes the volume's end is cut there.
// 1, or 0 for a null volume, a start beyond the volume or no extent to be had.
int VM_S_GetPhysicalSectorsFromLogicalSectors(VMDB_VOLUME* psVolume, QWORD qwStartSector, QWORD qwSectors,
                                              VM_PHYSICAL_PARTITION_def** ppList);

// Filling the database by hand.
// Adds a valid disk; null when the number is taken or memory is short.
VMDB_PHYSICAL_DISK* VM_S_AddPhysicalDisk(DWORD dwDiskNumber, DWORD dwSignature);
// Adds an empty volume; null when memory is short.
VMDB_VOLUME* VM_S_AddVolume(void);
// Appends length sectors of the disk from physStart at the volume's end; 1/0
// (null volume, zero length, no room for another extent).
int VM_S_AddVolumeExtent(VMDB_VOLUME* psVolume, DWORD dwDiskNumber, QWORD qwPhysicalStart, QWORD qwLength);
// Forgets every disk and volume (their records are freed).
void VM_S_ClearDataBase(void);
