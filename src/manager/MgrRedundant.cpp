// The redundant copies of the server's configuration and state files: the
// refresh of one file (re-sign, then spread to the locations), of all files,
// the adoption of a root written before signatures existed, and the start-up
// reconciliation with the copies, which restarts the server when a copy was
// taken.
#include "jobs/QvdbAccess.h"
#include "manager/MGR.h"
#include "platform/mlFileFunctions.h"
#include "repository/FsiRedundant.h"
#include "security/Users.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"
#include "service/Conf.h"
#include "service/Init.h"
#include "foundation/SharedFlag.h"
#include "foundation/DebugSemaphore.h"
#include "volumes/VMUpdate.h"

#include <cstring>
#include <string>

namespace {

// Takes the job-queues lock, then the configuration-files lock; released in
// reverse at the end of the scope.
class ManagerFileLocks {
 public:
  ManagerFileLocks() {
    if (MGR_hJobQueuesProtectionSemaphore) M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    if (MGR_hConfigurationFilesProtectionSemaphore) M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
  }
  ~ManagerFileLocks() {
    if (MGR_hConfigurationFilesProtectionSemaphore) M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
    if (MGR_hJobQueuesProtectionSemaphore) M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  }
  ManagerFileLocks(const ManagerFileLocks&) = delete;
  ManagerFileLocks& operator=(const ManagerFileLocks&) = delete;
};

bool Exists(const std::string& path) { return ml_GetFileAttributes(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A root that has an install record was written by a server that signs: a
// file of it without a ".sig" is damaged, not waiting for adoption.
bool HasInstallRecord() { return Exists(std::string(szFilesPath) + "/" + MGR_INSTALL_FILE_NAME); }

// A finding that makes a file damaged (a missing ".sig" only on a root that
// signs).
bool IsDamage(int iFound) {
  if (iFound == FSI_FOUND_GOOD || iFound == FSI_FOUND_ABSENT) return false;
  return iFound != FSI_FOUND_NO_SIG || HasInstallRecord();
}

}  // namespace

int MGR_S_RedundantConfigurationFile(const char* pszPath, int iFlag) {
  if (!pszPath || !pszPath[0]) return 0;
  if (iFlag == 1 && !FSI_REDUNDENT_SignatureFile(pszPath, FSI_REDUNDENT_SIGN, 1)) {
    EVENT_LOG_TRACE(14, MGR, "MGR_S_RedundentConfigurationFiles: Can't FSI_REDUNDENT_SignatureFile file [%s]\n", pszPath);
    return 0;
  }
  if (VM_flInUpdating) return 1;
  VM_S_SuspendUpdate();
  int spread = REP_FSI_SpreadFileOnRepository(pszPath, nullptr, 1);
  VM_S_ResumeUpdate();
  if (!spread) {
    EVENT_LOG_TRACE(14, MGR, "MGR_S_RedundentConfigurationFiles: Can't REP_FSI_SpreadFileOnRepository file [%s]\n",
                    pszPath);
    return 0;
  }
  return 1;
}

namespace {

// The history committed, then each file signed (iSign 1) and spread; the
// caller holds the job-queues and configuration-files locks.
void RefreshAllLocked(int iSign) {
  if (QVDB_ACCESS_pvHistoryDB) {
    if (!QVDB_ACCESS_S_Commit(QVDB_ACCESS_pvHistoryDB, 1))
      EVENT_LOG_TRACE(8, MGR, "MGR_S_RedundentConfigurationFiles: Can't QVDB_ACCESS_S_Commit [%s]\n", szMGRHistory);
  } else if (Exists(szMGRHistory) && !MGR_S_RedundantConfigurationFile(szMGRHistory, iSign)) {
    EVENT_LOG_TRACE(8, MGR, "MGR_S_RedundentConfigurationFiles: Can't MGR_S_RedundantConfigurationFile [%s]\n",
                    szMGRHistory);
  }
  for (const char* path : {szMGRInprogress, szMGRState, szMGRConf, szUSERUsers_Enc, szGeneralConfQuelmConf})
    if (path[0] && Exists(path) && !MGR_S_RedundantConfigurationFile(path, iSign))
      EVENT_LOG_TRACE(14, MGR, "MGR_S_RedundentConfigurationFiles: Can't MGR_S_RedundantConfigurationFile [%s]\n", path);
  if (szMGRKZVersionFile[0] && Exists(szMGRKZVersionFile) && !MGR_S_RedundantConfigurationFile(szMGRKZVersionFile, 1))
    EVENT_LOG_TRACE(14, MGR, "MGR_S_RedundentConfigurationFiles: Can't MGR_S_RedundantConfigurationFile [%s]\n",
                    szMGRKZVersionFile);
  MGR_flFilesWereRedundentReBuildIndex.store(1, std::memory_order_relaxed);
}

// Set once the start-up found the signed files sound: from then on the
// files are signed as they are written, and the process's end signs them.
Published<int> g_flSigningWrites{0};

// The job and policy files written through the configuration engine.
bool SignedOnWrite(const char* pszPath) {
  if (!pszPath) return false;
  for (const char* path : {szMGRInprogress, szMGRState, szMGRConf})
    if (path[0] && strcmp(pszPath, path) == 0) return true;
  return false;
}

// Their signed version is kept as the staging copy before a write...
void StageBeforeWrite(const char* pszPath) {
  if (SignedOnWrite(pszPath)) FSI_REDUNDENT_S_StageBeforeWrite(pszPath);
}

// ...and they are signed as each write ends (the writer still holds the
// file's lock).
void SignAfterWrite(const char* pszPath) {
  if (SignedOnWrite(pszPath) && !FSI_REDUNDENT_SignatureFile(pszPath, FSI_REDUNDENT_SIGN, 1))
    EVENT_LOG_TRACE(14, MGR, "MGR_SignAfterWrite: Can't FSI_REDUNDENT_SignatureFile file [%s]\n", pszPath);
}

// Takes a lock within the time unless the caller holds it already; 1 when held.
int TakeForExit(M_SEMAPHORE_HANDLE_def* pLock, unsigned uMilliseconds) {
  if (!pLock || WIN_DebugSemaphoreHeldByCaller(pLock)) return 1;
  return M_SemaphoreTakeWithTimeout(pLock, uMilliseconds);
}

}  // namespace

int MGR_S_RedundentConfigurationFiles(int iSign) {
  EVENT_LOG_TRACE(4, MGR, "MGR_S_RedundentConfigurationFiles: Creating redundent configuration information \n");
  ManagerFileLocks locks;
  RefreshAllLocked(iSign);
  return 1;
}

void MGR_S_SignFilesWhenWritten(void) {
  g_flSigningWrites = 1;
  CONF_S_SetWriteHooks(StageBeforeWrite, SignAfterWrite);
}

int MGR_S_SignAndSpreadForExit(unsigned uMilliseconds) {
  // Files the start-up did not find sound are left as they are for the next
  // start to judge.
  if (!g_flSigningWrites) return 1;
  // Both locks are kept: no job or policy file is written after this.
  if (!TakeForExit(MGR_hJobQueuesProtectionSemaphore, uMilliseconds) ||
      !TakeForExit(MGR_hConfigurationFilesProtectionSemaphore, uMilliseconds)) {
    EVENT_LOG_TRACE(14, MGR, "MGR_S_SignAndSpreadForExit: the files' locks are still held after %u ms\n",
                    uMilliseconds);
    return 0;
  }
  // Forced: the spread runs even when the process ends during the start.
  GEN_flForceRedundentConfigurationFiles = 1;
  RefreshAllLocked(1);
  return 1;
}

int MGR_S_RedundentConfigurationFilesStep(void) { return MGR_S_RedundentConfigurationFiles(1); }

int MGR_S_AdoptUnsignedFiles(void) {
  const std::string sig = FSI_REDUNDENT_SIG_SUFFIX;
  const std::string install = std::string(szFilesPath) + "/" + MGR_INSTALL_FILE_NAME;
  // A root that has an install record was written by a server that signs.
  if (Exists(install)) return 1;
  const char* files[] = {szMGRHistory, szMGRInprogress, szMGRState, szMGRConf, szUSERUsers_Enc,
                         szGeneralConfQuelmConf};
  bool any = false;
  for (const char* path : files)
    if (path[0] && Exists(path)) any = true;
  if (!any) return 1;
  EVENT_LOG_TRACE(14, MGR, "MGR_S_AdoptUnsignedFiles: data folder without an install record: signing its files\n");
  for (const char* path : files) {
    if (!path[0] || !Exists(path) || Exists(path + sig)) continue;
    if (!FSI_REDUNDENT_SignatureFile(path, FSI_REDUNDENT_SIGN, 0))
      EVENT_LOG_TRACE(14, MGR, "MGR_S_AdoptUnsignedFiles: Can't sign [%s]\n", path);
  }
  // The markers of the files present, so that the guarded open keeps them.
  FILE* f = ml_fopen(install.c_str(), "ab");
  if (f) fclose(f);
  const struct {
    const char* pszPath;
    const char* pszMarker;
  } markers[] = {{szMGRInprogress, "created inprogress"},
                 {szMGRState, "created state"},
                 {szMGRConf, "created conf"},
                 {szMGRHistory, QVDB_INSTALL_MARKER_HISTORY}};
  for (const auto& m : markers)
    if (m.pszPath[0] && Exists(m.pszPath)) MGR_S_SetInstallTxt(m.pszMarker);
  return 1;
}

int MGR_S_CheckSignedFileBeforeUse(const char* pszPath) {
  // Only the files of the server's data folder are protected.
  if (!pszPath || !pszPath[0] || !szFilesPath[0] || strncmp(pszPath, szFilesPath, strlen(szFilesPath)) != 0) return 1;
  if (!FSI_REDUNDENT_S_CheckUsable(pszPath)) return 0;
  const int found = FSI_REDUNDENT_S_CheckFile(pszPath, 0, nullptr);
  if (!IsDamage(found)) return 1;
  // The general configuration is the operator's to edit by hand, and an edit
  // takes effect at the next start (the reader signs it again); a damaged
  // byte cannot be told from an edit, so the version found is kept aside
  // and the operator told before anything is written over it.
  if (strcmp(pszPath, szGeneralConfQuelmConf) == 0) return FSI_REDUNDENT_S_KeepEditedCopy(pszPath, found);
  return FSI_REDUNDENT_S_MoveDamagedAside(pszPath, found);
}

int MGR_S_MaySignAtStartUp(const char* pszPath) {
  if (!pszPath || !szFilesPath[0] || strncmp(pszPath, szFilesPath, strlen(szFilesPath)) != 0) return 1;
  return !IsDamage(FSI_REDUNDENT_S_CheckFile(pszPath, 0, nullptr));
}

int MGR_S_SyncRedundentConfigurationFiles(void) {
  int copied = 0;
  const char* const protectedFiles[] = {szMGRHistory, szMGRInprogress, szMGRState, szMGRConf, szUSERUsers_Enc,
                                        szGeneralConfQuelmConf};
  {
    ManagerFileLocks locks;
    // A folder or an unreadable file in place of a protected file or its
    // ".sig" stops the start: it is neither moved nor replaced.
    for (const char* path : protectedFiles)
      if (path[0] && !FSI_REDUNDENT_S_CheckUsable(path)) return 0;
    MGR_S_AdoptUnsignedFiles();
    for (const char* path : {szMGRHistory, szMGRInprogress, szMGRState, szMGRConf}) {
      int wasCopied = 0;
      if (!FSI_REDUNDENT_SyncRedundentConfigurationFile(path, nullptr, &wasCopied)) {
        EVENT_LOG_TRACE(14, MGR, "MGR_S_SyncRedundentConfigurationFiles: Can't FSI_REDUNDENT_SyncRedundentConfigurationFile on file [%s]\n",
                        path);
        continue;
      }
      if (path == szMGRInprogress)
        EVENT_LOG_TRACE(14, MGR, "MGR_S_SyncRedundentConfigurationFiles: We will not reset the BriskoServer Since inprogress doesn't requir reset (Although a copy happened) \n");
      else if (wasCopied)
        copied = 1;
    }
    // The users file and the general configuration are taken from a copy
    // only when their own signature fails: a valid local users file is never
    // replaced by whatever a location holds.
    for (const char* path : {szUSERUsers_Enc, szGeneralConfQuelmConf}) {
      if (!path[0] || FSI_REDUNDENT_SignatureFile(path, FSI_REDUNDENT_VERIFY, 0)) continue;
      int wasCopied = 0;
      if (!FSI_REDUNDENT_SyncRedundentConfigurationFile(path, nullptr, &wasCopied))
        EVENT_LOG_TRACE(14, MGR, "MGR_S_SyncRedundentConfigurationFiles: Can't FSI_REDUNDENT_SyncRedundentConfigurationFile on file [%s]\n",
                        path);
      else if (wasCopied)
        copied = 1;
    }
    MGR_flFilesWereRedundentReBuildIndex.store(1, std::memory_order_relaxed);
    // A damaged file that could not be moved aside must not be signed as
    // good by the refresh at the end of start-up.
    for (const char* path : protectedFiles)
      if (path[0] && IsDamage(FSI_REDUNDENT_S_CheckFile(path, 0, nullptr))) {
        EVENT_LOG_TRACE(18, MGR, "MGR_S_SyncRedundentConfigurationFiles: [%s] is still damaged; the start stops\n", path);
        return 0;
      }
    MGR_S_SignFilesWhenWritten();
  }
  if (!copied) return 1;
  GEN_flForceRedundentConfigurationFiles = 1;
  if (!MGR_S_RedundentConfigurationFiles(1))
    EVENT_LOG_TRACE(12, MGR, "MGR_S_SyncRedundentConfigurationFiles: Sorry, can't MGR_S_RedundentConfigurationFiles \n");
  GEN_flForceRedundentConfigurationFiles = 0;
  EVENT_LOG_TRACE(14, MGR, "MGR_S_SyncRedundentConfigurationFiles: Configuration files were copied from repository, we will reset \n");
  INI_S_Sleep(3000);
  MGR_flResetAppliance = 1;
  for (;;) INI_S_Sleep(100);
}
