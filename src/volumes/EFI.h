// GUID partition tables, as far as the classification of a disk and its
// signature need them: the protective-MBR test of sector 0 and the disk
// signature derived from the disk GUID of the primary header. The table
// reader grows here.
#pragma once

#include "platform/WinTypes.h"

// Operations
// 1 when sector 0 closes with 0xAA55 and one of its four entries has type
// 0xEE and start sector 1; else 0 with a trace line.
int EFI_S_IsPmbrValid(const BYTE* pSector0);
// The CRC-32 register (from 0xFFFFFFFF, no final inversion) over the 16 bytes
// of the disk GUID at offset 56 of LBA 1; 0xFFFFFFFF when LBA 1 cannot be read.
DWORD EFI_S_GetDiskSignatureFromGUID(DWORD dwDiskNumber);
