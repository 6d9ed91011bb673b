// The volumes of the server's own disks, their drive letters and the tools
// that format, check and label them.
//
// A disk's volumes are the recognised partitions of its table as the
// server's own reader finds them (also behind a sector 0 that closes with
// the repository's mark, which the kernel ignores). On a block device each
// is reached through the kernel's partition node (sysfs gives its name); on
// an image file through a loop device over the image at the partition's
// offset, released with the last user.
//
// Drive letter X is the folder ROOT/X. A letter is in use while ROOT/X is a
// mount point, or while a volume without a file system holds it for its
// formatting (a reservation of this process). Giving a volume a letter
// mounts it there (the kernel's file system, else its FUSE program:
// fusefat, ntfs-3g); removing the letter unmounts it. The device behind a
// letter comes from /proc/self/mountinfo, or for a mount of a FUSE program
// from this process's record of what it mounted.
//
// Formatting runs mkfs.fat -F 32 or mkntfs, checking fsck.fat -n or
// ntfsfix -n, labelling fatlabel or ntfslabel; kinds and labels are read
// with libblkid. Every tool runs as an argument vector, its output dropped.
// 1 is success and 0 failure (with the last error) unless said otherwise.
#pragma once

#include "platform/WinTypes.h"

#include <cstddef>

// Constants
#define PLAT_VOLUME_DEVICE_SIZE 256u
#define PLAT_DISK_MAX_VOLUMES 128u
// File systems of PLAT_FormatVolume.
#define PLAT_FS_FAT32 0
#define PLAT_FS_NTFS 1

// Records
// One volume of a disk.
struct PLAT_DISK_VOLUME_def {
  DWORD dwDiskNumber;
  DWORD dwNumber;          // the partition's number in the layout (1, 2, ...)
  QWORD qwStartOffset;     // bytes from the start of the disk
  QWORD qwLength;          // bytes
  char szDevice[PLAT_VOLUME_DEVICE_SIZE];  // the kernel's partition node; "" for an image or a missing node
};

// Operations

// Volumes
// The volumes of server disk n in layout order; *pdwCount of them.
int PLAT_GetDiskVolumes(DWORD dwDiskNumber, PLAT_DISK_VOLUME_def* psVolumes, DWORD dwMax, DWORD* pdwCount);
// 1 when the kernel has a partition of the block device open on hDisk at
// the start of every recognised partition of the layout.
struct PLAT_DRIVE_LAYOUT_def;
int PLAT_KernelHasPartitions(HANDLE hDisk, const PLAT_DRIVE_LAYOUT_def* psLayout);
// A device through which the volume is reached: its node, or a loop device
// over the image that stays while *piHold is open or the volume is mounted.
// PLAT_ReleaseVolumeDevice closes the hold (-1 is none).
int PLAT_AcquireVolumeDevice(const PLAT_DISK_VOLUME_def* psVolume, char* pszDevice, size_t dwSize, int* piHold);
void PLAT_ReleaseVolumeDevice(int iHold);
// The file-system kind ("vfat", "ntfs", "" when none is recognised) and the
// label of a device; either out may be null.
int PLAT_ProbeVolume(const char* pszDevice, char* pszType, size_t dwTypeSize, char* pszLabel, size_t dwLabelSize);

// Drive letters (A to Z, either case)
// 1 while the letter is in use (see above), else 0.
int PLAT_IsLetterInUse(char cLetter);
// The mask of letters in use, bit 0 for A.
DWORD PLAT_GetLettersInUse(void);
// The device behind a letter and, when known, the server disk and the byte
// offset of its volume. 1, or 0 when the letter holds no volume.
int PLAT_GetLetterVolume(char cLetter, char* pszDevice, size_t dwSize, DWORD* pdwDiskNumber, QWORD* pqwStartOffset);
// Mounts the volume on the letter: a volume without a file system only
// reserves it. 0 when the letter is in use or the mount fails.
int PLAT_MountVolumeOnLetter(const PLAT_DISK_VOLUME_def* psVolume, char cLetter);
// Unmounts the letter's volume (or drops its reservation); 0 when busy.
int PLAT_RemoveLetter(char cLetter);

// Tools on the volume behind a letter (unmounted for the run and mounted
// again after it)
// Formats FAT32 (PLAT_FS_FAT32) or NTFS with the label; flQuick 0 is a full
// format (mkntfs writes every sector; mkfs.fat has no quick form).
int PLAT_FormatVolume(char cLetter, int iFileSystem, const char* pszLabel, int flQuick);
// Checks the file system; flFix 0 only reads. 1 when it is clean.
int PLAT_CheckVolume(char cLetter, int flFix);
int PLAT_SetVolumeLabel(char cLetter, const char* pszLabel);
