// The changes forest: inserting re-read descriptors, joining subtrees that lie
// inside one another, the consistency check, object IDs from the catalog's
// inode index, and the descriptor limit.
#include "SeededDraws.h"
#include "CatalogFixture.h"

#include "catalog/Isorg.h"

#include <deque>
#include <set>

namespace {

using catalog_test::CatalogTest;

class ForestTest : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    ASSERT_EQ(1, ISORG_S_Init());
    forest = ISORG_S_CreateForest();
    ASSERT_NE(nullptr, forest);
    memset(&cat, 0, sizeof cat);
    cat.psInodeIndex = SKIP_LIST_S_InitList(CATALOG_INODE_MAX_LEVEL, nullptr, nullptr, nullptr, nullptr, 0);
    ASSERT_NE(nullptr, cat.psInodeIndex);
  }
  void TearDown() override {
    if (forest) ISORG_S_FreeForest(forest);
    for (FS_FILE_INFO_ENTRY_def* fd : handedOut) {
      RemoveBranch(fd);
      FreeFileInfoEntry(fd);
    }
    if (cat.psInodeIndex) SKIP_LIST_S_FreeList(cat.psInodeIndex);
    CatalogTest::TearDown();
  }
  // A descriptor the forest (or the test's tree) owns.
  FS_FILE_INFO_ENTRY_def* New(const char* name, bool dir, QWORD inode) {
    FS_FILE_INFO_ENTRY_def* fd = GetFreeFileInfoEntry();
    fd->qwFileRefIndex = inode;
    fd->wFlags = dir ? FS_FD_DIRECTORY : 0;
    for (size_t i = 0; name[i]; ++i) fd->abName[2 * i] = static_cast<BYTE>(name[i]);
    return fd;
  }
  void AddDir(FS_FILE_INFO_ENTRY_def* parent, FS_FILE_INFO_ENTRY_def* d) {
    d->psParent = parent;
    FS_FILE_INFO_ENTRY_def** l = &parent->psSubDir;
    while (*l) l = &(*l)->psNextDir;
    *l = d;
  }
  void AddFile(FS_FILE_INFO_ENTRY_def* parent, FS_FILE_INFO_ENTRY_def* f) {
    f->psParent = parent;
    FS_FILE_INFO_ENTRY_def** l = &parent->psNextFile;
    while (*l) l = &(*l)->psNextFile;
    *l = f;
  }
  void Know(QWORD inode, DWORD objectID) {
    known.emplace_back();
    CatalogInode& i = known.back();
    memset(&i, 0, sizeof i);
    i.dwObjectID.set(objectID);
    i.qwInode.set(inode);
    ASSERT_EQ(SKIP_LIST_OK, SKIP_LIST_S_Insert(cat.psInodeIndex, static_cast<DWORD>(inode),
                                               static_cast<DWORD>(inode >> 32), &i));
  }
  std::vector<FS_FILE_INFO_ENTRY_def*> Drain() {
    std::vector<FS_FILE_INFO_ENTRY_def*> out;
    while (FS_FILE_INFO_ENTRY_def* fd = ISORG_S_GetNextInForest(forest)) out.push_back(fd);
    handedOut.insert(handedOut.end(), out.begin(), out.end());
    return out;
  }
  static std::vector<QWORD> Chain(FS_FILE_INFO_ENTRY_def* first, bool dirs) {
    std::vector<QWORD> out;
    for (FS_FILE_INFO_ENTRY_def* x = first; x; x = dirs ? x->psNextDir : x->psNextFile) out.push_back(x->qwFileRefIndex);
    return out;
  }
  ISORG_FOREST_def* forest = nullptr;
  CatalogInfo cat;
  std::deque<CatalogInode> known;
  std::vector<FS_FILE_INFO_ENTRY_def*> handedOut;
};

