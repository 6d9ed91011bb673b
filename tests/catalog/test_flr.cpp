// File-level access: opening paths down from the logical views into a
// catalog's views, stepping directories, deleted names, versioned files of
// the history view, the resume index, the reconnection of a descriptor whose
// catalog was evicted, the catalog reference counter and the erasure's
// exclusion, and reading file data through the catalog's file-data reader in
// whole sectors.
#include "FlrFixture.h"

#include "foundation/DataList.h"
#include "volumes/FSTree.h"

#include <cstring>

namespace {

using namespace catalog_test;

// The counter alone: the shared takes count the actions running; the
// exclusive take answers them and then the complement of those that ended;
// an erasure that gives up while actions run leaves them to give back.
TEST(FlrCounter, TheExclusiveTakeAnswersTheActionsRunningThenTheirComplement) {
  EXPECT_EQ(1, FLR_S_TakeCatalogReference(0));
  EXPECT_EQ(2, FLR_S_TakeCatalogReference(0));
  EXPECT_EQ(2, FLR_S_TakeCatalogReference(1));
  EXPECT_EQ(-1, FLR_S_TakeCatalogReference(0));  // refused, nothing taken
  FLR_S_GiveCatalogReference(0);
  EXPECT_EQ(-2, FLR_S_TakeCatalogReference(1));
  FLR_S_GiveCatalogReference(0);
  EXPECT_EQ(-3, FLR_S_TakeCatalogReference(1));
  FLR_S_GiveCatalogReference(1);
  EXPECT_EQ(0, FLR_S_TakeCatalogReference(1));  // nothing runs
  EXPECT_EQ(-1, FLR_S_TakeCatalogReference(1));
  FLR_S_GiveCatalogReference(1);

  ASSERT_EQ(1, FLR_S_TakeCatalogReference(0));
  EXPECT_EQ(1, FLR_S_TakeCatalogReference(1));
  FLR_S_GiveCatalogReference(1);  // the erasure gave up
  FLR_S_GiveCatalogReference(0);  // the action ends later
  EXPECT_EQ(1, FLR_S_TakeCatalogReference(0));
  FLR_S_GiveCatalogReference(0);
  EXPECT_EQ(0, FLR_S_TakeCatalogReference(1));
  FLR_S_GiveCatalogReference(1);
}

TEST_F(FlrTest, PathsOpenFromTheLogicalViewsDownIntoTheCatalog) {
  FS_FILE_INFO_ENTRY_def* root = Get("\\");
  ASSERT_NE(nullptr, root);
  EXPECT_EQ(1u, root->flPersistent);
  EXPECT_EQ((std::vector<std::string>{"SRV1"}), Names(root));
  FS_FILE_INFO_ENTRY_def* views = Get(C("\\"));
  ASSERT_NE(nullptr, views);
  EXPECT_EQ((std::vector<std::string>{"current_image", "file_history", "differences", "all_snapshots"}), Names(views));

  const std::string path = C("\\current_image\\docs");
  FS_FILE_INFO_ENTRY_def* docs = Get(path);
  ASSERT_NE(nullptr, docs);
  EXPECT_EQ("docs", NameOf(docs, false));
  EXPECT_TRUE(docs->wFlags & FS_FD_DIRECTORY);
  EXPECT_EQ(1u, docs->flPersistent);
  EXPECT_EQ(static_cast<DWORD>(FLR_PATH_INTERNAL_ADVANCED), docs->dwPathType);
  ASSERT_NE(nullptr, docs->pbOpenedPath);
  EXPECT_EQ(path, std::string(reinterpret_cast<const char*>(docs->pbOpenedPath)));
  EXPECT_EQ((std::vector<std::string>{"report.txt"}), Names(docs));

  // The same path in UTF-16: names in UTF-16.
  const std::vector<BYTE> wide = U16(path + "\\report.txt");
  FS_FILE_INFO_ENTRY_def* report = Keep(FLR_S_GetNext(wide.data(), nullptr, FLR_PATH_INTERNAL_ADVANCED, 1, 0, nullptr));
  ASSERT_NE(nullptr, report);
  EXPECT_EQ("report.txt", NameOf(report, true));
  EXPECT_EQ(1u, report->flUnicode);

  EXPECT_EQ(nullptr, Get(C("\\current_image\\nothere")));
  EXPECT_EQ(nullptr, Get("\\SRV9\\Daily"));
  // Every descriptor inside the catalog counts in its cache entry: the views'
  // root, the four views stepped to, docs, the child stepped to and report.
  CAT_CACHE_ENTRY_def* e = CAT_CACHE_S_GetCacheCatalog(20, 0, 1);
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(8u, e->dwReferences.load());
  Close(report);
  EXPECT_EQ(7u, e->dwReferences.load());
}

TEST_F(FlrTest, DeletedFilesAreNamedSoAndVersionedFilesAreDirectoriesInTheHistoryView) {
  FS_FILE_INFO_ENTRY_def* v2 = Get(C("\\differences\\" + d2));
  ASSERT_NE(nullptr, v2);
  EXPECT_EQ((std::vector<std::string>{"docs", "README(deleted)"}), Names(v2));
  FS_FILE_INFO_ENTRY_def* docs = Get(C("\\differences\\" + d2 + "\\docs"));
  ASSERT_NE(nullptr, docs);
  FS_FILE_INFO_ENTRY_def* deleted = Next(docs);
  ASSERT_NE(nullptr, deleted);
  EXPECT_EQ("report(deleted).txt", NameOf(deleted, false));
  EXPECT_EQ(0u, deleted->flDeletedMark);

  FS_FILE_INFO_ENTRY_def* history = Get(C("\\file_history\\docs\\report.txt"));
  ASSERT_NE(nullptr, history);
  EXPECT_TRUE(history->wFlags & FS_FD_DIRECTORY);
  EXPECT_FALSE(history->wFlags & CATALOG_FLAG_FILE);
  EXPECT_EQ(3u, Names(history).size());  // made, deleted, made again
  FS_FILE_INFO_ENTRY_def* current = Get(C("\\current_image\\docs\\report.txt"));
  ASSERT_NE(nullptr, current);
  EXPECT_TRUE(current->wFlags & CATALOG_FLAG_FILE);
}

// Path types 1 and 2 number the children and pass over those up to the
// resume index; 3 and 4 ignore it.
TEST_F(FlrTest, TheResumeIndexPassesOverChildrenForTheInternalPathTypesOnly) {
  const std::string path = C("\\");
  const std::vector<std::string> all = Names(Get(path));
  ASSERT_EQ(4u, all.size());
  EXPECT_EQ(std::vector<std::string>(all.begin() + 2, all.end()), Names(Get(path), FLR_PATH_INTERNAL_ADVANCED, 2));
  EXPECT_EQ(all, Names(Get(path, FLR_PATH_SHARE_ADVANCED), FLR_PATH_SHARE_ADVANCED, 2));
  EXPECT_EQ((std::vector<std::string>{"SRV1"}), Names(Get("\\"), FLR_PATH_INTERNAL_ADVANCED, 0));
  EXPECT_TRUE(Names(Get("\\"), FLR_PATH_INTERNAL_ADVANCED, 1).empty());
}

// A descriptor whose catalog was evicted reopens its path on its next
// action; one whose path no longer opens fails.
TEST_F(FlrTest, AnEvictedCatalogsDescriptorReconnectsByItsPath) {
  FS_FILE_INFO_ENTRY_def* docs = Get(C("\\current_image\\docs"));
  FS_FILE_INFO_ENTRY_def* gone = Get(C("\\current_image\\docs"));
  ASSERT_NE(nullptr, docs);
  ASSERT_NE(nullptr, gone);
  const std::string elsewhere = C("\\current_image\\nothere");
  memcpy(gone->pbOpenedPath, elsewhere.c_str(), elsewhere.size() + 1);
  CAT_CACHE_S_Flush();
  EXPECT_EQ(nullptr, docs->psUnderlying);
  EXPECT_EQ((std::vector<std::string>{"report.txt"}), Names(docs));
  EXPECT_NE(nullptr, docs->psUnderlying);
  // docs and the child stepped to count in the new entry; the cut copy not.
  EXPECT_EQ(2u, CAT_CACHE_S_GetCacheCatalog(20, 0, 1)->dwReferences.load());
  EXPECT_EQ(nullptr, Next(gone));
  EXPECT_TRUE(TraceHas("FLR_S_PerformAction: failed to reconnect persistent FD."));
}

TEST_F(FlrTest, WhileAnErasureHoldsTheCounterOpensAndReadsAreRefusedAndClosesWork) {
  FS_FILE_INFO_ENTRY_def* report = Get(C("\\current_image\\docs\\report.txt"));
  FS_FILE_INFO_ENTRY_def* docs = Get(C("\\current_image\\docs"));
  ASSERT_NE(nullptr, report);
  ASSERT_NE(nullptr, docs);
  ASSERT_EQ(0, FLR_S_TakeCatalogReference(1));
  EXPECT_EQ(nullptr, Get(C("\\current_image\\docs")));
  EXPECT_EQ(nullptr, Next(docs));
  BYTE buffer[16];
  EXPECT_EQ(0, FLR_S_Read(buffer, report, 0, 0, sizeof buffer));
  DWORD count = 7, size = 7;
  EXPECT_EQ(0, FLR_S_GetAclForFD(report, 0, sizeof buffer, buffer, &count, &size));
  EXPECT_EQ(7u, count);
  FLR_DIR_DATA_def data;
  EXPECT_EQ(0, FLR_S_GetDirectoryData(docs, &data));
  Close(report);
  FLR_S_GiveCatalogReference(1);
  EXPECT_NE(nullptr, Get(C("\\current_image\\docs")));
}

// ---------------------------------------------------------------------------
// File data: a reader that records the ranges asked and gives a pattern.

struct Range {
  QWORD qwAt;
  DWORD dwLength;
  bool operator==(const Range&) const = default;
};
std::vector<Range> g_ranges;  // written on the scan thread while the test waits
int g_failingCall = -1;

BYTE Pattern(QWORD at) { return static_cast<BYTE>(at * 7 + (at >> 9)); }

DWORD RecordingReader(DWORD, FS_FILE_INFO_ENTRY_def*, BYTE* to, QWORD at, DWORD length) {
  const int call = static_cast<int>(g_ranges.size());
  g_ranges.push_back({at, length});
  if (call == g_failingCall) return 0;
  for (DWORD i = 0; i < length; ++i) to[i] = Pattern(at + i);
  return length;
}

class FlrRead : public FlrTest {
 protected:
  void SetUp() override {
    FlrTest::SetUp();
    if (HasFatalFailure()) return;
    report = Get(C("\\current_image\\docs\\report.txt"));
    ASSERT_NE(nullptr, report);
    ASSERT_EQ(40000u, report->qwFileRealSize);
    ASSERT_NE(nullptr, Catalog());
    Catalog()->pfnReadFile = RecordingReader;
    g_ranges.clear();
    g_failingCall = -1;
  }
  FS_FILE_INFO_ENTRY_def* report = nullptr;
};

TEST_F(FlrRead, ReadsAskTheReaderForWholeSectorsAndStopAtTheEnd) {
  const struct Case {
    QWORD at;
    DWORD length;
    int failing;
    int delivered;
    std::vector<Range> asked;
  } cases[] = {
      {100, 1000, -1, 1000, {{0, 512}, {512, 512}, {1024, 512}}},
      {0, 1000, -1, 1000, {{0, 512}, {512, 512}}},
      {0, 1000, 1, 512, {{0, 512}, {512, 512}}},  // a failed last partial sector is only logged
      {0, 1024, -1, 1024, {{0, 1024}}},
      {511, 1, -1, 1, {{0, 512}}},
      {16380, 20000, -1, 20000, {{15872, 512}, {16384, 19968}, {36352, 512}}},
      {39990, 100, -1, 10, {{39936, 512}}},  // cut at the end of the file
      {39424, 4096, -1, 576, {{39424, 512}, {39936, 512}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.at) + "+" + std::to_string(c.length));
    g_ranges.clear();
    g_failingCall = c.failing;
    std::vector<BYTE> buffer(c.length + 16, 0xEE);
    ASSERT_EQ(c.delivered, FLR_S_Read(buffer.data(), report, static_cast<DWORD>(c.at), 0, c.length));
    EXPECT_EQ(c.asked, g_ranges);
    for (int i = 0; i < c.delivered; ++i) ASSERT_EQ(Pattern(c.at + i), buffer[i]) << i;
    EXPECT_EQ(0xEE, buffer[c.delivered]);
  }
}

TEST_F(FlrRead, NothingIsReadAtOrPastTheEndOrFromADirectory) {
  BYTE buffer[2048];
  EXPECT_EQ(-1, FLR_S_Read(buffer, report, 40000, 0, 10));
  EXPECT_EQ(-1, FLR_S_Read(buffer, report, 0, 1, 10));  // 4 GiB on
  EXPECT_TRUE(g_ranges.empty());
  EXPECT_EQ(-1, FLR_S_Read(buffer, Get(C("\\current_image\\docs")), 0, 0, 10));
  // A failed sector in the middle of a read fails it.
  g_failingCall = 2;
  EXPECT_EQ(-1, FLR_Read(buffer, report, 100, 1000));
}

// The security descriptor's pieces served by offset and length.
TEST_F(FlrTest, TheSecurityDescriptorIsServedFromItsPieces) {
  ASSERT_EQ(1, DATA_LIST_S_Init());
  FS_FILE_INFO_ENTRY_def* fd = GetFreeFileInfoEntry();
  ASSERT_NE(nullptr, fd);
  DATA_LIST_CHUNK_def** tail = &fd->psSecurityDescriptor;
  std::vector<BYTE> whole;
  for (DWORD length : {100u, 200u, 50u}) {
    auto* piece = static_cast<DATA_LIST_CHUNK_def*>(MEM_S_GetChunk(&DATA_LIST_sDataListPool));
    ASSERT_NE(nullptr, piece);
    piece->pNext = nullptr;
    piece->dwOffset = 3;
    piece->dwLength = length;
    for (DWORD i = 0; i < length; ++i) {
      piece->abData[3 + i] = static_cast<BYTE>(whole.size() * 3 + 1);
      whole.push_back(piece->abData[3 + i]);
    }
    *tail = piece;
    tail = &piece->pNext;
  }
  const struct {
    DWORD at, length, count;
  } cases[] = {{150, 120, 120}, {150, 200, 200}, {350, 10, 0}, {0, 0, 0}, {340, 100, 10}, {99, 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    std::vector<BYTE> out(c.length + 1, 0);
    ASSERT_EQ(c.count, FLR_GetAclData(fd, c.at, c.length, out.data()));
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.count, whole.begin() + c.at));
  }
  FreeFileInfoEntry(fd);
  // A node of the logical views has none.
  FS_FILE_INFO_ENTRY_def* root = Get("\\");
  ASSERT_NE(nullptr, root);
  DWORD size = 5;
  EXPECT_EQ(0, FLR_S_GetAclForFD(root, 0, 0, nullptr, nullptr, &size));
  EXPECT_EQ(5u, size);
}

}  // namespace
