// Versioned record updates of a catalog and the look-up list of the catalog
// job that made them, over a catalog written by the full catalog's walk.
#include "CatalogFixture.h"

#include "catalog/CatalogMerge.h"

namespace {

using namespace catalog_test;

constexpr DWORD kJob = 11;  // the catalog job that changes the catalog

class RecordsTest : public CatalogTest {
 protected:
  // root{A{A1{}, a1, a2}, B{}, f1, $Secure} as catalog 9 of snapshot 5:
  // directories root 0, A 1, B 2, A1 3; files f1 0, $Secure 1, a1 2, a2 3.
  void SetUp() override {
    CatalogTest::SetUp();
    Folder(9);
    ASSERT_EQ(1, CATALOG_S_Create(&cat, 9, CATALOG_VOLUME_NTFS, 1, 0, 1700000000, 5));
    FS_FILE_INFO_ENTRY_def* root = Tree();
    AddFile(root, Fd("$Secure", false, 9));
    ASSERT_EQ(1, Walk(&cat, root));
    cat.dwCurrentJobID = kJob;
    cat.dwCatalogedJobID = 6;
    // The catalog job's own sub-folder, as its job folder holds it.
    mkdir((Folder(9) + "JOB11").c_str(), 0777);
  }
  void TearDown() override {
    for (FS_FILE_INFO_ENTRY_def* fd : read) FreeFileInfoEntry(fd);
    if (cat.flOpen) CATALOG_S_Close(&cat, 1, 1, 1);
    CatalogTest::TearDown();
  }
  FS_FILE_INFO_ENTRY_def* Dir(DWORD id) { return Keep(CATALOG_ReadDir(&cat, id)); }
  FS_FILE_INFO_ENTRY_def* File(DWORD id) { return Keep(CATALOG_ReadFile(&cat, id)); }
  FS_FILE_INFO_ENTRY_def* Keep(FS_FILE_INFO_ENTRY_def* fd) {
    EXPECT_NE(nullptr, fd);
    if (fd) read.push_back(fd);
    return fd;
  }
  CatalogEntry Record(DWORD id, int isFile) {
    CatalogEntry r;
    memset(&r, 0, sizeof r);
    EXPECT_EQ(1, CATALOG_ReadObject(&cat, id, &r, isFile));
    return r;
  }
  static bool Same(const CatalogEntry& a, const CatalogEntry& b) { return memcmp(&a, &b, sizeof a) == 0; }
  DWORD ObjectOf(QWORD inode) {
    DWORD oid = CATALOG_NONE, parent = CATALOG_NONE;
    QWORD parentInode = 0;
    return CATALOG_S_GetObjectIDfromInode(&cat, inode, &oid, &parent, &parentInode) ? oid : CATALOG_NONE;
  }
  // The look-up list's entries as (object ID, kind).
  std::vector<std::pair<DWORD, DWORD>> Listed() {
    EXPECT_EQ(1, CATALOG_CloseIncrementalLookUpList(&cat));
    const std::string list = ReadWholeFile(Folder(9) + "JOB11/INCREMENT.LST");
    EXPECT_GE(list.size(), 64u);
    EXPECT_EQ(std::string(asFileHeaderArray[FILE_HEADER_CATALOG_INCREMENT_LIST].pszText), list.c_str());
    std::vector<std::pair<DWORD, DWORD>> out;
    for (size_t at = 64; at + 12 <= list.size(); at += 12) out.push_back({U32(list, at + 4), U32(list, at + 8)});
    return out;
  }
  CatalogInfo cat{};
  std::vector<FS_FILE_INFO_ENTRY_def*> read;
};

// Directory 1 updated while the next directory ID is 40: the former record
// is copied to 40 unchanged, 1 names 40 as its older version and takes the
// new version's fields; the copy flags never reach a new version.
TEST_F(RecordsTest, AnUpdateMovesTheFormerRecordToAFreshIDBehindIt) {
  cat.oNextDirID = 40;
  const CatalogEntry before = Record(1, 0);
  FS_FILE_INFO_ENTRY_def* a = Dir(1);
  a->sdwLastChanged = 123456;
  a->wFlags |= CATALOG_FLAG_FORMER_BASE | CATALOG_FLAG_UNCHANGED;
  ASSERT_EQ(1, CATALOG_S_UpdateObjectID(&cat, a, kJob));
  EXPECT_EQ(41u, cat.oNextDirID);
  EXPECT_TRUE(Same(before, Record(40, 0)));
  const CatalogEntry now = Record(1, 0);
  EXPECT_EQ(40u, now.dwOlderVersion.get());
  EXPECT_EQ(kJob, now.dwCatalogJobID.get());
  EXPECT_EQ(6u, now.dwSnapshotJobID.get());
  EXPECT_EQ(123456u, now.dwLastChanged.get());
  EXPECT_EQ(0, now.wFlags.get() & (CATALOG_FLAG_FORMER_BASE | CATALOG_FLAG_UNCHANGED));
  EXPECT_EQ(before.dwParent.get(), now.dwParent.get());
  EXPECT_EQ(before.dwSubDir.get(), now.dwSubDir.get());
  EXPECT_EQ(before.dwFile.get(), now.dwFile.get());
  EXPECT_EQ(before.dwNameReference.get(), now.dwNameReference.get());
}

// A delete marks; a second one writes nothing; a delete after this job's
// own update marks the former version at the object's ID.
TEST_F(RecordsTest, DeletesMarkOnceAndFallBackToTheFormerVersion) {
  FS_FILE_INFO_ENTRY_def* a1 = File(2);
  int marked = -1;
  ASSERT_EQ(1, CATALOG_S_DeleteObjectID(&cat, a1, kJob, &marked));
  EXPECT_EQ(1, marked);
  const CatalogEntry deleted = Record(2, 1);
  EXPECT_EQ(kJob, deleted.dwDeletedBy.get());
  EXPECT_EQ(CATALOG_NONE, ObjectOf(42));
  const DWORD files = cat.oNextFileID;
  ASSERT_EQ(1, CATALOG_S_DeleteObjectID(&cat, a1, kJob, &marked));
  EXPECT_EQ(0, marked);
  EXPECT_TRUE(Same(deleted, Record(2, 1)));
  EXPECT_EQ(files, cat.oNextFileID);

  FS_FILE_INFO_ENTRY_def* f1 = File(0);
  const CatalogEntry former = Record(0, 1);
  f1->qwFileRealSize = 999;
  ASSERT_EQ(1, CATALOG_S_UpdateObjectID(&cat, f1, kJob));
  ASSERT_EQ(1, CATALOG_S_DeleteObjectID(&cat, f1, kJob, &marked));
  EXPECT_EQ(1, marked);
  CatalogEntry expected = former;
  expected.dwDeletedBy.set(kJob);
  EXPECT_TRUE(Same(expected, Record(0, 1)));
}

// New objects go after the last sibling of their kind: the first file and
// the first directory through the parent's links, later ones through the
// predecessor's; the inode index names each with its parent.
TEST_F(RecordsTest, AddedObjectsAreLinkedAfterTheirPredecessors) {
  FS_FILE_INFO_ENTRY_def* b = Dir(2);
  struct Case {
    const char* name;
    bool dir;
    QWORD inode;
    int predecessor;  // index into the added ones, -1 the parent
    DWORD id;
  } cases[] = {
      {"n1", false, 70, -1, 4}, {"n2", false, 71, 0, 5}, {"d1", true, 72, -1, 4}, {"d2", true, 73, 2, 5},
  };
  std::vector<FS_FILE_INFO_ENTRY_def*> added;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FS_FILE_INFO_ENTRY_def* fd = Fd(c.name, c.dir, c.inode);
    FS_FILE_INFO_ENTRY_def* predecessor = c.predecessor < 0 ? b : added[c.predecessor];
    ASSERT_EQ(1, CATALOG_S_AddObjectID(&cat, b, predecessor, fd, kJob, 0));
    added.push_back(fd);
    EXPECT_EQ(c.id, fd->dwObjectID);
    const CatalogEntry r = Record(c.id, c.dir ? 0 : 1);
    EXPECT_EQ(2u, r.dwParent.get());
    EXPECT_EQ(kJob, r.dwCatalogJobID.get());
    EXPECT_EQ(CATALOG_NONE, r.dwOlderVersion.get());
    const CatalogEntry link = Record(predecessor->dwObjectID, predecessor == b ? 0 : (c.dir ? 0 : 1));
    if (!c.dir)
      EXPECT_EQ(c.id, link.dwFile.get());
    else if (predecessor == b)
      EXPECT_EQ(c.id, link.dwSubDir.get());
    else
      EXPECT_EQ(c.id, link.dwNextDir.get());
    EXPECT_EQ(c.id, ObjectOf(c.inode));
    EXPECT_EQ(c.name, NameOf(c.dir ? Dir(c.id) : File(c.id)));
  }
}

