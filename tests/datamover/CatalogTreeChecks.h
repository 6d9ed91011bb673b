// Checks of a finished catalog job shared by the catalog-job tests: the
// job's events from the trace, and the independent reader's tree of its
// catalog folder compared with sleuthkit's listing of the NTFS image and
// with the tree read back through the catalog cache.
#pragma once

#include "DataMoverFixture.h"
#include "catalog/CatCache.h"
#include "catalog/CatalogInfo.h"
#include "common/LogFixture.h"
#include "filesystems/NtfsCatalogChecks.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace datamover_test {

// The numbers of the job's events, in order.
inline std::vector<int> CatalogJobEvents(DWORD dwJob) {
  std::vector<int> out;
  const std::string mark = "JOB_S_AddEvent: [" + std::to_string(dwJob) + "] ";
  static const std::regex code("QVS([0-9]{4})");
  for (const std::string& l : TraceLines()) {
    if (l.find(mark) == std::string::npos) continue;
    std::smatch m;
    if (std::regex_search(l, m, code)) out.push_back(std::stoi(m[1]));
  }
  return out;
}

// The independent reader's tree of a catalog folder ("" and the status
// when it fails).
inline std::string CatalogReaderTree(const std::string& folder, int* pStatus) {
  return DataMoverTest::Run("python3 " + std::string(QV_TESTS_DIR) + "/catalog/catalog_reader.py tree " + folder + " 2>&1",
                            pStatus);
}

// The reader's tree of the catalog folder equals fls's paths of the NTFS
// image (at least atLeast of them), each with its record number and kind,
// and istat's size and creation time for a sample of files; through the
// cache, catalog dwCatalogJob reads back as the same paths.
inline void ExpectCatalogTreeEqualsFls(const std::string& folder, DWORD dwCatalogJob, const std::string& image,
                                       size_t atLeast) {
  int status = -1;
  const std::string tree = CatalogReaderTree(folder, &status);
  ASSERT_EQ(0, status) << tree;
  // "kind path|size|attributes|created|changed|accessed|inode|parent|deleted"
  std::map<std::string, std::vector<std::string>> ours;
  std::istringstream in(tree);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::string field;
    std::istringstream fields(line.substr(2));
    while (std::getline(fields, field, '|')) f.push_back(field);
    ASSERT_EQ(9u, f.size()) << line;
    if (f[0].empty()) continue;  // the root
    f.push_back(line.substr(0, 1));
    ours[f[0]] = f;
  }
  const ntfs_test::Listing theirs = ntfs_test::Fls(image, {});
  std::set<std::string> a, b;
  for (const auto& o : ours) a.insert(o.first);
  for (const auto& t : theirs.paths) b.insert(t.first);
  EXPECT_EQ(b, a);
  EXPECT_GT(a.size(), atLeast);
  int sampled = 0;
  for (const auto& t : theirs.paths) {
    auto o = ours.find(t.first);
    if (o == ours.end()) continue;
    EXPECT_EQ(std::to_string(t.second), o->second[6]) << t.first;
    EXPECT_EQ(theirs.directories.count(t.first) ? "d" : "f", o->second[9]) << t.first;
    if (o->second[9] == "f" && t.second % 97 == 0 && sampled++ < 12) {
      const ntfs_test::Stat st = ntfs_test::Istat(image, t.second);
      if (st.llSize >= 0) {
        EXPECT_EQ(std::to_string(st.llSize), o->second[1]) << t.first;
      }
      EXPECT_EQ(std::to_string(st.aTimes[0]), o->second[3]) << t.first;
    }
  }
  EXPECT_GT(sampled, 3);
  // Through the cache the catalog reads back as the same tree.
  CAT_CACHE_ENTRY_def* e = CAT_CACHE_S_GetFromCacheAndLock(dwCatalogJob);
  ASSERT_NE(nullptr, e);
  CatalogInfo* cat = e->psCatalog;
  ASSERT_NE(nullptr, cat->psRoot);
  EXPECT_EQ(1, CATALOG_S_ReadAllChildren(cat, cat->psRoot, 1, 0));
  std::set<std::string> cached;
  std::vector<std::pair<FS_FILE_INFO_ENTRY_def*, std::string>> pending{{cat->psRoot, ""}};
  while (!pending.empty()) {
    auto [d, prefix] = pending.back();
    pending.pop_back();
    for (FS_FILE_INFO_ENTRY_def* f = d->psNextFile; f; f = f->psNextFile) cached.insert(prefix + ntfs_test::NameOf(f));
    for (FS_FILE_INFO_ENTRY_def* s = d->psSubDir; s; s = s->psNextDir) {
      cached.insert(prefix + ntfs_test::NameOf(s));
      pending.push_back({s, prefix + ntfs_test::NameOf(s) + "/"});
    }
  }
  CAT_CACHE_S_UnlockEntry(e);
  EXPECT_EQ(b, cached);
}

}  // namespace datamover_test
