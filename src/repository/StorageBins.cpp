// Bin records and their queries: the bin dimensions of a disk, the active
// bin, the location lock, the state changes and the volume label.
#include "repository/StorageBins.h"

#include "foundation/EventLog.h"
#include "platform/LastError.h"
#include "platform/RawDisk.h"
#include "platform/mlFileFunctions.h"
#include "repository/RepDb.h"
#include "volumes/VMDB.h"

#include <cstdio>
#include <cstring>
#include <mutex>

// Splits disks into bins, reads volume labels, changes location lock flags, and answers bin-record
// requests with failure. For the split, a disk signature leads to a disk number, an open handle,
// the geometry and finally StorageBins_BinsOfSize. Some record requests look the location up and
// stop at the null from RecordOf; others trace and return at once. The state shared between
// threads is the semaphore declared here: Lock makes it, and Guard holds it for one scope around a
// look-up and the lock change that depends on it.
M_SEMAPHORE_HANDLE_def* STORAGE_BINS_hProtectionSemaphore = nullptr;

namespace {

std::once_flag s_lockMade;

// The global stays null until the first call, so code here must reach the semaphore through this
// function. call_once makes threads that arrive together wait for the one creation, and they then
// read the same handle.
M_SEMAPHORE_HANDLE_def* Lock() {
  std::call_once(s_lockMade, [] { STORAGE_BINS_hProtectionSemaphore = WIN_DebugSemaphoreCreate(1); });
  return STORAGE_BINS_hProtectionSemaphore;
}

// Holds the storage-bin lock for a scope.
class Guard {
 public:
  // Keeps the handle it took, so that the destructor gives back that same one. A null handle is
  // skipped at both ends, which keeps take and give paired.
  Guard() : m_lock(Lock()) {
    if (m_lock) M_SemaphoreTake(m_lock);
  }
  ~Guard() {
    if (m_lock) M_SemaphoreGive(m_lock);
  }
  // A copy would give the semaphore a second time for a single take.
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  M_SEMAPHORE_HANDLE_def* m_lock;
};

// Null when the server's repository has no location with this ID; callers test for it before using
// the result.
CLocation* Find(DWORD id) { return REP_DB_FindLocationByID(REPLIB_LISTMGR_szRepositoryName, id); }

// The bin record of a location as this server uses it: none. A record that
// a foreign locations file brought is left as it is and not acted on.
_SB_PARAMATERS_def* RecordOf(CLocation*) { return nullptr; }

// Locks (flLock 1) or unlocks a location under the storage-bin lock; a lock
// already held refuses, an unlock of a free location succeeds.
int SetLocationLock(const char* pszCaller, DWORD dwLocationID, DWORD flLock) {
  // Held across the look-up, the test and the change, so that two callers here cannot both see a
  // free location and both lock it.
  Guard g;
  CLocation* l = Find(dwLocationID);
  if (!l) {
    EVENT_LOG_TRACE(14, REP, "%s: Failed to get [%d].\n", pszCaller, static_cast<int>(dwLocationID));
    return 0;
  }
  // Both sides are reduced to true or false, since any nonzero flag counts as locked. Locked with
  // flLock 1 is equal and returns 0; free with flLock 0 is equal and returns 1; the mixed cases go
  // on to change the flag. The refusal is not traced here.
  if ((REP_DB_IsLocationLocked(l) != 0) == (flLock != 0)) return flLock ? 0 : 1;
  // The flag is an atomic that can also change outside the storage-bin lock, so the test above
  // does not guarantee success and the result is checked.
  if (!REP_DB_LockLocation(l, flLock)) {
    EVENT_LOG_TRACE(14, REP, "%s: Failed to %s [%d].\n", pszCaller, flLock ? "lock" : "unlock",
                    static_cast<int>(dwLocationID));
    return 0;
  }
  return 1;
}

// A state change: the location has no bin record to change.
int ChangeWithoutRecord(const char* pszCaller, DWORD dwLocationID) {
  Guard g;
  CLocation* l = Find(dwLocationID);
  // The null test comes first so that RecordOf is asked only about a found location. Both cases
  // write the same text, so the trace does not tell an unknown ID from a missing record.
  if (!l || !RecordOf(l)) EVENT_LOG_TRACE(14, REP, "%s: Failed to get SB data [%x].\n", pszCaller, dwLocationID);
  return 0;
}


}  // namespace