// The look-up list names each changed object and each ancestor once; the
// climb stops at the first ancestor already named; the security file never
// enters it nor sets the changes-recorded flag.
TEST_F(RecordsTest, TheLookUpListNamesChangesAndAncestorsOnce) {
  ASSERT_EQ(1, CATALOG_CreateIncrementalLookUpList(&cat));
  FS_FILE_INFO_ENTRY_def* secure = File(1);  // the root's second file
  ASSERT_EQ(9u, secure->qwFileRefIndex);
  ASSERT_EQ(1, CATALOG_AddToIncrementalLookUpList(&cat, secure, 0));
  EXPECT_EQ(0u, cat.flChangesRecorded);
  ASSERT_EQ(1, CATALOG_AddToIncrementalLookUpList(&cat, File(2), 0));  // a1: a1, A, root
  EXPECT_EQ(1u, cat.flChangesRecorded);
  ASSERT_EQ(1, CATALOG_AddToIncrementalLookUpList(&cat, File(3), 0));  // a2: A named already
  ASSERT_EQ(1, CATALOG_AddToIncrementalLookUpList(&cat, File(2), 0));  // a1 again
  ASSERT_EQ(1, CATALOG_AddToIncrementalLookUpList(&cat, Dir(3), 0));   // A1
  EXPECT_EQ((std::vector<std::pair<DWORD, DWORD>>{{2, 1}, {1, 2}, {0, 2}, {3, 1}, {3, 2}}), Listed());
}

