// Repository disks and their long operations (see ReplibMgr.h).
#include "catalog/CLCache.h"
#include "foundation/Crc32.h"
#include "foundation/DebugSemaphore.h"
#include "service/WinUtilsCards.h"
#include "service/WinUtilsShares.h"
#include "foundation/WinUtilsVolumes.h"
#include "foundation/mlCat.h"
#include "manager/MGR.h"
#include "platform/DiskVolumes.h"
#include "platform/FileObjects.h"
#include "platform/FilterDriver.h"
#include "platform/KernelObjects.h"
#include "platform/LastError.h"
#include "platform/RawDisk.h"
#include "repository/RepDb.h"
#include "foundation/RepFSI.h"
#include "repository/RepFsiStore.h"
#include "repository/RepLibUtils.h"
#include "repository/ReplibListMgr.h"
#include "repository/ReplibSanity.h"
#include "repository/ReplibMgr.h"
#include "security/AccountsPolicy.h"
#include "service/CLog.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"
#include "verify/DdlmRelocation.h"
#include "volumes/VMUpdate.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>


namespace {

// Text behind the numbers used in ShareVolume. 5504 is logged with two strings, the share name and
// then the volume root, so its two %s must stay in that order. 10076 is the remark given to the
// share. REPLIB_MGR_S_INIT registers the table.
const ML_CAT_MESSAGE_def kMessages[] = {
    {5504, "QVS5504W The repository volume could not be shared as %s (%s) for the repository share user."},
    {10076, "Quorvane repository volume"},
};

// Shares a new volume's root for the repository share user in share-user
// mode; false when that mode is on and the share could not be made.
bool ShareVolume(char letter, const char* root) {
  // The result is true not only when the mode is off but also when no share user can be read
  // below, since there is then nobody to share for. False therefore means that a share was really
  // tried and failed.
  if (!GEN_CONF_S_GetUseRepositoryShareUser()) return true;
  char buffer[USER_ENTRY_SIZE];
  DWORD len = sizeof buffer;
  char *domain = nullptr, *user = nullptr;
  if (!USER_S_GetRepShareUserAndDomain(buffer, &len, &domain, &user) || !user || !user[0]) return true;
  char share[16];
  // The share name comes from the drive letter alone, so volume E gets QV_REP_E; with its
  // terminator that takes 9 of the 16 bytes.
  snprintf(share, sizeof share, "QV_REP_%c", letter);
  char* remark = nullptr;
  ml_catSprintf(&remark, 10076);
  bool ok = WinUtils_S_CreateNetShareForUserByUserAndDomain(user, domain, share, 0, remark ? remark : "", root) != 0;
  // The remark is released only after the share call has used it. A message that could not be
  // built leaves it null, and the share then gets an empty remark.
  ml_catFreeNotNull(remark);
  if (!ok) CLOG_Add(5504, share, root);
  return ok;
}

std::mutex g_inProgressLock;  // hInProgressSemaphore: guards the changes of flInProgress

void SetInProgress(DWORD v) {
  std::lock_guard<std::mutex> g(g_inProgressLock);
  flInProgress = v;
}

// Clears flInProgress on every way out of a disk operation.
struct InProgress {
  // The flag is a plain 1 or 0 and not a count, so a second InProgress object inside the life of a
  // first would clear it too early. One object per operation, held until the function returns, is
  // the rule.
  InProgress() { SetInProgress(1); }
  ~InProgress() { SetInProgress(0); }
};

// Reads four bytes with the lowest first, whatever their alignment: 78 56 34 12 gives 0x12345678.
// The cast on the last byte keeps a value of 0x80 or more from being shifted into the sign bit of
// an int.
DWORD Le32(const BYTE* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<DWORD>(p[3]) << 24; }
// The inverse of Le32: byte i receives bits 8 * i and up, so 0x12345678 is stored as 78 56 34 12.
void PutLe32(BYTE* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

// A plain sector 0: zero, the signature at 440 and 0x55 0xAA.
void PlainSector0(BYTE* s, DWORD signature) {
  // The whole sector is cleared, the partition table included. A caller that wants to keep the
  // table has to copy it back afterwards, as REPLIB_MGR_CreateRepDisk does when it gives a disk
  // up.
  memset(s, 0, PLAT_SECTOR_SIZE);
  PutLe32(s + PLAT_MBR_SIGNATURE_OFFSET, signature);
  s[510] = PLAT_MBR_MARK_0;
  s[511] = PLAT_MBR_MARK_1;
}

// Sector 0 of a repository disk from the sector as read: the marker, the
// owner and the signature, the partition table kept.
void MarkSector0(BYTE* s, DWORD signature, const std::string& owner) {
  // Only the bytes ahead of the signature are cleared, which is why the partition table survives.
  // Bytes 510 and 511 stay as read too, and the callers set them before writing the sector.
  memset(s, 0, PLAT_MBR_SIGNATURE_OFFSET);
  memcpy(s + REPLIB_REPOSITORY_MARKER_OFFSET, REPLIB_REPOSITORY_MARKER, REPLIB_REPOSITORY_MARKER_SIZE);
  // A longer owner name is cut to the field size and then has no terminator, so a reader needs one
  // byte more than the field.
  size_t n = std::min<size_t>(owner.size(), REPLIB_REPOSITORY_OWNER_SIZE);
  memcpy(s + REPLIB_REPOSITORY_OWNER_OFFSET, owner.data(), n);
  PutLe32(s + PLAT_MBR_SIGNATURE_OFFSET, signature);
}

// Gives the fully qualified DNS name of this machine, the value that marks a repository disk as
// its own, or an empty string when the name cannot be read.
std::string OwnName() {
  char name[REPLIB_LISTMGR_REPOSITORY_NAME_SIZE] = "";
  DWORD length = sizeof name;
  if (!WinUtils_S_GetDnsFullyQualifiedName(name, &length)) name[0] = 0;
  return name;
}

// With only C and D in the mask the result is 4, because A and B are added regardless. At most 24
// letters, C to Z, can thus count as free.
int DriveLettersInUse(DWORD mask) {
  int n = 0;
  for (int i = 0; i < 26; ++i)
    if ((mask & (1u << i)) || i < 2) ++n;  // A and B count as used when absent
  return n;
}

// The ID is worked out from the root path, such as E:\, so the same letter must be turned into a
// path in the same form when a location is added and when its files are relocated.
DWORD LocationIDOfLetter(char letter) {
  char root[8];
  snprintf(root, sizeof root, "%c:\\", letter);
  return REPLIB_LISTMGR_S_LocationIDOfPath(root);
}

}  // namespace

// ---- start-up ---------------------------------------------------------------------------

int REPLIB_MGR_S_INIT(void) {
  ml_catRegisterMessages(kMessages, sizeof kMessages / sizeof kMessages[0]);
  // State is reset before the driver is asked, so the early returns below leave the status unknown
  // and the in-progress flag clear.
  SetInProgress(0);
  REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_UNKNOWN;
  REPLIB_MGR_eLimitedModeReason = 0;
  for (auto& f : aflIsInProtectedString) f = 0;
  DWORD version = 0;
  // Without an answer from the filter driver start-up ends with 0, and neither a rescan nor disk
  // protection is attempted.
  if (!PLAT_FILTER_GetVersion(&version)) {
    PrintToTrace("!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n");
    PrintToTrace("Failed connection to VVS driver\n");
    PrintToTrace("!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n");
    return 0;
  }
  // The version is kept for later: disk creation and change of owner compare it with 104 to decide
  // whether they set the protection flags.
  REPLIB_MGR_dwFilterDriverVersion = version;
  if (version < 103) {
    PrintToTrace("!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n");
    PrintToTrace("!!! You are using old version of VVS driver Replace it. !!!\n");
    PrintToTrace("!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n");
    return 0;
  }
  // Version 103 gets only a rescan. With 104 and later, SAN volumes are unmounted first and
  // protection is then set on the disks; if that fails, so does the start-up.
  if (version == 103) {
    RepLib_Utils_RescanDisks();
  } else {
    RepLib_Utils_UnmountSanVolumes();
    if (!RepLib_Utils_SetDisksProtect()) return 0;
  }
  return 1;
}

// ---- locks of a long operation -------------------------------------------------------------

int REPLIB_MGR_LockAllLocationOnDiskByDiskSignature(DWORD dwDiskSignature, CLocation* pStart) {
  // Locks the locations that carry this disk signature, either all of them or none. The walk
  // starts at pStart, or at the first location when it is null. A signature that matches nothing
  // still returns 1. REPLIB_MGR_S_LockRepository calls this while holding the mount point list
  // semaphore, which keeps the list steady during the walk.
  CLocation* first = pStart ? pStart : REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, nullptr);
  for (CLocation* l = first; l; l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, l)) {
    _REPOSITORY_LOCATION_PARAMATERS_def* rec = REP_DB_GetLocationParams(l);
    if (!rec || rec->PhysicalSignature != dwDiskSignature) continue;
    if (!REP_DB_LockLocation(l, 1)) {
      // Undo: the walk is repeated from the same start up to, but not including, the location that
      // refused. If the third matching location fails, the first two are unlocked and the third is
      // left alone.
      for (CLocation* u = first; u && u != l; u = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, u)) {
        _REPOSITORY_LOCATION_PARAMATERS_def* r = REP_DB_GetLocationParams(u);
        if (r && r->PhysicalSignature == dwDiskSignature) REP_DB_LockLocation(u, 0);
      }
      return 0;
    }
  }
  return 1;
}

