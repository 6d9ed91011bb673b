// Raw disks and volumes on Linux: positioned transfers on an open disk or
// volume (a block device or an image file), the partition table of a disk
// read and written by our own code (MBR with its extended chain, GPT), the
// volume behind a path (the mount that holds it, from mountinfo), the disks
// under a volume (from sysfs: a partition's parent, the slaves of a mapped or
// RAID device), the dirty state of a file system from its own superblock, and
// taking a mounted volume offline and back.
//
// Disk n of the server is ROOT/disks/PHYSICALDRIVEn (Root.h). A kernel disk
// is disk n when that entry is the block device itself (same device numbers)
// or a link whose target carries the kernel's name for the disk ("sdb").
//
// Every operation sets the last error on failure. Sectors are 512 bytes.
#pragma once

#include "platform/WinTypes.h"

#include <cstddef>

// Constants
#define PLAT_SECTOR_SIZE 512u
#define PLAT_LAYOUT_MAX_PARTITIONS 128u   // entries a layout record holds
#define PLAT_VOLUME_MAX_EXTENTS 32u
#define PLAT_PATH_SIZE 1024u
// Partition styles of a drive layout.
#define PLAT_LAYOUT_STYLE_MBR 0u
#define PLAT_LAYOUT_STYLE_GPT 1u
#define PLAT_LAYOUT_STYLE_RAW 2u
// GPT headers: the smallest header the CRC may cover, and the largest entry
// array a reader takes on (bytes).
#define PLAT_GPT_MIN_HEADER_SIZE 92u
#define PLAT_GPT_MAX_ENTRY_ARRAY (1u << 20)
// What PLAT_DecodeGptHeader found.
#define PLAT_GPT_HEADER_VALID 0
#define PLAT_GPT_HEADER_BAD_SIGNATURE 1  // no "EFI PART"
#define PLAT_GPT_HEADER_BAD_SIZE 2       // header size below 92 or above a sector
#define PLAT_GPT_HEADER_BAD_CRC 3
#define PLAT_GPT_HEADER_BAD_MY_LBA 4     // MyLBA is not the sector it was read from
// Closing marks of sector 0: an ordinary partition table and this system's
// repository disks.
#define PLAT_MBR_MARK_0 0x55u
#define PLAT_MBR_MARK_1 0xAAu
#define PLAT_REPOSITORY_MARK_0 0x33u
// Offsets in sector 0.
#define PLAT_MBR_SIGNATURE_OFFSET 440u
#define PLAT_MBR_TABLE_OFFSET 446u
#define PLAT_MBR_ENTRY_SIZE 16u
#define PLAT_MBR_PRIMARY_ENTRIES 4u

// Records
// One partition of a drive layout.
struct PLAT_PARTITION_def {
  QWORD qwStartOffset;   // bytes from the start of the disk
  QWORD qwLength;        // bytes
  DWORD dwHiddenSectors; // MBR: the start sector as the entry holds it
  DWORD dwNumber;        // 1, 2, ... for recognised partitions, 0 otherwise
  BYTE bType;            // MBR partition type (0 unused); 0 for GPT
  BYTE flBoot;           // MBR active flag
  BYTE flRecognized;     // a partition the system makes a volume of
  BYTE flRewrite;        // set in a layout handed to PLAT_SetDriveLayout
  BYTE abTypeGuid[16];   // GPT partition type
};

// The partition table of a disk. An MBR layout lists the four primary slots
// (used or not), then the logical partitions of the extended chain.
struct PLAT_DRIVE_LAYOUT_def {
  DWORD dwStyle;      // PLAT_LAYOUT_STYLE_*
  DWORD dwSignature;  // MBR disk signature (sector 0 bytes 440-443)
  DWORD dwCount;
  PLAT_PARTITION_def asPartitions[PLAT_LAYOUT_MAX_PARTITIONS];
};

