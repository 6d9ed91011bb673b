// The ReiserFS reader: recognises a ReiserFS volume by its super block and
// records its geometry and label. Snapshots of such volumes copy every block
// (no used-block map is bound) and their files are not read.
#pragma once

#include "platform/WinTypes.h"

struct FS_VOLUME_INFO_def;

// Constants
#define REISER_FS_SUPER_BLOCK_SECTOR 128  // byte 65,536 of the volume
#define REISER_FS_MAGIC "ReIsEr2Fs"        // compared with its terminating zero
#define REISER_FS_MAX_BLOCK_SIZE 65536u

// Records
// Hung on the volume's pvFSVolumeInfo.
struct REISER_FS_VOLUME_INFO_def {
  DWORD dwBlockSize;           // bytes
  DWORD dwBlockCount;
  DWORD dwBlocksInUse;         // block count - free blocks
  DWORD dwRootBlock;
  DWORD dwSectorsPerBitmap;    // sectors one bitmap block covers: block size * 8 * (block size / 512)
  DWORD dwByteOrder;           // the volume's swap flag (1 big-endian)
  void* pvBitmapCache;         // a scan buffer; always empty
};

// Operations
// Creates the pool of records and registers the reader's operations; 1, or 0
// when the pool cannot be made.
int REISER_FS_S_Initialize(void);
// Reads the super block at the start sector + 128 into the volume's record
// (reused when there is one, else a new one is attached): 1, or 0 when it
// cannot be read or is not a ReiserFS 3.6 super block with sane fields.
int Get_REISER_FS_SuperBlockInfo(QWORD qwStartSector, FS_VOLUME_INFO_def* psVolume);
// The initialise and refresh operation: the super block read from sector 0.
int REISER_FS_S_InitVolumeInfo(FS_VOLUME_INFO_def* psVolume);
// Attaches to the target a new record holding the source's fields; 1/0.
int REISER_FS_S_CopyReiserFsVolumeInfo(FS_VOLUME_INFO_def* psTarget, const FS_VOLUME_INFO_def* psSource);
// Returns the volume's record to the pool and clears its reference.
void REISER_FS_S_FreeVolumeInfo(FS_VOLUME_INFO_def* psVolume);