// dwNumber is either the location ID of a folder repository or a disk number. The token handed
// back is the ID itself for a folder and the disk signature for a disk, and
// REPLIB_MGR_S_UnLockRepository needs that token and not the number. It is written only on
// success.
int REPLIB_MGR_S_LockRepository(DWORD dwNumber, DWORD* pdwToken) {
  if (!REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore) return REPLIB_MGR_ERR_DISK;
  const bool folder = REPLIB_LISTMGR_S_IsRepositoryDirectory(dwNumber) != 0;
  M_SemaphoreTake(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore);
  int result = REPLIB_MGR_OK;
  DWORD token = 0;
  if (folder) {
    CLocation* l = REP_DB_FindLocationByID(REPLIB_LISTMGR_szRepositoryName, dwNumber);
    token = dwNumber;
    if (!l)
      result = REPLIB_MGR_ERR_DISK;
    else if (!REP_DB_LockLocation(l, 1))
      result = REPLIB_MGR_ERR_LOCK;
  } else if (!RepLib_Utils_GetDiskSignatureByDiskNumber(dwNumber, &token)) {
    // No signature can be read for this disk number, so there is nothing to match the locations
    // against. This counts as a disk error, while a location that refuses its lock gives the lock
    // error.
    result = REPLIB_MGR_ERR_DISK;
  } else if (!REPLIB_MGR_LockAllLocationOnDiskByDiskSignature(token, nullptr)) {
    result = REPLIB_MGR_ERR_LOCK;
  }
  M_SemaphoreGive(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore);
  if (result == REPLIB_MGR_OK && pdwToken) *pdwToken = token;
  return result;
}

// Goes through the whole list, because the token does not tell whether it came from a folder or a
// disk. Folder-like locations are compared by Signature, and any location also by
// PhysicalSignature. It sends no event; REPLIB_MGR_UnLockRepository adds that.
int REPLIB_MGR_S_UnLockRepository(DWORD dwToken) {
  if (!REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore) return 1;
  M_SemaphoreTake(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore);
  for (CLocation* l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, nullptr); l;
       l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, l)) {
    _REPOSITORY_LOCATION_PARAMATERS_def* rec = REP_DB_GetLocationParams(l);
    if (!rec) continue;
    bool folder = rec->Type == REPOSITORY_LOCATION_TYPE_VOLUME_ROOT || rec->Type == REPOSITORY_LOCATION_TYPE_FOLDER ||
                  rec->Type == REPOSITORY_LOCATION_TYPE_NET_SHARE;
    if ((folder && rec->Signature == dwToken) || rec->PhysicalSignature == dwToken) REP_DB_LockLocation(l, 0);
  }
  M_SemaphoreGive(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore);
  return 1;
}

