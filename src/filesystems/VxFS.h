// The VxFS reader for Solaris volumes: the super block, the layout's
// allocation units, object-location table and fileset headers into a
// per-volume VXFS_VOLUME_INFO_def; inodes into file descriptors with sectors
// lists (four-byte extents with 8 KB indirect blocks, data in the inode,
// typed extents); file reads of VxFS snapshots; and the used-block map from
// the extent maps (layouts 1 and 2) or the AU-state and extent-bitmap files
// (layout 4), read in step with copy-on-write.
//
// Structures are stored in the byte order of the machine that wrote them; the
// super block's magic decides it per volume and every field is read through
// an accessor that takes that order. Every length, offset, count and divisor
// read from the volume is checked before it is used. The reader runs on the
// caller's thread and keeps no lock: a record belongs to the thread that
// reads its volume (a used-block map works on its own copy).
#pragma once

#include "platform/WinTypes.h"

struct FS_VOLUME_INFO_def;
struct FS_FILE_INFO_ENTRY_def;
struct FSI_MEGABLOCK_LUT;

// Constants
#define VXFS_MAGIC 0xA501FCF5u
#define VXFS_MAGIC_SWAPPED 0xF5FC01A5u
#define VXFS_OLT_MAGIC 0xA504FCF5u
#define VXFS_OLT_MAGIC_SWAPPED 0xF5FC04A5u
#define VXFS_AU_MAGIC 0xA505FCF5u
#define VXFS_AU_MAGIC_SWAPPED 0xF5FC05A5u
#define VXFS_SUPER_BLOCK_SECTOR 16  // byte 8,192 of the file system
#define VXFS_SUPER_BLOCK_SIZE 1024
#define VXFS_MAX_BLOCK_SIZE 16384u
#define VXFS_BOOT_AREA_END 9216u  // the boot area and the super block
#define VXFS_PRIMARY_FILESET 999u
#define VXFS_OLT_FILESET_HEADERS 2u
#define VXFS_OLT_INITIAL_ILIST 4u
#define VXFS_MAX_DIRECT_EXTENTS 10u  // what the organisation area holds
#define VXFS_INDIRECT_BYTES 8192u
#define VXFS_BITMAP_BLOCKS 2048u  // blocks one bitmap sector covers

// Inode types (mode & VXFS_TYPE_MASK) and organisations.
#define VXFS_TYPE_MASK 0xFFFFF000u
#define VXFS_TYPE_DIRECTORY 0x4000u
#define VXFS_TYPE_REGULAR 0x8000u
#define VXFS_TYPE_SYMLINK 0xA000u
#define VXFS_TYPE_FILESET_HEADER 0x10000000u
#define VXFS_TYPE_EXTENT_BITMAP 0x14000000u
#define VXFS_TYPE_AU_STATE 0x15000000u
#define VXFS_TYPE_AU_SUMMARY 0x16000000u
#define VXFS_ORG_EXTENTS 1
#define VXFS_ORG_IMMEDIATE 2
#define VXFS_ORG_TYPED 3

// Disk-inode fields.
#define VXFS_INODE_MODE 0x00
#define VXFS_INODE_LINKS 0x04
#define VXFS_INODE_SIZE 0x10
#define VXFS_INODE_MTIME 0x20
#define VXFS_INODE_ORG 0x31
#define VXFS_INODE_AREA 0x50
#define VXFS_INODE_AREA_SIZE 96
#define VXFS_INODE_INDIRECT_SIZE 0x54
#define VXFS_INODE_SINGLE_INDIRECT 0x58
#define VXFS_INODE_DOUBLE_INDIRECT 0x5C
#define VXFS_INODE_DIRECT 0x60
#define VXFS_TYPED_DESCRIPTOR_SIZE 16
#define VXFS_TYPED_INDIRECT 1
#define VXFS_TYPED_DATA 2

