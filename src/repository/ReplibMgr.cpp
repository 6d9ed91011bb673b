/*
 * Answers size queries about this server's repository, adds, edits and resets its locations, and
 * renders folder and share locations as text. Disk work is handed on to the functions declared in
 * the header, while folders and shares go to the list manager. Edits change a location's record in
 * place under the list lock, store it back, and give the lock before the list is saved. The text
 * and reset functions walk the locations under that same lock, so a pointer to a location or
 * record is good only while it is held.
 */
#include "repository/ReplibMgr.h"

#include "foundation/DebugSemaphore.h"
#include "foundation/DirSearch.h"
#include "foundation/FileWrappers.h"
#include "foundation/WinUtilsVolumes.h"
#include "manager/MGR.h"
#include "platform/mlFileFunctions.h"
#include "foundation/RepFSI.h"
#include "repository/RepFsiStore.h"
#include "repository/ReplibListMgr.h"
#include "repository/ReplibSanity.h"
#include "foundation/EventLog.h"
#include "volumes/VMReports.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

// Stores a location's record (from a copy); 1, or 0. The location's record
// is replaced: a pointer to the old one is not used afterwards.
static int REPLIB_MGR_StoreRecord(const _REPOSITORY_LOCATION_PARAMATERS_def* psRecord) {
  // Both callers pass the live record they got from REP_DB_GetLocationParams, the very one the
  // update replaces. The copy on the stack keeps the input whole while that happens.
  _REPOSITORY_LOCATION_PARAMATERS_def copy = *psRecord;
  return REP_DB_UpdateLocation(REPLIB_LISTMGR_szRepositoryName, &copy, nullptr, nullptr, nullptr, nullptr);
}


Relaxed<DWORD> flInProgress = 0;
Relaxed<DWORD> REPLIB_MGR_eLimitedModeReason = 0;
// Starts at the accepted version, 6028 or 6.28 in the major * 1000 + minor form, rather than at 0,
// which would read as a driver that did not answer.
Relaxed<DWORD> REPLIB_MGR_dwFilterDriverVersion = REPLIB_MGR_ACCEPTED_DRIVER_VERSION;
Relaxed<DWORD> REP_MGR_flIsRecoveryHappening = 0;
Relaxed<DWORD> REP_MGR_eCurrentLongOperationState = 0;
// Indexed by the long operation state, so the order must follow the state values: state 5 gives
// "Checking repository". A new state needs its text here and a larger REP_MGR_LONG_OPERATIONS.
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
  // Either output may be null. Free is total less used: 1,000,000 sectors with 400,000 used leave
  // 600,000. When the database gives no sizes both become all ones, which callers must test for
  // before doing arithmetic.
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
  // Without the list lock there is nothing to guard the walk, so the sizes are reported as unknown
  // instead of being read unguarded.
  if (!REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore) {
    if (pqwTotal) *pqwTotal = ~0ull;
    if (pqwFree) *pqwFree = ~0ull;
    return;
  }
  // This wait has no time limit; a caller that must not stall behind a long holder of the lock
  // uses the NoWait form.
  M_SemaphoreTake(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore);
  REPLIB_MGR_SizesLocked(pqwTotal, pqwFree);
  M_SemaphoreGive(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore);
}

