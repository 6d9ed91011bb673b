// Browse information: any job read back from its in-progress section or its
// history record by a request mask, the chain searches built on it and the
// progress figure of a running job.
#include "foundation/RelaxedCounter.h"
#include "jobs/JOB.h"
#include "jobs/JobConfLock.h"
#include "jobs/JobFlags.h"
#include "jobs/JobIndex.h"
#include "jobs/QvdbAccess.h"

#include "manager/MGR.h"
#include "service/Conf.h"
#include "foundation/EventLog.h"
#include "service/State.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace {

// Size of the scratch buffer for one value as text. A longer text has to fit here before Store
// cuts it to the size of its own member.
#define JOB_BROWSE_VALUE_SIZE 520

// Selects both the parsing and the width of the member: kDec and kHex are stored as 4 bytes, kI64
// as 8 bytes, and kText is copied as a string.
enum Kind { kDec, kHex, kI64, kText };

// One row ties a key of the job's record to a member of JOB_BROWSE_INFO_def. The same offset
// serves twice: Requested reads the caller's mark there and Store writes the result there.
struct Field {
  const char* key;
  size_t offset;
  Kind kind;
  long long missing;  // the default of a number
  size_t size;        // a text's size
};

// The kind has to match the member's width, since Store copies 4 or 8 bytes to the offset without
// knowing the member's type. A missing value of -1 becomes 0xFFFFFFFF, which reads back as -1 in a
// signed member.
#define F(key, member, kind, missing) {key, offsetof(JOB_BROWSE_INFO_def, member), kind, missing, 0}
#define T(key, member) {key, offsetof(JOB_BROWSE_INFO_def, member), kText, 0, sizeof(JOB_BROWSE_INFO_def::member)}

// Read for every job type. A default is what a requester gets when the key is absent, so an absent
// "Content Aware" counts as 1 and an absent "State" as JOB_NO_STATE.
const Field kCommonHead[] = {
    F("Sub-Type", dwSubType, kDec, 0),          F("Index type", dwIndexType, kDec, 0),
    F("State", dwState, kDec, JOB_NO_STATE),    F("Sub State", dwSubState, kDec, 0),
    F("Invalidate Restore", dwInvalidateRestore, kDec, 0), F("Enable DR", dwEnableDR, kDec, 0),
    F("Start time", dwStartTime, kDec, 0),      F("Show until", dwShowUntil, kDec, 0),
    F("Chain Size", dwChainSize, kDec, 0),      F("Completion time", dwCompletionTime, kDec, 0),
    F("Continuous snapshot", dwContinuousSnapshot, kDec, 0), F("Flush with VSS", dwFlushWithVSS, kDec, 0),
    F("Content Aware", dwContentAware, kDec, 1), F("Enable soft mirror", dwSoftMirror, kDec, 0),
};
const Field kSnapshot[] = {
    F("Is a Check Point job", iCheckPointJob, kDec, -1), F("Is a repair job", iRepairJob, kDec, -1),
    F("Volume ID", dwVolumeID, kHex, 0),                 F("Base Job", dwBaseJob, kDec, 0),
    F("Base Differential Job", dwBaseDifferentialJob, kDec, 0),
    F("Last Valid MegaBlock", dwLastValidMegaBlock, kDec, 0), T("Client OS Information", szClientOSInformation),
};
// A restore fills dwVolumeID from its source volume's key, whereas a snapshot fills the same
// member from "Volume ID".
const Field kRestoreHead[] = {
    F("Source Volume Signature", dwVolumeID, kHex, 0),
    F("Mount After Restore", dwMountAfterRestore, kDec, 0),
};
// Also read for every type, but after the type's own head table. For a catalog, "Volume Type" is
// left out here and taken from its snapshot instead.
const Field kCommonTail[] = {
    F("Action ITEM", iPolicy, kDec, -1),
    F("Percentage completed", iPercentage, kDec, -1),
    F("MGR Action Item ID", iPolicyID, kDec, -1),
    F("MGR JOB ID", iScheduleID, kDec, -1),
    F("MGR Class ID", iVolumeGroupID, kDec, -1),
    T("Job name", szJobName),
    T("Client name", szClientName),
    T("Action ITEM name", szPolicyName),
    T("Class user friendly name", szClassUserFriendlyName),
    T("Repository Locations", szRepositoryLocations),
    F("Last Updated time", dwLastUpdated, kDec, -1),
    F("Index failures", dwIndexFailures, kDec, 0),
    F("Volume Type", dwVolumeType, kDec, 0),
    F("Volume MBR Type", dwVolumeMBRType, kHex, 0),
    F("MBR Disk Signature", dwMBRDiskSignature, kHex, 0),
    F("Volume Length", qwVolumeLength, kI64, 0),
    F("Action ITEM time", dwPolicyTime, kHex, 0),
    F("Catalog JOB", dwCatalogJob, kDec, 0),
    F("Cont size in sectors", dwContSize, kDec, 0),
    F("Size", dwSize, kDec, -1),
    F("DB Quiesce", dwDBQuiesce, kDec, 0),
    F("Purge Exchange Logs Require", dwPurgeLogsRequired, kDec, 0),
    F("Exchange Logs Purged", dwLogsPurged, kDec, 0),
    T("snapshot tag", szSnapshotTag),
    T("backup integrity level", szBackupIntegrityLevel),
    T("data type", szDataType),
    T("Job Location Sizes", szJobLocationSizes),
};
// "Snapshot Job" is listed twice because two members receive the same value, each with its own
// request mark.
const Field kCatalog[] = {
    F("Snapshot Job", dwSnapshotJob, kDec, 0),
    F("Action ITEM time", dwPolicyTime, kHex, 0),
    F("Incrementing Catalog", dwIncrementingCatalog, kDec, 0),
    F("Snapshot Job", dwSnapshotJob2, kDec, 0),
};
const Field kRestoreTail[] = {
    F("Restore of Job", dwRestoreOfJob, kDec, 0),
    F("Size", dwSize, kDec, -1),
};
#undef F
#undef T