// Two re-read directories one inside the other's subtree and a re-read file
// inside the first become one subtree: each inner root takes the place of its
// stale copy between the same siblings, with its own children; a root the
// catalog does not know keeps object ID -1.
TEST_F(ForestTest, RootsInsideOtherSubtreesTakeTheirStaleCopiesPlaces) {
  FS_FILE_INFO_ENTRY_def* a = New("a", true, 100);
  AddDir(a, New("x", true, 150));
  FS_FILE_INFO_ENTRY_def* staleB = New("b", true, 200);
  AddDir(a, staleB);
  AddDir(a, New("y", true, 250));
  AddFile(a, New("f1", false, 300));
  AddFile(a, New("f2", false, 350));
  AddFile(a, New("f3", false, 360));
  FS_FILE_INFO_ENTRY_def* b = New("b", true, 200);
  AddFile(b, New("g", false, 400));
  FS_FILE_INFO_ENTRY_def* f2 = New("f2", false, 350);
  f2->qwFileRealSize = 77;
  FS_FILE_INFO_ENTRY_def* lone = New("lone", false, 500);
  // The inner roots come first and last, so that both list orders are met.
  ASSERT_EQ(1, ISORG_S_InsertFD(forest, b));
  ASSERT_EQ(1, ISORG_S_InsertFD(forest, a));
  ASSERT_EQ(1, ISORG_S_InsertFD(forest, lone));
  ASSERT_EQ(1, ISORG_S_InsertFD(forest, f2));
  EXPECT_EQ(2u + 7u + 1u + 1u, forest->dwCount);
  ASSERT_NO_FATAL_FAILURE(Know(100, 7));
  ASSERT_NO_FATAL_FAILURE(Know(200, 9));
  ASSERT_EQ(1, ISORG_S_Orgenize(forest, &cat));
  EXPECT_EQ(0u, forest->dwPendingCount);
  EXPECT_EQ(0u, forest->psIndex->dwNodeCount);
  const std::vector<FS_FILE_INFO_ENTRY_def*> roots = Drain();
  ASSERT_EQ(2u, roots.size());
  EXPECT_EQ(a, roots[0]);
  EXPECT_EQ(7u, roots[0]->dwObjectID);
  EXPECT_EQ(lone, roots[1]);
  EXPECT_EQ(CATALOG_NONE, roots[1]->dwObjectID);
  EXPECT_EQ((std::vector<QWORD>{150, 200, 250}), Chain(a->psSubDir, true));
  EXPECT_EQ(b, a->psSubDir->psNextDir);
  EXPECT_EQ(a, b->psParent);
  EXPECT_EQ((std::vector<QWORD>{400}), Chain(b->psNextFile, false));
  EXPECT_EQ((std::vector<QWORD>{300, 350, 360}), Chain(a->psNextFile, false));
  EXPECT_EQ(f2, a->psNextFile->psNextFile);
  EXPECT_EQ(77u, a->psNextFile->psNextFile->qwFileRealSize);
  EXPECT_EQ(nullptr, ISORG_S_GetNextInForest(forest));
}

// A stale node that is the first of its kind under its parent is replaced
// through the parent's own link; a root whose subtree names the root itself
// again (a stale copy of its own inode) is left as it is.
TEST_F(ForestTest, FirstChildrenAreReplacedThroughTheParentsLink) {
  FS_FILE_INFO_ENTRY_def* a = New("a", true, 100);
  AddDir(a, New("b", true, 200));
  AddFile(a, New("f", false, 300));
  FS_FILE_INFO_ENTRY_def* b = New("b", true, 200);
  AddDir(b, New("a", true, 100));  // a stale copy of the outer root
  FS_FILE_INFO_ENTRY_def* f = New("f", false, 300);
  ASSERT_EQ(1, ISORG_S_InsertFD(forest, a));
  ASSERT_EQ(1, ISORG_S_InsertFD(forest, b));
  ASSERT_EQ(1, ISORG_S_InsertFD(forest, f));
  ASSERT_EQ(1, ISORG_S_Orgenize(forest, &cat));
  const std::vector<FS_FILE_INFO_ENTRY_def*> roots = Drain();
  ASSERT_EQ(1u, roots.size());
  EXPECT_EQ(b, a->psSubDir);
  EXPECT_EQ(f, a->psNextFile);
  EXPECT_EQ(a, f->psParent);
  EXPECT_EQ(100u, b->psSubDir->qwFileRefIndex);
  EXPECT_NE(a, b->psSubDir);
}

