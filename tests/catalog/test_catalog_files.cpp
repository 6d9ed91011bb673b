// Catalog files written through the scan callbacks and read back: the
// records, name files, inode index, versions list and settings of a
// synthetic tree, their edge cases, and damaged files that must fail
// instead of looping or reading past the records.
#include "CatalogFixture.h"

#include "foundation/HandleMgr.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

namespace {

using namespace catalog_test;

class CatalogFiles : public CatalogTest {
 protected:
  // The fixture's tree is catalogued as job 9 of snapshot 5.
  void Create(CatalogInfo* c, int job = 9, DWORD unicode = 1) {
    Folder(job);
    ASSERT_EQ(1, CATALOG_S_Create(c, job, CATALOG_VOLUME_NTFS, unicode, 0, 1700000000, 5));
  }
  CatalogInfo cat{};
};

TEST_F(CatalogFiles, ASyntheticTreeGivesTheRecordsNamesIndexAndVersionsList) {
  Create(&cat);
  ASSERT_EQ(1, Walk(&cat, Tree()));
  EXPECT_EQ(4u, cat.oNextDirID);
  EXPECT_EQ(3u, cat.oNextFileID);
  ASSERT_EQ(1, CATALOG_S_Close(&cat, 1, 1, 1));

  // Directories: root 0; A 1, B 2 (given when the root was scanned); A1 3.
  const std::string dirs = File(9, "DIR-TREE.DAT");
  ASSERT_EQ(64u + 4 * 82, dirs.size());
  EXPECT_EQ(std::string(asFileHeaderArray[1].pszText), dirs.c_str());
  auto rec = [](const std::string& f, int n, int off) { return U32(f, 64 + 82 * n + off); };
  EXPECT_EQ(0xFFFFFFFFu, rec(dirs, 0, 0));   // root: no parent
  EXPECT_EQ(1u, rec(dirs, 0, 8));            // first sub-directory A
  EXPECT_EQ(0u, rec(dirs, 0, 12));           // first file f1 (the root's files are numbered first)
  EXPECT_EQ(0u, rec(dirs, 0, 50));           // nameless root
  EXPECT_EQ(0u, rec(dirs, 1, 0));            // A's parent
  EXPECT_EQ(2u, rec(dirs, 1, 4));            // A's next directory B
  EXPECT_EQ(3u, rec(dirs, 1, 8));            // A1
  EXPECT_EQ(1u, rec(dirs, 1, 12));           // a1
  EXPECT_EQ(0xFFFFFFFFu, rec(dirs, 1, 16));  // no older version
  EXPECT_EQ(9u, rec(dirs, 1, 54));
  EXPECT_EQ(5u, rec(dirs, 1, 58));
  EXPECT_EQ(40u, rec(dirs, 1, 20));          // inode
  EXPECT_EQ(5u, rec(dirs, 1, 28));           // parent inode
  EXPECT_EQ(0x100u + 40, rec(dirs, 1, 38));  // security id at scan byte 18
  EXPECT_EQ(1000040u, rec(dirs, 1, 66));
  EXPECT_EQ(2000040u, rec(dirs, 1, 70));
  EXPECT_EQ(3000040u, rec(dirs, 1, 74));
  EXPECT_EQ(0x80u | 0x10u << 16, rec(dirs, 1, 78));
  const std::string files = File(9, "FILES.DAT");
  ASSERT_EQ(64u + 3 * 82, files.size());
  // Files: the root's f1 is 0 (numbered when the root was scanned), a1 1, a2 2.
  EXPECT_EQ(0xFFFFFFFFu, rec(files, 0, 12));
  EXPECT_EQ(0u, rec(files, 0, 0));  // f1 in the root
  EXPECT_EQ(2u, rec(files, 1, 12));  // a1 -> a2
  EXPECT_EQ(1u, rec(files, 2, 0));
  EXPECT_EQ(43000u, rec(files, 2, 42));

  // Names: {length + 6, object ID, UTF-16 name} appended from byte 64 as
  // directories end: A's files first.
  const std::string names = File(9, "F000000.009");
  EXPECT_EQ(std::string(asFileHeaderArray[6].pszText), names.c_str());
  EXPECT_EQ(64u, rec(files, 1, 50));
  EXPECT_EQ(std::string("\x0a\x00\x01\x00\x00\x00" "a\0" "1\0", 10), names.substr(64, 10));
  EXPECT_EQ(74u, rec(files, 2, 50));
  EXPECT_TRUE(FileExists(Folder(9) + "D000000.009"));

  const std::string increments = File(9, "INCREMENTS.LST");
  ASSERT_EQ(64u + 24, increments.size());
  EXPECT_EQ(std::string(asFileHeaderArray[10].pszText), increments.c_str());
  EXPECT_EQ((std::vector<uint32_t>{0, 9, 5, 1700000000, 1, 1}),
            (std::vector<uint32_t>{U32(increments, 64), U32(increments, 68), U32(increments, 72), U32(increments, 76),
                                   U32(increments, 80), U32(increments, 84)}));

  // The settings in the order the catalog writes them.
  const std::string cfg = File(9, "CATALOG.CFG");
  size_t at = 0;
  for (const char* key : {"eVolumeType", "dwJobID", "oNextDirID", "oNextFileID", "flIsUnicode", "flIsCaseSensitive",
                          "IncCount", "dwIncrementCatalog", "dwBaseJobID", "dwFormerBaseJobID",
                          "dwLastShownCatalogJobID"}) {
    const size_t found = cfg.find(key, at);
    ASSERT_NE(std::string::npos, found) << key << " in order in\n" << cfg;
    at = found;
  }
  EXPECT_NE(std::string::npos, cfg.find("oNextDirID\t=\t4"));

  // The independent reader's tree.
  const std::string out = root / "reader.txt";
  ASSERT_EQ(0, system(("python3 " + std::string(QV_TESTS_DIR) + "/catalog/catalog_reader.py tree " + Folder(9) + " > " +
                       out)
                          .c_str()));
  EXPECT_EQ(
      "d |0|0x10|1000005|2000005|3000005|5|0|0\n"
      "d A|0|0x10|1000040|2000040|3000040|40|5|0\n"
      "d A/A1|0|0x10|1000041|2000041|3000041|41|40|0\n"
      "f A/a1|42000|0x20|1000042|2000042|3000042|42|40|0\n"
      "f A/a2|43000|0x20|1000043|2000043|3000043|43|40|0\n"
      "d B|0|0x10|1000050|2000050|3000050|50|5|0\n"
      "f f1|60000|0x20|1000060|2000060|3000060|60|5|0\n",
      ReadWholeFile(out));

  // Read back with the inode index: the same tree.
  CatalogInfo back{};
  ASSERT_EQ(1, CATALOG_S_Open(&back, 9, 1));
  ASSERT_NE(nullptr, back.psRoot);
  ASSERT_EQ(1, CATALOG_S_ReadAllChildren(&back, back.psRoot, 1, 0));
  FS_FILE_INFO_ENTRY_def* a = back.psRoot->psSubDir;
  ASSERT_NE(nullptr, a);
  EXPECT_EQ("A", NameOf(a));
  EXPECT_EQ("B", NameOf(a->psNextDir));
  EXPECT_EQ("A1", NameOf(a->psSubDir));
  EXPECT_EQ("a1", NameOf(a->psNextFile));
  EXPECT_EQ("a2", NameOf(a->psNextFile->psNextFile));
  EXPECT_EQ(43000u, a->psNextFile->psNextFile->qwFileRealSize);
  EXPECT_EQ(2000043, a->psNextFile->psNextFile->sdwLastModified);
  EXPECT_EQ("f1", NameOf(back.psRoot->psNextFile));
  EXPECT_EQ(2u, a->psNextDir->dwOrdinal);
  DWORD id, parent;
  QWORD parentInode;
  ASSERT_EQ(1, CATALOG_S_GetObjectIDfromInode(&back, 43, &id, &parent, &parentInode));
  EXPECT_EQ(2u, id);
  EXPECT_EQ(1u, parent);
  EXPECT_EQ(40u, parentInode);
  EXPECT_EQ(0, CATALOG_S_GetObjectIDfromInode(&back, 44, &id, &parent, &parentInode));
  EXPECT_EQ(0xFFFFFFFFu, id);
  EXPECT_EQ(nullptr, CATALOG_S_GetByOID(&back, 0, 3));
  const DWORD live = dwAllocatedFDNumber.load();
  ASSERT_EQ(1, CATALOG_S_Close(&back, 1, 1, 0));
  EXPECT_LT(dwAllocatedFDNumber.load(), live);
}

// Edge cases of the files, the writers and the readers, one case each.
TEST_F(CatalogFiles, EdgeCases) {
  SCOPED_TRACE("directory 10 after directories 0 to 3 zero-fills the gap");
  Create(&cat);
  CatalogEntry r{};
  r.dwParent.set(7);
  for (DWORD id = 0; id < 4; ++id) ASSERT_EQ(1, CATALOG_WriteObject(&cat, id, &r, 0));
  ASSERT_EQ(1, CATALOG_WriteObject(&cat, 10, &r, 0));
  std::string dirs = File(9, "DIR-TREE.DAT");
  ASSERT_EQ(64u + 11 * 82, dirs.size());
  EXPECT_EQ(std::string(6 * 82, '\0'), dirs.substr(64 + 4 * 82, 6 * 82));
  EXPECT_EQ(7u, U32(dirs, 64 + 820));

  // Names: 514 bytes fill a 520-byte record; 515 are refused; ID 2^25 goes
  // into the second name file.
  FS_FILE_INFO_ENTRY_def* longName = Fd(std::string(257, 'n'), false, 1);
  const DWORD at = CATALOG_S_AddName(&cat, &cat.sFileNamespace, 0, longName->abName);
  ASSERT_EQ(64u, at);
  EXPECT_EQ(64u + 520, File(9, "F000000.009").size());
  BYTE name[CATALOG_MAX_NAME_BYTES + 2];
  EXPECT_EQ(514, CATALOG_S_ReadName(&cat, &cat.sFileNamespace, 0, at, name));
  EXPECT_EQ(1u, CATALOG_S_AddName(&cat, &cat.sDirNamespace, 1u << 25, longName->abName) ? 1u : 0u);
  EXPECT_TRUE(FileExists(Folder(9) + "D000001.009"));
  // A reference inside the header or past the file's end fails the name.
  EXPECT_EQ(-1, CATALOG_S_ReadName(&cat, &cat.sFileNamespace, 0, 10, name));
  EXPECT_EQ(-1, CATALOG_S_ReadName(&cat, &cat.sFileNamespace, 0, 100000, name));
  EXPECT_EQ(0, CATALOG_S_ReadName(&cat, &cat.sFileNamespace, 0, 0, name));
  CATALOG_S_Close(&cat, 1, 1, 1);
  CatalogInfo ascii{};
  Create(&ascii, 11, 0);
  FS_FILE_INFO_ENTRY_def* tooLong = Fd(std::string(515, 'x'), false, 2, false);
  EXPECT_EQ(0u, CATALOG_S_AddName(&ascii, &ascii.sFileNamespace, 0, tooLong->abName));
  EXPECT_TRUE(TraceHas("Catalog Name Write: name too long"));
  CATALOG_S_Close(&ascii, 1, 1, 1);

  SCOPED_TRACE("a descriptor marked not pooled writes a record without the mark");
  CatalogInfo marked{};
  Create(&marked, 12);
  FS_FILE_INFO_ENTRY_def* root = Fd("", true, 5);
  FS_FILE_INFO_ENTRY_def* f = Fd("m", false, 70);
  f->wFlags |= FS_FD_NOT_POOLED | FS_FD_RESIDENT_DATA | 0x2;
  AddFile(root, f);
  ASSERT_EQ(1, Walk(&marked, root));
  f->wFlags &= static_cast<WORD>(~FS_FD_NOT_POOLED);
  ASSERT_EQ(1, CATALOG_S_Close(&marked, 1, 1, 1));
  EXPECT_EQ(0x0Au, U32(File(12, "FILES.DAT"), 64 + 78) & 0xFFFF);
}

TEST_F(CatalogFiles, TheFilesLimitOfADirectoryAndThePingEveryHundredDirectories) {
  for (DWORD count : {20480u, 20481u}) {
    SCOPED_TRACE(count);
    CatalogInfo c{};
    Create(&c, 20 + static_cast<int>(count - 20480));
    FS_FILE_INFO_ENTRY_def* root = Fd("", true, 5);
    for (DWORD i = 0; i < count; ++i) AddFile(root, Fd("f" + std::to_string(i), false, 100 + i));
    EXPECT_EQ(count == 20480 ? 1 : 0, Walk(&c, root));
    EXPECT_EQ(count == 20480 ? 0u : 1u, c.flLimitReached);
    CATALOG_S_Close(&c, 1, 1, 1);
    for (FS_FILE_INFO_ENTRY_def* fd : made) FreeFileInfoEntry(fd);
    made.clear();
  }
  static std::vector<DWORD> pings;
  static bool active;
  CATALOG_pfnPingJob = [](DWORD job, DWORD dirs) {
    pings.push_back(dirs);
    return active ? 1 : 0;
  };
  for (bool a : {true, false}) {
    pings.clear();
    active = a;
    CatalogInfo c{};
    Create(&c, a ? 30 : 31);
    c.dwCurrentJobID = 30;
    FS_FILE_INFO_ENTRY_def* root = Fd("", true, 5);
    for (DWORD i = 0; i < 250; ++i) AddDir(root, Fd("d" + std::to_string(i), true, 1000 + i));
    EXPECT_EQ(a ? 1 : 0, Walk(&c, root));
    EXPECT_EQ(a ? (std::vector<DWORD>{100, 200}) : std::vector<DWORD>{100}, pings);
    EXPECT_EQ(a ? 251u : 100u, c.dwDirCounter);
    CATALOG_S_Close(&c, 1, 1, 1);
  }
  CATALOG_pfnPingJob = nullptr;
}

// Settings: a missing optional key, a missing required one, another job's
// folder; close without write-back; a second creation; version times.
TEST_F(CatalogFiles, OpeningClosingAndRecreating) {
  Create(&cat, 7);
  ASSERT_EQ(1, Walk(&cat, Tree()));
  ASSERT_EQ(1, CATALOG_S_Close(&cat, 1, 1, 1));
  const std::string cfgPath = Folder(7) + "CATALOG.CFG";
  const std::string good = ReadWholeFile(cfgPath);
  auto without = [&](const std::string& key) {
    std::string text = good;
    const size_t at = text.find(key + "\t");
    const size_t end = text.find('\n', at);
    text.erase(at, end - at + 1);
    return text;
  };
  struct Case {
    std::string text;
    int opens;
    int kind;
  } cases[] = {
      {without("dwLastShownCatalogJobID"), 1, 0},
      {without("oNextFileID"), 0, CATALOG_FAILURE_RETRY},
      {std::string(good).replace(good.find("dwJobID\t=\t7"), 11, "dwJobID\t=\t8"), 0, CATALOG_FAILURE_UNUSABLE},
      {good.substr(0, good.size() / 3), 0, CATALOG_FAILURE_RETRY},
  };
  for (const Case& k : cases) {
    WriteWholeFile(cfgPath, k.text);
    CatalogInfo c{};
    EXPECT_EQ(k.opens, CATALOG_S_Open(&c, 7, 0)) << k.text;
    if (k.opens) {
      EXPECT_EQ(0u, c.dwLastShownCatalogJobID);
      CATALOG_S_Close(&c, 1, 1, 0);
    } else {
      EXPECT_EQ(k.kind, c.iFailureMark) << k.text;
    }
  }
  WriteWholeFile(cfgPath, good);

  // Without write-back the counters stay as they were; INODE.DAT stays too.
  const std::string inode = File(7, "INODE.DAT");
  CatalogInfo c{};
  ASSERT_EQ(1, CATALOG_S_Open(&c, 7, 0));
  c.oNextDirID = 99;
  ASSERT_EQ(1, CATALOG_S_Close(&c, 1, 1, 0));
  EXPECT_EQ(good, ReadWholeFile(cfgPath));
  EXPECT_EQ(inode, File(7, "INODE.DAT"));

  // A creation over a failed attempt's folder leaves one versions entry.
  CatalogInfo again{};
  ASSERT_EQ(1, CATALOG_S_Create(&again, 7, CATALOG_VOLUME_NTFS, 1, 0, 1700000500, 6));
  ASSERT_EQ(1, CATALOG_S_Close(&again, 1, 1, 1));
  EXPECT_EQ(64u + 24, File(7, "INCREMENTS.LST").size());
  EXPECT_EQ("", File(7, "F000000.007"));

  // Version times through the cache; an unlisted version gives 0.
  DWORD when = 0;
  EXPECT_EQ(1, Catalog_S_GetCatalogTime(&when, 7, 7));
  EXPECT_EQ(1700000500u, when);
  EXPECT_EQ(0, Catalog_S_GetCatalogTime(&when, 7, 8));
}

TEST_F(CatalogFiles, DeletedChildrenAndVersionsRead) {
  Create(&cat);
  FS_FILE_INFO_ENTRY_def* root = Fd("", true, 5);
  FS_FILE_INFO_ENTRY_def* only = Fd("gone", true, 40);
  AddDir(root, only);
  AddFile(root, Fd("kept", false, 41));
  ASSERT_EQ(1, Walk(&cat, root));
  // Mark the sub-directory deleted, and give the file an older version.
  CatalogEntry r{};
  ASSERT_EQ(1, CATALOG_ReadObject(&cat, 1, &r, 0));
  r.dwDeletedBy.set(12);
  ASSERT_EQ(1, CATALOG_WriteObject(&cat, 1, &r, 0));
  ASSERT_EQ(1, CATALOG_ReadObject(&cat, 0, &r, 1));
  r.dwOlderVersion.set(1);
  r.dwCatalogJobID.set(12);
  ASSERT_EQ(1, CATALOG_WriteObject(&cat, 0, &r, 1));
  r.dwOlderVersion.set(CATALOG_NONE);
  r.dwCatalogJobID.set(9);
  r.dwFile.set(CATALOG_NONE);
  ASSERT_EQ(1, CATALOG_WriteObject(&cat, 1, &r, 1));
  cat.oNextFileID = 2;
  ASSERT_EQ(1, CATALOG_S_Close(&cat, 1, 1, 1));

  for (int withDeleted : {0, 1}) {
    CatalogInfo c{};
    ASSERT_EQ(1, CATALOG_S_Open(&c, 9, 0));
    FS_FILE_INFO_ENTRY_def* first = nullptr;
    ASSERT_EQ(1, CATALOG_S_ReadChildren(&c, c.psRoot, &first, 1, withDeleted));
    EXPECT_EQ(withDeleted ? 1 : 0, first != nullptr) << withDeleted;
    ASSERT_NE(nullptr, c.psRoot->psNextFile);
    // Children in memory: nothing is read again.
    const DWORD live = dwAllocatedFDNumber.load();
    ASSERT_EQ(1, CATALOG_S_ReadChildren(&c, c.psRoot, &first, 1, withDeleted));
    EXPECT_EQ(live, dwAllocatedFDNumber.load());
    FS_FILE_INFO_ENTRY_def* kept = c.psRoot->psNextFile;
    ASSERT_EQ(1, CATALOG_S_ReadVersions(&c, kept));
    ASSERT_NE(nullptr, kept->psOlderVersion);
    EXPECT_EQ(9u, kept->psOlderVersion->dwCatalogJobID);
    EXPECT_EQ(kept, kept->psOlderVersion->psNewestVersion);
    CATALOG_S_Close(&c, 1, 1, 0);
  }
}

// Damaged record links end the walk with a trace and a failure.
TEST_F(CatalogFiles, DamagedLinksFailInsteadOfLooping) {
  Create(&cat);
  ASSERT_EQ(1, Walk(&cat, Tree()));
  ASSERT_EQ(1, CATALOG_S_Close(&cat, 1, 1, 1));
  const std::string dirsPath = Folder(9) + "DIR-TREE.DAT";
  const std::string filesPath = Folder(9) + "FILES.DAT";
  const std::string dirs = ReadWholeFile(dirsPath), files = ReadWholeFile(filesPath);
  auto put = [](std::string s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
    return s;
  };
  struct Case {
    const char* what;
    std::string dirs, files;
  } cases[] = {
      {"B's next directory is A again", put(dirs, 64 + 82 * 2 + 4, 1), files},
      {"a2's next file is a1", dirs, put(files, 64 + 82 * 2 + 12, 1)},
      {"A's first file is past the file", put(dirs, 64 + 82 + 12, 1000), files},
      {"A1's first sub-directory is the root", put(dirs, 64 + 82 * 3 + 8, 0), files},
      {"a1's name is past its name file", dirs, put(files, 64 + 82 + 50, 100000)},
  };
  for (const Case& k : cases) {
    WriteWholeFile(dirsPath, k.dirs);
    WriteWholeFile(filesPath, k.files);
    CatalogInfo c{};
    ASSERT_EQ(1, CATALOG_S_Open(&c, 9, 0)) << k.what;
    EXPECT_EQ(0, CATALOG_S_ReadAllChildren(&c, c.psRoot, 1, 1)) << k.what;
    CATALOG_S_Close(&c, 1, 1, 0);
  }
  // An older-version chain that cycles.
  WriteWholeFile(dirsPath, dirs);
  WriteWholeFile(filesPath, put(put(files, 64 + 16, 1), 64 + 82 + 16, 0));
  CatalogInfo c{};
  ASSERT_EQ(1, CATALOG_S_Open(&c, 9, 0));
  ASSERT_EQ(1, CATALOG_S_ReadAllChildren(&c, c.psRoot, 1, 1));
  EXPECT_EQ(0, CATALOG_S_ReadVersions(&c, c.psRoot->psSubDir->psNextFile));
  EXPECT_TRUE(TraceHas("does not end"));
  CATALOG_S_Close(&c, 1, 1, 0);
}

}  // namespace