// Gets exclusive use of a repository for a long operation: lock the locations, ask for the VM to
// be suspended, then test that the system is idle. After success the caller must end with
// REPLIB_MGR_UnLockRepository, which also sends the resume event. After any other result nothing
// is left locked and the caller simply returns.
int REPLIB_MGR_S_CheckAndLockRepository(DWORD dwNumber, DWORD* pdwToken) {
  DWORD token = 0;
  int r = REPLIB_MGR_S_LockRepository(dwNumber, &token);
  if (r != REPLIB_MGR_OK) return r;
  REPLIB_MGR_NotifyEvent(REPLIB_MGR_EVENT_SUSPEND_VM, 0);
  if (MGR_S_IsSystemInIdleState()) {
    if (pdwToken) *pdwToken = token;
    // The logic view, the catalog cache and the open repository files are let go before the caller
    // starts, since it may unmount the volumes or check them.
    CLCACHE_S_FreeLogicView();
    CAT_CACHE_S_Flush();
    REP_FSI_S_CloseAllFilesInRepository(nullptr);
    REPLIB_LISTMGR_S_UpdateRepositoryMountPointsList(1);
    return REPLIB_MGR_OK;
  }
  // Not idle: both steps taken so far are undone here, the locks first and then the suspend event.
  REPLIB_MGR_S_UnLockRepository(token);
  REPLIB_MGR_NotifyEvent(REPLIB_MGR_EVENT_RESUME_VM, 0);
  EVENT_LOG_TRACE(12, REP,
                  "\nREPLIB_MGR_S_CheckAndLockRepository: Chkdsk for disk %d is failed , system is either running snap "
                  "shots or updating VM.\n",
                  static_cast<int>(dwNumber));
  return REPLIB_MGR_ERR_NOT_IDLE;
}

// The counterpart of REPLIB_MGR_S_CheckAndLockRepository. The mount point list is brought up to
// date before the resume event goes out, so work that resumes finds the state the operation left.
int REPLIB_MGR_UnLockRepository(DWORD dwToken) {
  REPLIB_MGR_S_UnLockRepository(dwToken);
  REPLIB_LISTMGR_S_UpdateRepositoryMountPointsList(1);
  REPLIB_MGR_NotifyEvent(REPLIB_MGR_EVENT_RESUME_VM, 0);
  return 1;
}

// Returns 1 only for a repository disk owned by this machine. *pflIsRepository is set for an owner
// of any name, so a result of 0 with the flag at 1 means another machine's repository. On a failed
// lookup the result is 0 and the flag is not touched, so callers should preset it.
int REPLIB_MGR_S_IsVolumeOnRepDisk(const char* pszVolumePath, DWORD* pflIsRepository) {
  DWORD disk = 0;
  if (!WinUtils_S_GetDiskNumberOfBasicVolume(pszVolumePath, &disk, nullptr)) {
    // Second way to find the disk, for paths that begin with a letter and a colon. Other paths end
    // with 0 here, as does a letter whose disk number comes back as ~0u.
    char letter = pszVolumePath && pszVolumePath[0] && pszVolumePath[1] == ':' ? pszVolumePath[0] : 0;
    QWORD start = 0;
    if (!letter || !PLAT_GetLetterVolume(letter, nullptr, 0, &disk, &start) || disk == ~0u) return 0;
  }
  DWORD isRep = 0;
  // One byte more than the field on disk, because an owner name that fills the field is stored
  // without a terminator.
  char owner[REPLIB_REPOSITORY_OWNER_SIZE + 1];
  DWORD length = sizeof owner;
  if (!RepLib_Utils_IsRepDiskByDiskNumber(disk, &isRep, owner, &length, nullptr)) return 0;
  if (pflIsRepository) *pflIsRepository = isRep;
  return isRep && OwnName() == owner ? 1 : 0;
}

// ---- creation -----------------------------------------------------------------------------------

