// The rights checks of file-level access: the user on the agent a path
// names, and inside an NTFS catalog the share rights, the object's own
// security descriptor as it was in the snapshot and, for one version in the
// history view, the directories above it in that version.
#include "catalog/FlrInternal.h"

#include "catalog/CLCache.h"
#include "catalog/CatCache.h"
#include "catalog/CatalogInfo.h"
#include "catalog/CatalogViews.h"
#include "foundation/Date.h"
#include "foundation/EventLog.h"
#include "security/Rights.h"
#include "security/Security.h"
#include "security/Shares.h"
#include "security/UsersOps.h"
#include "volumes/FSTree.h"

#include <cstdio>
#include <vector>

namespace {

// Decides whether a login may use an agent and open an object in a catalog. FLR_CheckRights sorts
// the logins: a Windows user under the user check who is no restore administrator goes through
// FLR_CheckObjectRights, which judges the share rights first and then passes the object's
// descriptor to FLR_JudgeDescriptor. For one version in the history view, CheckHistoryPath repeats
// this for directories above it. Other logins are held only to the share name. A null login
// passes, while a needed share list or descriptor that cannot be read denies.
constexpr DWORD kAclHeader = 8;       // revision, pad, size (16 bits), entry count (16 bits), pad
constexpr DWORD kDaclOffsetAt = 16;   // the access list's offset in a self-relative descriptor

// A failed query counts as not being an administrator, which leads to the fuller checks rather
// than past them.
bool IsRestoreAdmin(SECURITY_SID_def* login, const char* caller) {
  INT admin = 0;
  if (!SECURITY_S_IsRestoreAdmin(login, SECURITY_RESTORE_FILES, &admin)) {
    EVENT_LOG_TRACE(10, CATALOG, "%s: SECURITY_S_IsRestoreAdmin failed.\n", caller);
    return false;
  }
  return admin != 0;
}

// Job 42 reads JOB42\SHARE.DAT. Job 0 gives null, which the callers treat as a denial. The caller
// frees the list with SECURITY_S_FreeShareInfo.
LIST_ENTRY* ShareList(DWORD job) {
  char path[64];
  snprintf(path, sizeof path, "JOB%u\\SHARE.DAT", static_cast<unsigned>(job));
  return job ? SECURITY_S_GetShareListFromFile(path) : nullptr;
}

// The snapshot whose share list the share stage reads: the version's, or in
// the history view (whose objects carry none) the catalog's newest version's.
DWORD ShareListJob(const FS_FILE_INFO_ENTRY_def* obj, CAT_CACHE_ENTRY_def* e) {
  if (obj->dwVersionSnapshotJob && obj->dwViewKind != CATALOG_VIEW_FILE_HISTORY) return obj->dwVersionSnapshotJob;
  CatalogInfo* c = e ? e->psCatalog : nullptr;
  // The version root is built on demand; its first subdirectory supplies the job. If there is
  // still none, 0 is returned and no share list can be read.
  if (c && !c->psVersionRoot) CATALOG_CreateVersionRoot(e);
  if (!c || !c->psVersionRoot || !c->psVersionRoot->psSubDir) return 0;
  return c->psVersionRoot->psSubDir->dwVersionSnapshotJob;
}

bool IsVolumeRoot(const FS_FILE_INFO_ENTRY_def* obj) {
  return obj->qwFileRefIndex == CATALOG_NTFS_ROOT_INODE && (obj->wFlags & FS_FD_DIRECTORY);
}

}  // namespace

// Only an answer of exactly 1 from the security calls passes. Windows restore administrators pass
// without a question about the agent, and account types not listed are denied.
int FLR_CheckAuthentication(SECURITY_SID_def* login, const char* agent) {
  if (!login) return 1;
  switch (login->iAccountType) {
    case SECURITY_ACCOUNT_BRISKO: return USER_S_Authenticate(login->szUserName, agent, 1) == 1 ? 1 : 0;
    case SECURITY_ACCOUNT_WINDOWS:
      if (IsRestoreAdmin(login, "FLR_CheckAuthentication")) return 1;
      return SECURITY_S_CheckADUserAccessToServer(login, agent) == 1 ? 1 : 0;
    default: return 0;
  }
}