// The look-up only selects the trace text, and the storage-bin lock is not taken. The constant 0
// lets a caller return this call as its own failure.
int StorageBins_NoBinRecord(const char* pszCaller, DWORD dwBinID) {
  if (!Find(dwBinID))
    EVENT_LOG_TRACE(14, DDLM, "%s: Bad location for cur bin %d\n", pszCaller, static_cast<int>(dwBinID));
  else
    EVENT_LOG_TRACE(14, DDLM, "%s: Can't get SB parameters for cur bin %d\n", pszCaller, static_cast<int>(dwBinID));
  return 0;
}

// The state is the index, so the table must keep the enum's order and the bound must grow with it:
// 2 gives "PairStateOnline", 3 the fallback.
const char* StorageBins_PairStateName(DWORD s) {
  static const char* const names[] = {"PairStateNone", "PairStateOffline", "PairStateOnline"};
  return s < 3 ? names[s] : "PairStateUnrecognized";
}

const char* StorageBins_PrimaryStateName(DWORD s) {
  static const char* const names[] = {"PrimaryStateNone",
                                      "PrimaryStateReadWrite",
                                      "PrimaryStateChkDskInProgress",
                                      "PrimaryStateChkDskFailed",
                                      "PrimaryStateRecoveryInProcess",
                                      "PrimaryStateAutoVerification",
                                      "PrimaryStateRelocation",
                                      "PrimaryStateRebuild",
                                      "PrimaryStateSanityProblem",
                                      "PrimaryStateInitializing"};
  return s < 10 ? names[s] : "PrimaryStateUnrecognized";
}

// Needs its own table because the numbers differ from the primary's: the check-disk-in-progress
// state is 4 here but 2 there.
const char* StorageBins_BinStateName(DWORD s) {
  static const char* const names[] = {"BinStateNone",       "BinStateWorm",           "BinStateWrite",
                                      "BinStateUnmounted",  "BinStateChkDskInProgress", "BinStateChkDskFailed",
                                      "BinStateRecoveryInProcess", "BinStateAutoVerification", "BinStateRelocation",
                                      "BinStateRebuild",    "BinStateSanityProblem",  "BinStateInitializing"};
  return s < 12 ? names[s] : "BinStateUnrecognized";
}

// ---- bin dimensions ------------------------------------------------------------------------

int StorageBins_GetDiskNumberByDiskSignature(DWORD dwDiskSignature) {
  return VMDB_S_GetDiskNumberByDiskSignature(dwDiskSignature);
}

// Disk 2 opens \\.\PHYSICALDRIVE2. Sharing for read and write allows the open while others use the
// disk. The caller owns the handle and must close it.
HANDLE StorageBins_GetDiskHandle(DWORD dwDiskNumber) {
  char path[64];
  snprintf(path, sizeof path, "\\\\.\\PHYSICALDRIVE%u", dwDiskNumber);
  return ml_CreateFile(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       0, nullptr);
}

// Aims at 10 GB a bin, then keeps the count between 40 and 200 and rounds the size down. 1000 GB
// gives 100 bins of 10; 3000 GB would give 300, so 200 bins of 15; 250 GB would give 25, so 40
// bins of 6 with 10 GB left over.
void StorageBins_BinsOfSize(DWORD g, DWORD* pdwBinSizeGB, DWORD* pdwBins) {
  DWORD n = g / 10;
  // A disk of 40 GB or less gets one bin per gigabyte, because 40 bins would make the size round
  // to 0: 30 GB gives 30 bins of 1 GB.
  if (n < STORAGE_BINS_MIN_BINS)
    n = g <= STORAGE_BINS_MIN_BINS ? g : STORAGE_BINS_MIN_BINS;
  else if (n > STORAGE_BINS_MAX_BINS)
    n = STORAGE_BINS_MAX_BINS;
  *pdwBins = n;
  *pdwBinSizeGB = n ? g / n : 0;
}