int REPLIB_MGR_CreateRepDisk(HANDLE hDisk, DWORD dwDiskNumber, DWORD dwVolumeCount, DWORD dwFileSystem,
                             const char* pszLabel, const char* pszNotes, DWORD dwDetectFSCorruption,
                             QWORD* pqwDiskSectors, DWORD flForeignOwner) {
  const bool laterDriver = REPLIB_MGR_dwFilterDriverVersion >= 104;
  if (laterDriver) PLAT_FILTER_SetDiskProtect(hDisk, PLAT_FILTER_FLAGS_REPOSITORY);
  // This snapshot later tells the new volumes from those that had letters before, so it must be
  // taken before the layout is written.
  const DWORD lettersBefore = PLAT_GetLettersInUse();
  const int inUse = DriveLettersInUse(lettersBefore);
  if (inUse >= 26) {
    EVENT_LOG_TRACE(12, REP, "REPLIB_MGR_CreateRepDisk: no drive letter is free\n");
    return REPLIB_MGR_ERR_NO_LETTER;
  }
  if (dwVolumeCount > 255) return REPLIB_MGR_ERR_TOO_MANY_VOLUMES;
  if (dwFileSystem > 1) return REPLIB_MGR_ERR_DISK;
  QWORD cylinders = 0;
  DWORD heads = 0, spt = 0;
  if (!PLAT_GetDriveGeometry(hDisk, &cylinders, &heads, &spt)) return REPLIB_MGR_ERR_DISK;
  // T is the size of the disk in sectors and S one track. The product is formed in 64 bits because
  // cylinders is a QWORD and comes first.
  const QWORD T = cylinders * heads * spt, S = spt;
  if (pqwDiskSectors) *pqwDiskSectors = T;
  QWORD M, U;
  DWORD n;
  if (dwFileSystem == 0) {
    const QWORD C = static_cast<QWORD>(heads) * spt;
    // M, the largest volume, and U, the usable part of the disk, are rounded down to whole
    // cylinders of C sectors. The test before the subtraction keeps a tiny disk from wrapping to a
    // huge size; U is then 0 and the layout loop refuses it.
    M = REPLIB_MGR_FAT32_MAX_SECTORS / C * C;
    U = T > S + REPLIB_MGR_DISK_END_RESERVE ? (T - S - REPLIB_MGR_DISK_END_RESERVE) / C * C : 0;
    // A requested count wins; otherwise it is U / M rounded up. With M at 100 and U at 250, (250 +
    // 99) / 100 gives 3 volumes, the last one smaller.
    n = dwVolumeCount ? dwVolumeCount : M > U ? 1 : static_cast<DWORD>((U + M - 1) / M);
    // With A to D in use inUse is 4, so 18 volumes pass and 19 are refused. The separate status
    // tells the caller that file system 1, which needs a single volume, is the way out.
    if (n + inUse >= 23) {
      PrintToTrace("REPLIB_MGR_CreateRepDisk: To much volumes ,Repository must be NTFS\n");
      return REPLIB_MGR_ERR_NTFS_NEEDED;
    }
  } else {
    // File system 1 takes one volume whatever dwVolumeCount says. U is set to T so that the
    // minimum in the layout loop always picks M.
    n = 1;
    M = T > S + REPLIB_MGR_DISK_END_RESERVE ? T - S - REPLIB_MGR_DISK_END_RESERVE : 0;
    U = T;
  }
  // Both limits must hold. In the first, 31 volumes give 123 * 32 + 40 = 3976 and pass, while 32
  // give 4104 and do not. The second keeps the indexes 4 * i + k inside asPartitions.
  if ((4ull * n - 1) * 32 + 40 > 4096 || 4ull * n > PLAT_LAYOUT_MAX_PARTITIONS) {
    PrintToTrace("REPLIB_MGR_CreateRepDisk: To much volumes ,Can't create new Repository.\n");
    return REPLIB_MGR_ERR_TOO_MANY_VOLUMES;
  }
  BYTE s[PLAT_SECTOR_SIZE];
  DWORD signature = 0;
  // A signature already on the disk is kept. A new one is made only if the sector cannot be read
  // or holds zero. The product can itself come out as zero, and the last line then supplies a
  // value that cannot be, because its high bits are fixed.
  if (PLAT_ReadAt(hDisk, 0, s, sizeof s)) signature = Le32(s + PLAT_MBR_SIGNATURE_OFFSET);
  if (!signature) signature = static_cast<DWORD>(rand()) * static_cast<DWORD>(clock() | 1);
  if (!signature) signature = 0x51A7E000u | static_cast<DWORD>(time(nullptr) & 0xFFF);

  // The layout: one table of four entries per volume; a primary partition,
  // then a chain of containers (0x0F first, then 0x05).
  auto layout = std::make_unique<PLAT_DRIVE_LAYOUT_def>();
  layout->dwStyle = PLAT_LAYOUT_STYLE_MBR;
  layout->dwSignature = signature;
  layout->dwCount = 4 * n;
  BYTE marked[PLAT_SECTOR_SIZE];
  // Written to the first sector of each new volume in the loop below. It is a plain sector except
  // that byte 510 holds the repository mark.
  PlainSector0(marked, signature);
  marked[510] = PLAT_REPOSITORY_MARK_0;
  // All three count sectors; they become bytes only when stored or written. Taking S 63, M 1000
  // and U 2500 as plain numbers, the volumes start at 63, 1063 and 2063 with lengths 937, 937 and
  // 311, and the containers start at 1000 and 2000.
  QWORD offset = S, remaining = U, firstContainer = 0;
  DWORD number = 1;
  for (DWORD i = 0; i < n; ++i) {
    // The size includes the track of S sectors in front of the volume, so a size of S or less
    // leaves no room for data. That happens when more volumes are requested than the disk can
    // hold.
    QWORD size = std::min(M, remaining);
    if (size <= S) {
      PrintToTrace("REPLIB_MGR_CreateRepDisk: To much volumes ,Can't create new Repository.\n");
      return REPLIB_MGR_ERR_TOO_MANY_VOLUMES;
    }
    PLAT_PARTITION_def& p = layout->asPartitions[4 * i];
    p.bType = 6;
    p.flRecognized = 1;
    p.flRewrite = 1;
    p.dwNumber = number++;
    p.qwStartOffset = offset * PLAT_SECTOR_SIZE;
    p.qwLength = (size - S) * PLAT_SECTOR_SIZE;
    // The distance from the table that describes the volume: from the start of the disk for the
    // first one and from its own container for the others. It is one track in both cases.
    p.dwHiddenSectors = static_cast<DWORD>(S);
    // The other three entries of the table are marked for rewriting too, so those that stay empty
    // are written as empty and no old entry survives in them.
    for (DWORD k = 1; k < 4; ++k) layout->asPartitions[4 * i + k].flRewrite = 1;
    if (!PLAT_WriteAt(hDisk, offset * PLAT_SECTOR_SIZE, marked, sizeof marked)) return REPLIB_MGR_ERR_LAYOUT;
    remaining -= size;
    offset += size - S;
    if (i + 1 < n) {
      PLAT_PARTITION_def& c = layout->asPartitions[4 * i + 1];
      c.flRewrite = 1;
      c.qwStartOffset = offset * PLAT_SECTOR_SIZE;
      if (i == 0) {
        // Positions in the chain are relative to the first container. In the example above the
        // first one, at 1000, records 1000 from the start of the disk, and the second, at 2000,
        // records 2000 - 1000 = 1000.
        firstContainer = offset;
        c.bType = 0x0F;
        c.dwHiddenSectors = static_cast<DWORD>(offset);
        // The first container spans what is left of the disk because the later ones lie inside it.
        // Each later container covers only its own volume, here 437 sectors for the second.
        c.qwLength = remaining * PLAT_SECTOR_SIZE;
      } else {
        c.bType = 0x05;
        c.dwHiddenSectors = static_cast<DWORD>(offset - firstContainer);
        c.qwLength = std::min(M, remaining) * PLAT_SECTOR_SIZE;
      }
      // Skips the track that holds the container's own table and takes it off the remaining space,
      // stopping at zero instead of wrapping.
      offset += S;
      remaining = remaining > S ? remaining - S : 0;
    }
  }
  if (!PLAT_SetDriveLayout(hDisk, layout.get())) return REPLIB_MGR_ERR_LAYOUT;
  // Sector 0 is read again to pick up the partition table that setting the layout has just
  // produced. The marked copy stays in s and reaches the disk only near the end, once each volume
  // has a letter and a file system.
  if (!PLAT_ReadAt(hDisk, 0, s, sizeof s)) return REPLIB_MGR_ERR_READ_SECTOR0;
  std::string owner = OwnName();
  // Raises the first character by one, so host becomes iost. The stored owner then no longer
  // equals this machine's name, and REPLIB_MGR_S_IsVolumeOnRepDisk treats the disk as foreign.
  if (flForeignOwner && !owner.empty()) owner[0] = static_cast<char>(owner[0] + 1);
  MarkSector0(s, signature, owner);

  // The system sees the new volumes and gives them letters.
  RepLib_Utils_S_SetDiskUpdateProperties(hDisk);
  int lettered = 0;
  // Up to five tries, the first without a wait and the others 400 ms apart, as the volumes may not
  // be visible right after the layout changes.
  for (int attempt = 0; attempt < 5 && !lettered; ++attempt) {
    if (attempt) {
      Sleep(400);
      RepLib_Utils_S_SetDiskUpdateProperties(hDisk);
    }
    lettered = RepLib_Utils_AddDriveLettersByPhysicalInformation(dwDiskNumber);
  }
  if (!lettered) {
    EVENT_LOG_TRACE(12, REP,
                    "REPLIB_MGR_CreateRepDisk:Failed to create repository, can't get new letters (time out) \n");
    return REPLIB_MGR_ERR_DISK;
  }

  // Format and add every new volume.
  DWORD found = 0;
  int result = REPLIB_MGR_OK;
  // Letters of this disk already handled. A letter is entered before formatting, so a volume that
  // failed both format attempts is not tried in a later pass; found then stays below n and the
  // disk is given up.
  DWORD seen = 0;
  for (int pass = 0; pass < 5 && found < n; ++pass) {
    if (pass) RepLib_Utils_S_SetDiskUpdateProperties(hDisk);
    DWORD now = PLAT_GetLettersInUse();
    for (char c = 'A'; c <= 'Z' && found < n; ++c) {
      DWORD bit = 1u << (c - 'A');
      // Skips letters without a volume, letters that existed before the operation and letters
      // already handled. The disk number is compared next, so that a volume which appeared
      // meanwhile on another disk is never formatted.
      if (!(now & bit) || (lettersBefore & bit) || (seen & bit)) continue;
      DWORD onDisk = ~0u;
      if (!PLAT_GetLetterVolume(c, nullptr, 0, &onDisk, nullptr) || onDisk != dwDiskNumber) continue;
      seen |= bit;
      char label[16];
      // A given label is cut to 15 characters, and it would be the same for each volume. Without
      // one the label shows the letter, as in REP_E.
      if (pszLabel)
        snprintf(label, sizeof label, "%s", pszLabel);
      else
        snprintf(label, sizeof label, "REP_%c", c);
      if (!RepLib_Utils_FormatVolume(static_cast<int>(dwFileSystem), label, c, 0)) {
        PrintToTrace("%c:\\ Format Failed\n", c);
        Sleep(500);
        if (!RepLib_Utils_FormatVolume(static_cast<int>(dwFileSystem), label, c, 0)) {
          PrintToTrace("%c:\\ Format Failed Again no more retries\n", c);
          continue;
        }
      }
      ++found;
      char root[8];
      snprintf(root, sizeof root, "%c:\\", c);
      // The result tells whether the last volume got its share.
      result = ShareVolume(c, root) ? REPLIB_MGR_OK : REPLIB_MGR_ERR_NO_SHARE;
      // Both sizes start at zero, so a failed query records a volume of zero sectors instead of a
      // random number. The 64-bit count is passed on below as a low and a high half.
      ULONGLONG total = 0, free = 0;
      WinUtils_S_GetVolumeFreeSpaceAndTotalSpace(root, &free, &total);
      QWORD sectors = total / PLAT_SECTOR_SIZE;
      char unc[REPLIB_LISTMGR_PATH_SIZE] = "";
      int isUnc = 0;
      if (!WinUtils_S_GetUNCPathIfExists(root, unc, sizeof unc, &isUnc)) unc[0] = 0;
      // Each volume becomes a location of its own with its own ID, while the disk signature is
      // common to them. That signature lets the fallback below remove them in one call.
      REPLIB_LISTMGR_AddRepositoryToRepDB(REPOSITORY_LOCATION_TYPE_DISK, signature, LocationIDOfLetter(c), root, unc,
                                          static_cast<DWORD>(sectors), static_cast<DWORD>(sectors >> 32),
                                          pszNotes ? pszNotes : "", 0, dwDetectFSCorruption, 0, 0);
    }
    // No wait after the first pass, then 4 seconds between passes and none after the last, so at
    // most 12 seconds are spent waiting for missing letters.
    if (found < n && pass + 1 < 5) Sleep(pass ? 4000 : 0);
  }
  // No volume of this disk ever showed a letter. If some did but could not be formatted, seen is
  // not zero and the cleanup below runs instead.
  if (!found && !seen) {
    EVENT_LOG_TRACE(12, REP,
                    "REPLIB_MGR_CreateRepDisk:Failed to create repository, can't get new letters founded:%d needed:%d\n",
                    static_cast<int>(found), static_cast<int>(n));
    return REPLIB_MGR_ERR_DISK;
  }
  if (found < n) {
    // Not every volume has a letter: the disk becomes a plain disk again.
    BYTE plain[PLAT_SECTOR_SIZE];
    PlainSector0(plain, signature);
    // PlainSector0 has cleared the table, so its 64 bytes, four entries of 16, are copied back
    // from the sector read after the layout was set.
    memcpy(plain + PLAT_MBR_TABLE_OFFSET, s + PLAT_MBR_TABLE_OFFSET, 64);
    RepLib_Utils_UnmountAllVolumesInDiskIndex(dwDiskNumber);
    // Drops the locations the loop above has already added for this disk, which would otherwise
    // point to a repository that does not exist.
    REPLIB_LISTMGR_S_RemoveAllRepOnDisk(signature);
    RepLib_Utils_S_WriteSector0(hDisk, dwDiskNumber, plain);
    WinUtils_S_RewriteMBR(hDisk, plain, 1);
    plain[510] = PLAT_MBR_MARK_0;
    RepLib_Utils_S_WriteSector0(hDisk, dwDiskNumber, plain);
    return REPLIB_MGR_ERR_NO_LETTERS_FOR_ALL;
  }
  // From this write on the disk counts as a repository: s holds the marker, the owner, the
  // signature and the table, and byte 510 gets the repository mark in place of the plain one.
  s[510] = PLAT_REPOSITORY_MARK_0;
  s[511] = PLAT_MBR_MARK_1;
  if (!RepLib_Utils_S_WriteSector0(hDisk, dwDiskNumber, s)) return REPLIB_MGR_ERR_WRITE_SECTOR0;
  RepLib_Utils_S_SetDiskUpdateProperties(hDisk);
  if (laterDriver) PLAT_FILTER_SetDiskProtect(hDisk, PLAT_FILTER_FLAGS_REPOSITORY);
  RepLib_Utils_S_SaveDB();
  // Either OK or the missing-share status. Callers must accept both as a created repository.
  return result;
}

