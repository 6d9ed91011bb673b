// The storage-bin manager: the layer the administrative commands, the
// repository store and the repository manager call. It has no thread or
// state of its own; each operation completes on its caller's thread.
#include "repository/StorageBins.h"

#include "foundation/EventLog.h"
#include "foundation/HandleMgr.h"
#include "repository/RepDb.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Passes manager calls on to the StorageBins_S operations and adds its own trace lines, argument
// checks and reply text. Real results come from opening a file, from the bin dimensions formatted
// as text, and from the label search, which walks the repository's locations twice. The recovery,
// rebuild and replace operations check what they can, trace why they stop and return 0. Locations
// are found by ID in the server's repository, and their records are copied before being read.
CLocation* Find(DWORD id) { return REP_DB_FindLocationByID(REPLIB_LISTMGR_szRepositoryName, id); }

// Reports under a trace name that differs from its own. The two unnamed values are not used, and
// its callers ignore the 0.
int UpdateRecoveryDataInLocationDB(DWORD dwLocationID, DWORD, DWORD) {
  return StorageBins_NoBinRecord("StorageBins_MGR_UpdateRecoveryDataInLocationDB", dwLocationID);
}

// Puts a primary in the recovery state; a failure is traced for the caller.
void MarkRecovering(const char* pszCaller, DWORD dwLocationID) {
  // The state change returns 0 for any location, so this line is traced on each call. Nothing is
  // returned, and the caller carries on with its next step.
  if (!StorageBins_MGR_S_SetPrimaryState(dwLocationID, PrimaryStateRecoveryInProcess, 0))
    EVENT_LOG_TRACE(14, DDLM, "%s: Couldn't change primary status to recovery state for location %d\n", pszCaller,
                    static_cast<int>(dwLocationID));
}

}  // namespace

int StorageBins_MGR_S_OpenFile(const char* pszPath, int iFlags, DWORD, DWORD) {
  // Uses the same -1 that the interface gives for a failed open, so callers need one test only.
  if (!pszPath) return -1;
  return HANDLE_MGR_Open(pszPath, iFlags, 0);
}

int StorageBins_MGR_S_CalculateBinNumbersAndSizes(DWORD dwDiskSignature, char* pszOut, DWORD dwSize,
                                                  DWORD* pdwLength) {
  if (!pszOut || !pdwLength) {
    EVENT_LOG_TRACE(14, DDLM, "StorageBins_MGR_S_CalculateBinNumbersAndSizes: NULL Input.\n");
    // The length is cleared even when the buffer is null, so a caller that goes by the length
    // alone sends nothing.
    if (pdwLength) *pdwLength = 0;
    return 0;
  }
  // Start at 0 because a failed calculation leaves them untouched.
  DWORD size = 0, bins = 0;
  const int result = StorageBins_S_CalculateBinNumbersAndSizes(dwDiskSignature, &size, &bins);
  char reply[STORAGE_BINS_REPLY_SIZE];
  // Both outcomes produce a reply: 100 bins of 10 GB become "10|100", and a failure becomes the
  // error text. A result of 0 with a nonzero length therefore means that the buffer holds the
  // error text.
  if (result)
    snprintf(reply, sizeof reply, "%u|%u", size, bins);
  else
    snprintf(reply, sizeof reply, "err: Couldn't get disk infomation for disk 0x%x", dwDiskSignature);
  const DWORD length = static_cast<DWORD>(strlen(reply));
  // Counts the closing zero: "10|100" has length 6 and needs 7 bytes, so a buffer of 6 is refused
  // rather than given a cut reply.
  if (length + 1 > dwSize) {
    *pdwLength = 0;
    return 0;
  }
  memcpy(pszOut, reply, length + 1);
  *pdwLength = length;
  return result;
}

