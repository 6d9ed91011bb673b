// Find and stat over the advanced view: the dot entries first, the end of a
// listing given again and again, finds that fail without leaving anything
// open, directory and view-folder status, the snapshot behind a path with
// its integrity text and share flag, and the change test of a file.
#include "FlrFixture.h"

#include "catalog/FlrGet.h"
#include "security/Shares.h"
#include "volumes/FSTree.h"

#include <ctime>
#include <map>

namespace {

using namespace catalog_test;

std::string Text(const BYTE* name) {
  std::string s;
  for (size_t i = 0; name[i] || name[i + 1]; i += 2) s += static_cast<char>(name[i]);
  return s;
}

class FlrGet : public FlrTest {
 protected:
  // The references of the views' catalog: every descriptor inside it counts.
  DWORD References() {
    CAT_CACHE_ENTRY_def* e = CAT_CACHE_S_GetCacheCatalog(20, 0, 1);
    return e ? e->dwReferences.load() : 0;
  }
  // Every record a find over the path gives, first to last; -1 handles give none.
  std::vector<FLR_FIND_DATA_def> Find(const std::string& path, int* fails = nullptr) {
    std::vector<FLR_FIND_DATA_def> out;
    FLR_FIND_DATA_def r{};
    FS_FILE_INFO_ENTRY_def* h = FLR_GET_S_findfirst(U16(path).data(), &r, nullptr);
    if (h == FLR_FIND_NO_HANDLE) return out;
    do out.push_back(r);
    while (out.size() < 100 && FLR_GET_S_findnext(h, &r));
    if (fails) {
      *fails = 0;
      for (int i = 0; i < 3; ++i) *fails += FLR_GET_S_findnext(h, &r) == 0;
    }
    EXPECT_EQ(1, FLR_GET_S_findclose(h));
    return out;
  }
  static std::vector<std::string> NamesOf(const std::vector<FLR_FIND_DATA_def>& records) {
    std::vector<std::string> out;
    for (const FLR_FIND_DATA_def& r : records) out.push_back(Text(r.abName));
    return out;
  }
};

TEST_F(FlrGet, AFindGivesTheDotEntriesFirstAndItsEndAgainAndAgain) {
  const DWORD before = References();
  const struct {
    std::string path;
    std::vector<std::string> names;
  } cases[] = {
      {C("\\current_image\\docs"), {".", "..", "report.txt"}},
      {C("\\current_image"), {".", "..", "docs"}},  // system folders are not shown through the share view
      {C("\\differences\\" + d2), {".", "..", "docs", "README(deleted)"}},
      {C("\\file_history\\docs"), {".", "..", "report.txt"}},
      {"\\SRV1\\Daily", {".", "..", "C_"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    int fails = 0;
    const std::vector<FLR_FIND_DATA_def> found = Find(c.path, &fails);
    EXPECT_EQ(c.names, NamesOf(found));
    EXPECT_EQ(3, fails);
    ASSERT_GE(found.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(FLR_FIND_ATTRIBUTE_DIRECTORY, found[i].wAttributes & FLR_FIND_ATTRIBUTE_DIRECTORY);
      EXPECT_EQ(4096u, found[i].qwSize);
    }
    EXPECT_EQ(before, References());
  }
  const std::vector<FLR_FIND_DATA_def> docs = Find(C("\\current_image\\docs"));
  ASSERT_EQ(3u, docs.size());
  EXPECT_EQ(40000u, docs[2].qwSize);
  EXPECT_EQ(0x20, docs[2].wAttributes);
}

// A file folder of the history view lists its versions after the dot
// entries, each as a file that stat opens by its listed name.
TEST_F(FlrGet, AFindOverAFileFolderListsItsVersions) {
  const DWORD before = References();
  const std::string folder = C("\\file_history\\docs\\report.txt");
  const std::vector<FLR_FIND_DATA_def> found = Find(folder);
  const std::vector<std::string> names = NamesOf(found);
  ASSERT_EQ(5u, names.size()) << ::testing::PrintToString(names);  // made, deleted, made again
  for (size_t i = 2; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(0, names[i].rfind("report(", 0));
    EXPECT_EQ(0, found[i].wAttributes & FLR_FIND_ATTRIBUTE_DIRECTORY);
    FLR_FIND_DATA_def r{};
    EXPECT_EQ(1, FLR_GET_S_Stat(U16(folder + "\\" + names[i]).data(), &r, nullptr));
    EXPECT_EQ(0, r.wAttributes & FLR_FIND_ATTRIBUTE_DIRECTORY);
  }
  EXPECT_EQ(before, References());
}

// A file, a missing path and bad input give -1 and leave nothing open; the
// others answer 0 for them.
TEST_F(FlrGet, FailuresLeaveNoDescriptorOpen) {
  const DWORD before = References();
  FLR_FIND_DATA_def r{};
  for (const std::string& path : {C("\\current_image\\docs\\report.txt"), C("\\current_image\\nothere"),
                                  std::string("\\SRV9\\Daily"), C("\\all_snapshots\\2001-01-01")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(FLR_FIND_NO_HANDLE, FLR_GET_S_findfirst(U16(path).data(), &r, nullptr));
    EXPECT_EQ(before, References());
  }
  const std::vector<BYTE> missing = U16(C("\\current_image\\nothere"));
  DWORD job = 7, share = 0, updated = 0;
  char text[64] = "x";
  EXPECT_EQ(0, FLR_GET_S_Stat(missing.data(), &r, nullptr));
  EXPECT_EQ(0, FLR_GET_S_GetJobDataForPath(missing.data(), &job, sizeof text, text, nullptr, &share));
  EXPECT_EQ(7u, job);
  EXPECT_EQ("", std::string(text));
  EXPECT_EQ(0, FLR_GET_S_WasFileUpdatedInInterval(missing.data(), 0, kT3, &updated));
  EXPECT_EQ(before, References());

  const std::vector<BYTE> docs = U16(C("\\current_image\\docs"));
  EXPECT_EQ(FLR_FIND_NO_HANDLE, FLR_GET_S_findfirst(nullptr, &r, nullptr));
  EXPECT_EQ(FLR_FIND_NO_HANDLE, FLR_GET_S_findfirst(docs.data(), nullptr, nullptr));
  EXPECT_EQ(0, FLR_GET_S_findnext(FLR_FIND_NO_HANDLE, &r));
  EXPECT_EQ(0, FLR_GET_S_findclose(FLR_FIND_NO_HANDLE));
  EXPECT_EQ(0, FLR_GET_S_Stat(docs.data(), nullptr, nullptr));
  EXPECT_EQ(0, FLR_GET_S_GetJobDataForPath(docs.data(), &job, 0, text, nullptr, &share));
  EXPECT_EQ(0, FLR_GET_S_GetJobDataForPath(docs.data(), nullptr, sizeof text, text, nullptr, &share));
  EXPECT_EQ(before, References());
}

TEST_F(FlrGet, StatOfFilesDirectoriesAndViewFolders) {
  const struct {
    std::string path;
    std::string name;
    QWORD size;
    WORD attributes;
    DWORD modified;  // 0: not checked
  } cases[] = {
      {C("\\current_image\\docs"), "docs", 4096, 0x10, 0},
      {C("\\current_image\\docs\\report.txt"), "report.txt", 40000, 0x20, 0},
      {C("\\current_image\\$Extend"), "$Extend", 4096, 0x16, 0},
      {C("\\all_snapshots"), "all_snapshots", 4096, 0x10, FLR_VIEW_FOLDER_TIME},
      {C("\\differences"), "differences", 4096, 0x10, FLR_VIEW_FOLDER_TIME},
  };
  const DWORD before = References();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    FLR_FIND_DATA_def r{};
    ASSERT_EQ(1, FLR_GET_S_Stat(U16(c.path).data(), &r, nullptr));
    EXPECT_EQ(c.name, Text(r.abName));
    EXPECT_EQ(c.size, r.qwSize);
    EXPECT_EQ(c.attributes, r.wAttributes);
    if (c.modified) {
      EXPECT_EQ(c.modified, r.dwModified);
    }
  }
  EXPECT_EQ(before, References());
  // The same view folder listed in its parent shows the current time.
  const DWORD now = static_cast<DWORD>(time(nullptr));
  std::map<std::string, FLR_FIND_DATA_def> listed;
  for (const FLR_FIND_DATA_def& r : Find(C("\\"))) listed[Text(r.abName)] = r;
  ASSERT_TRUE(listed.count("all_snapshots"));
  EXPECT_GE(listed["all_snapshots"].dwModified, now);
  EXPECT_EQ(1u, listed["all_snapshots"].dwCreated);
}

TEST_F(FlrGet, TheSnapshotBehindAPathWithItsIntegrityText) {
  ASSERT_EQ(1, history.Record(12, {{"backup integrity level", "Application consistent"}}));
  const struct {
    std::string path;
    DWORD job;
    std::string text;
  } cases[] = {
      {"\\SRV1\\Daily\\C_", 0, ""},  // a volume folder
      {C(""), 0, ""},                 // a catalog's root of views
      {C("\\all_snapshots"), 0, ""},  // a view folder
      {C("\\current_image\\docs\\report.txt"), 12, "Application consistent"},
      {C("\\all_snapshots\\" + d1 + "\\docs"), 10, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    DWORD job = 99, share = 9;
    char text[64] = "x";
    ASSERT_EQ(1, FLR_GET_S_GetJobDataForPath(U16(c.path).data(), &job, sizeof text, text, nullptr, &share));
    EXPECT_EQ(c.job, job);
    EXPECT_EQ(c.text, std::string(text));
    EXPECT_EQ(0u, share);
  }
  // The text is cut to the length given.
  DWORD job = 0;
  char text[8];
  ASSERT_EQ(1, FLR_GET_S_GetJobDataForPath(U16(C("\\current_image\\docs\\report.txt")).data(), &job, sizeof text,
                                           text, nullptr, nullptr));
  EXPECT_EQ("Applica", std::string(text));
}

// A network share of the newest snapshot is a node of the view; a path
// through it carries the share flag.
TEST_F(FlrGet, APathThroughAShareNodeCarriesTheShareFlag) {
  mkdir(FolderRepository::Get().FullPath("JOB12").c_str(), 0777);
  SECURITY_SHARE_INFO_def s{};
  snprintf(s.szNetName, sizeof s.szNetName, "%s", "docs");
  snprintf(s.szPath, sizeof s.szPath, "%s", "C:\\docs");
  ASSERT_EQ(1, SECURITY_S_StreamShareToFile(&s, "JOB12\\SHARE.DAT"));
  ASSERT_EQ(1, CLCACHE_S_FreeLogicView());
  DWORD job = 0, share = 0;
  char text[8];
  ASSERT_EQ(1, FLR_GET_S_GetJobDataForPath(U16("\\SRV1\\Daily\\docs").data(), &job, sizeof text, text, nullptr,
                                           &share));
  EXPECT_EQ(1u, share);
}

TEST_F(FlrGet, TheChangeTestOfAFile) {
  const std::string report = C("\\current_image\\docs\\report.txt");
  const struct {
    DWORD from, to, updated;
  } cases[] = {{kT2, kT3, 1}, {kT3, kT3 + 100, 0}, {kT3 - 1, kT3 + 100, 1}, {kT1, kT3 - 1, 1}};
  const DWORD before = References();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + "-" + std::to_string(c.to));
    DWORD updated = 7;
    ASSERT_EQ(1, FLR_GET_S_WasFileUpdatedInInterval(U16(report).data(), c.from, c.to, &updated));
    EXPECT_EQ(c.updated, updated);
  }
  EXPECT_EQ(before, References());
}

}  // namespace