int FLR_JudgeDescriptor(SECURITY_SID_def* login, const char* agent, const BYTE* sd, DWORD size, const char* caller) {
  // At least 20 bytes are needed to read the offset at bytes 16 to 19; this also keeps the
  // subtraction of the header size below from wrapping.
  if (!sd || size < kDaclOffsetAt + 4 || size > FLR_ACL_BUFFER_SIZE) {
    EVENT_LOG_TRACE(8, CATALOG, "%s: user access denied.\n", caller);
    return 0;
  }
  // The offset is stored low byte first: 14 00 00 00 in hex is 20.
  const DWORD at = sd[16] | sd[17] << 8 | sd[18] << 16 | static_cast<DWORD>(sd[19]) << 24;
  // The access list and the whole size its header announces must lie inside
  // the bytes read: the rights computation reads all of it.
  const DWORD listSize = at <= size - kAclHeader ? static_cast<DWORD>(sd[at + 2] | sd[at + 3] << 8) : 0;
  DWORD rights = 0;
  // The order matters: the bounds are settled before the rights computation gets a pointer into
  // the buffer. With 100 bytes and the list at 20, its announced size may be 8 to 80. An offset of
  // 0, a descriptor without an access list, is denied.
  if (at == 0 || at > size - kAclHeader || listSize < kAclHeader || listSize > size - at ||
      !SECURITY_S_GetEffectiveRightsByACL(login, agent, sd + at, &rights) || !SECURITY_S_IsFileReadEnabled(rights)) {
    EVENT_LOG_TRACE(8, CATALOG, "%s: user access denied.\n", caller);
    return 0;
  }
  return 1;
}

// Both stages have to pass. The share stage runs only when asked for, and comes first so that its
// denial spares reading the descriptor.
int FLR_CheckObjectRights(FS_FILE_INFO_ENTRY_def* obj, SECURITY_SID_def* login, const char* agent, int shareStage,
                          int shareRoot, const char* shareName, DWORD shareListJob, const char* caller) {
  if (shareStage) {
    LIST_ENTRY* list = ShareList(shareListJob);
    if (!list) {
      EVENT_LOG_TRACE(12, CATALOG, "%s: failed to get shares for vol.\n", caller);
      return 0;
    }
    DWORD rights = 0;
    const int ok = SECURITY_S_GetEffectiveRightsByShareList(login, list, agent, &rights, shareRoot, shareName);
    // Freed before the result is judged, so that a denial releases the list too.
    SECURITY_S_FreeShareInfo(list);
    if (!ok || !(rights & FLR_SHARE_ACCESS_RIGHT)) {
      EVENT_LOG_TRACE(12, CATALOG, "%s: failed to get effective rights.\n", caller);
      return 0;
    }
  }
  DWORD size = 0, count = 0;
  BYTE none[1];
  // Asks for zero bytes to learn the descriptor's size; the one-byte buffer only stands in as a
  // target.
  if (!FLR_GetAclForFD(obj, 0, 0, none, &count, &size)) {
    EVENT_LOG_TRACE(12, CATALOG, "%s: Could not get ACL for FD.\n", caller);
    return 0;
  }
  // An object without a descriptor passes on the strength of the share stage, if there was one.
  if (!size) return 1;
  if (size > FLR_ACL_BUFFER_SIZE) {
    EVENT_LOG_TRACE(12, CATALOG, "%s: ACL too big.\n", caller);
    return 0;
  }
  std::vector<BYTE> sd(FLR_ACL_BUFFER_SIZE);
  DWORD again = 0;
  // The size was held to the buffer's limit above. A short read is denied, since the rest of the
  // buffer would be judged as zeros.
  if (!FLR_GetAclForFD(obj, 0, size, sd.data(), &count, &again) || count != size) {
    EVENT_LOG_TRACE(12, CATALOG, "%s: Could not get ACL for FD.\n", caller);
    return 0;
  }
  return FLR_JudgeDescriptor(login, agent, sd.data(), size, caller);
}