// A node and a pending root of one inode must agree in kind and name.
TEST_F(ForestTest, AFileAndADirectoryOrTwoNamesForOneInodeFailTheOrganisation) {
  struct Case {
    const char* what;
    const char* rootName;
    bool rootIsDir;
  } cases[] = {
      {"a directory seen as a file", "b", false},
      {"two names", "renamed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ISORG_FOREST_def* f = ISORG_S_CreateForest();
    ASSERT_NE(nullptr, f);
    FS_FILE_INFO_ENTRY_def* a = New("a", true, 100);
    AddDir(a, New("b", true, 200));
    ASSERT_EQ(1, ISORG_S_InsertFD(f, a));
    ASSERT_EQ(1, ISORG_S_InsertFD(f, New(c.rootName, c.rootIsDir, 200)));
    EXPECT_EQ(0, ISORG_S_ConssistencyCheck(f));
    EXPECT_EQ(0, ISORG_S_Orgenize(f, &cat));
    EXPECT_EQ(1, ISORG_S_FreeForest(f));
  }
}

// A re-read file with several links stands for the link of its name and
// parent: it takes that link's place in a re-read directory, while its other
// links there (another name in the same directory, the same name in another
// one) stay as they were listed; when no re-read directory lists its own
// link it is handed out as a root of its own. Either insertion order.
TEST_F(ForestTest, AFileWithSeveralLinksTakesOnlyTheNodeOfItsOwnLink) {
  struct Case {
    const char* what;
    QWORD rootParent;
    bool rootFirst;
  } cases[] = {
      {"its link listed, root inserted last", 100, false},
      {"its link listed, root inserted first", 100, true},
      {"its link in a directory not re-read", 999, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ISORG_FOREST_def* f = ISORG_S_CreateForest();
    ASSERT_NE(nullptr, f);
    FS_FILE_INFO_ENTRY_def* a = New("a", true, 100);
    FS_FILE_INFO_ENTRY_def* twin = New("twin", false, 300);
    FS_FILE_INFO_ENTRY_def* staleF = New("f", false, 300);
    AddFile(a, twin);
    AddFile(a, staleF);
    FS_FILE_INFO_ENTRY_def* b = New("b", true, 200);
    FS_FILE_INFO_ENTRY_def* otherF = New("f", false, 300);
    AddFile(b, otherF);
    FS_FILE_INFO_ENTRY_def* linked = New("f", false, 300);
    linked->qwParentRefIndex = c.rootParent;
    linked->qwFileRealSize = 6000;
    if (c.rootFirst) {
      ASSERT_EQ(1, ISORG_S_InsertLinkedFD(f, linked));
    }
    ASSERT_EQ(1, ISORG_S_InsertFD(f, a));
    ASSERT_EQ(1, ISORG_S_InsertFD(f, b));
    if (!c.rootFirst) {
      ASSERT_EQ(1, ISORG_S_InsertLinkedFD(f, linked));
    }
    EXPECT_EQ(1, ISORG_S_ConssistencyCheck(f));
    ASSERT_EQ(1, ISORG_S_Orgenize(f, &cat));
    std::vector<FS_FILE_INFO_ENTRY_def*> roots;
    while (FS_FILE_INFO_ENTRY_def* r = ISORG_S_GetNextInForest(f)) roots.push_back(r);
    handedOut.insert(handedOut.end(), roots.begin(), roots.end());
    EXPECT_EQ(twin, a->psNextFile);
    EXPECT_EQ(otherF, b->psNextFile);
    EXPECT_EQ(b, otherF->psParent);
    if (c.rootParent == 100) {
      EXPECT_EQ((std::set<FS_FILE_INFO_ENTRY_def*>{a, b}), std::set<FS_FILE_INFO_ENTRY_def*>(roots.begin(), roots.end()));
      EXPECT_EQ(linked, twin->psNextFile);
      EXPECT_EQ(a, linked->psParent);
    } else {
      EXPECT_EQ((std::set<FS_FILE_INFO_ENTRY_def*>{a, b, linked}),
                std::set<FS_FILE_INFO_ENTRY_def*>(roots.begin(), roots.end()));
      EXPECT_EQ(staleF, twin->psNextFile);
    }
    EXPECT_EQ(1, ISORG_S_FreeForest(f));
  }
  // Inserted as a file of one link, the same root still fails on the other
  // name.
  ISORG_FOREST_def* f = ISORG_S_CreateForest();
  ASSERT_NE(nullptr, f);
  FS_FILE_INFO_ENTRY_def* a = New("a", true, 100);
  AddFile(a, New("twin", false, 300));
  ASSERT_EQ(1, ISORG_S_InsertFD(f, a));
  ASSERT_EQ(1, ISORG_S_InsertFD(f, New("f", false, 300)));
  EXPECT_EQ(0, ISORG_S_Orgenize(f, &cat));
  EXPECT_EQ(1, ISORG_S_FreeForest(f));
}

// The same inode twice is refused (the descriptor stays the caller's); the
// limit holds at 524,287 descriptors and is passed at 524,288.
TEST_F(ForestTest, TheSameInodeTwiceIsRefusedAndTheLimitIsCounted) {
  FS_FILE_INFO_ENTRY_def* first = New("a", false, 42);
  FS_FILE_INFO_ENTRY_def* second = New("a", false, 42);
  ASSERT_EQ(1, ISORG_S_InsertFD(forest, first));
  EXPECT_EQ(0, ISORG_S_InsertFD(forest, second));
  FreeFileInfoEntry(second);
  EXPECT_EQ(1u, forest->dwPendingCount);
  EXPECT_EQ(1u, forest->dwCount);
  forest->dwCount = 524287;
  EXPECT_EQ(0, ISORG_S_ReachedMaxFDCount(forest));
  forest->dwCount = 524288;
  EXPECT_EQ(1, ISORG_S_ReachedMaxFDCount(forest));
  EXPECT_EQ(0, ISORG_S_ReachedMaxFDCount(nullptr));
  EXPECT_EQ(0, ISORG_S_InsertFD(nullptr, first));
  EXPECT_EQ(nullptr, ISORG_S_GetNextInForest(forest));  // nothing organised yet
}

}  // namespace

namespace {

// Forests with duplicate and nested inodes, of random kinds and names: the
// organisation either refuses them or hands out trees in which every
// descriptor stands once, each walk ending.
TEST_F(ForestTest, RandomForestsOrganiseIntoTreesOrFail) {
  catalog_test::SeededDraws next(12345);
  const char* names[] = {"a", "b", "c"};
  int organised = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    ISORG_FOREST_def* f = ISORG_S_CreateForest();
    ASSERT_NE(nullptr, f);
    DWORD inserted = 0;
    const unsigned roots = 1 + next(8);
    for (unsigned r = 0; r < roots; ++r) {
      FS_FILE_INFO_ENTRY_def* root = New(names[next(3)], next(4) != 0, 1 + next(12));
      if (root->wFlags & FS_FD_DIRECTORY) {
        const unsigned children = next(6);
        for (unsigned k = 0; k < children; ++k) {
          FS_FILE_INFO_ENTRY_def* child = New(names[next(3)], next(2) != 0, 1 + next(12));
          if (child->wFlags & FS_FD_DIRECTORY)
            AddDir(root, child);
          else
            AddFile(root, child);
        }
      }
      if (ISORG_S_InsertFD(f, root)) {
        ++inserted;
      } else {
        RemoveBranch(root);
        FreeFileInfoEntry(root);
      }
    }
    const DWORD descriptors = f->dwCount;
    if (ISORG_S_Orgenize(f, &cat)) {
      ++organised;
      std::set<FS_FILE_INFO_ENTRY_def*> seen;
      DWORD handed = 0;
      while (FS_FILE_INFO_ENTRY_def* top = ISORG_S_GetNextInForest(f)) {
        ++handed;
        EXPECT_EQ(nullptr, top->psParent);
        DWORD steps = 0;
        for (FS_FILE_INFO_ENTRY_def* x = top; x && steps <= descriptors; x = GotoNextEntry(top, x, 1), ++steps)
          EXPECT_TRUE(seen.insert(x).second);
        EXPECT_LE(steps, descriptors);
        RemoveBranch(top);
        FreeFileInfoEntry(top);
      }
      EXPECT_LE(handed, inserted);
      EXPECT_GE(handed, 1u);
    }
    EXPECT_EQ(1, ISORG_S_FreeForest(f));
  }
  EXPECT_GT(organised, 30);  // the joining is exercised, not only the refusal
}

}  // namespace
