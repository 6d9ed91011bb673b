// The record and routines that the UFS and EXT2/EXT3 readers share: the
// per-volume UNIX_VOLUME_INFO_def hung on FS_VOLUME_INFO_def::pvFSVolumeInfo,
// its pool, copy and release; UFS inodes turned into file descriptors with
// their sectors lists (through a one-window cache of up to 128 inodes); pieces
// of a file read through its sectors list; a name looked up in a directory;
// and the two path routines the whole server uses.
//
// Everything runs on the caller's thread and keeps no lock: a record belongs
// to the thread that reads its volume. Every value read from a volume is
// checked before it is used as a length, offset or divisor.
#pragma once

#include "platform/WinTypes.h"
#include "volumes/FSTree.h"

struct FS_VOLUME_INFO_def;

// Constants
#define UNIX_KIND_UFS 1
#define UNIX_KIND_EXT2 2
#define UNIX_INODE_SIZE 128
#define UNIX_INODE_WINDOW 128          // inodes one cache window holds
#define UNIX_CACHE_HEAD 32             // head bytes of a cache scan buffer
#define UNIX_CACHE_BYTES 16384         // data bytes after the head
#define UNIX_MAX_BLOCK_SIZE 16384
#define UNIX_FD_FROM_INODE 0x01
#define UNIX_FD_INCOMPLETE 0x02
#define UNIX_FD_REGULAR 0x08
#define UNIX_FD_HARD_LINK 0x10

// Records
// UFS: fragments per cylinder group and the number of cylinder groups.
struct UNIX_UFS_GROUPS_def {
  DWORD dwFragmentsPerGroup;
  DWORD dwGroups;
};

// One UFS or EXT2/EXT3 volume. Slots that the two kinds use differently carry
// both meanings (dwKind tells which applies).
struct UNIX_VOLUME_INFO_def {
  DWORD dwInodesInUse;     // UFS: groups × inodes per group − free; EXT2: inodes − free
  DWORD dwBlockSize;       // bytes
  DWORD dwInodesPerGroup;  // cylinder group (UFS), block group (EXT2)
  DWORD dwFirstDataBlock;  // UFS: first data fragment of a cylinder group; EXT2: first data block
  QWORD qwStartSector;     // of the file system on the volume (0)
  DWORD dwBlocksPerGroup;  // EXT2; UFS 0
  DWORD flFileType;        // EXT2: directory entries carry a file-type byte; UFS 0
  DWORD flBigEndian;       // UFS: super block in big-endian order; EXT2 0
  DWORD dwKind;            // UNIX_KIND_*
  union {
    DWORD dwFragmentSize;  // UFS, bytes
    DWORD dwBlockCount;    // EXT2
  };
  union {
    DWORD dwFragmentsPerBlock;  // UFS
    DWORD dwSectorsPerGroup;    // EXT2
  };
  union {
    UNIX_UFS_GROUPS_def sUfsGroups;  // UFS
    QWORD qwGroupDescSector;         // EXT2: sector of the group-descriptor table
  };
  union {
    DWORD dwCylinderGroupSize;  // UFS
    BYTE* pbGroupDescCache;     // EXT2: scan buffer (owned) or null
  };
  union {
    DWORD dwFragmentShift;  // UFS: fragment-to-sector shift
    BYTE* pbBitmapCache;    // EXT2: scan buffer (owned) or null
  };
  DWORD dwFirstInodeFragment;    // UFS: first inode-table fragment of a group
  DWORD dwRotationModulus;       // UFS: the negated cylinder-group mask
  QWORD qwSectorsPerGroup;       // UFS: fragments per group << fragment shift
  QWORD qwCylinderGroupOffset;   // UFS: sectors of the cylinder-group block in its group
  QWORD qwCylinderGroupStep;     // UFS: sector step of that offset
  BYTE* pbInodeTableCache;       // scan buffer (owned) or null
  DWORD flMapsEveryBlock;        // EXT2: features whose bitmaps the map cannot read
};