int StorageBins_S_CalculateBinNumbersAndSizes(DWORD dwDiskSignature, DWORD* pdwBinSizeGB, DWORD* pdwBins) {
  if (!pdwBinSizeGB || !pdwBins) {
    EVENT_LOG_TRACE(18, REP, "StorageBins_S_CalculateBinNumbersAndSizes: NULL Input\n");
    return 0;
  }
  const int disk = StorageBins_GetDiskNumberByDiskSignature(dwDiskSignature);
  // Only a negative number means not found; 0 is a valid disk number.
  if (disk < 0) {
    EVENT_LOG_TRACE(18, REP,
                    "StorageBins_S_CalculateBinNumbersAndSizes: StorageBins_GetDiskNumberByDiskSignature failed for "
                    "disk [0x%x]\n",
                    dwDiskSignature);
    return 0;
  }
  HANDLE h = StorageBins_GetDiskHandle(static_cast<DWORD>(disk));
  if (h == INVALID_HANDLE_VALUE || !h) {
    EVENT_LOG_TRACE(18, REP, "StorageBins_S_CalculateBinNumbersAndSizes:Can't open handle for disk %d\n", disk);
    return 0;
  }
  QWORD cylinders = 0;
  DWORD heads = 0, sectors = 0;
  const int ok = PLAT_GetDriveGeometry(h, &cylinders, &heads, &sectors);
  // Read before CloseHandle, which may replace the thread's last error.
  const DWORD error = ok ? 0 : GetLastError();
  CloseHandle(h);
  if (!ok) {
    if (error == ERROR_INSUFFICIENT_BUFFER)
      EVENT_LOG_TRACE(14, REP, "StorageBins_S_CalculateBinNumbersAndSizes:buffer is too small to get the volumes\n");
    else
      EVENT_LOG_TRACE(14, REP, "StorageBins_S_CalculateBinNumbersAndSizes:IOCTL_DISK_GET_DRIVE_GEOMETRY Failed\n");
    return 0;
  }
  // Sized with 512-byte sectors whatever the disk reports.
  const QWORD bytes = cylinders * heads * sectors * STORAGE_BINS_SECTOR_SIZE;
  // The division drops the part gigabyte. 60801 cylinders, 255 heads and 63 sectors make
  // 500105249280 bytes, hence 465 GB, which becomes 46 bins of 10 GB.
  const DWORD g = static_cast<DWORD>(bytes / 1024 / 1024 / 1024);
  if (g == 0) {
    EVENT_LOG_TRACE(14, REP, "StorageBins_S_CalculateBinNumbersAndSizes:Disk size 0 (or under 1 gb)\n");
    return 0;
  }
  StorageBins_BinsOfSize(g, pdwBinSizeGB, pdwBins);
  return 1;
}

// ---- active bin and the location lock ----------------------------------------------------------

int StorageBins_S_LockLocation(DWORD dwLocationID) {
  // A success leaves the location's flag set after the storage-bin lock has been given back, so it
  // needs a matching StorageBins_S_UnLockLocation. A second call before that returns 0, even from
  // the same thread.
  return SetLocationLock("StorageBins_S_LockLocation", dwLocationID, 1);
}

int StorageBins_S_UnLockLocation(DWORD dwLocationID) {
  // The flag records no owner, so call this only after one's own successful lock; otherwise it
  // releases another caller's.
  return SetLocationLock("StorageBins_S_UnLockLocation", dwLocationID, 0);
}

int StorageBins_S_GetActiveBinForPrimary(DWORD dwLocationID, DWORD* pdwActiveBin) {
  if (!pdwActiveBin) {
    EVENT_LOG_TRACE(14, REP, "StorageBins_S_GetActiveBinForPrimary: NULL input\n");
    return 0;
  }
  *pdwActiveBin = 0;
  // Also fails when someone else holds the location, so a 0 from this function does not by itself
  // mean a missing record.
  if (!StorageBins_S_LockLocation(dwLocationID)) {
    EVENT_LOG_TRACE(14, REP, "StorageBins_S_GetActiveBinForPrimary: Failed to lock location [%d].\n",
                    static_cast<int>(dwLocationID));
    return 0;
  }
  CLocation* l = Find(dwLocationID);
  if (!l || !RecordOf(l)) {
    EVENT_LOG_TRACE(14, REP, "StorageBins_S_GetActiveBinForPrimary: Failed to SB data [%x].\n", dwLocationID);
    // Without this unlock the flag would stay set and later lock calls for the location would be
    // refused.
    StorageBins_S_UnLockLocation(dwLocationID);
    return 0;
  }
  StorageBins_S_UnLockLocation(dwLocationID);
  return 0;
}

