#include "repository/ReplibMgr.h"

#include "foundation/DebugSemaphore.h"
#include "repository/ReplibListMgr.h"

Relaxed<DWORD> flInProgress = 0;
Relaxed<DWORD> REPLIB_MGR_eLimitedModeReason = 0;
Relaxed<DWORD> REPLIB_MGR_dwFilterDriverVersion = REPLIB_MGR_ACCEPTED_DRIVER_VERSION;
Relaxed<DWORD> REP_MGR_flIsRecoveryHappening = 0;
Relaxed<DWORD> REP_MGR_eCurrentLongOperationState = 0;
const char* const REP_MGR_szLongOperationStateAsString[REP_MGR_LONG_OPERATIONS] = {
    "",
    "Optimizing disk performance",
    "Taking repository",
    "Removing repository",
    "Managing repository",
    "Checking repository",
    "Restoring disk",
    "Rebuilding Repository",
    "Performing Recovery",
    "Performing Auto-Verification",
};

// The sizes under the list lock, which the caller holds.
static void REPLIB_MGR_SizesLocked(QWORD* pqwTotal, QWORD* pqwFree) {
  LONGLONG total = 0, used = 0;
  if (REP_DB_GetSizeInSectors(REPLIB_LISTMGR_szRepositoryName, &total, &used, REPLIB_MGR_SIZE_RESERVE)) {
    if (pqwTotal) *pqwTotal = static_cast<QWORD>(total);
    if (pqwFree) *pqwFree = static_cast<QWORD>(total) - static_cast<QWORD>(used);
  } else {
    if (pqwTotal) *pqwTotal = ~0ull;
    if (pqwFree) *pqwFree = ~0ull;
  }
}

void REPLIB_MGR_S_GetRepositorySizes(QWORD* pqwTotal, QWORD* pqwFree) {
  if (pqwTotal) *pqwTotal = 0;
  if (pqwFree) *pqwFree = 0;
  if (!REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore) {
    if (pqwTotal) *pqwTotal = ~0ull;
    if (pqwFree) *pqwFree = ~0ull;
    return;
  }
  M_SemaphoreTake(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore);
  REPLIB_MGR_SizesLocked(pqwTotal, pqwFree);
  M_SemaphoreGive(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore);
}

void REPLIB_MGR_S_GetRepositorySizesNoWait(QWORD* pqwTotal, QWORD* pqwFree) {
  if (pqwTotal) *pqwTotal = ~0ull;
  if (pqwFree) *pqwFree = ~0ull;
  if (!REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore ||
      !M_SemaphoreTakeWithTimeout(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore, REPLIB_MGR_SIZE_WAIT_MS))
    return;
  REPLIB_MGR_SizesLocked(pqwTotal, pqwFree);
  M_SemaphoreGive(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore);
}

// ---- administration ----------------------------------------------------------

int REPLIB_MGR_S_AddToRepository(DWORD dwKind, DWORD dwDiskNumber, DWORD dwNetworkDisplay, DWORD dwFileSystem,
                                 const char* pszPath, const char* pszUNCPath, QWORD qwSizeLimit, const char* pszNotes,
                                 DWORD flForeignOwner, DWORD dwDetectFSCorruption, DWORD flDedupe, DWORD,
                                 const void*) {
  if (dwKind == 1) {
    // A deduplicated repository disk is refused before the disk is touched.
    if (flDedupe) return REPLIB_MGR_ERR_DEDUPE_DISK;
    return REPLIB_MGR_AddLUNKZRepository(dwDiskNumber, 0, dwFileSystem, pszNotes, dwDetectFSCorruption, flForeignOwner);
  }
  DWORD kind = REPLIB_MGR_S_GetRepositoryType();
  if (flDedupe && kind != 0) return REPLIB_MGR_ERR_FOLDER_REMOVE;  // 12: the repository has a data location
  if (!flDedupe && kind == 2) return REPLIB_MGR_ERR_NOT_DEDUPE;
  if (flDedupe && !VNTLCreate(pszPath)) return REPLIB_MGR_ERR_CHKDSK;  // 14: no store at the path
  QWORD sectors = qwSizeLimit / 512;
  return REPLIB_LISTMGR_S_AddRepositoryPath(pszPath, pszUNCPath, static_cast<DWORD>(sectors),
                                            static_cast<DWORD>(sectors >> 32), pszNotes, dwDetectFSCorruption,
                                            flDedupe, dwNetworkDisplay)
             ? REPLIB_MGR_OK
             : REPLIB_MGR_ERR_DISK;
}

int REPLIB_MGR_S_AddDiskToRepository(DWORD dwDiskNumber, DWORD dwFileSystem, const char* pszNotes,
                                     DWORD dwDetectFSCorruption, DWORD flForeignOwner) {
  return REPLIB_MGR_AddLUNKZRepository(dwDiskNumber, 0, dwFileSystem, pszNotes, dwDetectFSCorruption, flForeignOwner);
}

int REPLIB_MGR_S_RemoveDiskFromRepository(DWORD dwNumber, DWORD flMoveJobs, DWORD flLock) {
  return REPLIB_MGR_RemoveLUNFromKZRepository(dwNumber, flMoveJobs, flLock);
}

int REPLIB_MGR_S_ChangeOwner(DWORD dwDiskNumber, DWORD dwBinDisk, const char* pszOwner, const char* pszMountPath) {
  return REPLIB_MGR_ChangeOwner(dwDiskNumber, dwBinDisk, pszOwner, pszMountPath);
}

int REPLIB_MGR_S_Chkdsk(DWORD dwNumber) { return REPLIB_MGR_Chkdsk(dwNumber); }

int REPLIB_MGR_S_SetLocationLongOperationState(DWORD dwLocationID, DWORD dwState) {
  CLocation* l = REP_DB_FindLocationByID(REPLIB_LISTMGR_szRepositoryName, dwLocationID);
  return l && REP_DB_SetLocationLongOperationState(l, dwState) ? 1 : 0;
}

DWORD REPLIB_MGR_S_GetRepositoryType(void) { return REP_DB_GetRepositoryType(REPLIB_LISTMGR_szRepositoryName); }