void REPLIB_MGR_S_GetRepositorySizesNoWait(QWORD* pqwTotal, QWORD* pqwFree) {
  // The unknown value is set first so that the early return below, on a missing lock or a timeout,
  // already leaves a valid answer.
  if (pqwTotal) *pqwTotal = ~0ull;
  if (pqwFree) *pqwFree = ~0ull;
  // A zero result means the lock was not obtained, so the function must leave without giving it.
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
  // Kind 1 takes a whole disk, and the path, share and size arguments play no part. Any other kind
  // adds a folder or share, and then the disk number, file system and foreign owner flag are
  // ignored.
  if (dwKind == 1) {
    // A deduplicated repository disk is refused before the disk is touched.
    if (flDedupe) return REPLIB_MGR_ERR_DEDUPE_DISK;
    return REPLIB_MGR_AddLUNKZRepository(dwDiskNumber, 0, dwFileSystem, pszNotes, dwDetectFSCorruption, flForeignOwner);
  }
  // Deduplicating and plain locations do not mix: a deduplicating one is accepted only while the
  // repository's type is 0, and a plain one is refused once the type is 2.
  DWORD kind = REPLIB_MGR_S_GetRepositoryType();
  if (flDedupe && kind != 0) return REPLIB_MGR_ERR_FOLDER_REMOVE;  // 12: the repository has a data location
  if (!flDedupe && kind == 2) return REPLIB_MGR_ERR_NOT_DEDUPE;
  // The store is made before the location is added, so a failure here leaves the list unchanged.
  if (flDedupe && !VNTLCreate(pszPath)) return REPLIB_MGR_ERR_CHKDSK;  // 14: no store at the path
  // The limit arrives in bytes and is kept in 512-byte sectors, a remainder being dropped. The
  // list manager takes it in two halves: 3 TiB is 0x180000000 sectors, passed as low 0x80000000
  // and high 1.
  QWORD sectors = qwSizeLimit / 512;
  return REPLIB_LISTMGR_S_AddRepositoryPath(pszPath, pszUNCPath, static_cast<DWORD>(sectors),
                                            static_cast<DWORD>(sectors >> 32), pszNotes, dwDetectFSCorruption,
                                            flDedupe, dwNetworkDisplay)
             ? REPLIB_MGR_OK
             : REPLIB_MGR_ERR_DISK;
}

int REPLIB_MGR_S_AddDiskToRepository(DWORD dwDiskNumber, DWORD dwFileSystem, const char* pszNotes,
                                     DWORD dwDetectFSCorruption, DWORD flForeignOwner) {
  // The volume count 0 lets the disk operation choose how many volumes to make. Note that the
  // corruption and foreign owner flags come in the same order as in this function's own
  // parameters.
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
  // An ID that is not in this server's repository gives 0, as does a refusal by the database.
  CLocation* l = REP_DB_FindLocationByID(REPLIB_LISTMGR_szRepositoryName, dwLocationID);
  return l && REP_DB_SetLocationLongOperationState(l, dwState) ? 1 : 0;
}

DWORD REPLIB_MGR_S_GetRepositoryType(void) { return REP_DB_GetRepositoryType(REPLIB_LISTMGR_szRepositoryName); }

