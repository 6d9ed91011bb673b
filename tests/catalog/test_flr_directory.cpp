// Directory data of file-level access: the two dot entries first, the status
// records, deleted names and versioned files, view folders, the resume
// point, names cut to 258 bytes, block counts, and a directory of 25,000
// children listed in pieces.
#include "FlrFixture.h"

#include "volumes/FSTree.h"

#include <ctime>
#include <map>

namespace {

using namespace catalog_test;

struct Entry {
  std::string name;
  DWORD number;
  FLR_STATUS_def status;
};

class FlrDirectory : public FlrTest {
 protected:
  // The entries a request hands out (8-bit names unless flUnicode).
  static std::vector<Entry> Entries(const FLR_DIR_DATA_def& d, bool unicode = false) {
    std::vector<Entry> out;
    for (FLR_DIR_ENTRY_def* e = d.psFirst; e; e = e->psNext) {
      Entry x;
      for (size_t i = 0; i + 1 < sizeof e->abName; i += unicode ? 2 : 1) {
        if (!e->abName[i] && (!unicode || !e->abName[i + 1])) break;
        x.name += static_cast<char>(e->abName[i]);
      }
      x.number = e->dwNumber;
      x.status = e->sStatus;
      out.push_back(x);
    }
    return out;
  }
  static std::vector<std::string> NamesOf(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const Entry& e : entries) out.push_back(e.name);
    return out;
  }
  // A second catalog (job 40 of snapshot 41, D: of SRV1) whose root holds
  // "wide" with the given files and directories, and three files: 1 byte,
  // 16,384 bytes, and a name of 200 characters.
  void SecondCatalog(DWORD files, DWORD dirs) {
    CatalogInfo c{};
    CreateSecondCatalog(&c);
    if (HasFatalFailure()) return;
    FS_FILE_INFO_ENTRY_def* r = Fd("", true, 5);
    FS_FILE_INFO_ENTRY_def* wide = Fd("wide", true, 30);
    AddDir(r, wide);
    QWORD inode = 100;
    for (DWORD i = 0; i < dirs; ++i) AddDir(wide, Fd("d" + std::to_string(i), true, inode++));
    for (DWORD i = 0; i < files; ++i) AddFile(wide, Fd("f" + std::to_string(i), false, inode++));
    FS_FILE_INFO_ENTRY_def* one = Fd("one", false, 40);
    one->qwFileRealSize = 1;
    AddFile(r, one);
    FS_FILE_INFO_ENTRY_def* page = Fd("page", false, 41);
    page->qwFileRealSize = 16384;
    AddFile(r, page);
    AddFile(r, Fd(std::string(200, 'n'), false, 42));
    ASSERT_EQ(1, Walk(&c, r));
    ASSERT_EQ(1, CATALOG_S_Close(&c, 1, 1, 1));
    ASSERT_EQ(1, CLCACHE_S_FreeLogicView());  // built again with the new job
  }
};

