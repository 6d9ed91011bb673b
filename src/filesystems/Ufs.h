// The UFS reader for Solaris volumes of SPARC (big-endian) and x86
// (little-endian): the super block into the shared Unix record, the used-block
// map from the cylinder groups' free-fragment bitmaps (read in step with
// copy-on-write), the volume signature file "KZ.id" of the root directory and
// file reads of UFS snapshots.
//
// Every field read from the volume is checked before it is used as a length,
// an offset or a divisor: a super block that would divide by zero or place a
// group outside 32-bit sectors is refused.
#pragma once

#include "platform/WinTypes.h"

struct FS_VOLUME_INFO_def;
struct FS_FILE_INFO_ENTRY_def;
struct FSI_MEGABLOCK_LUT;

// Constants
#define UFS_MAGIC 0x00011954u
#define UFS_MAGIC_SWAPPED 0x54190100u
#define UFS_CG_MAGIC 0x00090255u
#define UFS_CG_MAGIC_SWAPPED 0x55020900u
#define UFS_SUPER_BLOCK_SIZE 1377u
#define UFS_MAGIC_OFFSET 0x55C
#define UFS_MAX_BLOCK_SIZE 16384u
#define UFS_SIGNATURE_FILE "KZ.id"
#define UFS_SIGNATURE_FILE_MAX 512u
#define UFS_ROOT_INODE 2

// Operations: binding
// Creates the shared Unix record's pool and registers the operations of the
// SPARC and x86 UFS types; 1.
int UFSInitialize(void);

// Operations: the super block
// The UFS initialise operation: the super block from sector 0; 1 or 0.
int UFSInitVolumeInfo(FS_VOLUME_INFO_def* psVolume);
// Finds, checks and records the super block; 1 at once when the volume has
// its record, else 1 when a record was attached, 0 when none was.
int GetUFSSuperBlockInfo(QWORD qwStartSector, FS_VOLUME_INFO_def* psVolume);
// Searches 32-sector reads from qwFirst up to qwFirst + qwCount for a super
// block at sector offsets 0 to 28; its sector (its 1,377 bytes copied to
// pbTarget) or all ones.
QWORD FindUFSSuperBlock(QWORD qwFirst, QWORD qwCount, FS_VOLUME_INFO_def* psVolume, BYTE* pbTarget);

// Operations: used blocks
// Marks the megablock's 16 KB blocks that hold fragments in use; the count
// marked, or all ones when a bitmap cannot be read or does not fit its read.
QWORD UFSCreateMegaBlockLut(FS_VOLUME_INFO_def* psVolume, FSI_MEGABLOCK_LUT* psLut, QWORD qwBlockSize,
                            QWORD qwBlocks, QWORD qwMegaBlockStart, DWORD dwJobID);

// Operations: the signature file and file data
// The signature that "KZ.id" of the root directory holds (0 when there is
// none or it is unusable); *pqwInode gets the file's inode number (0 when the
// root has no such file).
int UFSGetSignatureFromFile(FS_VOLUME_INFO_def* psVolume, QWORD* pqwInode);
int UFSGetSignatureFromFileByInodeNumber(QWORD qwInode, FS_VOLUME_INFO_def* psVolume);
// Reads from the job's snapshot volume; the bytes read, 0 on a failed read,
// -1 when the snapshot volume cannot be borrowed.
int UFSReadFileData(DWORD dwJobID, FS_FILE_INFO_ENTRY_def* psFile, BYTE* pbBuffer, QWORD qwOffset, DWORD dwLength);
// Reads whole sectors (at least 512 bytes: the buffer must hold them) from the
// sector holding the offset; the bytes read or 0.
DWORD UFSReadFile(QWORD qwOffset, DWORD dwLength, FS_FILE_INFO_ENTRY_def* psFile, BYTE* pbBuffer,
                  FS_VOLUME_INFO_def* psVolume);