int REPLIB_MGR_S_EditRepository(DWORD dwKind, DWORD dwLocationID, DWORD dwNetworkDisplay, DWORD dwFileSystem,
                                const char* pszPath, const char* pszUNCPath, QWORD qwSizeLimit, const char* pszNotes,
                                DWORD dwDetectFSCorruption, DWORD flDedupe, DWORD flWithLifetime,
                                const void* pLifetimeParameters) {
  M_SEMAPHORE_HANDLE_def* lock = REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore;
  if (!lock) return REPLIB_MGR_ERR_DISK;
  M_SemaphoreTake(lock);
  // The ID is looked up under the lock and the record stays in use until it is stored or the lock
  // is given; every return from here on has to give the lock first.
  CLocation* l = REP_DB_FindLocationByID(REPLIB_LISTMGR_szRepositoryName, dwLocationID);
  _REPOSITORY_LOCATION_PARAMATERS_def* rec = l ? REP_DB_GetLocationParams(l) : nullptr;
  if (!rec) {
    M_SemaphoreGive(lock);
    return REPLIB_MGR_ERR_UNKNOWN_LOCATION;
  }
  // For kinds 1 and 2 only the notes and the corruption detection setting can change; path, size,
  // network display and the remaining arguments are ignored.
  if (dwKind == 1 || dwKind == 2) {
    snprintf(rec->Notes, sizeof rec->Notes, "%s", pszNotes ? pszNotes : "");
    rec->DetectFSCorruption = dwDetectFSCorruption;
    // Storing replaces the record: what is needed of it is taken first.
    const DWORD disk = rec->PhysicalSignature;
    const std::string path = rec->PhysicalPath;
    int stored = REPLIB_MGR_StoreRecord(rec);
    M_SemaphoreGive(lock);
    if (!stored) return REPLIB_MGR_ERR_DISK;
    // The setting is also passed on by disk signature, since a repository disk has a location per
    // volume and the record stored above is only one of them.
    REPLIB_LISTMGR_S_UpdateFSDetectBitOfLocationOfDiks(disk, dwDetectFSCorruption);
    EVENT_LOG_TRACE(12, REP, "REPLIB_MGR_S_EditRepository: Repository [%s] (Disk) properties were updated\n",
                    path.c_str());
    RepLib_Utils_S_SaveDB();
    return REPLIB_MGR_OK;
  }
  if (!pszPath) {
    M_SemaphoreGive(lock);
    return REPLIB_MGR_ERR_DISK;
  }
  std::string path = pszPath;
  // The path is given a closing separator before the comparison, so "D:\Rep" matches a stored
  // "D:\Rep\". Letter case is ignored, but a different kind of slash counts as a different path.
  if (path.empty() || (path.back() != '\\' && path.back() != '/')) path += '\\';
  if (strcasecmp(path.c_str(), rec->PhysicalPath) != 0) {
    // Removal and addition take the list lock themselves, so it is given first. From here the
    // record may no longer be used; the code relies on its own copy of the path.
    M_SemaphoreGive(lock);
    // The new path is added only once the old location is gone.
    int removed = REPLIB_MGR_RemoveLUNFromKZRepository(dwLocationID, 1, 1);
    // A failed removal ends the edit with that code and nothing is added. After a successful one
    // the result is that of the addition, and a failed addition does not bring the old location
    // back.
    if (removed != REPLIB_MGR_OK) return removed;
    return REPLIB_MGR_S_AddToRepository(dwKind, dwLocationID, dwNetworkDisplay, dwFileSystem, path.c_str(),
                                        pszUNCPath, qwSizeLimit, pszNotes, 0, dwDetectFSCorruption, flDedupe,
                                        flWithLifetime, pLifetimeParameters);
  }
  // Same path, so the location stays and only its properties change. The size goes from bytes to
  // whole sectors: 1000 bytes become 1.
  rec->Size = qwSizeLimit / 512;
  snprintf(rec->Notes, sizeof rec->Notes, "%s", pszNotes ? pszNotes : "");
  rec->NetworkDisplay = dwNetworkDisplay;
  rec->DetectFSCorruption = dwDetectFSCorruption;
  const std::string physical = rec->PhysicalPath;
  int stored = REPLIB_MGR_StoreRecord(rec);
  M_SemaphoreGive(lock);
  if (!stored) return REPLIB_MGR_ERR_DISK;
  EVENT_LOG_TRACE(12, REP, "REPLIB_MGR_S_EditRepository: Repository [%s] properties were updated\n", physical.c_str());
  RepLib_Utils_S_SaveDB();
  return REPLIB_MGR_OK;
}

// ---- text blocks of folder locations ------------------------------------------------