TEST_F(FlrDirectory, DotEntriesComeFirstWithTheDirectorysOwnStatus) {
  FS_FILE_INFO_ENTRY_def* docs = Get(C("\\current_image\\docs"));
  ASSERT_NE(nullptr, docs);
  FLR_DIR_DATA_def d{};
  ASSERT_EQ(1, FLR_S_GetDirectoryData(docs, &d));
  EXPECT_EQ(3u, d.dwCount);
  EXPECT_EQ(nullptr, d.psResume);
  EXPECT_EQ("docs", std::string(reinterpret_cast<const char*>(d.abName)));
  const std::vector<Entry> e = Entries(d);
  ASSERT_EQ(3u, e.size());
  EXPECT_EQ((std::vector<std::string>{".", "..", "report.txt"}), NamesOf(e));
  for (DWORD i = 0; i < 3; ++i) EXPECT_EQ(i, e[i].number);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(FLR_DIR_MODE_DIRECTORY, e[i].status.wMode);
    EXPECT_EQ(4096u, e[i].status.qwSize);
    EXPECT_EQ(1u, e[i].status.dwBlocks);
    EXPECT_EQ(d.sStatus.dwInode, e[i].status.dwInode);
    EXPECT_EQ(0x10, e[i].status.bAttributes & 0x10);
  }
  const FLR_STATUS_def& f = e[2].status;
  EXPECT_EQ(FLR_DIR_MODE_FILE, f.wMode);
  EXPECT_EQ(1u, f.wLinks);
  EXPECT_EQ(40000u, f.qwSize);
  EXPECT_EQ(16384u, f.dwBlockSize);
  EXPECT_EQ(3u, f.dwBlocks);
  EXPECT_EQ(40u, f.dwInode);
  EXPECT_EQ(0x20, f.bAttributes);
  // A later request finds the listing at its end and adds nothing.
  FLR_DIR_DATA_def again{};
  ASSERT_EQ(1, FLR_S_GetDirectoryData(docs, &again));
  EXPECT_EQ(3u, again.dwCount);
  EXPECT_EQ(d.psFirst, again.psFirst);

  // A file has none.
  FS_FILE_INFO_ENTRY_def* report = Get(C("\\current_image\\docs\\report.txt"));
  ASSERT_NE(nullptr, report);
  EXPECT_EQ(0, FLR_S_GetDirectoryData(report, &d));
  EXPECT_EQ(nullptr, report->pvDirectoryData);
}

TEST_F(FlrDirectory, DeletedNamesVersionedFilesAndViewFolders) {
  FS_FILE_INFO_ENTRY_def* v2 = Get(C("\\differences\\" + d2));
  ASSERT_NE(nullptr, v2);
  FLR_DIR_DATA_def d{};
  ASSERT_EQ(1, FLR_S_GetDirectoryData(v2, &d));
  EXPECT_EQ((std::vector<std::string>{".", "..", "docs", "README(deleted)"}), NamesOf(Entries(d)));

  FS_FILE_INFO_ENTRY_def* history = Get(C("\\file_history\\docs"));
  ASSERT_NE(nullptr, history);
  ASSERT_EQ(1, FLR_S_GetDirectoryData(history, &d));
  const std::vector<Entry> h = Entries(d);
  ASSERT_EQ(3u, h.size());
  EXPECT_EQ("report.txt", h[2].name);
  EXPECT_EQ(0x10, h[2].status.bAttributes & 0x10);  // shown as a directory of its versions

  FS_FILE_INFO_ENTRY_def* views = Get(C("\\"));
  ASSERT_NE(nullptr, views);
  const DWORD before = static_cast<DWORD>(time(nullptr));
  ASSERT_EQ(1, FLR_S_GetDirectoryData(views, &d));
  std::map<std::string, FLR_STATUS_def> byName;
  for (const Entry& e : Entries(d)) byName[e.name] = e.status;
  ASSERT_EQ(6u, byName.size());
  ASSERT_TRUE(byName.count("all_snapshots"));
  const FLR_STATUS_def& folder = byName["all_snapshots"];  // a view folder without a time of its own
  EXPECT_EQ(1u, folder.dwCreated);
  EXPECT_GE(folder.dwModified, before);
  EXPECT_EQ(folder.dwModified, folder.dwAccessed);
  EXPECT_EQ(static_cast<DWORD>(kT3), byName["current_image"].dwModified);  // the newest version's root
}