// Reads one value of the job: 1 found (zero-terminated in out).
using Getter = std::function<bool(const char* key, char* out, DWORD size)>;

// A member is requested when it holds exactly 1 on entry, or for a text when its first byte is 1.
// With any other value the member is not looked up and keeps what the caller put there. The memcpy
// reads the number without assuming the type of the member behind the offset.
bool Requested(const JOB_BROWSE_INFO_def& mask, const Field& f) {
  const BYTE* p = reinterpret_cast<const BYTE*>(&mask) + f.offset;
  if (f.kind == kText) return p[0] == 1;
  if (f.kind == kI64) {
    QWORD v;
    memcpy(&v, p, sizeof v);
    return v == 1;
  }
  DWORD v;
  memcpy(&v, p, sizeof v);
  return v == 1;
}

// A null text means that the key was not found: a number gets its default and a text becomes
// empty. So a requested field never keeps its mark of 1 by accident.
void Store(JOB_BROWSE_INFO_def* info, const Field& f, const char* text) {
  BYTE* p = reinterpret_cast<BYTE*>(info) + f.offset;
  if (f.kind == kText) {
    char* out = reinterpret_cast<char*>(p);
    if (!text) {
      out[0] = 0;
    } else {
      // The size is that of the destination member, so a longer value is cut and still terminated.
      snprintf(out, f.size, "%s", text);
    }
    return;
  }
  if (f.kind == kI64) {
    QWORD v = text ? static_cast<QWORD>(strtoll(text, nullptr, 10)) : static_cast<QWORD>(f.missing);
    memcpy(p, &v, sizeof v);
    return;
  }
  // Decimal goes through the 64-bit strtoll so that both "-1" and "4294967295" end up as
  // 0xFFFFFFFF, where a 32-bit signed parse would stop at 2147483647. Base 16 accepts an optional
  // 0x prefix: "0x1F" gives 31, while the same text under kDec would give 0.
  DWORD v = text ? static_cast<DWORD>(f.kind == kHex ? strtoul(text, nullptr, 16) : strtoll(text, nullptr, 10))
                 : static_cast<DWORD>(f.missing);
  memcpy(p, &v, sizeof v);
}