int REPLIB_MGR_AddLUNKZRepository(DWORD dwDiskNumber, DWORD dwVolumeCount, DWORD dwFileSystem, const char* pszNotes,
                                  DWORD dwDetectFSCorruption, DWORD flForeignOwner) {
  // Set before the unmount and cleared on each return, the early ones included.
  InProgress busy;
  if (!RepLib_Utils_UnmountAllVolumesInDiskIndex(dwDiskNumber)) return REPLIB_MGR_ERR_UNMOUNT;
  HANDLE h = RepLib_Utils_S_OpenDisk(dwDiskNumber, 1);
  if (!h) {
    EVENT_LOG_TRACE(12, REP, "REPLIB_MGR_AddLUNKZRepository: can't open disk %d\n", static_cast<int>(dwDiskNumber));
    return REPLIB_MGR_ERR_DISK;
  }
  QWORD size = 0;
  int r = REPLIB_MGR_CreateRepDisk(h, dwDiskNumber, dwVolumeCount, dwFileSystem, nullptr, pszNotes,
                                   dwDetectFSCorruption, &size, flForeignOwner);
  // This status means the disk was turned back into a plain one, so one more attempt can start
  // from there. The handle is closed for the rescan and opened anew, and the volumes left by the
  // first attempt are unmounted.
  if (r == REPLIB_MGR_ERR_NO_LETTERS_FOR_ALL) {
    CloseHandle(h);
    RepLib_Utils_RescanDisks();
    h = RepLib_Utils_S_OpenDisk(dwDiskNumber, 1);
    if (!h) return REPLIB_MGR_ERR_NO_LETTERS_FOR_ALL;
    RepLib_Utils_UnmountAllVolumesInDiskIndex(dwDiskNumber);
    PrintToTrace("REPLIB_MGR_CreateRepDisk: Failed to format volume, retry again\n");
    r = REPLIB_MGR_CreateRepDisk(h, dwDiskNumber, dwVolumeCount, dwFileSystem, nullptr, pszNotes,
                                 dwDetectFSCorruption, &size, flForeignOwner);
  }
  // A missing share does not undo the work, because the volumes are formatted and recorded by
  // then. Any other failure wipes sector 0 down to its two mark bytes, with no table and no
  // signature, so a later creation has to make a new signature.
  if (r != REPLIB_MGR_OK && r != REPLIB_MGR_ERR_NO_SHARE) {
    EVENT_LOG_TRACE(12, REP, "REPLIB_MGR_AddLUNKZRepository:REPLIB_MGR_CreateRepDisk failed on disk %d\n",
                    static_cast<int>(dwDiskNumber));
    BYTE plain[PLAT_SECTOR_SIZE] = {};
    plain[510] = PLAT_MBR_MARK_0;
    plain[511] = PLAT_MBR_MARK_1;
    RepLib_Utils_S_WriteSector0(h, dwDiskNumber, plain);
  }
  CloseHandle(h);
  RepLib_Utils_RescanDisks();
  // Spreading files over the repository makes sense only when one is already there. In the
  // opposite case a successful creation ends with the restart event below.
  if (REPLIB_MGR_eRepositoryStatus != REPLIB_MGR_STATUS_NO_REPOSITORY) VM_flDelayedSpreadFilesInRepository = 1;
  REPLIB_MGR_NotifyEvent(REPLIB_MGR_EVENT_VM_UPDATE, -1);
  if ((r == REPLIB_MGR_OK || r == REPLIB_MGR_ERR_NO_SHARE) &&
      REPLIB_MGR_eRepositoryStatus == REPLIB_MGR_STATUS_NO_REPOSITORY)
    REPLIB_MGR_NotifyEvent(REPLIB_MGR_EVENT_RESTART, 0);
  return r;
}

