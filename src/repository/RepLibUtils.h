// Repository utilities, as far as the volume manager needs them: the test of
// a disk's sector 0 for the repository-disk marker and the owner it names.
// Sector 0 of a repository disk holds the marker with its terminating zero at
// offset 3 (35 bytes), the owner name at 38 (288 bytes), the disk signature at
// 440, the partition table at 446 and the closing bytes 0x33 0xAA at 510.
#pragma once

#include "platform/WinTypes.h"

// Constants
#define REPLIB_REPOSITORY_MARKER "Torvil Inc. KZ Repository,    REP "
#define REPLIB_REPOSITORY_MARKER_OFFSET 3
#define REPLIB_REPOSITORY_MARKER_SIZE 35
#define REPLIB_REPOSITORY_OWNER_OFFSET 38
#define REPLIB_REPOSITORY_OWNER_SIZE 288

// Operations
// *pflIsRepository = 1 when the 35 bytes at offset 3 are the marker; then
// the owner text (at offset 38, at most 288 bytes) is copied with its
// terminator when both fit the *pdwLength bytes given (1), else nothing is
// copied and the result is 0; either way *pdwLength is the text's length
// (without the terminator). A null sector or length gives 0.
int RepLib_Utils_S_IsRepDiskBySector0(const BYTE* pSector0, DWORD* pflIsRepository, char* pszOwner,
                                      DWORD* pdwLength);

// ---------------------------------------------------------------------------
// Repository disks: the sector-0 identity of a disk, the protection pass and
// the removal of foreign disks' letters at start-up, rescans, drive letters,
// labels, format and check, and the deletion of a volume's root files.
// Disk n is "\\.\PHYSICALDRIVEn"; a drive letter X the folder ROOT/X
// (platform/DiskVolumes.h). The start-up passes run once on the start-up
// thread; the rest runs on the repository manager's thread under its locks.

#include "foundation/SharedFlag.h"

#include <cstddef>

#define REPLIB_UTILS_MAX_DISKS 256
#define REPLIB_UTILS_PROTECT_STRING_SIZE 512
#define REPLIB_UTILS_KEEP_LIMIT_MS 10000
#define REPLIB_UTILS_LABEL_MAX 49

// Disk signatures of this server's repository disks found by the protection
// pass, by disk number (0 for any other disk).
extern Relaxed<DWORD> RepLib_Utils_S_RepDiskSignatures[REPLIB_UTILS_MAX_DISKS];
// The disks whose signature the "Protect" value lists, and how many it lists.
extern Relaxed<DWORD> aflIsInProtectedString[REPLIB_UTILS_MAX_DISKS];
extern Relaxed<DWORD> dwNumberOfProtectedDisks;
// The letters A to Z removed from foreign disks at start-up.
extern Relaxed<DWORD> RepLib_Utils_S_flaIsDriveLetterRemoved[26];
// Set once the first rescan of the process rewrote the boot sectors.
extern Relaxed<DWORD> flFirstRun;
extern Relaxed<DWORD> flFormatError;
extern Relaxed<DWORD> flChkdskError;

// Sector 0
// The owner of a repository disk: 1 and the text when it fits *pdwLength
// bytes with its terminator, else 0 with *pdwLength the size needed.
int RepLib_Utils_S_GetRepositoryDiskOwner(DWORD dwDiskNumber, char* pszOwner, DWORD* pdwLength);
// Sector 0 of disk n through RepLib_Utils_S_IsRepDiskBySector0, with its
// disk signature; 0 when the disk cannot be opened or read.
int RepLib_Utils_IsRepDiskByDiskNumber(DWORD dwDiskNumber, DWORD* pflIsRepository, char* pszOwner, DWORD* pdwLength,
                                       DWORD* pdwSignature);
int RepLib_Utils_GetDiskSignatureByDiskHandle(HANDLE hDisk, DWORD* pdwSignature);
int RepLib_Utils_GetDiskSignatureByDiskNumber(DWORD dwDiskNumber, DWORD* pdwSignature);
// 1 when sector 0 carries the marker and this server's owner name.
int RepLib_Utils_S_IsOurRepositorySector0(const BYTE* pSector0);
// Opens disk n ("\\.\PHYSICALDRIVEn") for reading (and writing); null when
// it is not there or cannot be opened.
HANDLE RepLib_Utils_S_OpenDisk(DWORD dwDiskNumber, int flWrite);
// Writes sector 0 of disk n through its open handle, after checking that the
// handle is that disk; 1, or 0.
int RepLib_Utils_S_WriteSector0(HANDLE hDisk, DWORD dwDiskNumber, const BYTE* pSector0);

// The "Protect" value split at commas: each piece a hexadecimal signature
// (a piece that is not one counts as 0xFFFFFFFF; blanks around a piece and
// empty pieces are skipped), read within dwLength bytes. At most dwMax are kept;
// the number of pieces is returned.
DWORD RepLib_Utils_S_SplitProtectString(const char* pszText, size_t dwLength, DWORD* pdwSignatures, DWORD dwMax);

// Start-up passes
int RepLib_Utils_UnmountSanVolumes(void);
int RepLib_Utils_SetDisksProtect(void);
void RepLib_Utils_S_PrintProtectStringAndUnmountedToLogs(void);
// Start-up step: the above, 1.
int RepLib_Utils_S_PrintProtectStringStep(void);

// Rescans
int RepLib_Utils_S_SetDiskUpdateProperties(HANDLE hDisk);
int RepLib_Utils_RescanDisks(void);
void ForceWindowsXPToReadMBR(void);
int RepLib_Utils_S_SendUpdateLayoutEvent(void);

// Drive letters
int RepLib_Utils_IsVolumeOnDiskNumber(DWORD dwDiskNumber, const char* pszVolumePath);
char RepLib_Utils_GetFreeDriveLetter(void);
int RepLib_Utils_S_IsLetterFreeForDriveLetter(char cLetter, DWORD* pflInUse);
char RepLib_Utils_GetVolumeDriveLetter(const char* pszDevice);
int RepLib_Utils_AddDriveLettersByPhysicalInformation(DWORD dwDiskNumber);
int RepLib_Utils_RemountDiskVolumes(DWORD dwDiskNumber);
int RepLib_Utils_MountVolumeOnDiskToLetter(DWORD dwDiskNumber, char cLetter);
int RepLib_Utils_S_RemountRepositoryOnDisk(char cLetter, DWORD dwDiskSignature);
int RepLib_Utils_UnmountAllVolumesInDiskIndex(DWORD dwDiskNumber);
int RepLib_Utils_CheangeLabelOfVolumesOnRepDisk(DWORD dwDiskNumber, const char* pszVolumePath);
// The letters in use on disk n (bit 0 for A).
DWORD RepLib_Utils_S_LettersOnDisk(DWORD dwDiskNumber);

// Volume maintenance
int RepLib_Utils_FormatVolume(int iFileSystem, const char* pszLabel, char cLetter, int flRetryFull);
int RepLib_Utils_ChkVolume(const char* pszVolumePath, const char* pszFileSystem, int flFix);
int RepLib_Utils_DeleteAllRootFilesInVolume(char cLetter);
int RepLib_Utils_DeleteAllRootFilesInAllVolumesOfDisk(DWORD dwDiskNumber);