// Goes through one table in order and skips fields that are not requested before any lookup is
// made. The mask is a separate parameter because info is being overwritten while the table is
// processed.
template <size_t N>
void ReadFields(const Field (&fields)[N], const JOB_BROWSE_INFO_def& mask, JOB_BROWSE_INFO_def* info,
                const Getter& get, bool skipVolumeType = false) {
  char value[JOB_BROWSE_VALUE_SIZE];
  for (const Field& f : fields) {
    if (!Requested(mask, f)) continue;
    if (skipVolumeType && f.offset == offsetof(JOB_BROWSE_INFO_def, dwVolumeType)) continue;
    Store(info, f, get(f.key, value, sizeof value) ? value : nullptr);
  }
}

// Fills the record; 0 when the job has no "Type".
int Fill(DWORD id, JOB_BROWSE_INFO_def* info, const Getter& get) {
  // The caller's marks and the results share one structure, so the marks are copied before the
  // first write. Testing info later would take a stored value of 1 for a request.
  const JOB_BROWSE_INFO_def mask = *info;
  char value[JOB_BROWSE_VALUE_SIZE];
  info->dwJobID = id;
  // The type is read whether requested or not, since it decides which tables apply. Without it
  // only the ID, type, subtype and state are set; the other members still hold the caller's marks
  // and must not be used as values.
  if (!get("Type", value, sizeof value)) {
    info->dwType = 0;
    info->dwSubType = 0;
    info->dwState = JOB_NO_STATE;
    EVENT_LOG_TRACE(14, JOB, "JOB_S_GetJOBBrowseInfoFromFileByID: job [%d] has no type \n", static_cast<int>(id));
    return 0;
  }
  info->dwType = static_cast<DWORD>(strtoul(value, nullptr, 10));
  const DWORD type = info->dwType;
  ReadFields(kCommonHead, mask, info, get);
  if (type == JOB_TYPE_SNAPSHOT) ReadFields(kSnapshot, mask, info, get);
  if (type == JOB_TYPE_RESTORE) {
    ReadFields(kRestoreHead, mask, info, get);
    // These two are not looked up for a restore; a requester gets -1, the same value as for a
    // missing key.
    if (mask.iCheckPointJob == 1) info->iCheckPointJob = -1;
    if (mask.iRepairJob == 1) info->iRepairJob = -1;
  }
  ReadFields(kCommonTail, mask, info, get, type == JOB_TYPE_CATALOG);
  if (type == JOB_TYPE_CATALOG) {
    ReadFields(kCatalog, mask, info, get);
    // A catalog's volume type and volume ID are those of the snapshot it belongs to, so they need
    // a second record.
    const bool wantType = mask.dwVolumeType == 1, wantVolume = mask.dwVolumeID == 1;
    if (wantType || wantVolume) {
      // The key is read again because the caller may have asked for the volume without asking for
      // dwSnapshotJob.
      const DWORD snapshot = get("Snapshot Job", value, sizeof value) ? static_cast<DWORD>(atol(value)) : 0;
      // Zeroed first, so a missing snapshot, a failed lock or an absent property leaves 0 and not
      // the request mark.
      if (wantType) info->dwVolumeType = 0;
      if (wantVolume) info->dwVolumeID = 0;
      // The snapshot is looked up in the history even when the catalog itself is being read from
      // the in-progress file.
      void* db = QVDB_ACCESS_pvHistoryDB;
      if (snapshot && QVDB_ACCESS_S_LockJob(db, snapshot)) {
        DWORD len = sizeof value - 1;
        if (wantType && QVDB_ACCESS_S_GetRecordProperty(db, snapshot, "Volume Type", value, &len))
          info->dwVolumeType = static_cast<DWORD>(strtoul(value, nullptr, 10));
        // The length is passed by pointer, so it is set afresh for the second read.
        len = sizeof value - 1;
        if (wantVolume && QVDB_ACCESS_S_GetRecordProperty(db, snapshot, "Volume ID", value, &len))
          info->dwVolumeID = static_cast<DWORD>(strtoul(value, nullptr, 16));
        QVDB_ACCESS_S_UnLockJob(db, snapshot);
      } else if (snapshot) {
        EVENT_LOG_TRACE(10, JOB,
                        "JOB_S_GetJOBBrowseInfoFromFileByID_QVDB: Failed QVDB_ACCESS_S_LockJob on Job [%d], probably "
                        "doesn't exist in history\n",
                        static_cast<int>(snapshot));
      }
    }
  }
  if (type == JOB_TYPE_RESTORE) {
    ReadFields(kRestoreTail, mask, info, get);
    if (mask.dwRestoreTo == 1 || mask.szRestoreToName[0] == 1) {
      if (mask.dwRestoreTo == 1) info->dwRestoreTo = 0;
      if (mask.szRestoreToName[0] == 1) info->szRestoreToName[0] = 0;
      if (get("Restore to", value, sizeof value)) {
        unsigned destination = 0;
        int used = 0;
        // The value is a hexadecimal number followed by a name. For "0x1A2B Disk one" the
        // destination is 6699 and used is 7, so the name is copied from "Disk one" on, inner
        // spaces included. %n does not count as a conversion, hence the test for at least 1.
        if (sscanf(value, "0x%x %n", &destination, &used) >= 1) {
          if (mask.dwRestoreTo == 1) info->dwRestoreTo = destination;
          if (mask.szRestoreToName[0] == 1 && used > 0)
            snprintf(info->szRestoreToName, sizeof info->szRestoreToName, "%s", value + used);
        }
      }
    }
    // A restore reports these three as empty, whether requested or not and whatever the common
    // table has just read. This must therefore stay after ReadFields on kCommonTail.
    for (char* t : {info->szSnapshotTag, info->szBackupIntegrityLevel, info->szDataType}) t[0] = 0;
  }
  return 1;
}