// Reads the label from its end. In "BIN_E_12" the last underscore is followed by index 12 and
// preceded by letter E. The first walk finds the primary whose path starts with E, the second the
// bin with that primary's signature and partition number 12.
int StorageBins_MGR_S_GetBinLocationIDFromBinLabel(const char* pszLabel, DWORD* pdwLocationID) {
  if (!pszLabel || !pdwLocationID) {
    EVENT_LOG_TRACE(14, DDLM, "StorageBins_MGR_S_GetBinLocationIDFromBinLabel: NULL input\n");
    return 0;
  }
  const char* underscore = strrchr(pszLabel, '_');
  // An underscore in first place has no character before it, and reading underscore[-1] would
  // leave the string.
  if (!underscore || underscore == pszLabel) {
    EVENT_LOG_TRACE(14, DDLM, "StorageBins_MGR_S_GetBinLocationIDFromBinLabel: Couldn't find bin index in label '%s'\n",
                    pszLabel);
    return 0;
  }
  const char letter = underscore[-1];
  // Only capitals pass, and the comparison with the path's first character below is exact.
  if (letter < 'A' || letter > 'Z') {
    EVENT_LOG_TRACE(14, DDLM,
                    "StorageBins_MGR_S_GetBinLocationIDFromBinLabel: invalid primary drive letter %c in label '%s'\n",
                    letter, pszLabel);
    return 0;
  }
  // strtoul stops at the first character that is not a digit and gives 0 when there is none, so
  // "BIN_E_" asks for index 0.
  const DWORD index = static_cast<DWORD>(strtoul(underscore + 1, nullptr, 10));
  DWORD primary = 0;
  // A null location starts the walk and a null result ends it. The first match in the walk's order
  // wins.
  for (CLocation* l = REP_DB_GetNextPrimaryLocation(REPLIB_LISTMGR_szRepositoryName, nullptr); l;
       l = REP_DB_GetNextPrimaryLocation(REPLIB_LISTMGR_szRepositoryName, l)) {
    _REPOSITORY_LOCATION_PARAMATERS_def rec;
    if (REP_DB_CopyLocationParams(REPLIB_LISTMGR_szRepositoryName, l, &rec) && rec.PhysicalPath[0] == letter) {
      primary = rec.Signature;
      break;
    }
  }
  // 0 marks that no primary was found, so a signature of 0 cannot be told from a miss.
  if (!primary) {
    EVENT_LOG_TRACE(14, DDLM,
                    "StorageBins_MGR_S_GetBinLocationIDFromBinLabel: Couldn't primary location with drive letter %c\n",
                    letter);
    return 0;
  }
  // Walks the locations in general this time, since a bin is told by its type and not by the
  // primary walk.
  for (CLocation* l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, nullptr); l;
       l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, l)) {
    _REPOSITORY_LOCATION_PARAMATERS_def rec;
    const _SB_PARAMATERS_def* sb = REP_DB_GetLocationStorageBinParams(l);
    // The order of the tests matters: rec is filled by the copy and may be read only after it
    // succeeds, and sb must be non-null before its primary ID is compared.
    if (sb && REP_DB_CopyLocationParams(REPLIB_LISTMGR_szRepositoryName, l, &rec) &&
        rec.Type == REPOSITORY_LOCATION_TYPE_SB_BIN && sb->SBPrimaryID == primary && rec.PartitionNumber == index) {
      *pdwLocationID = rec.Signature;
      return 1;
    }
  }
  EVENT_LOG_TRACE(14, DDLM, "StorageBins_MGR_S_GetBinLocationIDFromBinLabel: Couldn't find bin ID for label '%s'\n",
                  pszLabel);
  return 0;
}

// Leaves the output record unwritten, so the caller must test the result before reading it.
int StorageBins_MGR_S_GetStorageBinDiskLocationFromPrimaryID(DWORD, _REPOSITORY_LOCATION_PARAMATERS_def*) {
  return 0;
}

int StorageBins_MGR_S_SetPrimaryState(DWORD dwLocationID, DWORD dwState, DWORD flCountStateLock) {
  return StorageBins_S_SetPrimaryState(dwLocationID, dwState, flCountStateLock);
}

