// Linux logical volumes: LVM2 and LVM1 physical volumes found in x86
// partitions of type 0x83 or 0x8E. Their volume-group metadata is parsed into
// records that live for one parse, and every logical volume made of one
// contiguous piece of the physical volume in hand becomes a simple volume of
// the basic disk that holds it. The identifiers of the physical volumes found
// on a disk are kept in the disk's LVM GUID list, through which the volume
// database finds the physical disk of a physical volume. Runs inside the
// volume manager's rebuild, which also serialises the use of the one 200 KB
// read buffer.
#pragma once

#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "platform/WinTypes.h"

#include <cstddef>

struct VMDB_PHYSICAL_DISK;

// Constants
#define LVM_NAME_SIZE 128
#define LVM_ID_SIZE 33            // 32 characters and the terminator
#define LVM_GUID_TEXT_SIZE 64     // a GUID-list entry: at most 63 characters
#define LVM_DATA_BUFFER_SECTORS 400u
#define LVM_DATA_BUFFER_SIZE (LVM_DATA_BUFFER_SECTORS * 512u)
#define LVM_DISK_GROUP_ID 100u    // the disk-group ID of every LVM group

// Logical-volume kinds.
#define LVM_LV_PLAIN 1
#define LVM_LV_MIRRORED 2
#define LVM_LV_MIRROR_LOG 3
#define LVM_LV_MIRROR_IMAGE 4

// Segment types: rows of dm_segtypes.
#define LVM_SEG_ERROR 0
#define LVM_SEG_LINEAR 1
#define LVM_SEG_MIRROR 2
#define LVM_SEG_SNAPSHOT 3
#define LVM_SEG_SNAPSHOT_ORIGIN 4
#define LVM_SEG_STRIPED 5
#define LVM_SEG_ZERO 6

// Status flags of groups, physical and logical volumes.
#define LVM_STATUS_RESIZEABLE 0x4
#define LVM_STATUS_ALLOCATABLE 0x8
#define LVM_STATUS_VISIBLE 0x40
#define LVM_STATUS_READ 0x100
#define LVM_STATUS_WRITE 0x200

// Records (each from a pool of its own; every record begins with its link)
struct VMDB_LVM_DISK_GUID_ENTRY {
  LIST_ENTRY sLink;  // in the physical disk's sLvmGUIDList
  char szUUID[LVM_GUID_TEXT_SIZE];
};

struct LVM_VOLUME_GROUP;
struct LVM_LOGICAL_VOLUME;

// One parsed partition: its physical volume and the groups of its metadata.
struct LVM_PARTITION {
  LIST_ENTRY sLink;
  char szUUID[LVM_ID_SIZE];
  DWORD dwDiskNumber;
  QWORD qwStart;              // first sector of the partition
  QWORD qwFirstExtentSector;  // from the partition's start
  LIST_ENTRY sGroups;
  DWORD dwVersion;            // 1 or 2
};

struct LVM_VOLUME_GROUP {
  LIST_ENTRY sLink;
  char szName[LVM_NAME_SIZE];
  char szID[LVM_ID_SIZE];
  DWORD dwSeqNo;
  DWORD dwStatus;
  DWORD dwExtentSize;  // sectors
  DWORD dwMaxLv, dwMaxPv;
  DWORD dwPvCount;
  DWORD flHasMirrors;
  LIST_ENTRY sPhysicalVolumes;
  LIST_ENTRY sLogicalVolumes;
};

struct LVM_PHYSICAL_VOLUME {
  LIST_ENTRY sLink;
  char szName[LVM_NAME_SIZE];
  char szID[LVM_ID_SIZE];
  char szDevice[LVM_NAME_SIZE];
  DWORD dwStatus;
  QWORD qwSize;
  QWORD qwFirstExtentSector;
  DWORD dwExtentCount;
};

struct LVM_LOGICAL_VOLUME {
  LIST_ENTRY sLink;
  char szID[LVM_ID_SIZE];
  char szName[LVM_NAME_SIZE];
  DWORD dwNumber;  // LVM1
  LVM_VOLUME_GROUP* psGroup;
  DWORD dwStatus;
  QWORD qwSize;  // sectors
  DWORD dwSegments;
  DWORD dwStripes;     // stripe total of the segments
  DWORD dwStripeSize;  // LVM1
  DWORD dwKind;        // LVM_LV_*
  LVM_LOGICAL_VOLUME* psMirrored;  // kinds 3 and 4
  LIST_ENTRY sSegments;
};

struct LVM_SEGMENT {
  LIST_ENTRY sLink;
  LVM_LOGICAL_VOLUME* psLogicalVolume;
  char szName[LVM_NAME_SIZE];
  DWORD dwStartExtent;
  DWORD dwExtentCount;
  DWORD dwType;   // LVM_SEG_*
  DWORD dwCount;  // stripes or mirrors
  DWORD dwSize;   // stripe or region size
  LIST_ENTRY sStripes;
  char szMirrorLog[LVM_NAME_SIZE];
  LVM_LOGICAL_VOLUME* psMirrorLog;
  LIST_ENTRY sMirrors;
};

struct LVM_STRIPE {
  LIST_ENTRY sLink;
  char szPvName[LVM_NAME_SIZE];
  LVM_PHYSICAL_VOLUME* psPhysicalVolume;
  DWORD dwStartExtent;
  DWORD dwIndex;
  DWORD dwExtents;
};

struct LVM_MIRROR_ENTRY {
  LIST_ENTRY sLink;
  char szLvName[LVM_NAME_SIZE];
  DWORD dwStartExtent;
  LVM_LOGICAL_VOLUME* psLogicalVolume;
};

// Operations
// Creates the nine pools (the 200 KB buffer's last); 1, or 0 with a trace
// line. A second call returns 1.
int LVM_S_Init(void);
// 1 when the first two sectors (1024 bytes) of a partition hold an LVM2 or an
// LVM1 physical volume (LVM2 tested first); the physical volume's UUID is
// then appended to the disk's LVM GUID list and the disk's LVM field set to
// the version (when it was still 0).
int LVM_S_IsLVMData(const BYTE* pSectors, VMDB_PHYSICAL_DISK* psDisk);
// Parses the partition that starts at qwSector and adds its logical volumes
// to the volume database; 1/0.
int LVM_S_ParseLvmData(VMDB_PHYSICAL_DISK* psDisk, QWORD qwSector);
// 1 when the first 64 bytes of the text equal an entry of the disk's list.
int LVM_S_IsLvmGUIDOnDisk(VMDB_PHYSICAL_DISK* psDisk, const char* pszGUID);
// Returns the disk's GUID-list entries to their pool; 1, or 0 when one could
// not be returned (the walk goes on).
int LVM_S_FreeLvmDiskGUIDs(VMDB_PHYSICAL_DISK* psDisk);
// Writes every parsed record of a partition to the trace.
void LVM_S_PrintAllLVMData(LVM_PARTITION* psPartition);
// Returns every record of a parse to its pool.
void LVM_S_FreeAllLVMData(LVM_PARTITION* psPartition);
// The LVM2 part of a parse over a partition's first bytes (at most the 200 KB
// buffer): 1 when the groups parsed (or the label has no metadata area), 0
// otherwise. For the tests and the fuzz target.
int LVM_S_ParseLVM2Data(VMDB_PHYSICAL_DISK* psDisk, QWORD qwSector, const BYTE* pData, size_t dwSize);