// ---- state changes ------------------------------------------------------------------------------

int StorageBins_S_SetPrimaryState(DWORD dwLocationID, DWORD, DWORD) {
  // The state and the count flag are left unnamed because there is no record to store them in; the
  // answer is 0 whatever they hold.
  return ChangeWithoutRecord("StorageBins_S_SetPrimaryState", dwLocationID);
}

int StorageBins_S_SetPairState(DWORD dwLocationID, DWORD) {
  return ChangeWithoutRecord("StorageBins_S_SetPairState", dwLocationID);
}

int StorageBins_S_SetBinState(DWORD dwLocationID, DWORD, DWORD) {
  return ChangeWithoutRecord("StorageBins_S_SetBinState", dwLocationID);
}

// ---- label and record queries -------------------------------------------------------------------

int StorageBins_S_GetLabelOfLocation(const char* pszRootPath, char* pszLabel, DWORD dwSize) {
  // dwSize is the buffer's size, and a size of 0 is refused before the volume is asked. After a
  // failure the label should be treated as unset.
  if (!pszRootPath || !pszLabel || !dwSize) return 0;
  return ml_GetVolumeInformation(pszRootPath, pszLabel, dwSize, nullptr, nullptr, nullptr, nullptr, 0) ? 1 : 0;
}

// Answers without a look-up, so a known and an unknown ID get the same value. The two other state
// getters below do likewise.
DWORD StorageBins_S_GetPairState(DWORD dwLocationID) {
  EVENT_LOG_TRACE(14, REP, "StorageBins_S_GetPairState: Failed to get SB data [%x].\n", dwLocationID);
  return PairStateNone;
}

DWORD StorageBins_S_GetPrimaryState(DWORD dwLocationID) {
  EVENT_LOG_TRACE(14, REP, "StorageBins_S_GetPrimaryState: Failed to get SB data [%x].\n", dwLocationID);
  return PrimaryStateNone;
}

DWORD StorageBins_S_GetBinState(DWORD dwLocationID) {
  EVENT_LOG_TRACE(14, REP, "StorageBins_S_GetBinState: Failed to get SB data [%x].\n", dwLocationID);
  return BinStateNone;
}

// 0 stands for no next bin.
DWORD StorageBins_S_GetNextBinForPrimary(DWORD dwPrimaryID, DWORD) {
  EVENT_LOG_TRACE(14, REP, "StorageBins_S_GetNextBinForPrimary: Failed to SB data [%x].\n", dwPrimaryID);
  return 0;
}

// Empties the path first, so that a caller who overlooks the result reads an empty string; a null
// or zero-size buffer is left alone.
int StorageBins_S_CreateMountPath(DWORD dwBinID, char* pszPath, DWORD dwSize) {
  if (pszPath && dwSize) pszPath[0] = 0;
  EVENT_LOG_TRACE(14, REP, "StorageBins_S_CreateMountPath: Failed to get location parameters [%x].\n", dwBinID);
  return 0;
}

// Writes the failure as a chain, from the mount name through the mounted check to the mount
// itself. No volume is touched.
int StorageBins_S_MountBin(DWORD dwBinID, DWORD) {
  EVENT_LOG_TRACE(14, REP, "StorageBins_S_GetVolumeMountName: Failed to SB data [%x].\n", dwBinID);
  EVENT_LOG_TRACE(14, REP,
                  "StorageBins_CheckIfMounted:StorageBins_S_GetVolumeMountName Failed to get Volume Mount Name "
                  "[%x].\n",
                  dwBinID);
  EVENT_LOG_TRACE(14, REP, "StorageBins_S_MountBin: Failed to check if mounted [%d].\n", static_cast<int>(dwBinID));
  return 0;
}

// Sets no flag, so a caller has nothing to undo after this 0.
int StorageBins_S_LockBinForUnmount(DWORD dwBinID) { return StorageBins_NoBinRecord("StorageBins_S_LockBinForUnmount", dwBinID); }

int StorageBins_S_UnlockBinForUnmount(DWORD dwBinID) { return StorageBins_NoBinRecord("StorageBins_S_UnlockBinForUnmount", dwBinID); }