// ---- removal, change of owner, check ---------------------------------------------------------------

int REPLIB_MGR_RemoveLUNFromKZRepository(DWORD dwNumber, DWORD flMoveJobs, DWORD flLock) {
  // Removes a folder or a whole disk from the repository. With flLock the function takes and
  // releases the locks itself; without it nothing is locked here and the token stays unused.
  DWORD token = 0;
  if (flLock) {
    int r = REPLIB_MGR_S_CheckAndLockRepository(dwNumber, &token);
    if (r != REPLIB_MGR_OK) return r;
  }
  InProgress busy;
  // Does nothing unless flLock is set. It is not run automatically, so each return below this
  // point has to call it first or the repository stays locked and the VM suspended.
  auto unlock = [&] {
    if (flLock) REPLIB_MGR_UnLockRepository(token);
  };
  const bool folder = REPLIB_LISTMGR_S_IsRepositoryDirectory(dwNumber) != 0;
  // Files are moved away before anything is removed, so a failed move leaves the repository disk
  // as it was. For a folder dwNumber is itself the location ID; for a disk each of its letters is
  // relocated in turn, stopping at the first failure.
  if (flMoveJobs) {
    bool ok = true;
    if (folder) {
      ok = DDLM_RELOCATION_S_Relocate(dwNumber, -1, -1, 1, 1) != 0;
    } else {
      DWORD mask = RepLib_Utils_S_LettersOnDisk(dwNumber);
      for (char c = 'A'; c <= 'Z' && ok; ++c)
        if (mask & (1u << (c - 'A'))) ok = DDLM_RELOCATION_S_Relocate(LocationIDOfLetter(c), -1, -1, 1, 1) != 0;
      for (char c = 'A'; c <= 'Z' && ok; ++c)
        if (mask & (1u << (c - 'A'))) PrintToTrace("Flush %c before Safe remove repository\n", c);
    }
    if (!ok) {
      unlock();
      EVENT_LOG_TRACE(12, REP,
                      "REPLIB_MGR_RemoveLUNFromKZRepository: Fail to copy files of current repository disk(%d) to "
                      "anther repository disk.",
                      static_cast<int>(dwNumber));
      return REPLIB_MGR_ERR_RELOCATE;
    }
  }
  // A folder shares its volume with other data, so only its entry is removed and the disk steps
  // below are left out.
  if (folder) {
    int removed = REPLIB_LISTMGR_S_RemoveRepDirectory(dwNumber);
    unlock();
    REPLIB_MGR_NotifyEvent(REPLIB_MGR_EVENT_VM_UPDATE, -1);
    return removed ? REPLIB_MGR_OK : REPLIB_MGR_ERR_FOLDER_REMOVE;
  }
  RepLib_Utils_UnmountAllVolumesInDiskIndex(dwNumber);
  HANDLE h = RepLib_Utils_S_OpenDisk(dwNumber, 1);
  if (!h) {
    unlock();
    return REPLIB_MGR_ERR_DISK;
  }
  BYTE s[PLAT_SECTOR_SIZE];
  // The signature has to be read before the sector is overwritten, as it is the key for removing
  // the disk's locations. It is 0 if the read fails.
  DWORD signature = PLAT_ReadAt(h, 0, s, sizeof s) ? Le32(s + PLAT_MBR_SIGNATURE_OFFSET) : 0;
  REPLIB_LISTMGR_S_RemoveAllRepOnDisk(signature);
  auto layout = std::make_unique<PLAT_DRIVE_LAYOUT_def>();
  layout->dwStyle = PLAT_LAYOUT_STYLE_MBR;
  layout->dwSignature = signature;
  layout->dwCount = 4;
  // A failure is only traced, because the plain sector 0 written next clears the partition table
  // as well.
  if (!PLAT_SetDriveLayout(h, layout.get()))
    EVENT_LOG_TRACE(12, REP, "REPLIB_MGR_RemoveLUNFromKZRepository: empty layout of disk %d not written\n",
                    static_cast<int>(dwNumber));
  PlainSector0(s, signature);
  if (!RepLib_Utils_S_WriteSector0(h, dwNumber, s)) {
    CloseHandle(h);
    unlock();
    return REPLIB_MGR_ERR_WRITE_SECTOR0;
  }
  // The range test comes first so that a high disk number never indexes the array. A disk whose
  // entry is set keeps its protection; for the others it is switched off.
  if (dwNumber >= REPLIB_UTILS_MAX_DISKS || !aflIsInProtectedString[dwNumber]) {
    PrintToTrace("REPLIB_MGR_RemoveLUNFromKZRepository:Disk %d We call to IOCTL_KZBRVVREP_SET_DISK_PROTECT with 0\n",
                 static_cast<int>(dwNumber));
    PLAT_FILTER_SetDiskProtect(h, 0);
  }
  RepLib_Utils_S_SetDiskUpdateProperties(h);
  CloseHandle(h);
  // The handle is closed and the locks released before the rescan and the VM update event.
  unlock();
  EVENT_LOG_TRACE(12, REP, "REPLIB_MGR_RemoveLUNFromKZRepository: Move repository disk(%d) complete OK.\n",
                  static_cast<int>(dwNumber));
  RepLib_Utils_RescanDisks();
  REPLIB_MGR_NotifyEvent(REPLIB_MGR_EVENT_VM_UPDATE, -1);
  return REPLIB_MGR_OK;
}

