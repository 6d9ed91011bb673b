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
// the owner text (at offset 38, at most 288 bytes) is copied when it fits the
// *pdwLength bytes given (1, *pdwLength its length), else *pdwLength is the
// length needed and the result 0. A null sector or length gives 0.
int RepLib_Utils_S_IsRepDiskBySector0(const BYTE* pSector0, DWORD* pflIsRepository, char* pszOwner,
                                      DWORD* pdwLength);
