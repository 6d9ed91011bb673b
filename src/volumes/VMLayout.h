// Disk layout creation for a whole-disk restore: the target disk gets the
// partition layout of the disk being restored, written as an MBR with up to
// three primary partitions and, beyond them, an extended partition with a
// chain of extended boot records, one per logical partition, every
// partition aligned to the target's geometry.
//
// The layout text (at most 1,024 characters) holds one token per partition
// in disk order, separated by commas, spaces, tabs or line ends: an optional
// "B" (the boot partition) or "E", "[%02x]" the type, "[%d]" the gap in
// sectors before it, then its length in sectors; e.g. "B[07][63]1000000".
#pragma once

#include "platform/WinTypes.h"

#include <vector>

struct VMDB_PHYSICAL_DISK;

// Constants
#define VM_LAYOUT_TEXT_SIZE 1024
#define VM_LAYOUT_MAX_PARTITIONS 512
#define VM_LAYOUT_CLEARED_SECTORS 4
#define VM_LAYOUT_EBR_GAP 63

// Records
struct VM_LAYOUT_PARTITION_def {
  BYTE flBoot;   // "B": marked active
  BYTE bType;
  QWORD qwGap;   // sectors before the partition
  QWORD qwLength;
};

// Operations
// Reads a layout text into its partitions: 1, or 0 for a text that is too
// long, empty, holds more than VM_LAYOUT_MAX_PARTITIONS tokens or a token
// that is not of the form above (nothing is read past dwLength).
int VM_ParseDiskLayoutText(const char* pszText, DWORD dwLength, std::vector<VM_LAYOUT_PARTITION_def>* pvPartitions);
// Writes the layout to the disk with the physical signature: 1 written, -1
// the disk is too small (nothing written), 0 any other failure. A nonzero
// *pdwMBRSignature is the new MBR's signature; otherwise one is drawn at
// random and handed back (pdwMBRSignature may be null).
int VM_S_CreateDiskLayout(DWORD dwDiskSignature, const char* pszLayout, DWORD* pdwMBRSignature);
// The length rounded so that a partition starting at qwStart ends on a unit
// boundary (sectors per track, or a cylinder for an agent's "/dev/" disk);
// never shorter than asked; 0 for a null disk or no geometry.
QWORD CalcRequiredPartitionLength(const VMDB_PHYSICAL_DISK* psDisk, QWORD qwStart, QWORD qwLength);
// The CHS bytes of a sector, capped at cylinder 1023.
void VM_CalculateCHSByDiskAndPhysicalSector(const VMDB_PHYSICAL_DISK* psDisk, QWORD qwSector, int flStart, int flLink,
                                            BYTE* pbHead, BYTE* pbSector, BYTE* pbCylinder);
// Makes the system read an own disk's new table (agents' disks: 0); 1/0.
int VM_SetDriveLayoutByPhysicalInformation(DWORD dwDiskNumber);