// Makes the disk belong to pszOwner, or to this machine when that is null. If a repository is
// already active, the disk joins it: its volumes get letters and their root files are deleted. If
// there is none, the disk is taken over with its files and a restart event follows.
int REPLIB_MGR_ChangeOwner(DWORD dwDiskNumber, DWORD dwBinDisk, const char* pszOwner, const char* pszMountPath) {
  DWORD token = 0;
  int r = REPLIB_MGR_S_CheckAndLockRepository(dwDiskNumber, &token);
  if (r != REPLIB_MGR_OK) return r;
  InProgress busy;
  // Releases the locks and passes the code through. It does not close the disk handle, so callers
  // that have one open close it first.
  auto fail = [&](int code) {
    REPLIB_MGR_UnLockRepository(token);
    return code;
  };
  const bool hasRepository = REPLIB_MGR_eRepositoryStatus != REPLIB_MGR_STATUS_NO_REPOSITORY;
  const bool laterDriver = REPLIB_MGR_dwFilterDriverVersion >= 104;
  if (hasRepository) {
    HANDLE h = RepLib_Utils_S_OpenDisk(dwDiskNumber, 1);
    if (!h) return fail(REPLIB_MGR_ERR_DISK);
    DWORD former = 0;
    PLAT_FILTER_GetDiskProtect(h, &former);
    // Only for a disk whose protection bit is still clear and a driver that supports the flags.
    // Sector 0 gets the repository marks and a rescan follows before drive letters are requested.
    if (!(former & 1) && laterDriver) {
      PLAT_FILTER_SetDiskProtect(h, PLAT_FILTER_FLAGS_REPOSITORY);
      BYTE s[PLAT_SECTOR_SIZE];
      if (!PLAT_ReadAt(h, 0, s, sizeof s)) {
        CloseHandle(h);
        return fail(REPLIB_MGR_ERR_READ_SECTOR0);
      }
      s[510] = PLAT_REPOSITORY_MARK_0;
      s[511] = PLAT_MBR_MARK_1;
      WinUtils_S_RewriteMBR(h, s, 1);
      RepLib_Utils_RescanDisks();
    }
    if (!RepLib_Utils_AddDriveLettersByPhysicalInformation(dwDiskNumber)) {
      // Puts back the protection value read at the start, since the disk does not join the
      // repository after all.
      PLAT_FILTER_SetDiskProtect(h, former);
      CloseHandle(h);
      EVENT_LOG_TRACE(12, REP, "REPLIB_MGR_ChangeOwner: no drive letters for disk %d\n", static_cast<int>(dwDiskNumber));
      return fail(REPLIB_MGR_ERR_NO_LETTER);
    }
    CloseHandle(h);
  }
  HANDLE h = RepLib_Utils_S_OpenDisk(dwDiskNumber, 1);
  if (!h) return fail(REPLIB_MGR_ERR_DISK);
  BYTE s[PLAT_SECTOR_SIZE];
  if (!PLAT_ReadAt(h, 0, s, sizeof s)) {
    CloseHandle(h);
    return fail(REPLIB_MGR_ERR_READ_SECTOR0);
  }
  // The signature and the partition table stay as read; only the marker and the owner change. The
  // sector is prepared in memory here and written further down.
  MarkSector0(s, Le32(s + PLAT_MBR_SIGNATURE_OFFSET), pszOwner ? std::string(pszOwner) : OwnName());
  s[510] = PLAT_REPOSITORY_MARK_0;
  s[511] = PLAT_MBR_MARK_1;
  if (laterDriver) PLAT_FILTER_SetDiskProtect(h, PLAT_FILTER_FLAGS_REPOSITORY);
  if (hasRepository) {
    // Runs before the new owner is written, so a failure here leaves the former owner in sector 0.
    if (!RepLib_Utils_DeleteAllRootFilesInAllVolumesOfDisk(dwDiskNumber)) {
      CloseHandle(h);
      return fail(REPLIB_MGR_ERR_DELETE_ROOT);
    }
    Sleep(1000);
  }
  if (!RepLib_Utils_S_WriteSector0(h, dwDiskNumber, s)) {
    CloseHandle(h);
    return fail(REPLIB_MGR_ERR_WRITE_SECTOR0);
  }
  if (!hasRepository) {
    if (!WinUtils_S_RewriteMBR(h, s, 1)) {
      CloseHandle(h);
      return fail(REPLIB_MGR_ERR_WRITE_SECTOR0);
    }
    RepLib_Utils_S_SetDiskUpdateProperties(h);
    // Only the first character of the mount path is used, as the drive letter. Without a path the
    // volumes are remounted with no letter chosen here.
    if (pszMountPath && pszMountPath[0]) {
      if (!RepLib_Utils_MountVolumeOnDiskToLetter(dwDiskNumber, pszMountPath[0])) {
        CloseHandle(h);
        return fail(REPLIB_MGR_ERR_MOUNT);
      }
    } else {
      RepLib_Utils_RemountDiskVolumes(dwDiskNumber);
    }
  }
  BYTE back[PLAT_SECTOR_SIZE];
  // Reads the sector back and compares the part ahead of the partition table, which holds the
  // marker, the owner and the signature. A difference means the write did not reach the disk
  // although it reported success. If the read itself fails, the operation goes on.
  if (PLAT_ReadAt(h, 0, back, sizeof back)) {
    back[510] = PLAT_REPOSITORY_MARK_0;
    back[511] = PLAT_MBR_MARK_1;
    if (memcmp(back, s, PLAT_MBR_TABLE_OFFSET) != 0) {
      CloseHandle(h);
      EVENT_LOG_TRACE(12, REP,
                      "REPLIB_MGR_ChangeOwner:failed to write MBR to handle %s although we open the disk and write "
                      "return TRUE\n",
                      "disk");
      return fail(REPLIB_MGR_ERR_WRITE_SECTOR0);
    }
  }
  // The handle is closed and the locks released first; the rescan, the new labels and the events
  // come after.
  CloseHandle(h);
  REPLIB_MGR_UnLockRepository(token);
  RepLib_Utils_RescanDisks();
  RepLib_Utils_CheangeLabelOfVolumesOnRepDisk(dwDiskNumber, pszMountPath);
  if (hasRepository) VM_flDelayedSpreadFilesInRepository = 1;
  REPLIB_MGR_NotifyEvent(REPLIB_MGR_EVENT_VM_UPDATE, -1);
  if (!hasRepository) REPLIB_MGR_NotifyEvent(REPLIB_MGR_EVENT_RESTART, 0);
  return REPLIB_MGR_OK;
}