// The buffer is zeroed and one byte is held back from the length, which keeps a terminator behind
// the value. size must be at least 1, or the length would wrap. No lock is taken here; that is
// left to the caller.
bool HistoryGet(DWORD id, const char* key, char* out, DWORD size) {
  DWORD len = size - 1;
  memset(out, 0, size);
  return QVDB_ACCESS_S_GetRecordProperty(QVDB_ACCESS_pvHistoryDB, id, key, out, &len) == 1;
}

// A history read of the fields a chain search needs (the record locked).
bool ReadHistory(DWORD id, JOB_BROWSE_INFO_def* info) { return JOB_S_GetJOBBrowseInfoFromFileByID(id, 1, info, 1, 1) == 1; }

}  // namespace

// Reads a job from its history record. A nonzero iLock holds the record's lock during the whole
// fill, so that the fields belong together; with 0 the record is read without locking.
int JOB_S_GetJOBBrowseInfoFromFileByID_QVDB(DWORD dwJobId, JOB_BROWSE_INFO_def* psInfo, int iLock) {
  void* db = QVDB_ACCESS_pvHistoryDB;
  if (iLock && !QVDB_ACCESS_S_LockJob(db, dwJobId)) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_GetJOBBrowseInfoFromFileByID_QVDB: Failed QVDB_ACCESS_S_LockJob on Job [%d] \n",
                    static_cast<int>(dwJobId));
    return 0;
  }
  JOB_flFirstTimeOpenHistoryFill = 0;
  int r = Fill(dwJobId, psInfo,
               [dwJobId](const char* key, char* out, DWORD size) { return HistoryGet(dwJobId, key, out, size); });
  // A failed unlock makes the call return 0 although psInfo has already been filled.
  if (iLock && !QVDB_ACCESS_S_UnLockJob(db, dwJobId)) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_GetJOBBrowseInfoFromFileByID_QVDB: Failed QVDB_ACCESS_S_UnLockJob on Job [%d] \n",
                    static_cast<int>(dwJobId));
    return 0;
  }
  return r;
}

