// Catalog tests: a folder-backed repository, the pools the catalog uses, a
// synthetic descriptor tree and the walk a file-system reader makes over it.
#pragma once

#include "common/LogFixture.h"

#include "catalog/CatCache.h"
#include "catalog/CatalogInfo.h"
#include "foundation/FileHeaders.h"
#include "foundation/SkipList.h"
#include "service/Conf.h"
#include "volumes/FSTree.h"

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

namespace catalog_test {

class CatalogTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    FolderRepository::Get().Register(root / "repository");
    ASSERT_EQ(1, SKIP_LIST_S_Init());
    ASSERT_EQ(1, CONF_S_Init());
    ASSERT_EQ(1, AllocateFreeSectrosList());
    ASSERT_EQ(1, AllocateFreeFileInfoBlock());
    ASSERT_EQ(1, CATALOG_S_Init());
    ASSERT_EQ(1, CAT_CACHE_S_Init());
    CATALOG_pfnPingJob = nullptr;
  }
  void TearDown() override {
    CAT_CACHE_S_Flush();
    for (FS_FILE_INFO_ENTRY_def* fd : made) FreeFileInfoEntry(fd);
    made.clear();
    LoggingTest::TearDown();
  }
  // Makes the job's catalog folder, as the repository holds the job's folder.
  std::string Folder(int job) {
    const std::string jobFolder = FolderRepository::Get().FullPath("JOB" + std::to_string(job));
    mkdir(jobFolder.c_str(), 0777);
    mkdir((jobFolder + "/CATALOG").c_str(), 0777);
    return jobFolder + "/CATALOG/";
  }
  std::string File(int job, const std::string& name) { return ReadWholeFile(Folder(job) + name); }
  // A descriptor with a UTF-16 (or 8-bit) name.
  FS_FILE_INFO_ENTRY_def* Fd(const std::string& name, bool dir, QWORD inode, bool unicode = true) {
    FS_FILE_INFO_ENTRY_def* fd = GetFreeFileInfoEntry();
    if (!fd) return nullptr;
    made.push_back(fd);
    fd->wFlags = dir ? FS_FD_DIRECTORY : CATALOG_FLAG_FILE;
    fd->qwFileRefIndex = inode;
    fd->wFileRefSeq = 1;
    fd->dwSecurityId = 0x100 + static_cast<DWORD>(inode);
    fd->qwFileRealSize = dir ? 0 : inode * 1000;
    fd->sdwCreated = 1000000 + static_cast<INT>(inode);
    fd->sdwLastChanged = 2000000 + static_cast<INT>(inode);
    fd->sdwLastAccessed = 3000000 + static_cast<INT>(inode);
    fd->wAttributes = dir ? 0x10 : 0x20;
    SetName(fd, name, unicode);
    return fd;
  }
  static void SetName(FS_FILE_INFO_ENTRY_def* fd, const std::string& name, bool unicode) {
    memset(fd->abName, 0, sizeof fd->abName);
    for (size_t i = 0; i < name.size(); ++i) {
      if (unicode)
        fd->abName[2 * i] = static_cast<BYTE>(name[i]);
      else
        fd->abName[i] = static_cast<BYTE>(name[i]);
    }
  }
  static void AddDir(FS_FILE_INFO_ENTRY_def* parent, FS_FILE_INFO_ENTRY_def* d) {
    d->psParent = parent;
    d->qwParentRefIndex = parent->qwFileRefIndex;
    if (parent->psSubDir)
      AddTailNextDir(parent->psSubDir, d);
    else
      parent->psSubDir = d;
  }
  static void AddFile(FS_FILE_INFO_ENTRY_def* parent, FS_FILE_INFO_ENTRY_def* f) {
    f->psParent = parent;
    f->qwParentRefIndex = parent->qwFileRefIndex;
    AddTailNextFile(parent, f);
  }
  // root{A{A1{}, a1, a2}, B{}, f1} (inodes 5, 40, 41, 42, 43, 50, 60).
  FS_FILE_INFO_ENTRY_def* Tree() {
    FS_FILE_INFO_ENTRY_def* root = Fd("", true, 5);
    FS_FILE_INFO_ENTRY_def* a = Fd("A", true, 40);
    AddDir(root, a);
    AddDir(a, Fd("A1", true, 41));
    AddFile(a, Fd("a1", false, 42));
    AddFile(a, Fd("a2", false, 43));
    AddDir(root, Fd("B", true, 50));
    AddFile(root, Fd("f1", false, 60));
    return root;
  }
  // The reader's walk: a directory is scanned when reached, ended when left
  // after its sub-directories; the root is ended and saved last.
  static int Walk(CatalogInfo* c, FS_FILE_INFO_ENTRY_def* dir) {
    if (!CATALOG_S_OnScanDir(c, dir)) return 0;
    for (FS_FILE_INFO_ENTRY_def* d = dir->psSubDir; d; d = d->psNextDir)
      if (!Walk(c, d)) return 0;
    if (!CATALOG_S_OnScanDirEnd(c, dir)) return 0;
    return dir->psParent ? 1 : CATALOG_S_SaveRootDir(c, dir);
  }
  std::vector<FS_FILE_INFO_ENTRY_def*> made;
};

// The name of a descriptor read from a catalog (UTF-16 or 8-bit) as text.
inline std::string NameOf(const FS_FILE_INFO_ENTRY_def* fd, bool unicode = true) {
  std::string s;
  for (size_t i = 0; i + 1 < sizeof fd->abName; i += unicode ? 2 : 1) {
    if (!fd->abName[i] && (!unicode || !fd->abName[i + 1])) break;
    s += static_cast<char>(fd->abName[i]);
  }
  return s;
}

inline uint32_t U32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

}  // namespace catalog_test