// Checks the volumes of a disk, or the volume that holds a folder repository, under the same locks
// as removal and change of owner. One failed volume is enough for the error result.
int REPLIB_MGR_Chkdsk(DWORD dwNumber) {
  DWORD token = 0;
  int r = REPLIB_MGR_S_CheckAndLockRepository(dwNumber, &token);
  if (r != REPLIB_MGR_OK) return r;
  int total = 0, failed = 0;
  // For a folder the token is the number itself, while for a disk it is the signature; the second
  // test settles the case where the two happen to be equal.
  if (token == dwNumber && REPLIB_LISTMGR_S_IsRepositoryDirectory(dwNumber)) {
    char letter = 0;
    // The semaphore is held only while the letter is copied out of the record, so the list is not
    // blocked during the check, which can take long.
    M_SemaphoreTake(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore);
    CLocation* l = REP_DB_FindLocationByID(REPLIB_LISTMGR_szRepositoryName, dwNumber);
    _REPOSITORY_LOCATION_PARAMATERS_def* rec = l ? REP_DB_GetLocationParams(l) : nullptr;
    if (rec && rec->PhysicalPath[0] && rec->PhysicalPath[1] == ':') letter = rec->PhysicalPath[0];
    M_SemaphoreGive(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore);
    char root[8];
    snprintf(root, sizeof root, "%c:\\", letter);
    // A location whose path does not begin with a letter and a colon, such as a network path, has
    // no local volume to check and ends here.
    if (!letter || !PLAT_GetLetterVolume(letter, nullptr, 0, nullptr, nullptr)) {
      REPLIB_MGR_UnLockRepository(token);
      return REPLIB_MGR_ERR_NO_VOLUME;
    }
    ++total;
    if (!RepLib_Utils_ChkVolume(root, "", 0)) ++failed;
  } else {
    DWORD mask = RepLib_Utils_S_LettersOnDisk(dwNumber);
    for (char c = 'A'; c <= 'Z'; ++c) {
      if (!(mask & (1u << (c - 'A')))) continue;
      char root[8];
      snprintf(root, sizeof root, "%c:\\", c);
      ++total;
      // A failure is counted and the loop goes on, so the remaining volumes are still checked:
      // three volumes with one bad give total 3 and failed 1.
      if (!RepLib_Utils_ChkVolume(root, "", 0)) ++failed;
    }
  }
  // Released before the result is judged, so the failure and success paths both leave the
  // repository unlocked.
  REPLIB_MGR_UnLockRepository(token);
  if (failed) {
    EVENT_LOG_TRACE(12, REP,
                    "REPLIB_MGR_Chkdsk - chkdsk of Some Volumes (Total No of volumes = %d, Failed = %d) of Disk %d is "
                    "Failed",
                    total, failed, static_cast<int>(dwNumber));
    return REPLIB_MGR_ERR_CHKDSK;
  }
  EVENT_LOG_TRACE(4, REP, "REPLIB_MGR_Chkdsk - chkdsk %d Volumes of Disk %d is completed successfully\n", total,
                  static_cast<int>(dwNumber));
  return REPLIB_MGR_OK;
}