// Returns 0 on each path, though the healthy flag is set to 1 once its pointer has passed the
// check. The flag thus says nothing without the result. The callback is not called.
int StorageBins_MGR_S_FastRecoverPrimary(DWORD dwLocationID, DWORD, STORAGE_BINS_CALLBACK_def, void*,
                                         DWORD* pflHealthy) {
  if (!pflHealthy) {
    EVENT_LOG_TRACE(14, DDLM, "StorageBins_MGR_FastRecoverPrimary: NULL input\n");
    return 0;
  }
  *pflHealthy = 1;
  _REPOSITORY_LOCATION_PARAMATERS_def rec;
  CLocation* l = Find(dwLocationID);
  // An unknown location stops here, before any state change is tried; the full recovery below goes
  // further in that case.
  if (!l || !REP_DB_CopyLocationParams(REPLIB_LISTMGR_szRepositoryName, l, &rec)) {
    EVENT_LOG_TRACE(14, DDLM, "StorageBins_MGR_FastRecoverPrimary: Can't get location parameters for [0x%x]\n",
                    dwLocationID);
    return 0;
  }
  char label[STORAGE_BINS_LABEL_SIZE];
  // A volume without a readable label does not stop the recovery: the failure is traced and the ID
  // in brackets takes the label's place.
  if (!StorageBins_S_GetLabelOfLocation(rec.PhysicalPath, label, sizeof label)) {
    PrintToTrace("StorageBins_MGR_FastRecoverPrimary: couldn't get label of primary [0x%x]\n", dwLocationID);
    snprintf(label, sizeof label, "[0x%x]", dwLocationID);
  }
  MarkRecovering("StorageBins_MGR_FastRecoverPrimary", dwLocationID);
  UpdateRecoveryDataInLocationDB(dwLocationID, 0, 0);
  return 0;
}

// Unlike the fast recovery, a failed check does not return early. The chain traces the first
// reason that applies, or marks the primary when none does, and the recovery data step then runs
// in each case.
int StorageBins_MGR_S_FullRecoverPrimary(DWORD dwLocationID, DWORD, STORAGE_BINS_CALLBACK_def, void*,
                                         DWORD* pflHealthy) {
  if (!pflHealthy) {
    EVENT_LOG_TRACE(14, DDLM, "StorageBins_MGR_FullRecoverPrimary: NULL input\n");
    return 0;
  }
  *pflHealthy = 1;
  CLocation* l = Find(dwLocationID);
  _REPOSITORY_LOCATION_PARAMATERS_def rec;
  // Each test relies on the one before: the copy needs a location, and the drive letter may be
  // read only from a copied record. A path that does not start with a capital letter, such as a
  // network path, is refused.
  if (!l) {
    EVENT_LOG_TRACE(14, DDLM, "StorageBins_MGR_FullRecoverPrimary: Bad location %d\n", static_cast<int>(dwLocationID));
  } else if (!REP_DB_CopyLocationParams(REPLIB_LISTMGR_szRepositoryName, l, &rec)) {
    EVENT_LOG_TRACE(14, DDLM, "StorageBins_MGR_FullRecoverPrimary: Can't get location parameters for location %d",
                    static_cast<int>(dwLocationID));
  } else if (rec.PhysicalPath[0] < 'A' || rec.PhysicalPath[0] > 'Z') {
    EVENT_LOG_TRACE(14, DDLM, "StorageBins_MGR_FullRecoverPrimary: Can't get drive letter for location %d",
                    static_cast<int>(dwLocationID));
  } else {
    MarkRecovering("StorageBins_MGR_FullRecoverPrimary", dwLocationID);
  }
  UpdateRecoveryDataInLocationDB(dwLocationID, 1, 0);
  return 0;
}

int StorageBins_MGR_S_RebuildSecondary(DWORD dwPrimaryID, DWORD, const DWORD*, DWORD, STORAGE_BINS_CALLBACK_def,
                                       void*) {
  // The look-up decides only which reason is traced. The new disk's signature, layout and number
  // are not used, and no disk is touched.
  if (!Find(dwPrimaryID))
    EVENT_LOG_TRACE(14, DDLM, "StorageBins_MGR_RebuildSecondary: couldn't find location with id %d\n",
                    static_cast<int>(dwPrimaryID));
  else
    EVENT_LOG_TRACE(14, DDLM, "StorageBins_MGR_RebuildSecondary: couldn't get SB params for location %d\n",
                    static_cast<int>(dwPrimaryID));
  return 0;
}

