// Mounted volumes: disk numbers from 40000 are set aside for volumes mounted
// on the server's own drives. The server keeps none: the list stays empty and
// every read of such a number fails with 4 without touching a device.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "platform/WinTypes.h"

// Constants
#define MOUNT_FIRST_DISK_NUMBER 40000u

// Globals
extern LIST_ENTRY sMountVolumeList;
extern DWORD MNTVOL_uiVolumeCounterID;
extern MEM_POOL_def MNTVOL_MountVolumeMemPool;
// Meant for sMountVolumeList and MNTVOL_uiVolumeCounterID; made by MNTVOL_S_Init,
// taken by nothing yet since nothing fills the list.
extern M_SEMAPHORE_HANDLE_def* MNTVOL_hProtectionSemaphore;
extern DWORD MNTVOL_flMountVolumeBuildingInProgress;

// Operations
// The empty list, its pool and lock; 1/0 (a second call returns 1).
int MNTVOL_S_Init(void);
// 4: there is no mounted volume for the number; the buffer is left as it is.
DWORD MNTVOL_S_ReadSectorsFromMountDisk(DWORD dwDiskNumber, QWORD qwStartSector, void* pBuffer, DWORD dwCount);