// The resume point moves forward only: a number the list does not hold, or
// one below the current point, leaves it; -1 ends it for good.
TEST_F(FlrDirectory, TheResumePointMovesForwardOnly) {
  FS_FILE_INFO_ENTRY_def* docs = Get(C("\\current_image\\docs"));
  ASSERT_NE(nullptr, docs);
  EXPECT_EQ(0, FLR_S_SetDirectoryDataLocation(docs, 1));  // no directory data yet
  FLR_DIR_DATA_def d{};
  ASSERT_EQ(1, FLR_S_GetDirectoryData(docs, &d));
  auto* data = static_cast<FLR_DIR_DATA_def*>(docs->pvDirectoryData);
  const struct {
    int number;
    int result;
    int at;  // the entry number at the resume point afterwards; -1 the end
  } steps[] = {{7, 0, -2}, {1, 1, 1}, {0, 0, 1}, {2, 1, 2}, {2, 1, 2}, {-1, 1, -1}, {0, 1, -1}, {2, 1, -1}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.number);
    EXPECT_EQ(s.result, FLR_S_SetDirectoryDataLocation(docs, s.number));
    if (s.at == -2)
      EXPECT_EQ(nullptr, data->psResume);
    else if (s.at == -1)
      EXPECT_EQ(FLR_DIR_RESUME_END, data->psResume);
    else
      EXPECT_EQ(static_cast<DWORD>(s.at), data->psResume->dwNumber);
  }
}

// 25,000 children: 2 + 19,998 entries first, then at most 300 more a
// request until a request adds none. Names of UTF-16 callers are cut to 128
// characters; block counts by 16 KB blocks.
TEST_F(FlrDirectory, AWideDirectoryIsListedInPieces) {
  ASSERT_NO_FATAL_FAILURE(SecondCatalog(20000, 5000));
  const std::string d = "\\SRV1\\Daily\\D_\\current_image";
  FS_FILE_INFO_ENTRY_def* wide = Get(d + "\\wide");
  ASSERT_NE(nullptr, wide);
  FLR_DIR_DATA_def data{};
  ASSERT_EQ(1, FLR_S_GetDirectoryData(wide, &data));
  EXPECT_EQ(20000u, data.dwCount);
  std::vector<DWORD> counts;
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(1, FLR_S_GetDirectoryData(wide, &data));
    counts.push_back(data.dwCount);
    if (counts.size() > 1 && counts.back() == counts[counts.size() - 2]) break;
  }
  ASSERT_EQ(18u, counts.size());
  for (size_t i = 0; i + 2 < counts.size(); ++i) EXPECT_EQ(20000u + 300u * (i + 1), counts[i]) << i;
  EXPECT_EQ(25002u, counts[counts.size() - 2]);
  DWORD number = 0;
  for (FLR_DIR_ENTRY_def* e = data.psFirst; e; e = e->psNext) ASSERT_EQ(number++, e->dwNumber);
  EXPECT_EQ(25002u, number);
  // The last descriptor of a catalog holding more than 16,384 in memory
  // clears its tree when it is closed.
  CAT_CACHE_ENTRY_def* e = CAT_CACHE_S_GetCacheCatalog(40, 0, 1);
  ASSERT_NE(nullptr, e);
  EXPECT_GT(e->psCatalog->dwDescriptorCount, static_cast<DWORD>(FLR_TREE_CLEAR_DESCRIPTORS));
  Close(wide);
  EXPECT_EQ(0u, e->dwReferences.load());
  EXPECT_EQ(1u, e->psCatalog->dwDescriptorCount);

  const std::vector<BYTE> root = U16(d);
  FS_FILE_INFO_ENTRY_def* top = Keep(FLR_S_GetNext(root.data(), nullptr, FLR_PATH_INTERNAL_ADVANCED, 1, 0, nullptr));
  ASSERT_NE(nullptr, top);
  ASSERT_EQ(1, FLR_S_GetDirectoryData(top, &data));
  std::map<std::string, FLR_STATUS_def> byName;
  for (const Entry& e : Entries(data, true)) byName[e.name] = e.status;
  ASSERT_TRUE(byName.count("one"));
  ASSERT_TRUE(byName.count("page"));
  EXPECT_EQ(1u, byName["one"].dwBlocks);
  EXPECT_EQ(2u, byName["page"].dwBlocks);
  EXPECT_TRUE(byName.count(std::string(128, 'n'))) << "a name of 200 characters keeps 128 and the terminator";
}

}  // namespace
