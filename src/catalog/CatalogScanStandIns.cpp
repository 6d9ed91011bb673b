// STAND-INS for the catalog store's scan callbacks and file-level access to
// security files, replaced in place when those subsystems land here.
#include "catalog/CatalogInfo.h"

#include "filesystems/Ntfs.h"
#include "foundation/EventLog.h"
#include "volumes/FSTree.h"

#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace {

// Passes the steps of a catalog scan to an observer, keeps a copy of the security file found when
// a root directory is saved, and reads file bytes by offset. The copies sit in a map shared under
// one lock; an opening by job IDs gets a fresh copy from it, whose entry job the read routine then
// uses. A scan must save its root before such an opening can succeed.
std::mutex g_securityLock;
// Copies of the security files of scanned jobs by (catalog job, entry job);
// guarded by g_securityLock.
std::map<std::pair<DWORD, DWORD>, FS_FILE_INFO_ENTRY_def*> g_securityFiles;

// Gives 0 for a missing catalog or entry, 1 when no callback is installed, so that a root is saved
// without an observer too, and otherwise the callback's own answer.
int Observe(int kind, CatalogInfo* c, FS_FILE_INFO_ENTRY_def* e) {
  if (!c || !e) return 0;
  if (!c->psObserver || !c->psObserver->pfnOnCallback) return 1;
  return c->psObserver->pfnOnCallback(c->psObserver->pvContext, kind, c, e);
}

}  // namespace

int CATALOG_S_OnScanDir(CatalogInfo* psCatalog, FS_FILE_INFO_ENTRY_def* psDirectory) {
  return Observe(CATALOG_SCAN_DIR, psCatalog, psDirectory);
}

int CATALOG_S_OnScanDirEnd(CatalogInfo* psCatalog, FS_FILE_INFO_ENTRY_def* psDirectory) {
  return Observe(CATALOG_SCAN_DIR_END, psCatalog, psDirectory);
}

int CATALOG_S_SaveRootDir(CatalogInfo* psCatalog, FS_FILE_INFO_ENTRY_def* psRoot) {
  const int answer = Observe(CATALOG_SCAN_SAVE_ROOT, psCatalog, psRoot);
  if (!answer) return 0;
  for (FS_FILE_INFO_ENTRY_def* f = psRoot->psNextFile; f; f = f->psNextFile) {
    // The low 48 bits alone are compared, so 0x0005000000000009 matches as well as 9.
    if ((f->qwFileRefIndex & 0xFFFFFFFFFFFFull) != 9) continue;
    FS_FILE_INFO_ENTRY_def* copy = CopyFDIntoNewFD(f);
    if (!copy) return 0;
    // The copy is kept after the scan, so it must not hold links into the scanned tree.
    copy->psNextDir = copy->psSubDir = copy->psParent = copy->psNextFile = nullptr;
    copy->psVolume = nullptr;
    copy->dwCatalogJobID = psCatalog->dwJobID;
    copy->dwEntryJobID = psCatalog->dwCatalogedJobID;
    std::lock_guard<std::mutex> g(g_securityLock);
    FS_FILE_INFO_ENTRY_def*& slot = g_securityFiles[{psCatalog->dwJobID, psCatalog->dwCatalogedJobID}];
    // A second save for the same pair of jobs replaces the first copy.
    if (slot) FreeFileInfoEntry(slot);
    slot = copy;
    break;
  }
  return answer;
}

FS_FILE_INFO_ENTRY_def* FLR_S_OpenSecurityFileByJobID(DWORD dwCatalogJobID, DWORD dwEntryJobID) {
  std::lock_guard<std::mutex> g(g_securityLock);
  // An entry job of 0 selects the catalog job itself.
  auto it = g_securityFiles.find({dwCatalogJobID, dwEntryJobID ? dwEntryJobID : dwCatalogJobID});
  if (it == g_securityFiles.end()) return nullptr;
  return CopyFDIntoNewFD(it->second);
}

void FLR_S_StandInForgetSecurityFiles(void) {
  std::lock_guard<std::mutex> g(g_securityLock);
  for (auto& kept : g_securityFiles) FreeFileInfoEntry(kept.second);
  g_securityFiles.clear();
}

DWORD FLR_S_Read(BYTE* pbDestination, FS_FILE_INFO_ENTRY_def* psFile, DWORD dwOffsetLow, DWORD dwOffsetHigh,
                 DWORD dwLength) {
  if (!pbDestination || !psFile || !dwLength) return 0;
  const QWORD offset = static_cast<QWORD>(dwOffsetHigh) << 32 | dwOffsetLow;
  const DWORD job = psFile->dwEntryJobID;
  BYTE scratch[NTFS_SECTOR_SIZE];
  DWORD done = 0;
  QWORD at = offset;
  // With 512-byte sectors, 1000 bytes at offset 700 take 324 from the scratch sector, 512 directly
  // at 1024 and 164 from the scratch sector again. A short read ends the loop, and the count so
  // far is returned.
  while (done < dwLength) {
    const DWORD inSector = static_cast<DWORD>(at % NTFS_SECTOR_SIZE);
    const DWORD left = dwLength - done;
    if (inSector || left < NTFS_SECTOR_SIZE) {
      // A partial sector goes through the scratch sector.
      if (NTFSReadFile(job, psFile, scratch, at - inSector, NTFS_SECTOR_SIZE) != NTFS_SECTOR_SIZE) break;
      DWORD take = NTFS_SECTOR_SIZE - inSector;
      if (take > left) take = left;
      memcpy(pbDestination + done, scratch + inSector, take);
      done += take;
      at += take;
      continue;
    }
    const DWORD whole = left / NTFS_SECTOR_SIZE * NTFS_SECTOR_SIZE;
    const DWORD got = NTFSReadFile(job, psFile, pbDestination + done, at, whole);
    done += got;
    at += got;
    if (got != whole) break;
  }
  return done;
}
