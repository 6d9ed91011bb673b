// Persistent copies of catalog nodes: the ten back links of a node, the
// reconnection by opened path of a copy whose node went with its catalog,
// and a copy that has no path to reconnect by.
#include "ViewsFixture.h"

#include <algorithm>

namespace {

using namespace catalog_test;

// The path opening a reconnection goes through: the catalog of job 20 got
// from the cache and the path opened in its views.
FS_FILE_INFO_ENTRY_def* ReopenInCatalog20(const BYTE* path, DWORD, DWORD) {
  CAT_CACHE_ENTRY_def* e = CAT_CACHE_S_GetFromCacheAndLock(20);
  if (!e) return nullptr;
  int history = 0;
  FS_FILE_INFO_ENTRY_def* node = CATALOG_S_OpenObject(e, path, &history, nullptr, nullptr);
  CAT_CACHE_S_UnlockEntry(e);
  return node;
}

class PersistentFd : public ViewsTest {
 protected:
  void SetUp() override {
    ViewsTest::SetUp();
    SHARE_S_SetReopenHook(ReopenInCatalog20);
  }
  void TearDown() override {
    for (FS_FILE_INFO_ENTRY_def* c : copies) {
      SHARE_S_FreePersistentFD(c);
      FreeFileInfoEntry(c);
    }
    SHARE_S_SetReopenHook(nullptr);
    ViewsTest::TearDown();
  }
  FS_FILE_INFO_ENTRY_def* Copy(FS_FILE_INFO_ENTRY_def* node, const std::string& path = "") {
    FS_FILE_INFO_ENTRY_def* c = SHARE_S_CreatePersistentFD(node);
    if (!c) return nullptr;
    c->psUnderlying = node;
    if (!path.empty()) {
      paths.push_back(U16(path));
      c->pbOpenedPath = paths.back().data();
      c->flUnicode = 1;
    }
    copies.push_back(c);
    return c;
  }
  void Close(FS_FILE_INFO_ENTRY_def* c) {
    SHARE_S_FreePersistentFD(c);
    FreeFileInfoEntry(c);
    copies.erase(std::find(copies.begin(), copies.end(), c));
  }
  std::vector<FS_FILE_INFO_ENTRY_def*> copies;
  std::vector<std::vector<BYTE>> paths;
};

TEST_F(PersistentFd, TenCopiesOfANodeAndTheEleventh) {
  FS_FILE_INFO_ENTRY_def* docs = Open("\\current_image\\docs");
  ASSERT_NE(nullptr, docs);
  for (int i = 0; i < FS_FD_BACK_LINKS; ++i) ASSERT_NE(nullptr, Copy(docs)) << i;
  EXPECT_EQ(nullptr, SHARE_S_CreatePersistentFD(docs));
  FS_FILE_INFO_ENTRY_def* third = copies[2];
  EXPECT_EQ(1u, third->flPersistent);
  EXPECT_EQ("docs", NameOf(third));
  Close(third);
  FS_FILE_INFO_ENTRY_def* again = Copy(docs);
  ASSERT_NE(nullptr, again);
  EXPECT_EQ(again, docs->apsBackLinks[2]);
}

TEST_F(PersistentFd, ACopyReconnectsByItsPathAfterItsCatalogWasEvicted) {
  paths.reserve(8);
  const std::string path = "\\all_snapshots\\" + d1 + "\\docs";
  FS_FILE_INFO_ENTRY_def* docs = Open(path);
  ASSERT_NE(nullptr, docs);
  FS_FILE_INFO_ENTRY_def* copy = Copy(docs, path);
  FS_FILE_INFO_ENTRY_def* bare = Copy(Open("\\current_image\\docs"));
  ASSERT_NE(nullptr, copy);
  ASSERT_NE(nullptr, bare);
  EXPECT_EQ(copy, SHARE_S_ReconnectPersistentFD(copy));  // still linked: unchanged
  // The catalog leaves the cache: its tree is freed and the copies are cut.
  CAT_CACHE_S_UnlockEntry(entry);
  entry = nullptr;
  ASSERT_EQ(1, CAT_CACHE_S_CloseCacheCatalog(CAT_CACHE_S_GetCacheCatalog(20, 0, 1), 0));
  EXPECT_EQ(nullptr, copy->psUnderlying);
  EXPECT_EQ(nullptr, copy->psSubDir);
  EXPECT_EQ(nullptr, bare->psUnderlying);
  // The next use reopens the path and links the copy to the new node.
  ASSERT_EQ(copy, SHARE_S_ReconnectPersistentFD(copy));
  ASSERT_NE(nullptr, copy->psUnderlying);
  int linked = 0;
  for (FS_FILE_INFO_ENTRY_def* b : copy->psUnderlying->apsBackLinks) linked += b == copy;
  EXPECT_EQ(1, linked);
  // Listing through the copy reads the new node's children.
  entry = CAT_CACHE_S_GetFromCacheAndLock(20);
  ASSERT_NE(nullptr, entry);
  EXPECT_EQ((std::vector<std::string>{"report.txt"}), List(copy));
  // A copy without an opened path has nothing to reconnect by.
  EXPECT_EQ(nullptr, SHARE_S_ReconnectPersistentFD(bare));
  // A path that no longer opens leaves the copy unlinked.
  paths.push_back(U16("\\all_snapshots\\" + d1 + "\\nothing"));
  bare->pbOpenedPath = paths.back().data();
  EXPECT_EQ(nullptr, SHARE_S_ReconnectPersistentFD(bare));
  EXPECT_EQ(nullptr, SHARE_S_ReconnectPersistentFD(nullptr));
}

}  // namespace
