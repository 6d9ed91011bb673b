// A catalog of three versions for the views' tests, written through the
// catalog's write primitives as the catalog job and its increments leave it:
//
//   version 20 (full, snapshot 10, T1): \RECYCLER, \System Volume Information,
//     \$Extend (system), \docs\report.txt, \README, \gone.txt
//   version 21 (snapshot 11, T2): report.txt and README deleted
//   version 22 (snapshot 12, T3, no change list flag): report.txt made again,
//     gone.txt deleted
//
// The job history holds the three snapshots and their catalog jobs, so that
// versions are ordered by their snapshots' start times.
#pragma once

#include "CatalogFixture.h"
#include "common/HistoryDb.h"

#include "catalog/CatalogViews.h"
#include "foundation/Date.h"
#include "foundation/HandleMgr.h"
#include "service/Conf.h"

namespace catalog_test {

constexpr DWORD kT1 = 1700000000, kT2 = 1700086400, kT3 = 1700172800;

inline std::string DateOf(DWORD t) {
  char text[CATALOG_DATE_TEXT_SIZE] = "";
  DATE_CreateDateRestore(t, text);
  return text;
}

// A path or name in UTF-16 form (terminated), as a Unicode catalog takes it.
inline std::vector<BYTE> U16(const std::string& s) {
  std::vector<BYTE> out;
  for (char ch : s) {
    out.push_back(static_cast<BYTE>(ch));
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

class ViewsTest : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    history.Open(root.Path());
    for (DWORD i = 0; i < 3; ++i) {
      const DWORD times[] = {kT1, kT2, kT3};
      ASSERT_EQ(1, history.Record(10 + i, {{"Type", "1"},
                                           {"State", "67"},
                                           {"Start time", std::to_string(times[i])},
                                           {"Catalog JOB", std::to_string(20 + i)}}));
      ASSERT_EQ(1, history.Record(20 + i, {{"Type", "3"},
                                           {"Sub-Type", i ? "2" : "1"},
                                           {"State", "67"},
                                           {"Snapshot Job", std::to_string(10 + i)}}));
    }
    Build();
  }
  void TearDown() override {
    if (entry) CAT_CACHE_S_UnlockEntry(entry);
    entry = nullptr;
    CatalogTest::TearDown();
    history.Close();
  }

  void Rewrite(CatalogInfo* c, DWORD id, int isFile, void (*change)(CatalogEntry*)) {
    CatalogEntry r{};
    ASSERT_EQ(1, CATALOG_ReadObject(c, id, &r, isFile));
    change(&r);
    ASSERT_EQ(1, CATALOG_WriteObject(c, id, &r, isFile));
  }
  void AppendVersion(CatalogInfo* c, DWORD job, DWORD snapshot, DWORD time, DWORD changes) {
    CATALOG_INCREMENT_ENTRY_def e{};
    e.dwCatalogJobID.set(job);
    e.dwSnapshotJobID.set(snapshot);
    e.dwSnapshotTime.set(time);
    e.flChanges.set(changes);
    e.flFull.set(0);
    ASSERT_GE(HANDLE_MGR_lseek(c->iIncrementsHandle, 0, 2), 64);
    ASSERT_EQ(24, HANDLE_MGR_write(c->iIncrementsHandle, &e, sizeof e));
  }
  void LookupList(DWORD version, std::vector<std::pair<DWORD, DWORD>> objects) {
    mkdir((Folder(20) + "JOB" + std::to_string(version)).c_str(), 0777);
    const std::string path = "JOB20\\CATALOG\\JOB" + std::to_string(version) + "\\INCREMENT.LST";
    const int h = File_CreateRepositoryHeader(path.c_str(), FILE_HEADER_CATALOG_INCREMENT_LIST, 0);
    ASSERT_NE(-1, h);
    for (const auto& [oid, kind] : objects) {
      CATALOG_LOOKUP_ENTRY_def r{};
      r.dwObjectID.set(oid);
      r.dwKind.set(kind);
      ASSERT_EQ(12, HANDLE_MGR_write(h, &r, sizeof r));
    }
    File_CloseFileInRepository(h, 0);
    HANDLE_MGR_CloseByName(path.c_str());
  }

  void Build() {
    Folder(20);
    CatalogInfo c{};
    ASSERT_EQ(1, CATALOG_S_Create(&c, 20, CATALOG_VOLUME_NTFS, 1, 0, kT1, 10));
    FS_FILE_INFO_ENTRY_def* r = Fd("", true, 5);
    AddDir(r, Fd("RECYCLER", true, 30));
    AddDir(r, Fd("System Volume Information", true, 31));
    FS_FILE_INFO_ENTRY_def* ext = Fd("$Extend", true, 32);
    ext->wAttributes = 0x16;
    AddDir(r, ext);
    FS_FILE_INFO_ENTRY_def* docs = Fd("docs", true, 33);
    AddDir(r, docs);
    FS_FILE_INFO_ENTRY_def* report = Fd("report.txt", false, 40);
    AddFile(docs, report);
    FS_FILE_INFO_ENTRY_def* readme = Fd("README", false, 41);
    AddFile(r, readme);
    FS_FILE_INFO_ENTRY_def* gone = Fd("gone.txt", false, 42);
    AddFile(r, gone);
    ASSERT_EQ(1, Walk(&c, r));
    docsID = docs->dwObjectID;
    reportID = report->dwObjectID;
    readmeID = readme->dwObjectID;
    goneID = gone->dwObjectID;
    // report.txt: its first version (deleted by 21) moves to a record of its
    // own; the chain's record becomes the version made again by 22.
    oldReportID = c.oNextFileID++;
    CatalogEntry rec{};
    ASSERT_EQ(1, CATALOG_ReadObject(&c, reportID, &rec, 1));
    CatalogEntry old = rec;
    old.dwDeletedBy.set(21);
    old.dwFile.set(CATALOG_NONE);
    ASSERT_EQ(1, CATALOG_WriteObject(&c, oldReportID, &old, 1));
    rec.dwCatalogJobID.set(22);
    rec.dwSnapshotJobID.set(12);
    rec.dwOlderVersion.set(oldReportID);
    ASSERT_EQ(1, CATALOG_WriteObject(&c, reportID, &rec, 1));
    Rewrite(&c, readmeID, 1, [](CatalogEntry* e) { e->dwDeletedBy.set(21); });
    Rewrite(&c, goneID, 1, [](CatalogEntry* e) { e->dwDeletedBy.set(22); });
    AppendVersion(&c, 21, 11, kT2, 1);
    AppendVersion(&c, 22, 12, kT3, 0);
    c.dwIncCount = 3;
    ASSERT_EQ(1, CATALOG_S_Close(&c, 1, 1, 1));
    LookupList(21, {{oldReportID, 1}, {readmeID, 1}, {docsID, 2}, {0, 2}});
    LookupList(22, {{reportID, 1}, {goneID, 1}, {docsID, 2}, {0, 2}});
    entry = CAT_CACHE_S_GetFromCacheAndLock(20);
    ASSERT_NE(nullptr, entry);
  }

  FS_FILE_INFO_ENTRY_def* Open(const std::string& path, int* history = nullptr, int* found = nullptr,
                               DWORD* time = nullptr) {
    int h = 0;
    return CATALOG_S_OpenObject(entry, U16(path).data(), history ? history : &h, found, time);
  }
  // The names a directory lists (its cursor from the start), "(deleted)"
  // marked as a listing shows it.
  std::vector<std::string> List(FS_FILE_INFO_ENTRY_def* dir, int pathType = 2) {
    std::vector<std::string> out;
    if (!dir) return out;
    dir->psListingCursor = nullptr;
    for (FS_FILE_INFO_ENTRY_def* c = CATALOG_S_GetNextInDir(dir, pathType); c && out.size() < 100;
         c = CATALOG_S_GetNextInDir(dir, pathType))
      out.push_back(NameOf(c) + (c->flDeletedMark ? "*" : ""));
    return out;
  }

  TestHistoryDb history;
  CAT_CACHE_ENTRY_def* entry = nullptr;
  DWORD docsID = 0, reportID = 0, oldReportID = 0, readmeID = 0, goneID = 0;
  const std::string d1 = DateOf(kT1), d2 = DateOf(kT2), d3 = DateOf(kT3);
};

}  // namespace catalog_test
