// GUID partition tables: the protective MBR, the primary and alternate
// headers found, validated and compared, the entries of known types kept, and
// the volumes of a GPT disk added to the volume database. The entries of a
// dynamic disk's private region are handed to the dynamic-disk reader
// (Ldm.h). Every sector is read through VM_ReadSector, so agents' disks are
// read as own disks are. Runs inside the volume manager's rebuild.
#pragma once

#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "platform/RawDisk.h"
#include "platform/WinTypes.h"

struct VMDB_PHYSICAL_DISK;

// Constants
#define EFI_ENTRY_SIZE 128u

// Records
// A validated header: the sector as read and its decoded fields.
struct EFI_GPT_HEADER_def {
  BYTE abSector[512];
  PLAT_GPT_HEADER_def sFields;
};

// One valid entry of the array. The records of one disk form a circular list
// through sLink whose first record is its head.
struct EFI_GPT_ENTRY_def {
  LIST_ENTRY sLink;
  BYTE abEntry[EFI_ENTRY_SIZE];
  DWORD flEISA;
  DWORD flEFISystem;
  DWORD flLDMMetadata;
  DWORD flLDMData;
};

// Globals
extern MEM_POOL_def EFI_GPTHeaderMemoryPool, EFI_GPTEntrListMemoryPool, EFI_LegacyMbrMemoryPool;

// Operations
// Creates the three pools; 1, or 0 with a trace line. A second call returns 1.
int EFI_S_Init(void);
// 1 when sector 0 closes with 0xAA55 and one of its four entries has type
// 0xEE and start sector 1; else 0 with a trace line.
int EFI_S_IsPmbrValid(const BYTE* pSector0);
// The CRC-32 register (from 0xFFFFFFFF, no final inversion) over the 16 bytes
// of the disk GUID at offset 56 of LBA 1; 0xFFFFFFFF when LBA 1 cannot be read.
DWORD EFI_S_GetDiskSignatureFromGUID(DWORD dwDiskNumber);
// The primary header and the list of valid entries of a disk whose protective
// MBR, primary and alternate headers are valid and whose headers agree; 1, or
// 0 with nothing handed out. *pflDynamic is 1 when the entries include both an
// LDM metadata and an LDM data partition. The list is null when no entry is
// valid.
int EFI_S_FindValidGpt(DWORD dwDiskNumber, EFI_GPT_HEADER_def** ppsHeader, EFI_GPT_ENTRY_def** ppsList,
                       DWORD* pflDynamic);
// Returns the header and every entry record to their pools; either may be null. 1.
int EFI_S_ReleaseGPT(EFI_GPT_HEADER_def* psHeader, EFI_GPT_ENTRY_def* psList);
// The volumes of a GPT disk: 1 when the table was read (also without any
// valid entry), 0 otherwise; volumes added before a failure stay.
int VM_parseGPT(VMDB_PHYSICAL_DISK* psDisk);

// Steps, for the tests
// The last LBA of the disk (its size in sectors minus 1); 0 for an unknown size.
QWORD EFI_LastLba(DWORD dwDiskNumber);
// The header at qwLba checked (the shared header checks, then the usable LBAs
// within the disk, and an entry array the reader takes on); a header buffer
// or null.
EFI_GPT_HEADER_def* EFI_IsGptValidGPT(DWORD dwDiskNumber, QWORD qwLba);
// 1 when the two headers agree: each names the other's place, and the usable
// LBAs, disk GUID, entry count and size and the entry array's CRC are equal.
int EFI_CompareGpts(const EFI_GPT_HEADER_def* psPrimary, const EFI_GPT_HEADER_def* psAlternate);
// Sets the entry's flags from its type GUID; 1 when the entry is valid (a
// known non-zero type, within the disk and not ending before it starts).
int EFI_IsPteValid(QWORD qwLastLba, EFI_GPT_ENTRY_def* psEntry);
