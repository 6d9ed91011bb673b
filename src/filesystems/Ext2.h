// The EXT2/EXT3 reader: the super block (the primary at byte 1024, or a backup
// copy), the volume's UNIX_VOLUME_INFO_def, and the used-block map of a
// snapshot read from the block groups' block bitmaps through the
// copy-on-write synchroniser. EXT3 is read exactly like EXT2; the journal is
// not interpreted. Volumes with features whose bitmaps this reader does not
// map (64-bit or meta_bg descriptors, uninitialised bitmaps, metadata
// checksums: ext4) get every block in their map.
#pragma once

#include "platform/WinTypes.h"

struct FS_VOLUME_INFO_def;
struct FSI_MEGABLOCK_LUT;

// Constants
#define EXT2_MAGIC 0xEF53u
#define EXT2_SUPER_BLOCK_SECTOR 2
#define EXT2_MAX_BLOCK_SIZE 16384u
#define EXT2_DESCRIPTOR_SIZE 32u
// Features the map does not follow: incompatible 64-bit and meta_bg,
// read-only-compatible uninit_bg (group descriptor checksums) and
// metadata_csum.
#define EXT2_INCOMPAT_UNMAPPED (0x80u | 0x10u)
#define EXT2_RO_COMPAT_UNMAPPED (0x10u | 0x400u)

// Operations
// Registers the reader's operations for FS_TYPE_EXT2; 1.
int EXT2Initialize(void);
// 1 when the super block's journal-inode field (byte 224) is not 0.
int EXT2_S_IsExt3Volume(const BYTE* pSuperBlock);
// Reads the super block into the volume's record (made or reused); 1 or 0.
int GetEXT2SuperBlockInfo(QWORD qwStartSector, FS_VOLUME_INFO_def* psVolume);
// The sector of a backup super block, or all ones.
QWORD FindEXT2SuperBlock(FS_VOLUME_INFO_def* psVolume);
int EXT2InitVolumeInfo(FS_VOLUME_INFO_def* psVolume);
// Marks the used 16 KB blocks of one megablock; the number of entries newly
// marked, or all ones on failure.
QWORD EXT2CreateMegaBlockLut(FS_VOLUME_INFO_def* psVolume, FSI_MEGABLOCK_LUT* psLut, QWORD qwBlockSize,
                             QWORD qwBlocks, QWORD qwMegaBlockStart, DWORD dwJobID);
// Both caches of the record exist (made empty when missing); 1 or 0.
int EXT2AllocateResourcesForBitamp(FS_VOLUME_INFO_def* psVolume);
// The block bitmap's sectors of a group's piece in the bitmap cache; 1 with
// *pdwSectors, or 0.
int GetBitMapSectorsFromGroupsDesc(FS_VOLUME_INFO_def* psVolume, DWORD dwJobID, QWORD qwGroup, DWORD dwPiece,
                                   DWORD* pdwSectors);
// 0 when the cache is valid and holds every sector of the range, else 1.
int IsNeededToReadFromDisk(const BYTE* pbCache, QWORD qwFirstSector, QWORD qwSectors);