// The heads of the cache scan buffers (the data follows at UNIX_CACHE_HEAD).
struct UNIX_INODE_CACHE_HEAD_def {
  QWORD qwFirstSector;
  QWORD qwFirstInode;
  QWORD qwInodes;  // 0 when empty
};
struct UNIX_SECTOR_CACHE_HEAD_def {
  QWORD qwFirstSector;
  QWORD qwSectors;  // valid sectors, 0 when empty
};

inline UNIX_VOLUME_INFO_def* UnixOf(const FS_VOLUME_INFO_def* psVolume);

// Operations: the record
// Creates the pool "msUnixVolumeInfo" (ends the server when it cannot); 1.
int UnixInitialize(void);
// A cleared record from the pool, or null.
UNIX_VOLUME_INFO_def* UnixAllocateVolumeInfo(void);
// Returns a record (and its caches) to the pool.
void UnixReleaseVolumeInfo(UNIX_VOLUME_INFO_def* psUnix);
// A new record with the source's values, a fresh inode-table cache and (EXT2)
// empty descriptor and bitmap caches, attached to the target; 1 or 0.
int CopyUNIXVolumeInfo(FS_VOLUME_INFO_def* psTarget, const FS_VOLUME_INFO_def* psSource);
// Returns the record's cache buffers; the record stays.
void UnixFreeAllocatedResourcesForScan(FS_VOLUME_INFO_def* psVolume);
// The above, then the record goes back to its pool and the volume forgets it.
void UnixFreePartitionInfo(FS_VOLUME_INFO_def* psVolume);
// Whether a filled record's divisors and sizes are usable by the inode
// routines (inodes per group, sectors per group, rotation modulus, block size).
bool UnixRecordIsUsable(const UNIX_VOLUME_INFO_def* psUnix);

// Operations: inodes and files
// The sector of a UFS inode, or all ones.
QWORD GetStartSectorForUnixInode(QWORD qwInode, const UNIX_VOLUME_INFO_def* psUnix);
FS_FILE_INFO_ENTRY_def* CreateUnixFileDescriptorFromInode(QWORD qwInode, FS_VOLUME_INFO_def* psVolume);
FS_FILE_INFO_ENTRY_def* UpdateEnvelopUnixFileDescriptorFromInode(FS_FILE_INFO_ENTRY_def* psFile, QWORD qwInode,
                                                                 FS_VOLUME_INFO_def* psVolume);
// Fills (or takes) a descriptor from a 128-byte UFS inode copy; null for a
// type other than directory or regular file, or on failure.
FS_FILE_INFO_ENTRY_def* UpdateFileDescriptorFromInode(FS_FILE_INFO_ENTRY_def* psFile, const BYTE* pbInode,
                                                      FS_VOLUME_INFO_def* psVolume, QWORD qwInode);
// Reads piece qwPiece (from 1) of dwPieceSize bytes through the descriptor's
// sectors list; the bytes read (0 beyond the list or on a failed read).
DWORD ReadDirectoryFromBlock(QWORD qwPiece, DWORD dwPieceSize, FS_FILE_INFO_ENTRY_def* psFile, BYTE* pbBuffer);
// 512 for a record-resident file, else the sectors of its list × 512.
QWORD UnixGetFileLength(const FS_FILE_INFO_ENTRY_def* psFile);
// The inode of the entry with exactly that name, or 0. Releases the
// directory's sectors list.
QWORD GetInodeNumberOfFile(FS_FILE_INFO_ENTRY_def* psDirectory, const char* pszName);

// Operations: paths
// Rewrite a path in place, every run of '\' and '/' becoming one '/'
// (ChangeSlashes) or one '\' (ChangeSlashesToWindows).
void ChangeSlashes(char* pszPath);
void ChangeSlashesToWindows(char* pszPath);

// Bodies
#include "volumes/FS.h"
inline UNIX_VOLUME_INFO_def* UnixOf(const FS_VOLUME_INFO_def* psVolume) {
  return static_cast<UNIX_VOLUME_INFO_def*>(psVolume->pvFSVolumeInfo);
}
