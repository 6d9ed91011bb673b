// Dynamic disks: the private region of a Windows dynamic disk (MBR or GPT
// form) or of a Solaris-labelled disk with the same layout, whose
// configuration database (PRIVHEAD, TOCBLOCK, VMDB and the VBLK records) is
// turned into disk groups, disks, volumes, components and partitions of the
// volume database. Partition starts stay relative to the disk's logical
// start, which the rebuild adds. Runs inside the volume manager's rebuild,
// which also serialises the use of the configuration buffers.
#pragma once

#include "platform/WinTypes.h"

struct VMDB_PHYSICAL_DISK;

// Constants
#define LDM_CONFIG_SECTORS 2048u
#define LDM_CONFIG_SIZE (LDM_CONFIG_SECTORS * 512u)  // the configuration area read
#define LDM_MAX_RECORD 2048u                         // an assembled multi-piece record

// Operations
// Reads the private region located from sector 0 and adds its records; 1/0.
int VM_parseDynamicDisk(VMDB_PHYSICAL_DISK* psDisk);
// Where the private region of a disk with this sector 0 lies: the header
// sector, the first sector of the configuration area and the header's byte
// offset in that area (negative on a Solaris label); 1/0.
int VM_GetLDMDataLocationInfo(VMDB_PHYSICAL_DISK* psDisk, const BYTE* pSector0, QWORD* pqwHeaderSector,
                              QWORD* pqwConfigStart, long long* pllHeaderOffset);
// Reads the private region whose header lies at qwHeaderSector (or, when that
// sector holds none, at sector 6) and whose configuration area starts at
// qwConfigStart with the header at byte llHeaderOffset of it, and adds its
// records; 1/0. pSector0 is null for a GPT disk.
int VM_parseDynamicDiskData(VMDB_PHYSICAL_DISK* psDisk, const BYTE* pSector0, QWORD qwHeaderSector,
                            QWORD qwConfigStart, long long llHeaderOffset);
// The 92-byte GUID text of a disk or group: up to 64 source characters
// (fl16Bytes: bytes as two hexadecimal digits each), dashes dropped when
// asked, and "(%x)" with the owning agent's ID for a disk of an agent that
// does not share it as a SAN disk; 1, or 0 when nothing was produced.
int CreateDynamicGUIDwithUniqueID(int fl16Bytes, DWORD dwDiskNumber, const BYTE* pSource, DWORD dwCount,
                                  int flSkipDashes, char* pszOut);