// psInfo is both request and result, so it has to be prepared again before each call. iExist
// matters only for history reads; iLock means the job's record lock for history and the
// configuration files semaphore for in-progress jobs. Returns 1 when the job has a "Type", even if
// other requested keys were missing, and 0 otherwise.
int JOB_S_GetJOBBrowseInfoFromFileByID(DWORD dwJobId, int iFileType, JOB_BROWSE_INFO_def* psInfo, int iLock,
                                       int iExist) {
  if (!psInfo) return 0;
  if (iFileType == JOB_BROWSE_INFO_FROM_HISTORY) {
    if (iExist && QVDB_ACCESS_S_IsJobExist(QVDB_ACCESS_pvHistoryDB, dwJobId) != 1) {
      EVENT_LOG_TRACE(10, JOB, "JOB_S_GetJOBBrowseInfoFromFileByID: Failed QVDB_ACCESS_S_IsJobExist for [%d]\n",
                      static_cast<int>(dwJobId));
      return 0;
    }
    int r = JOB_S_GetJOBBrowseInfoFromFileByID_QVDB(dwJobId, psInfo, iLock);
    if (!r)
      EVENT_LOG_TRACE(10, JOB, "JOB_S_GetJOBBrowseInfoFromFileByID: Failed JOB_S_GetJOBBrowseInfoFromFileByID_QVDB [%d]\n",
                      static_cast<int>(dwJobId));
    return r;
  }
  if (iFileType != JOB_BROWSE_INFO_FROM_INPROGRESS) {
    EVENT_LOG_TRACE(18, JOB, "DEBUG_STOP_EXECUTION at %s(%d)\n", "JOB_S_GetJOBBrowseInfoFromFileByID", __LINE__);
    return 0;
  }
  // The title index is not kept: the section is found from the file's start.
  JOB_flFirstTimeOpenInprogressFill = 0;
  // Decided once, so that the take and the give below always match. Without a semaphore the file
  // is read unlocked.
  const bool lock = iLock && MGR_hConfigurationFilesProtectionSemaphore;
  if (lock) M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
  int r = 0;
  int h = JOB_OpenForReading(szMGRInprogress);
  if (h == -1) {
    EVENT_LOG_TRACE(10, JOB, "JOB_S_GetJOBBrowseInfoFromFileByID: Can't open file [%s] for writing \n", szMGRInprogress);
  } else {
    // The section title is the ID without padding, for example "JOB42".
    const std::string title = "JOB" + std::to_string(dwJobId);
    r = Fill(dwJobId, psInfo, [h, &title](const char* key, char* out, DWORD size) {
      DWORD len = size;
      out[0] = 0;
      return CONF_S_ReadString(h, title.c_str(), key, out, &len) == 1;
    });
    // The file is closed while the semaphore is still held. A failed close is only logged and does
    // not change the result.
    if (CONF_S_CloseFile(h) != 1) EVENT_LOG_TRACE(14, JOB, "JOB_S_GetJOBBrowseInfoFromFileByID: Can't close file [%d]\n", h);
  }
  if (lock) M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  return r;
}

// Keeps the location list only for jobs with soft mirror set. dwSoftMirror must already hold the
// job's value: in a zeroed structure where it was not requested, the list would be emptied.
void JOB_SetJobBrowseInfoLocationListForMirror(JOB_BROWSE_INFO_def* psInfo) {
  if (psInfo && psInfo->dwSoftMirror == 0) psInfo->szRepositoryLocations[0] = 0;
}