int GetRepositoryOnDirectoryAsText(char* pBuffer, DWORD* pdwLength, CLocation* pLocation,
                                   const _REPOSITORY_LOCATION_PARAMATERS_def* psRecord) {
  if (!pBuffer || !pdwLength || !psRecord) return 0;
  const DWORD type = psRecord->Type;
  // Other types, such as the data folder's records, are answered 0 with the buffer and length
  // untouched.
  if (type != REPOSITORY_LOCATION_TYPE_VOLUME_ROOT && type != REPOSITORY_LOCATION_TYPE_FOLDER &&
      type != REPOSITORY_LOCATION_TYPE_NET_SHARE)
    return 0;
  LONGLONG total = 0, used = 0;
  // A location whose size cannot be read still gets its block, with zero sizes.
  if (!REP_DB_GetLocationSizeInSectors(pLocation, &total, &used)) total = used = 0;
  const bool dedupe = REPLIB_MGR_S_GetRepositoryType() == 2;
  VNTL_STATISTICS_def stats{};
  // In a deduplicating repository the used figure comes from the store's statistics, in bytes and
  // so divided by 512. If they cannot be had, the location's own figure stands.
  if (dedupe && VNTLGetStatistics(&stats)) used = static_cast<LONGLONG>(stats.qwFirstBytes / 512);
  const QWORD qTotal = static_cast<QWORD>(total), qFree = static_cast<QWORD>(total - used);
  // Rounds up to the next multiple of 63, going one step further even on an exact multiple: 100
  // gives 126, and 126 gives 189. The partition section below shows the unrounded total.
  const QWORD capacity = (qTotal / REPLIB_MGR_TEXT_CAPACITY_STEP + 1) * REPLIB_MGR_TEXT_CAPACITY_STEP;
  std::string t = "[DISK]\n\nName\t\t\t=\tRepOnDirectory\n";
  char line[2048];
  // Formats one line into the shared buffer and appends it to the text; a line of more than 2047
  // characters is cut.
  auto add = [&](const char* format, auto... values) {
    snprintf(line, sizeof line, format, values...);
    t += line;
  };
  add("Signature\t\t=\t0x%x\n", psRecord->Signature);
  add("IsRepository\t=\t%u\n", 1u);
  add("IsDedupeRepository\t=\t%u\n", dedupe ? 1u : 0u);
  t += "Type\t\t\t=\tBASIC\n";
  add("Capacity\t\t=\t%llu\n", static_cast<unsigned long long>(capacity));
  t += "SerialNumber\t=\tREP_ON_DIR\n";
  // A share has no local volume, so its block has no DiskNumber line. For the other types 50000 is
  // written when the volume or its disks cannot be found.
  if (type != REPOSITORY_LOCATION_TYPE_NET_SHARE) {
    char volume[520], disks[520];
    DWORD length = sizeof disks;
    if (ml_GetVolumePathName(psRecord->PhysicalPath, volume, sizeof volume) &&
        WinUtils_S_GetDiskNumbersOfVolumeAsString(volume, disks, &length))
      add("DiskNumber\t\t=\t%s\n", disks);
    else
      add("DiskNumber\t\t=\t%u\n", 50000u);
  }
  add("PhysicalName\t=\t%s\n", psRecord->PhysicalPath);
  add("Free_space\t\t=\t%llu\n", static_cast<unsigned long long>(qFree));
  add("Owner\t\t\t=\t%s\n", REPLIB_LISTMGR_szRepositoryName);
  t += "DASServer\t\t=\tREP_ON_DIR\n";
  add("AsyncEvent\t\t=\t%u\n", pLocation ? REP_DB_GetLocationLongOperationState(pLocation) : 0u);
  add("Clustered\t\t=\t%u\n", 0u);
  add("Notes\t=\t%s\n", psRecord->Notes);
  add("DetectFSCorruption\t=\t%d\n", static_cast<int>(psRecord->DetectFSCorruption));
  add("SanityStatus\t=\t%d\n", static_cast<int>(psRecord->SanityStatus));
  t += "\n\t[PARTITION]\n\t\n";
  add("\tCapacity\t\t=\t%llu\n", static_cast<unsigned long long>(qTotal));
  add("\tVolumeCapacity\t=\t%lld\n", static_cast<long long>(total));
  // A location of no size shows no free share.
  add("\tPercentage\t\t=\t%u\n", qTotal ? static_cast<unsigned>(qFree * 100.0 / qTotal + 0.5) : 0u);
  // Appends after the text already there, so a caller sets the length to 0 before the first block.
  // The text is copied without a terminator, which the closing line supplies.
  char* at = pBuffer + *pdwLength;
  memcpy(at, t.data(), t.size());
  at += t.size();
  DWORD written = 0;
  if (pLocation && VM_S_CreateFailureStringForManager(at, pLocation, &written)) {
    at += written;
  } else {
    at[0] = at[1] = 0;
  }
  // Copies three bytes, the terminating zero included, but advances by two. The length therefore
  // leaves the zero out, and the next block overwrites it.
  memcpy(at, "\t\n", 3);
  at += 2;
  *pdwLength = static_cast<DWORD>(at - pBuffer);
  return 1;
}