// The caller's outputs are left untouched, so they must not be read after the 0. The location's
// lock flag is set for a moment during the call, and a location already locked fails as well.
int StorageBins_MGR_S_GetActiveBin(DWORD dwPrimaryID, DWORD*, QWORD*, STORAGE_BINS_CALLBACK_def, void*) {
  DWORD active = 0;
  if (!StorageBins_S_GetActiveBinForPrimary(dwPrimaryID, &active)) {
    EVENT_LOG_TRACE(14, DDLM, "StorageBins_MGR_GetActiveBin: Failed to get active bin-[0x%x]\n", dwPrimaryID);
    return 0;
  }
  return 0;
}

int StorageBins_MGR_S_MountBin(DWORD dwBinID, DWORD dwMode, STORAGE_BINS_CALLBACK_def, void*) {
  const int r = StorageBins_S_MountBin(dwBinID, dwMode);
  if (!r) EVENT_LOG_TRACE(14, DDLM, "StorageBins_MGR_MountBin: Failed to mount bin-[0x%x]\n", dwBinID);
  return r;
}

int StorageBins_MGR_S_CreateMountPath(DWORD dwBinID, char* pszPath, DWORD dwSize) {
  return StorageBins_S_CreateMountPath(dwBinID, pszPath, dwSize);
}

DWORD StorageBins_MGR_S_GetBinState(DWORD dwLocationID) { return StorageBins_S_GetBinState(dwLocationID); }

int StorageBins_MGR_S_SetBinState(DWORD dwLocationID, DWORD dwState, DWORD flCountStateLock) {
  return StorageBins_S_SetBinState(dwLocationID, dwState, flCountStateLock);
}

int StorageBins_MGR_S_LockBinForUnmount(DWORD dwBinID) { return StorageBins_S_LockBinForUnmount(dwBinID); }

int StorageBins_MGR_S_UnlockBinForUnmount(DWORD dwBinID) { return StorageBins_S_UnlockBinForUnmount(dwBinID); }

// Asks for the next bin and then the active one for the sake of their trace lines; neither answer
// changes the result, and the new bin and free space are not written.
int StorageBins_MGR_S_ReplaceActiveBin(DWORD dwPrimaryID, DWORD, DWORD, DWORD*, QWORD*, STORAGE_BINS_CALLBACK_def,
                                       void*) {
  StorageBins_S_GetNextBinForPrimary(dwPrimaryID, 0);
  DWORD active = 0;
  if (!StorageBins_S_GetActiveBinForPrimary(dwPrimaryID, &active))
    EVENT_LOG_TRACE(14, DDLM, "StorageBins_MGR_ReplaceActiveBin: get active bin-[0x%x]\n", dwPrimaryID);
  return 0;
}

// Accepts a null output, unlike the primary recoveries, and leaves no trace. The 1 is written
// although the result is 0.
int StorageBins_MGR_S_FastRecoverBin(DWORD, DWORD, DWORD, STORAGE_BINS_CALLBACK_def, void*, DWORD* pdwOut) {
  if (pdwOut) *pdwOut = 1;
  return 0;
}

int StorageBins_MGR_S_FullRecoverBin(DWORD, DWORD, DWORD, STORAGE_BINS_CALLBACK_def, void*, DWORD* pdwOut) {
  if (pdwOut) *pdwOut = 1;
  return 0;
}

// Traces the failure directly, without calling StorageBins_MGR_S_SetPrimaryState.
int StorageBins_MGR_S_PerformAVEROnPair(DWORD dwPrimaryID, STORAGE_BINS_CALLBACK_def, void*) {
  EVENT_LOG_TRACE(14, DDLM, "StorageBins_MGR_PerformAVEROnPair: failed to set state to AVER for primary %x.\n",
                  dwPrimaryID);
  return 0;
}
