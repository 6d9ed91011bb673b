// The comparison of a chain's new full catalog with the earlier one, over
// two catalogs written by the full catalog's walk: the links of matched
// objects, the copied list of versions and the last-shown version.
#include "CatalogFixture.h"

#include "catalog/CatalogIncrement.h"
#include "foundation/HandleMgr.h"

namespace {

using namespace catalog_test;

class CompareTest : public CatalogTest {
 protected:
  void TearDown() override {
    for (CatalogInfo* c : {&earlier, &now})
      if (c->flOpen) CATALOG_S_Close(c, 1, 1, 1);
    CatalogTest::TearDown();
  }
  // root{A{a1}, f1, f2} as catalog `job`; the new one holds "zz" before f1
  // and a grown f2.
  void Write(CatalogInfo* c, int job, bool later) {
    Folder(job);
    mkdir((Folder(job) + "JOB" + std::to_string(job)).c_str(), 0777);
    ASSERT_EQ(1, CATALOG_S_Create(c, job, CATALOG_VOLUME_NTFS, 1, 0, 1700000000 + job, 5 + job));
    FS_FILE_INFO_ENTRY_def* root = Fd("", true, 5);
    FS_FILE_INFO_ENTRY_def* a = Fd("A", true, 40);
    AddDir(root, a);
    AddFile(a, Fd("a1", false, 41));
    if (later) AddFile(root, Fd("zz", false, 70));
    AddFile(root, Fd("f1", false, 60));
    FS_FILE_INFO_ENTRY_def* f2 = Fd("f2", false, 61);
    if (later) f2->qwFileRealSize += 1;
    AddFile(root, f2);
    ASSERT_EQ(1, Walk(c, root));
  }
  void AppendVersion(CatalogInfo* c, DWORD job) {
    CATALOG_INCREMENT_ENTRY_def e{};
    e.dwCatalogJobID.set(job);
    ASSERT_GE(HANDLE_MGR_lseek(c->iIncrementsHandle, 0, 2), 64);
    ASSERT_EQ(24, HANDLE_MGR_write(c->iIncrementsHandle, &e, sizeof e));
    ++c->dwIncCount;
  }
  CatalogEntry Record(CatalogInfo* c, DWORD id, int isFile) {
    CatalogEntry r;
    memset(&r, 0, sizeof r);
    EXPECT_EQ(1, CATALOG_ReadObject(c, id, &r, isFile));
    return r;
  }
  CatalogInfo earlier{};
  CatalogInfo now{};
};

// An earlier catalog of three versions: the new catalog lists those and its
// own (4); an unchanged file links with 0x800 and 0x8000, the grown one with
// 0x800 only, and a new file met first does not keep the following ones
// from being matched. A zero last-shown version leaves the new catalog's.
TEST_F(CompareTest, TheNewCatalogLinksItsObjectsAndTakesTheEarlierVersions) {
  for (const DWORD lastShown : {77u, 0u}) {
    SCOPED_TRACE(lastShown);
    const int first = lastShown ? 9 : 19;
    ASSERT_NO_FATAL_FAILURE(Write(&earlier, first, false));
    ASSERT_NO_FATAL_FAILURE(AppendVersion(&earlier, 21));
    ASSERT_NO_FATAL_FAILURE(AppendVersion(&earlier, 22));
    earlier.dwLastShownCatalogJobID = lastShown;
    ASSERT_NO_FATAL_FAILURE(Write(&now, first + 1, true));
    now.dwLastShownCatalogJobID = 55;
    ASSERT_EQ(1, CATALOG_S_CompareFullCatalogs(&earlier, &now, 1700000999));
    EXPECT_EQ(4u, now.dwIncCount);
    const std::string list = File(first + 1, "INCREMENTS.LST");
    ASSERT_EQ(64u + 4 * 24, list.size());
    EXPECT_EQ(static_cast<uint32_t>(first), U32(list, 64 + 4));
    EXPECT_EQ(21u, U32(list, 64 + 24 + 4));
    EXPECT_EQ(static_cast<uint32_t>(first + 1), U32(list, 64 + 72 + 4));
    EXPECT_EQ(1u, U32(list, 64 + 72 + 20));  // a full version
    EXPECT_EQ(lastShown ? lastShown : 55u, now.dwLastShownCatalogJobID);
    // New files: zz 0, f1 1, f2 2, a1 3; earlier: f1 0, f2 1, a1 2.
    const struct {
      DWORD id;
      WORD flags;
      DWORD older;
    } files[] = {{0, 0, CATALOG_NONE}, {1, 0x8800, 0}, {2, 0x0800, 1}, {3, 0x8800, 2}};
    for (const auto& f : files) {
      SCOPED_TRACE(f.id);
      const CatalogEntry r = Record(&now, f.id, 1);
      EXPECT_EQ(f.flags, r.wFlags.get() & 0x8800);
      EXPECT_EQ(f.older, r.dwOlderVersion.get());
    }
    CATALOG_S_Close(&earlier, 1, 1, 1);
    CATALOG_S_Close(&now, 1, 1, 1);
    earlier = CatalogInfo{};
    now = CatalogInfo{};
  }
}

}  // namespace