// Tries the job noted in the chain's state first and scans the index only if that gives nothing.
// Returns 0 when no completed snapshot of this policy and volume is found.
DWORD JOB_S_GetLastHistoryValidSnapShot(INT iPolicyID, DWORD dwVolumeID) {
  char mark[JOB_BROWSE_VALUE_SIZE] = "";
  unsigned marked = 0;
  // The mark has the form "JOB57", which yields 57; a mark of another form or with number 0 leads
  // to the scan. The marked job is accepted as soon as its history record can be read.
  if (STATE_S_GetChainStatus(static_cast<DWORD>(iPolicyID), dwVolumeID, JOB_LAST_SUCCESSFUL_SNAPSHOT_STATUS, mark) ==
          1 &&
      sscanf(mark, "JOB%u", &marked) == 1 && marked) {
    JOB_BROWSE_INFO_def info;
    memset(&info, 0, sizeof info);
    info.dwState = info.dwVolumeID = info.dwPolicyTime = 1;
    info.iPolicy = 1;
    if (ReadHistory(marked, &info)) {
      EVENT_LOG_TRACE(10, JOB, "JOB_S_GetLastHistoryValidSnapShot: found job [%d] in the state file \n",
                      static_cast<int>(marked));
      return marked;
    }
  }
  EVENT_LOG_TRACE(10, JOB, "JOB_S_GetLastHistoryValidSnapShot: Starting the search in history file \n");
  DWORD winner = 0, latest = 0;
  void* data = nullptr;
  void* cursor = TBLINDX_CURSOR_NOT_SET;
  DWORD value = 0;
  if (!JOB_sIndexedTableOfSnapShots) return 0;
  int more = TBLINDX_S_GetFirst(JOB_sIndexedTableOfSnapShots, JOB_INDEX_COLUMN_JOB_ID, &data, &value, &cursor, 0);
  if (!cursor) return 0;
  for (; more; more = TBLINDX_S_GetNext(JOB_sIndexedTableOfSnapShots, JOB_INDEX_COLUMN_JOB_ID, &data, &value, &cursor)) {
    auto* n = static_cast<JOB_INDEX_INFO_def*>(data);
    // Type, state and policy come from the index row, so that the record is read only for rows
    // that pass. The volume is compared after that read.
    if (!n || n->dwType != JOB_TYPE_SNAPSHOT || n->dwState != JOB_STATE_COMPLETED ||
        n->dwPolicyID != static_cast<DWORD>(iPolicyID))
      continue;
    JOB_BROWSE_INFO_def info;
    // Filling overwrites the marks, so the structure is cleared and marked again for each row.
    memset(&info, 0, sizeof info);
    info.dwStartTime = info.dwVolumeID = 1;
    if (!JOB_S_GetJOBBrowseInfoFromFileByID(n->dwJobID, 1, &info, 0, 0) || info.dwVolumeID != dwVolumeID) continue;
    // The latest start time wins, not the highest ID: jobs 5, 8 and 9 with start times 100, 300
    // and 200 give 8. On equal times the first one visited stays. Testing winner lets a job with
    // start time 0 be chosen too.
    if (!winner || info.dwStartTime > latest) {
      winner = n->dwJobID;
      latest = info.dwStartTime;
    }
  }
  if (!TBLINDX_S_EndGetting(JOB_sIndexedTableOfSnapShots))
    EVENT_LOG_TRACE(14, JOB, "JOB_S_GetLastHistoryValidSnapShot: Can't TBLINDX_S_EndGetting \n");
  return winner;
}