// Descriptor flags set here (beside FS_FD_DIRECTORY and FS_FD_RESIDENT_DATA).
#define VXFS_FD_INCOMPLETE 0x02  // sectors list dropped: an indirect failure or a hole
#define VXFS_FD_SYMLINK 0x04
#define VXFS_FD_REGULAR 0x08
#define VXFS_FD_HARD_LINK 0x10
#define VXFS_FD_UNREADABLE 0x20  // an organisation this reader cannot read

// The version-4 structural files, in the order of their markers.
#define VXFS_AU_STATE_FILE 0
#define VXFS_AU_SUMMARY_FILE 1
#define VXFS_EXTENT_BITMAP_FILE 2

// Records
// One AU of inodes: versions 1 read its inodes at its start sector; versions
// 2 and 4 read them through the primary inode-list file (start sector 0).
struct VXFS_INODE_AU_def {
  DWORD dwInodes;  // 0 for a version-1 AU whose header could not be read
  QWORD qwStartSector;
};

// One VxFS volume (hung on FS_VOLUME_INFO_def::pvFSVolumeInfo).
struct VXFS_VOLUME_INFO_def {
  DWORD dwVersion;
  DWORD flSwap;  // structures stored byte-reversed
  QWORD qwStartSector;
  DWORD dwBlockSize;
  DWORD dwSectorsPerBlock;
  DWORD dwDirectExtents;
  DWORD dwInodeSize;
  DWORD dwBlocks;
  DWORD dwAUs;  // versions 1 and 2
  DWORD dwFirstAUBlock;
  DWORD dwExtentMapOffset;  // blocks from an AU's start
  DWORD dwInodeListOffset;
  DWORD dwDataOffset;
  DWORD dwAULength;  // blocks
  DWORD dwExtentMapLength;
  DWORD dwInodeListLength;
  VXFS_INODE_AU_def* psInodeAUs;  // in AU order (owned)
  DWORD dwInodeAUs;
  QWORD* pqwExtentAUs;  // start sector of each AU, versions 1 and 2 (owned)
  DWORD dwExtentAUs;
  DWORD adwOltBlock[2];  // the OLT and its replica
  DWORD dwOltLength;
  DWORD dwFileSetHeaderInode;
  DWORD dwInitialInodeListBlock;
  FS_FILE_INFO_ENTRY_def* psStructuralInodeList;
  DWORD dwStructuralInodeListInode;
  FS_FILE_INFO_ENTRY_def* psPrimaryInodeList;
  FS_FILE_INFO_ENTRY_def* psPrimaryInodeAUFile;
  DWORD dwPrimaryInodes;
  DWORD dwPrimaryInodeAUs;
  DWORD dwPrimaryInodeAUInode;
  DWORD dwPrimaryInodeListInode;
  BYTE* pbInodeCache;  // scan buffer (owned) or null; its data follows the head
  QWORD qwCacheFirstInode;
  WORD wCacheInodes;  // 0 when empty
  DWORD flBuilt;
  DWORD adwStructuralFound[3];  // index in the structural inode list, 0 while not found
  FS_FILE_INFO_ENTRY_def* apsStructuralFiles[3];
};

// Operations: binding and the record
// Creates the record pool and registers the operations of FS_TYPE_VXFS; 1.
int VxFSInitialize(void);
// Attaches (or reuses) the record and fills it from the super block at
// qwStartSector + 16; 1 or 0.
int VxFSGetSuperBlockInfo(QWORD qwStartSector, FS_VOLUME_INFO_def* psVolume);
// The initialise operation: the super block from sector 0, then the AUs, OLT
// and fileset structures of layouts 1, 2 and 4; 1 or 0.
int VxFSGetVolumeStructure(FS_VOLUME_INFO_def* psVolume);
int VxFSGetAllocationUnitInfo(QWORD qwAUStartSector, FS_VOLUME_INFO_def* psVolume, DWORD dwAU,
                              VXFS_INODE_AU_def* psInodeAU, QWORD* pqwExtentAU);