int REPLIB_LISTMGR_S_GetAllRepositoriesOnDirectoryAsText(char* pBuffer, DWORD* pdwLength) {
  M_SEMAPHORE_HANDLE_def* lock = REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore;
  if (!lock || !pBuffer || !pdwLength) return 0;
  M_SemaphoreTake(lock);
  // An empty list gives 1 with nothing appended. The first block that fails ends the walk and
  // gives 0, with the blocks before it still in the buffer.
  int result = 1;
  for (CLocation* l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, nullptr); l && result;
       l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, l)) {
    _REPOSITORY_LOCATION_PARAMATERS_def* rec = REP_DB_GetLocationParams(l);
    // The block function answers 0 for any other type, which would end the walk, so such records
    // are passed over here first.
    if (!rec || (rec->Type != REPOSITORY_LOCATION_TYPE_VOLUME_ROOT && rec->Type != REPOSITORY_LOCATION_TYPE_FOLDER &&
                 rec->Type != REPOSITORY_LOCATION_TYPE_NET_SHARE))
      continue;
    result = GetRepositoryOnDirectoryAsText(pBuffer, pdwLength, l, rec);
  }
  M_SemaphoreGive(lock);
  return result;
}

// ---- resets -----------------------------------------------------------------------------

void REPLIB_LISTMGR_S_RemoveConfigurationFilesFromRepository(const char (*pNames)[REPLIB_MGR_CONF_NAME_SIZE],
                                                             DWORD dwCount) {
  M_SEMAPHORE_HANDLE_def* lock = REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore;
  // Without a lock or names no file is deleted, but the reset at the end still runs.
  if (lock && pNames) {
    M_SemaphoreTake(lock);
    for (CLocation* l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, nullptr); l;
         l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, l)) {
      _REPOSITORY_LOCATION_PARAMATERS_def* rec = REP_DB_GetLocationParams(l);
      // Locked locations are skipped. There is no test of the type, so the data folder's records
      // are covered too.
      if (!rec || REP_DB_IsLocationLocked(l)) continue;
      for (DWORD i = 0; i < dwCount; ++i) {
        char path[REPLIB_MGR_CONF_NAME_SIZE];
        // An entry may fill its 520 bytes with no terminator, so the reading is bounded by the
        // entry size.
        std::string name(pNames[i], strnlen(pNames[i], REPLIB_MGR_CONF_NAME_SIZE));
        // A joined name that does not fit is left alone rather than cut.
        int n = snprintf(path, sizeof path, "%s%s", rec->PhysicalPath, name.c_str());
        // The result of snprintf does not count the terminator: a joined name of 519 characters
        // just fits, and one of 520 is skipped.
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) continue;
        // The result is not looked at, so one file that cannot be deleted does not stop the
        // others.
        WIN_Delete(path);
      }
    }
    M_SemaphoreGive(lock);
  }
  MGR_S_ResetInstallTxt();
}

int REPLIB_LISTMGR_S_ResetAllRepositoyData(void) {
  // Files are closed before the list lock is taken and before their folders are emptied. A failure
  // is only traced and the reset goes on.
  if (!REP_FSI_S_CloseAllFilesInRepository(nullptr))
    PrintToTrace("REPLIB_LISTMGR_S_ResetAllRepositoyData can't REP_FSI_S_CloseAllFilesInRepository\n");
  M_SEMAPHORE_HANDLE_def* lock = REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore;
  if (lock) {
    M_SemaphoreTake(lock);
    for (CLocation* l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, nullptr); l;
         l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, l)) {
      _REPOSITORY_LOCATION_PARAMATERS_def* rec = REP_DB_GetLocationParams(l);
      if (!rec || REP_DB_IsLocationLocked(l)) continue;
      // The data folder has two records, and SubType 1 marks the mirror. The other one is kept, as
      // it is the server's own folder and not repository data.
      const bool dataFolder = rec->Type == REPOSITORY_LOCATION_TYPE_DATA_FOLDER;
      const bool mirror = dataFolder && rec->SubType == 1;
      if (dataFolder && !mirror) continue;
      DIR_SEARCH_S_RemoveSubDirectories(rec->PhysicalPath);
      // Makes sure the mirror folder exists again after the emptying; the other locations get no
      // such call.
      if (mirror) ml_CreateDirectory(rec->PhysicalPath, nullptr);
    }
    M_SemaphoreGive(lock);
  }
  // Saved after the lock is given, and also when no lock exists. The result is 1 whatever the
  // closing, the emptying or the save gave.
  RepLib_Utils_S_SaveDB();
  return 1;
}