// The fields of a GPT header (all little-endian on disk).
struct PLAT_GPT_HEADER_def {
  DWORD dwHeaderSize;      // bytes covered by the header CRC
  DWORD dwHeaderCrc;
  QWORD qwMyLba;           // where this header lies
  QWORD qwAlternateLba;    // where the other header lies
  QWORD qwFirstUsableLba;
  QWORD qwLastUsableLba;
  BYTE abDiskGuid[16];     // as stored
  QWORD qwEntryLba;        // first sector of the entry array
  DWORD dwEntries;
  DWORD dwEntrySize;
  DWORD dwEntryArrayCrc;
};

// The volume behind a path.
struct PLAT_VOLUME_def {
  char szDevice[PLAT_PATH_SIZE];      // device or image holding the file system
  char szMountPoint[PLAT_PATH_SIZE];  // where it is mounted, "" when not
  char szFsType[64];                  // "ext4", ... ("" when unknown)
  char szMountOptions[512];           // per-mount options of mountinfo
  char szSuperOptions[512];           // file-system options of mountinfo
  DWORD dwMajor, dwMinor;             // device numbers, valid when flHasDevNumbers
  DWORD flHasDevNumbers;
  DWORD flMounted;
};

// One piece of a volume on a disk of the server.
struct PLAT_DISK_EXTENT_def {
  DWORD dwDiskNumber;
  QWORD qwStartOffset;  // bytes
  QWORD qwLength;       // bytes
};

// Operations

// Positioned transfers
// Reads or writes exactly dwLength bytes at byte qwOffset of an open file or
// device; the file pointer is not moved. FALSE on a short transfer
// (ERROR_HANDLE_EOF) or a failure.
BOOL PLAT_ReadAt(HANDLE hFile, QWORD qwOffset, void* pBuffer, DWORD dwLength);
BOOL PLAT_WriteAt(HANDLE hFile, QWORD qwOffset, const void* pBuffer, DWORD dwLength);

// Drive layouts
// Reads the partition table of an open disk. 1, or 0 with the last error:
// ERROR_INSUFFICIENT_BUFFER when it holds more entries than a layout record,
// ERROR_INVALID_DATA for a damaged table, the read's error otherwise. A disk
// without any table is style RAW with no entries.
int PLAT_GetDriveLayout(HANDLE hDisk, PLAT_DRIVE_LAYOUT_def* psLayout);
// Writes an MBR layout and the disk signature into sector 0 of an open disk,
// keeping its boot code, with the ordinary closing mark. At most four entries
// (in slot order) go to sector 0; a layout of 4n entries is n tables: the
// first in sector 0, each further one in a sector of its own at the start of
// the container (type 0x05, 0x0F or 0x85) that the group before names, its
// partitions counted from that sector and its containers from the first
// container. A GPT the disk held is invalidated (both headers cleared) so
// that no tool sees the old table. 1, or 0.
int PLAT_SetDriveLayout(HANDLE hDisk, const PLAT_DRIVE_LAYOUT_def* psLayout);
// The geometry of an open disk: the block device's heads and sectors a track
// (255 and 63 when it gives none), or for an image the registry values
// "Image Disk Heads" and "Image Disk Sectors Per Track" of the server's key
// (the same defaults); the cylinders fill its size. 1, or 0.
int PLAT_GetDriveGeometry(HANDLE hDisk, QWORD* pqwCylinders, DWORD* pdwHeads, DWORD* pdwSectorsPerTrack);
// Makes the kernel know the partitions of a layout that it does not read
// itself (a sector 0 closing with the repository's mark): every partition it
// has of the block device is dropped, then each recognised partition of the
// layout (null: none) is added under its number. 1 done, 0 failed, -1 not a
// block device (an image's volumes are addressed by offset).
int PLAT_RegisterPartitions(HANDLE hDisk, const PLAT_DRIVE_LAYOUT_def* psLayout);
// Asks the kernel to read the partition table of a block device again: 1
// done, 0 failed (ERROR_BUSY when partitions are in use), -1 not a block
// device (an image file needs no re-read).
int PLAT_RereadPartitionTable(HANDLE hDisk);