namespace {

// One directory above a version in the history view, as it was in that
// version; 1 passes.
int FLR_GetPhisicalPathLocalForHistory(const BYTE* path, CAT_CACHE_ENTRY_def* e, SECURITY_SID_def* login,
                                       const char* agent, int shareRoot, const char* shareName) {
  static const char* const kCaller = "FLR_GetPhisicalPathLocalForHistory";
  int history = 0;
  FS_FILE_INFO_ENTRY_def* obj = CATALOG_S_OpenObject(e, path, &history, nullptr, nullptr);
  if (!obj) {
    EVENT_LOG_TRACE(12, CATALOG, "FLR_GetPhisicalPathLocalForHistory: Failed to open path in catalog.\n");
    return 0;
  }
  // The volume root goes through the share stage even when the path did not come in at a share
  // root.
  const int shareStage = IsVolumeRoot(obj) || shareRoot;
  return FLR_CheckObjectRights(obj, login, agent, shareStage, shareRoot, shareName, ShareListJob(obj, e), kCaller);
}

// The directories above one version of a file in the history view.
int CheckHistoryPath(const BYTE* path, CAT_CACHE_ENTRY_def* e, SECURITY_SID_def* login, const char* agent,
                     int shareRoot, const char* shareName, DWORD versionTime) {
  const int unicode = static_cast<int>(e->psCatalog->flIsUnicode);
  const std::u16string u = FlrUnits(path, unicode, CLCACHE_PATH_SIZE);
  // The first component only names the view and is replaced below by the dated snapshot folder, so
  // a path without a second backslash has nothing to rebuild from.
  const size_t second = u.size() > 1 ? u.find(u'\\', 1) : std::u16string::npos;
  if (u.empty() || u[0] != u'\\' || second == std::u16string::npos) {
    EVENT_LOG_TRACE(12, CATALOG, "FLR_GetPhisicalPath: failed to check path for history autoStrChr 1.\n");
    return 0;
  }
  char date[CATALOG_DATE_TEXT_SIZE] = "";
  DATE_CreateDateRestore(versionTime, date);
  std::u16string check = u"\\all_snapshots\\";
  for (const char* p = date; *p; ++p) check += static_cast<char16_t>(static_cast<unsigned char>(*p));
  std::vector<size_t> ends;
  for (size_t i = second + 1; i < u.size(); ++i)
    if (u[i] == u'\\') ends.push_back(i);
  size_t from = second;
  // Checks from the top down, one component longer each time. For \h\a\f\v and date text D it
  // checks \all_snapshots\D and then \all_snapshots\D\a; the last two components are left out.
  for (size_t k = 0;; ++k) {
    BYTE text[CLCACHE_PATH_SIZE];
    FlrPutUnits(text, sizeof text, check, unicode);
    if (!FLR_GetPhisicalPathLocalForHistory(text, e, login, agent, shareRoot, shareName)) {
      EVENT_LOG_TRACE(8, CATALOG, "FLR_GetPhisicalPath: user access denied in history view path auth failed.\n");
      return 0;
    }
    // Tested after the check, so the snapshot folder itself is checked even when ends is empty.
    // Adding 1 to k avoids subtracting from an unsigned size of 0.
    if (k + 1 >= ends.size()) break;
    check += u.substr(from, ends[k] - from);
    from = ends[k];
  }
  return 1;
}

}  // namespace

// The catalog's node obj gives the view kind, the volume-root test and the share list's job, while
// the descriptor is read through result.
int FLR_CheckRights(FS_FILE_INFO_ENTRY_def* result, FS_FILE_INFO_ENTRY_def* obj, CAT_CACHE_ENTRY_def* e,
                    SECURITY_SID_def* login, int userCheck, const char* agent, int shareRoot, const char* shareName,
                    const BYTE* path, int history, int versionFound, DWORD versionTime) {
  static const char* const kCaller = "FLR_GetPhisicalPath";
  if (!login) return 1;
  const bool admin = IsRestoreAdmin(login, kCaller);
  CatalogInfo* c = e->psCatalog;
  // Only NTFS catalogs are judged here; without a catalog, or with another volume type, the open
  // passes. So do the view folders tested next.
  if (!c || c->eVolumeType != CATALOG_VOLUME_NTFS) return 1;
  if (obj->dwViewKind == CATALOG_VIEW_FOLDER || obj->dwViewKind == CATALOG_VIEW_FOLDER_DIFF) return 1;
  if (login->iAccountType == SECURITY_ACCOUNT_WINDOWS && userCheck && !admin) {
    const int shareStage = IsVolumeRoot(obj) || shareRoot;
    if (!FLR_CheckObjectRights(result, login, agent, shareStage, shareRoot, shareName, ShareListJob(obj, e), kCaller))
      return 0;
    if (history && versionFound && !CheckHistoryPath(path, e, login, agent, shareRoot, shareName, versionTime))
      return 0;
    return 1;
  }
  // Restore administrators, other account types and opens without the user check end here. They
  // need no access rights, but a path that came in at a share root must name a share in that
  // snapshot's list.
  if (!shareRoot) return 1;
  LIST_ENTRY* list = ShareList(ShareListJob(obj, e));
  if (!list) {
    EVENT_LOG_TRACE(12, CATALOG, "FLR_GetPhisicalPath: failed to get shares for vol.\n");
    return 0;
  }
  const int in = SECURITY_S_CheckIfIsInShareList(list, shareName);
  SECURITY_S_FreeShareInfo(list);
  if (!in) {
    EVENT_LOG_TRACE(8, CATALOG, "FLR_GetPhisicalPath: failed to find share in list.\n");
    return 0;
  }
  return 1;
}