// Finds the latest snapshot of the volume and the latest restore to the destination in one pass
// over the index. The return value is 1 even if nothing was found; the caller has to look for 0 in
// the results. Each output pointer may be null.
int JOB_S_GetLastHistoryValidSnapShotAndRestore(INT iPolicyID, DWORD dwVolumeID, DWORD dwDestination,
                                                DWORD* pdwSnapshot, DWORD* pdwRestore, DWORD* pdwRestoredJob) {
  DWORD snapshot = 0, snapshotTime = 0, restore = 0, restoreTime = 0, restored = 0;
  if (JOB_sIndexedTableOfSnapShots) {
    void* data = nullptr;
    void* cursor = TBLINDX_CURSOR_NOT_SET;
    DWORD value = 0;
    int more = TBLINDX_S_GetFirst(JOB_sIndexedTableOfSnapShots, JOB_INDEX_COLUMN_JOB_ID, &data, &value, &cursor, 0);
    for (; cursor && more;
         more = TBLINDX_S_GetNext(JOB_sIndexedTableOfSnapShots, JOB_INDEX_COLUMN_JOB_ID, &data, &value, &cursor)) {
      auto* n = static_cast<JOB_INDEX_INFO_def*>(data);
      if (!n) continue;
      const bool isSnapshot = n->dwType == JOB_TYPE_SNAPSHOT && n->dwState == JOB_STATE_COMPLETED;
      const bool isRestore = n->dwType == JOB_TYPE_RESTORE;
      if (!isSnapshot && !isRestore) continue;
      JOB_BROWSE_INFO_def info;
      memset(&info, 0, sizeof info);
      info.dwSubType = info.dwState = info.dwVolumeID = info.dwPolicyTime = info.dwRestoreOfJob = 1;
      info.dwRestoreTo = info.dwStartTime = 1;
      info.iPolicy = 1;
      if (!JOB_S_GetJOBBrowseInfoFromFileByID(n->dwJobID, 1, &info, 1, 0)) continue;
      // An incremental restore counts only when completed. Restores of other subtypes stay
      // candidates in any state, and the choice of the restored job below allows for that.
      if (isRestore && info.dwSubType == JOB_SUB_TYPE_INCREMENTAL && n->dwState != JOB_STATE_COMPLETED) continue;
      DWORD policy = n->dwPolicyID;
      // A restore is matched by the policy of the job it restored, which takes a second history
      // read. If that job cannot be read, the policy becomes 0xFFFFFFFF, which matches only an
      // iPolicyID of -1.
      if (isRestore) {
        JOB_BROWSE_INFO_def of;
        memset(&of, 0, sizeof of);
        of.iPolicyID = 1;
        policy = JOB_S_GetJOBBrowseInfoFromFileByID(info.dwRestoreOfJob, 1, &of, 1, 0) ? static_cast<DWORD>(of.iPolicyID)
                                                                                       : 0xFFFFFFFFu;
      }
      if (policy != static_cast<DWORD>(iPolicyID)) continue;
      if (isSnapshot && info.dwVolumeID == dwVolumeID && (!snapshot || info.dwStartTime > snapshotTime)) {
        snapshot = n->dwJobID;
        snapshotTime = info.dwStartTime;
      }
      if (isRestore && info.dwRestoreTo == dwDestination && (!restore || info.dwStartTime > restoreTime)) {
        restore = n->dwJobID;
        restoreTime = info.dwStartTime;
        // A full restore that is not completed is still reported as the latest restore, but
        // without a restored job. If restore 12 of job 7 is unfinished, the results are 12 and 0;
        // once completed they are 12 and 7.
        restored = info.dwSubType == JOB_SUB_TYPE_FULL && info.dwState != JOB_STATE_COMPLETED ? 0 : info.dwRestoreOfJob;
      }
    }
    if (cursor) TBLINDX_S_EndGetting(JOB_sIndexedTableOfSnapShots);
  }
  if (pdwSnapshot) *pdwSnapshot = snapshot;
  if (pdwRestore) *pdwRestore = restore;
  if (pdwRestoredJob) *pdwRestoredJob = restored;
  return 1;
}