// A new file that reuses a deleted file's record number waits on the delayed
// list; dumping it deletes the object that still holds the number, gives
// that object's parent a new version and lists both.
TEST_F(RecordsTest, AReusedRecordNumberDeletesItsFormerHolderWhenDumped) {
  ASSERT_EQ(1, CATALOG_CreateIncrementalLookUpList(&cat));
  FS_FILE_INFO_ENTRY_def* b = Dir(2);
  FS_FILE_INFO_ENTRY_def* reused = Fd("new", false, 42);
  ASSERT_EQ(1, CATALOG_S_AddObjectID(&cat, b, b, reused, kJob, 0));
  EXPECT_EQ(2u, ObjectOf(42));  // still a1 until the dump
  ASSERT_EQ(1, CATALOG_S_DumpDelayed(&cat));
  EXPECT_EQ(nullptr, cat.psDelayedInodes);
  EXPECT_EQ(reused->dwObjectID, ObjectOf(42));
  EXPECT_EQ(kJob, Record(2, 1).dwDeletedBy.get());
  const CatalogEntry a = Record(1, 0);
  EXPECT_EQ(kJob, a.dwCatalogJobID.get());
  EXPECT_NE(CATALOG_NONE, a.dwOlderVersion.get());
  EXPECT_EQ((std::vector<std::pair<DWORD, DWORD>>{{2, 1}, {1, 2}, {0, 2}}), Listed());
}

}  // namespace
