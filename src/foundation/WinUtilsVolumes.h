// Volume and disk utilities: raw 512-byte sector transfers on an open disk,
// the partitions of a disk, the disks and dirty state of a volume, free
// space, the rewrite of a repository disk's partition table with its own
// closing mark, taking a volume offline and back, and small file services.
// Every operation is synchronous and holds no lock; 1 is success and 0
// failure unless said otherwise.
//
// Volume names: a drive root "X:\" (the drive's folder), "\\.\X:" (the same
// drive), another "\\.\NAME" (a device or image file used as it is), or any
// other path, which stands for the volume mounted where the path lies (a
// trailing backslash is dropped unless the name ends in ':').
#pragma once

#include "platform/WinTypes.h"

// Constants
#define WIN_UTILS_SECTOR_SIZE 512u
#define WIN_UTILS_PHYSICAL_DRIVE_FORMAT "\\\\.\\PHYSICALDRIVE%u"
#define WIN_UTILS_VOLUME_DEVICE_FORMAT "\\\\.\\%c:"
// Closing bytes of sector 0 of a repository disk.
#define WIN_UTILS_REPOSITORY_MARK_0 0x33u
#define WIN_UTILS_REPOSITORY_MARK_1 0xAAu
// Registry key and value of the install folder.
#define WIN_UTILS_INSTALL_KEY "SOFTWARE\\Hadrel\\Quorvane"
#define WIN_UTILS_INSTALL_VALUE "InstallPath"
// Results of WinUtils_S_GetNumberOfPartitionsOnDisk on failure.
#define WIN_UTILS_PARTITIONS_NO_DISK (-1)
#define WIN_UTILS_PARTITIONS_NO_LAYOUT (-2)

// Records: the keeper's disk-number query (WIN_KEEP_UTILS_DISK_NUMBER_def)
// is declared with the keeper threads (KeeperThreads.h).

// Operations

// Raw transfers of count x 512 bytes at start x 512 (the start given as two
// 32-bit halves) on an open disk; 1 when the whole amount moved, else 0
// (also for a transfer that does not fit 32 bits). They log nothing.
int WinUtils_S_ReadSectorsFromDevice(HANDLE hDevice, DWORD dwStartLow, DWORD dwStartHigh, DWORD dwCount,
                                     void* pBuffer);
int WinUtils_S_WriteSectorsToDevice(HANDLE hDevice, DWORD dwStartLow, DWORD dwStartHigh, DWORD dwCount,
                                    const void* pBuffer);

// *pflIsDirty 1 when the volume's file system is marked dirty; 1 when the
// state could be read.
int WinUtils_S_GetDirtyBitOfVolume(const char* pszVolume, DWORD* pflIsDirty);
// The number of recognised partitions of disk n; on failure 0 with the count
// -1 (the disk cannot be opened) or -2 (its layout cannot be read).
int WinUtils_S_GetNumberOfPartitionsOnDisk(DWORD dwDiskNumber, int* piCount);
// Disk number and start sector of the volume's first extent (start may be null).
int WinUtils_S_GetDiskNumberOfBasicVolume(const char* pszVolume, DWORD* pdwDiskNumber, ULONGLONG* pqwStartSector);
// The disk numbers of all extents as "%d" joined by "|". *pdwLength is the
// buffer size on entry and the text length needed on return; 0 when the
// text and its terminator do not fit (the pieces that fit are written) or
// the extents cannot be read.
int WinUtils_S_GetDiskNumbersOfVolumeAsString(const char* pszVolume, char* pszBuffer, DWORD* pdwLength);
// Free bytes available to the caller; 0 on failure or for a null path.
ULONGLONG WinUtils_S_GetVolumeFreeSpace(const char* pszPath);
// Free and total bytes (either out may be null, not both).
int WinUtils_S_GetVolumeFreeSpaceAndTotalSpace(const char* pszPath, ULONGLONG* pqwFree, ULONGLONG* pqwTotal);

// Rewrites the partition table of an open disk from a 512-byte sector 0
// image (its four entries and its disk signature), then reads sector 0 back
// into the image and writes it with the closing bytes 0x33 0xAA. Without
// flForce a disk that already has partitions is left alone (0).
int WinUtils_S_RewriteMBR(HANDLE hDisk, BYTE* pSector0, int flForce);

// Takes the volume of drive letter X offline: its mount is detached and the
// returned handle keeps it so; null on failure. Calls run one at a time.
HANDLE WinUtils_S_UnMountVolumeSafe(char cDriveLetter);
// Brings it back and closes the handle: 0, or the system error.
DWORD WinUtils_S_ReMountVolume(HANDLE hVolume);

// The install folder (registry value "InstallPath") followed by the sub-path.
int WinUtils_S_Win_GetInstallPath(const char* pszSubPath, char* pszBuffer, DWORD dwBufferSize);
// Sets the access and write times of an existing file to now.
int WinUtils_S_TouchFile(const char* pszPath);
// Gives a file normal attributes (clears read-only); the system call's result.
int WinUtils_S_MakeFileNormal(const char* pszPath);

// The keeper function of the disk-number query: pRecord is a
// WIN_KEEP_UTILS_DISK_NUMBER_def; 0 for a null record.
int WinUtils_S_ForKeepGetDiskNumberOfBasicVolume(void* pRecord);