// Finds the full, completed catalog of the policy whose snapshot is the most recent one on the
// volume. It reads single properties through HistoryGet, without record locks, instead of filling
// a browse record.
DWORD JOB_S_GetLastHistoryValidFullCatalog(INT iPolicyID, DWORD dwVolumeID) {
  DWORD winner = 0, latest = 0;
  if (!JOB_sIndexedTableOfSnapShots) return 0;
  void* data = nullptr;
  void* cursor = TBLINDX_CURSOR_NOT_SET;
  DWORD value = 0;
  int more = TBLINDX_S_GetFirst(JOB_sIndexedTableOfSnapShots, JOB_INDEX_COLUMN_JOB_ID, &data, &value, &cursor, 0);
  if (!cursor) return 0;
  for (; more; more = TBLINDX_S_GetNext(JOB_sIndexedTableOfSnapShots, JOB_INDEX_COLUMN_JOB_ID, &data, &value, &cursor)) {
    auto* n = static_cast<JOB_INDEX_INFO_def*>(data);
    if (!n || n->dwType != JOB_TYPE_CATALOG || n->dwState != JOB_STATE_COMPLETED ||
        n->dwPolicyID != static_cast<DWORD>(iPolicyID))
      continue;
    char text[JOB_BROWSE_VALUE_SIZE];
    if (!HistoryGet(n->dwJobID, "Sub-Type", text, sizeof text) || atol(text) != JOB_SUB_TYPE_FULL) continue;
    if (!HistoryGet(n->dwJobID, "Snapshot Job", text, sizeof text)) continue;
    // Volume and start time are taken from the snapshot's record, so a catalog whose snapshot can
    // no longer be read is passed over.
    const DWORD snapshot = static_cast<DWORD>(strtoul(text, nullptr, 10));
    if (!HistoryGet(snapshot, "Volume ID", text, sizeof text) || strtoul(text, nullptr, 16) != dwVolumeID) continue;
    if (!HistoryGet(snapshot, "Start time", text, sizeof text)) continue;
    const DWORD start = static_cast<DWORD>(strtoul(text, nullptr, 10));
    // Catalogs are ranked by their snapshot's start, not their own. If catalog 20 belongs to a
    // snapshot started at 500 and catalog 21 to one started at 400, 20 wins.
    if (!winner || start > latest) {
      winner = n->dwJobID;
      latest = start;
    }
  }
  TBLINDX_S_EndGetting(JOB_sIndexedTableOfSnapShots);
  return winner;
}

// Gives a percentage by integer division, rounded down. The 1 added to each divisor keeps it from
// being zero when there are no valid blocks or no volume map.
DWORD JOB_S_CalculateJobProgress(const JOB_RECORD_def* psJob) {
  if (!psJob) return 0;
  const DWORD v = psJob->psVolumeMap ? psJob->psVolumeMap->dwNumberOfValidBlocks : 0;
  const DWORD d = Ld(psJob->dwTotalNumberOfBlocksRead);
  if (psJob->eType == JOB_TYPE_SNAPSHOT && psJob->eSubType == JOB_SUB_TYPE_DIFFERENTIAL) {
    const DWORD k = psJob->psVolumeMap ? psJob->psVolumeMap->dwInitialNumberOfValidBlocks : 0;
    // For a differential the initial block count is the base, and blocks that are no longer valid
    // count as done together with those read. With k = 199, v = 100 and d = 1 this is 100 * 100 /
    // 200 = 50.
    return (k + d - v) * 100u / (k + 1u);
  }
  if (psJob->eType == JOB_TYPE_RESTORE && psJob->flContinuousSnapshot) {
    const QWORD t = psJob->sMount.qwContBytesToRestore, r = psJob->sMount.qwContBytesRestored;
    // Bytes are brought to units of 16384 before they are added to the block counts, and the sum
    // is computed in 64 bits. With v = 99, d = 50, t = 1638400 and r = 819200 this is 101 * 100 /
    // 200 = 50.
    return static_cast<DWORD>((d + r / 16384u + 1u) * 100u / (v + 1u + t / 16384u));
  }
  // Nothing is added to the numerator here, so restoring all of 199 blocks gives 19900 / 200 = 99,
  // not 100.
  if (psJob->eType == JOB_TYPE_RESTORE) return psJob->sMount.dwRestoredBlocks * 100u / (v + 1u);
  // With 1 added on both sides, reading all valid blocks gives exactly 100; 49 of 199 blocks give
  // 50 * 100 / 200 = 25.
  return (d + 1u) * 100u / (v + 1u);
}
