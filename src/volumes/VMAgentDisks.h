// What the volume manager reaches of the disk data channel (agents' disks,
// numbers 10000 to 39999). The channel is linked in by its own module; until
// it is, these names resolve to nothing and every agent disk reads as absent
// (owner unknown, size 0, reads and writes failing with 4).
#pragma once

#include "platform/WinTypes.h"

// Completion of an asynchronous block request: status 0 success, 4 failure,
// 16 the agent did not answer in time.
typedef void (*DAS_BLOCK_CALLBACK_def)(DWORD dwStatus, void* pArgument);

// The channel's operations (weak: null until the channel is linked in).
int DAS_S_ReadBlock(DWORD dwDiskNumber, QWORD qwStartSector, DWORD dwSectorCount, void* pBuffer,
                    DAS_BLOCK_CALLBACK_def pfnCallback, void* pArgument) __attribute__((weak));
int DAS_S_WriteBlock(DWORD dwDiskNumber, QWORD qwStartSector, DWORD dwSectorCount, void* pBuffer,
                     DAS_BLOCK_CALLBACK_def pfnCallback, void* pArgument) __attribute__((weak));
DWORD DAS_S_GetAgentIDOfDiskNumber(DWORD dwDiskNumber) __attribute__((weak));
DWORD DAS_S_GetDiskSignature(DWORD dwDiskNumber) __attribute__((weak));
int DAS_S_GetDiskName(DWORD dwDiskNumber, char* pszDestination) __attribute__((weak));
int DAS_S_GetDiskAgentName(DWORD dwDiskNumber, char* pszDestination) __attribute__((weak));
// 1 when the owning agent shares the disk as a SAN disk (its GUID texts then
// carry no agent suffix).
int DAS_S_GetAgentSAN_EnableOfDiskNumber(DWORD dwDiskNumber) __attribute__((weak));
QWORD DAS_S_GetDiskLengthInSectors(DWORD dwDiskNumber, QWORD* pqwCylinders, DWORD* pdwTracksPerCylinder,
                                   DWORD* pdwSectorsPerTrack) __attribute__((weak));
