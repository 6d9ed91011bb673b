/*
 * Sets up an empty list of mounted volumes with its pool and lock, and answers each sector read
 * with failure code 4.
 */
#include "volumes/MntVol.h"

#include "foundation/EventLog.h"

LIST_ENTRY sMountVolumeList;
DWORD MNTVOL_uiVolumeCounterID = MOUNT_FIRST_DISK_NUMBER;
MEM_POOL_def MNTVOL_MountVolumeMemPool;
M_SEMAPHORE_HANDLE_def* MNTVOL_hProtectionSemaphore = nullptr;
DWORD MNTVOL_flMountVolumeBuildingInProgress = 0;

int MNTVOL_S_Init(void) {
  // The semaphore is made last, so a non-null handle means that the whole set-up succeeded. After
  // a failure the call can be repeated, and a pool already made is kept.
  if (MNTVOL_hProtectionSemaphore) return 1;
  InitializeHeadList(&sMountVolumeList);
  MNTVOL_uiVolumeCounterID = MOUNT_FIRST_DISK_NUMBER;
  MNTVOL_flMountVolumeBuildingInProgress = 0;
  if (!MNTVOL_MountVolumeMemPool.hLock &&
      !MEM_S_CreateMEMPool(&MNTVOL_MountVolumeMemPool, 16, 2, 2, "MNTVOL_MountVolumeMemPool")) {
    EVENT_LOG_TRACE(18, VM_IF, "MNTVOL_S_Init: Could not create MNTVOL_MountVolumeMemPool.\n");
    return 0;
  }
  if (!(MNTVOL_hProtectionSemaphore = WIN_DebugSemaphoreCreate(1))) {
    EVENT_LOG_TRACE(18, DAS, "MNTVOL_S_Init: Could not create MNTVOL_hProtectionSemaphore.\n");
    return 0;
  }
  return 1;
}

DWORD MNTVOL_S_ReadSectorsFromMountDisk(DWORD, QWORD, void*, DWORD) { return 4; }
