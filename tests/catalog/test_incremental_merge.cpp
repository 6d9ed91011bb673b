// The merge of a changes forest into a catalog, over a catalog written by the
// full catalog's walk and forests built as the NTFS reader hands them over:
// renamed and reused records, the files limit of a directory, and the
// version entry that only a whole append counts.
#include "CatalogFixture.h"

#include "catalog/CatCache.h"
#include "catalog/CatalogIncrement.h"
#include "catalog/CatalogMerge.h"
#include "catalog/CatalogViews.h"
#include "foundation/FileHeaders.h"

#include <set>

namespace {

using namespace catalog_test;

constexpr DWORD kJob = 11;  // the catalog job that merges

class MergeTest : public CatalogTest {
 protected:
  // root{A{A1{}, a1, a2}, B{}, f1, $Secure} as catalog 9 of snapshot 5:
  // directories root 0, A 1, B 2, A1 3; files f1 0, $Secure 1, a1 2, a2 3.
  void SetUp() override {
    CatalogTest::SetUp();
    ASSERT_EQ(1, ISORG_S_Init());
    Folder(9);
    ASSERT_EQ(1, CATALOG_S_Create(&cat, 9, CATALOG_VOLUME_NTFS, 1, 0, 1700000000, 5));
    FS_FILE_INFO_ENTRY_def* root = Fd("", true, 5);
    FS_FILE_INFO_ENTRY_def* a = Fd("A", true, 40);
    AddDir(root, a);
    AddDir(a, Fd("A1", true, 41));
    AddFile(a, Fd("a1", false, 42));
    AddFile(a, Fd("a2", false, 43));
    AddDir(root, Fd("B", true, 50));
    AddFile(root, Fd("f1", false, 60));
    AddFile(root, Fd("$Secure", false, 9));
    ASSERT_EQ(1, Walk(&cat, root));
    cat.dwCurrentJobID = kJob;
    cat.dwCatalogedJobID = 6;
    mkdir((Folder(9) + "JOB11").c_str(), 0777);
  }
  void TearDown() override {
    if (cat.flOpen) CATALOG_S_Close(&cat, 1, 1, 1);
    CatalogTest::TearDown();
  }
  // A descriptor the forest owns (the fixture does not free it).
  FS_FILE_INFO_ENTRY_def* New(const std::string& name, bool dir, QWORD inode) {
    FS_FILE_INFO_ENTRY_def* fd = Fd(name, dir, inode);
    made.pop_back();
    return fd;
  }
  // The re-read record of directory A with these children.
  FS_FILE_INFO_ENTRY_def* ReadA(const std::vector<std::pair<std::string, QWORD>>& files) {
    FS_FILE_INFO_ENTRY_def* a = New("A", true, 40);
    a->qwParentRefIndex = 5;
    AddDir(a, New("A1", true, 41));
    for (const auto& f : files) AddFile(a, New(f.first, false, f.second));
    return a;
  }
  int Merge(const std::vector<FS_FILE_INFO_ENTRY_def*>& roots) {
    ISORG_FOREST_def* forest = ISORG_S_CreateForest();
    EXPECT_NE(nullptr, forest);
    for (FS_FILE_INFO_ENTRY_def* r : roots) EXPECT_EQ(1, ISORG_S_InsertFD(forest, r));
    EXPECT_EQ(1, ISORG_S_Orgenize(forest, &cat));
    const int result = CATALOG_S_IncrementCatalog(&cat, forest, 1700000600);
    ISORG_S_FreeForest(forest);
    return result;
  }
  DWORD ObjectOf(QWORD inode) {
    DWORD oid = CATALOG_NONE, parent = CATALOG_NONE;
    QWORD parentInode = 0;
    return CATALOG_S_GetObjectIDfromInode(&cat, inode, &oid, &parent, &parentInode) ? oid : CATALOG_NONE;
  }
  CatalogEntry Record(DWORD id, int isFile) {
    CatalogEntry r;
    memset(&r, 0, sizeof r);
    EXPECT_EQ(1, CATALOG_ReadObject(&cat, id, &r, isFile));
    return r;
  }
  // The paths of the objects that are not deleted.
  std::set<std::string> Live() {
    std::set<std::string> out;
    FS_FILE_INFO_ENTRY_def* root = CATALOG_ReadDir(&cat, 0);
    EXPECT_NE(nullptr, root);
    if (!root) return out;
    EXPECT_EQ(1, CATALOG_S_ReadAllChildren(&cat, root, 1, 0));
    std::vector<std::pair<FS_FILE_INFO_ENTRY_def*, std::string>> pending{{root, ""}};
    while (!pending.empty()) {
      auto [d, prefix] = pending.back();
      pending.pop_back();
      for (FS_FILE_INFO_ENTRY_def* f = d->psNextFile; f; f = f->psNextFile) out.insert(prefix + NameOf(f));
      for (FS_FILE_INFO_ENTRY_def* s = d->psSubDir; s; s = s->psNextDir) {
        out.insert(prefix + NameOf(s) + "/");
        pending.push_back({s, prefix + NameOf(s) + "/"});
      }
    }
    CATALOG_S_ClearBranch(root, 1, 0);
    FreeFileInfoEntry(root);
    return out;
  }
  // The version entries of "INCREMENTS.LST": (catalog job, changes flag).
  std::vector<std::pair<DWORD, DWORD>> Versions() {
    const std::string list = File(9, "INCREMENTS.LST");
    std::vector<std::pair<DWORD, DWORD>> out;
    for (size_t at = 64; at + 24 <= list.size(); at += 24) out.push_back({U32(list, at + 4), U32(list, at + 16)});
    return out;
  }
  CatalogInfo cat{};
};

// A file renamed inside its re-read directory: the former object is marked
// deleted by the merging job, the new name is appended after the directory's
// last file and takes the inode's index entry, and the directory gets a new
// version; the entry of the version says changes were recorded.
TEST_F(MergeTest, ARenamedFileIsDeletedAndAppendedAfterItsParentsLastFile) {
  ASSERT_EQ(1, Merge({ReadA({{"renamed", 42}, {"a2", 43}})}));
  EXPECT_EQ((std::set<std::string>{"A/", "A/A1/", "A/a2", "A/renamed", "B/", "f1", "$Secure"}), Live());
  EXPECT_EQ(kJob, Record(2, 1).dwDeletedBy.get());
  const DWORD added = ObjectOf(42);
  ASSERT_NE(CATALOG_NONE, added);
  EXPECT_NE(2u, added);
  EXPECT_EQ(added, Record(3, 1).dwFile.get());  // after a2, the last file
  const CatalogEntry a = Record(1, 0);
  EXPECT_EQ(kJob, a.dwCatalogJobID.get());
  EXPECT_NE(CATALOG_NONE, a.dwOlderVersion.get());
  EXPECT_EQ(2u, cat.dwIncCount);
  EXPECT_EQ((std::vector<std::pair<DWORD, DWORD>>{{9, 1}, {kJob, 1}}), Versions());
}

// A new file in the root that reuses the record number of a2, deleted in
// the same snapshot: its index entry waits until a2's object is deleted and
// then names the new object.
TEST_F(MergeTest, AReusedRecordNumberIsIndexedAfterTheDeletion) {
  FS_FILE_INFO_ENTRY_def* root = New("", true, 5);
  AddDir(root, New("A", true, 40));
  AddDir(root, New("B", true, 50));
  AddFile(root, New("f1", false, 60));
  AddFile(root, New("$Secure", false, 9));
  AddFile(root, New("n", false, 43));
  ASSERT_EQ(1, Merge({root, ReadA({{"a1", 42}})}));
  EXPECT_EQ((std::set<std::string>{"A/", "A/A1/", "A/a1", "B/", "f1", "$Secure", "n"}), Live());
  EXPECT_EQ(kJob, Record(3, 1).dwDeletedBy.get());
  const DWORD n = ObjectOf(43);
  ASSERT_NE(CATALOG_NONE, n);
  EXPECT_NE(3u, n);
  EXPECT_EQ(0u, Record(n, 1).dwDeletedBy.get());
}

// The version entry: with nothing changed it is appended with changes flag
// 0; when it can't be written the merge fails and "IncCount" stays, so the
// catalog still opens with the versions its list holds.
TEST_F(MergeTest, OnlyAWholeVersionEntryRaisesTheVersionCount) {
  FS_FILE_INFO_ENTRY_def* f1 = New("f1", false, 60);
  f1->qwParentRefIndex = 5;
  ASSERT_EQ(1, Merge({f1}));
  EXPECT_EQ(2u, cat.dwIncCount);
  EXPECT_EQ((std::vector<std::pair<DWORD, DWORD>>{{9, 1}, {kJob, 0}}), Versions());

  ASSERT_EQ(1, File_CloseFileInRepository(cat.iIncrementsHandle, 0));
  cat.iIncrementsHandle = -1;
  f1 = New("f1", false, 60);
  f1->qwParentRefIndex = 5;
  EXPECT_EQ(0, Merge({f1}));
  EXPECT_EQ(2u, cat.dwIncCount);
  ASSERT_EQ(1, CATALOG_S_Close(&cat, 1, 1, 1));
  CatalogInfo again{};
  ASSERT_EQ(1, CATALOG_S_Open(&again, 9, 0));
  EXPECT_EQ(2u, again.dwIncCount);
  EXPECT_EQ(Versions().size(), again.dwIncCount);
  CATALOG_S_Close(&again, 1, 1, 0);
}

// A re-read directory holding more than 20,480 files fails the merge with
// the limit flag, and no version entry is appended.
TEST_F(MergeTest, ADirectoryOverTheFilesLimitFailsTheMerge) {
  std::vector<std::pair<std::string, QWORD>> listing{{"a1", 42}, {"a2", 43}};
  for (DWORD i = 0; listing.size() < 20481; ++i) listing.push_back({"x" + std::to_string(i), 100000 + i});
  EXPECT_EQ(0, Merge({ReadA(listing)}));
  EXPECT_EQ(1u, cat.flLimitReached);
  EXPECT_EQ(1u, cat.dwIncCount);
  EXPECT_EQ(1u, Versions().size());
}

// The views hold the catalog in the cache while the catalog job merges
// through its own record of it. Directory A grows to ten files, more than the
// catalog held objects of either kind when the views read it: once the views
// take the new version, A opens in both versions with all its files.
TEST_F(MergeTest, TheViewsReadADirectoryThatGrewPastTheCatalogsFormerObjectCounts) {
  CAT_CACHE_ENTRY_def* e = CAT_CACHE_S_GetFromCacheAndLock(9);
  ASSERT_NE(nullptr, e);
  EXPECT_NE(nullptr, CATALOG_CreateVersionRoot(e));
  CAT_CACHE_S_UnlockEntry(e);

  std::vector<std::pair<std::string, QWORD>> listing{{"a1", 42}, {"a2", 43}};
  for (QWORD i = 0; listing.size() < 10; ++i) listing.push_back({"x" + std::to_string(i), 70 + i});
  ASSERT_EQ(1, Merge({ReadA(listing)}));
  ASSERT_EQ(1, CATALOG_S_Close(&cat, 1, 1, 1));

  e = CAT_CACHE_S_GetFromCacheAndLock(9);
  ASSERT_NE(nullptr, e);
  EXPECT_NE(nullptr, CATALOG_UpdateVersionRoot(e));
  const BYTE path[] = {'\\', 0, 'A', 0, 0, 0};
  for (DWORD version : {9u, kJob}) {
    SCOPED_TRACE(version);
    FS_FILE_INFO_ENTRY_def* a = CATALOG_OpenByJobID(e->psCatalog, path, version, 1700000600, 0, nullptr);
    EXPECT_NE(nullptr, a);
    if (!a) continue;  // not ASSERT: the entry is unlocked below
    size_t files = 0;
    for (FS_FILE_INFO_ENTRY_def* f = (a->psNewestVersion ? a->psNewestVersion : a)->psNextFile; f; f = f->psNextFile)
      ++files;
    EXPECT_EQ(10u, files);
  }
  CAT_CACHE_S_UnlockEntry(e);
}

}  // namespace