// GPT headers
// Checks and decodes the GPT header in a 512-byte sector read from qwLba: the
// "EFI PART" signature, a header size of 92 to 512 bytes, the header CRC
// (computed with its own field as zero) and MyLBA. The fields are filled as
// far as they were decoded; the result is PLAT_GPT_HEADER_VALID or the first
// check that failed.
int PLAT_DecodeGptHeader(const BYTE* pSector, QWORD qwLba, PLAT_GPT_HEADER_def* psHeader);
// The standard CRC-32 (reflected 0xEDB88320, initial and final inversion) of
// GPT headers and entry arrays.
DWORD PLAT_GptCrc32(const void* pData, size_t dwLength);

// Volumes
// Sets the folder under which "sys" and "proc/self/mountinfo" are read (""
// or null: the system's own). For tests that model disks and mounts.
void PLAT_S_SetSystemRoot(const char* pszFolder);
// The path of a file under that folder ("sys/dev/block/8:0/device/model"); 1,
// or 0 when it does not fit.
int PLAT_S_GetSystemPath(const char* pszRelative, char* pszOut, size_t dwOutSize);
// The volume behind a Linux path: a block device or image is the volume
// itself; any other path belongs to the mount that holds it. 1, or 0.
int PLAT_ResolveVolume(const char* pszLinuxPath, PLAT_VOLUME_def* psVolume);
// The server disks that hold a volume, in order: a partition gives its disk
// and offset, a whole disk itself from offset 0, a mapped or RAID device the
// pieces of each of its members (members in name order). 1, or 0 (no device
// numbers, a member on a disk that is not a server disk, too many pieces).
int PLAT_GetVolumeExtents(const PLAT_VOLUME_def* psVolume, PLAT_DISK_EXTENT_def* psExtents, DWORD dwMax,
                          DWORD* pdwCount);
// The file system's own dirty state: ext2/3/4 is dirty when it recorded an
// error, or when it is not mounted and was not cleanly unmounted; FAT32 when
// the clean-shutdown or the hard-error mark of FAT entry 1 is cleared; NTFS
// through the registered reader below. 1 with
// *pflDirty; 0 when the state cannot be told (a failed read, or a file
// system that keeps no such state: ERROR_NOT_SUPPORTED); -1 when the device
// cannot be opened (the open's error).
int PLAT_GetFileSystemDirtyState(const PLAT_VOLUME_def* psVolume, DWORD* pflDirty);
// The reader of an NTFS volume's dirty flag, registered by the NTFS reader:
// given a read of the volume (byte offset; 1 read, 0 failed), 1 with
// *pflDirty, or 0 when the state cannot be told. While none is registered,
// NTFS volumes answer "cannot be told". Null removes it.
typedef int (*PLAT_NTFS_DIRTY_STATE_READER_def)(int (*pfnRead)(void* pvContext, QWORD qwOffset, void* pBuffer,
                                                                DWORD dwLength),
                                                 void* pvContext, DWORD* pflDirty);
void PLAT_S_SetNtfsDirtyStateReader(PLAT_NTFS_DIRTY_STATE_READER_def pfnReader);

// Offline and back
// Detaches the mount whose mount point is exactly the given folder (never
// the mount of a parent folder) and holds its device exclusively so that
// nothing mounts it meanwhile. The handle keeps what is needed to mount it
// again; null on failure (ERROR_BUSY while files are open on it).
HANDLE PLAT_DetachVolume(const char* pszMountPoint);
// Mounts a detached volume again where it was, with its former options, and
// closes the handle: 0, or the system error of the mount (the handle is
// closed all the same). ERROR_INVALID_HANDLE for a handle of another kind.
DWORD PLAT_ReattachVolume(HANDLE hDetached);