int VxFSGetOltInfo(FS_VOLUME_INFO_def* psVolume);
int VxFSReadFileSetHeaders(FS_VOLUME_INFO_def* psVolume);
int VxFSGetAllocationUnitInfoFromFile(FS_FILE_INFO_ENTRY_def* psInodeList, FS_FILE_INFO_ENTRY_def* psInodeAUFile,
                                      DWORD dwInodes, DWORD dwAUs, FS_VOLUME_INFO_def* psVolume);
void VxFSFreePartitionInfo(FS_VOLUME_INFO_def* psVolume);
// The copy operation: a built source is duplicated in memory (lists and
// descriptors copied, fresh inode cache); an unbuilt one is read on the
// target. 1 or 0.
int VxFSCopyVolumeInfo(FS_VOLUME_INFO_def* psTarget, const FS_VOLUME_INFO_def* psSource);
// Returns the inode cache; the record stays.
void VxFSFreeAllocatedResourcesForScan(FS_VOLUME_INFO_def* psVolume);

// Operations: inodes and files
// The inode's bytes inside the record's inode cache (valid until the next
// inode read on that volume), or null.
const BYTE* VxFSReadInodeByInodeNumber(QWORD qwInode, FS_VOLUME_INFO_def* psVolume);
// A descriptor from the inode's bytes into *ppsFile (null when none is made);
// flForced makes one for inodes 0 and 1 and structural types, with a sectors
// list. 1, or 0 for a fifo, device or socket.
int VxFSGetInodeInfo(const BYTE* pbInode, QWORD qwInode, FS_VOLUME_INFO_def* psVolume, int flForced,
                     FS_FILE_INFO_ENTRY_def** ppsFile);
// The above after reading the inode; 0 when it cannot be read.
int VxFSReadInodeInfo(FS_VOLUME_INFO_def* psVolume, QWORD qwInode, FS_FILE_INFO_ENTRY_def** ppsFile);
// The descriptor's sectors list from the inode; 1, or 0 with the list dropped.
int VxFSGetInodeSectorList(const BYTE* pbInode, FS_FILE_INFO_ENTRY_def* psFile, FS_VOLUME_INFO_def* psVolume);
// Whole sectors from the one holding qwOffset through the descriptor's
// sectors list on its volume (a length below 513 reads one sector: the buffer
// holds at least 512 bytes); the bytes placed, 0 on a failed read.
DWORD VxFSReadFile(QWORD qwOffset, DWORD dwLength, FS_FILE_INFO_ENTRY_def* psFile, BYTE* pbBuffer);
// Bytes of a file held in its inode: size − offset when they fit the length
// asked, else 0.
DWORD VxFSReadResidentFile(QWORD qwOffset, DWORD dwLength, FS_FILE_INFO_ENTRY_def* psFile, BYTE* pbBuffer,
                           FS_VOLUME_INFO_def* psVolume);
// The read-file operation on the job's snapshot volume: the bytes, 0 on a
// failed read, -1 when the snapshot volume or the inode cannot be had.
int VxFSReadFileData(DWORD dwJobID, FS_FILE_INFO_ENTRY_def* psFile, BYTE* pbBuffer, QWORD qwOffset, DWORD dwLength);

// Operations: used blocks
// Marks the megablock's 16 KB blocks that hold used file-system blocks; the
// count marked, or all ones when a bitmap cannot be read.
QWORD VxFSCreateMegaBlockLut(FS_VOLUME_INFO_def* psVolume, FSI_MEGABLOCK_LUT* psLut, QWORD qwBlockSize,
                             QWORD qwBlocks, QWORD qwMegaBlockStart, DWORD dwJobID);

// Bodies
inline VXFS_VOLUME_INFO_def* VxFSOf(const FS_VOLUME_INFO_def* psVolume);
#include "volumes/FS.h"
inline VXFS_VOLUME_INFO_def* VxFSOf(const FS_VOLUME_INFO_def* psVolume) {
  return static_cast<VXFS_VOLUME_INFO_def*>(psVolume->pvFSVolumeInfo);
}
