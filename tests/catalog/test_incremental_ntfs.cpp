// The NTFS changes scan over real images made by mkntfs and ntfscp: the MFT
// ranges index and its half records, the records a changed run of sectors
// turns into, free records, and the forest's descriptor limit.
#include "SeededDraws.h"
#include "filesystems/NtfsImageFixture.h"

#include "catalog/CatalogInfo.h"
#include "catalog/Isorg.h"
#include "filesystems/NtfsChanges.h"
#include "filesystems/NtfsInternal.h"
#include "filesystems/NtfsMountList.h"
#include "filesystems/NtfsMountTable.h"
#include "filesystems/NtfsScan.h"
#include "foundation/SkipList.h"
#include "service/Conf.h"

#include <unistd.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

using namespace ntfs_test;

struct Seen {
  QWORD qwRecord;
  DWORD dwState;
  bool flNamed;
};

class NtfsChangesTest : public NtfsImageTest {
 protected:
  void SetUp() override {
    NtfsImageTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(1, SKIP_LIST_S_Init());
    ASSERT_EQ(1, ISORG_S_Init());
    memset(&cat, 0, sizeof cat);
    ASSERT_TRUE(Make("-c 4096"));
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(Put("file" + std::to_string(i), std::string(100 + i, 'x')));
    v = Enter();
    ASSERT_NE(nullptr, v);
    ASSERT_EQ(1, NTFSInitVolumeInfo(v));
    n = NtfsOf(v);
    ASSERT_EQ(1, CreateMFTBitMap(v));
    ASSERT_NE(nullptr, n->psMFTSectorsHead);
    mftStart = n->psMFTSectorsHead->dwStartSector;
    mftSectors = n->psMFTSectorsHead->dwSectors;
    ASSERT_GE(mftSectors, 100u);
  }
  void TearDown() override {
    if (forest) ISORG_S_FreeForest(forest);
    if (v) FreeMFTBitMap(v);
    NtfsImageTest::TearDown();
  }
  // The index of a run list cut by hand out of the real MFT's first run (the
  // runs lie back to back, so every record stays where it is).
  SKIP_LIST_def* IndexOf(const std::vector<std::pair<DWORD, DWORD>>& runs) {
    std::vector<MFT_SECTORS_BLOCK_def> blocks(runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
      memset(&blocks[i], 0, sizeof blocks[i]);
      blocks[i].dwStartSector = runs[i].first;
      blocks[i].dwSectors = runs[i].second;
      blocks[i].psNext = i + 1 < runs.size() ? &blocks[i + 1] : nullptr;
    }
    MFT_SECTORS_BLOCK_def* real = n->psMFTSectorsHead;
    n->psMFTSectorsHead = blocks.empty() ? nullptr : &blocks[0];
    SKIP_LIST_def* index = NTFSCreateInodesRangesIndex(v);
    n->psMFTSectorsHead = real;
    return index;
  }
  static std::vector<NTFS_RANGE_def> Ranges(SKIP_LIST_def* index) {
    std::vector<NTFS_RANGE_def> out;
    for (SKIP_LIST_NODE_def* x = index->apHead[0]; x != SKIP_LIST_EndMarker(index); x = x->apForward[0])
      out.push_back(*static_cast<NTFS_RANGE_def*>(x->pData));
    return out;
  }
  std::vector<Seen> Pending() {
    std::vector<Seen> out;
    for (ISORG_FOREST_ENTRY_def* e = forest->psPendingHead; e; e = e->psNext)
      out.push_back({e->psFile->qwFileRefIndex, e->psFile->dwCatalogState, e->psFile->abName[0] != 0});
    return out;
  }
  static std::vector<QWORD> Records(const std::vector<Seen>& seen) {
    std::vector<QWORD> out;
    for (const Seen& s : seen) out.push_back(s.qwRecord);
    return out;
  }
  FS_VOLUME_INFO_def* v = nullptr;
  NTFS_VOLUME_INFO_def* n = nullptr;
  DWORD mftStart = 0;
  DWORD mftSectors = 0;
  ISORG_FOREST_def* forest = nullptr;
  CatalogInfo cat;
};

// A run that ends in the middle of a record hands the next run that record
// as its first, with the begins-with-half flag.
TEST_F(NtfsChangesTest, TheRangesIndexCarriesHalfRecordsIntoTheNextRun) {
  SKIP_LIST_def* index = IndexOf({{1000, 4}, {100, 33}, {500, 20}, {900, 7}});
  ASSERT_NE(nullptr, index);
  // In run-list order: {1000, 4} holds records 0-1; {100, 33} records 2-17
  // and the first half of 18; {500, 20} the second half of 18, 19-27 and the
  // first half of 28; {900, 7} the second half of 28 and 29-31.
  struct Want {
    QWORD start;
    DWORD count;
    QWORD first;
    DWORD half;
  } want[] = {{100, 33, 2, 0}, {500, 20, 18, 1}, {900, 7, 28, 1}, {1000, 4, 0, 0}};
  const std::vector<NTFS_RANGE_def> got = Ranges(index);
  ASSERT_EQ(4u, got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(want[i].start, got[i].qwStartSector);
    EXPECT_EQ(want[i].count, got[i].dwSectors);
    EXPECT_EQ(want[i].first, got[i].qwFirstRecord);
    EXPECT_EQ(want[i].half, got[i].flBeginsWithHalf);
  }
  SKIP_LIST_S_FreeList(index);
}

// Changed runs of sectors against MFT runs cut out of the real MFT: the
// records scanned, in order, each once.
TEST_F(NtfsChangesTest, ChangedSectorsBecomeTheRecordsThatLieInThem) {
  const DWORD s = mftStart;
  struct Case {
    const char* what;
    std::vector<std::pair<DWORD, DWORD>> runs;
    QWORD start;
    DWORD count;
    std::vector<QWORD> records;
  } cases[] = {
      {"records 0 to 20: 5 and 16 to 20", {{s, mftSectors}}, s, 42, {5, 16, 17, 18, 19, 20}},
      {"a start at an odd distance into a run that begins with a half",
       {{s, 33}, {s + 33, mftSectors - 33}}, s + 35, 4, {17, 18, 19}},
      {"a run's leading half", {{s, 33}, {s + 33, mftSectors - 33}}, s + 33, 3, {16, 17}},
      {"over two runs: the straddling record once", {{s, 33}, {s + 33, mftSectors - 33}}, s + 32, 6, {16, 17, 18}},
      {"from before the MFT into it", {{s, 33}, {s + 33, mftSectors - 33}}, s - 10, 10 + 34, {5, 16}},
      {"outside the MFT", {{s, mftSectors}}, s + mftSectors + 64, 8, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SKIP_LIST_def* index = IndexOf(c.runs);
    ASSERT_NE(nullptr, index);
    forest = ISORG_S_CreateForest();
    ASSERT_NE(nullptr, forest);
    EXPECT_EQ(1, NTFSScanChangedRange(v, forest, index, c.start, c.count, &cat));
    const std::vector<Seen> seen = Pending();
    EXPECT_EQ(c.records, Records(seen));
    for (const Seen& x : seen) {
      SCOPED_TRACE(x.qwRecord);
      if (NTFSIsIndexInUse(v, x.qwRecord)) {
        EXPECT_EQ(0u, x.dwState);
      } else {
        // Free: not read at all.
        EXPECT_EQ(static_cast<DWORD>(NTFS_CATALOG_STATE_NOT_LIVE), x.dwState);
        EXPECT_FALSE(x.flNamed);
      }
    }
    SKIP_LIST_S_FreeList(index);
    ISORG_S_FreeForest(forest);
    forest = nullptr;
  }
  EXPECT_EQ(0, cat.iFailureMark);
}

// The user files' records: read with their names while the bitmap marks them
// in use, entered unread with state 5 once their bit is cleared.
TEST_F(NtfsChangesTest, AFreeRecordEntersUnreadWithStateFive) {
  QWORD used = 0;
  for (QWORD r = 16; r < mftSectors / 2 && !used; ++r)
    if (r > 26 && NTFSIsIndexInUse(v, r)) used = r;
  ASSERT_NE(0u, used);
  SKIP_LIST_def* index = IndexOf({{mftStart, mftSectors}});
  ASSERT_NE(nullptr, index);
  for (const bool free : {false, true}) {
    SCOPED_TRACE(free ? "free" : "in use");
    if (free) n->psMFTBitMap->abBits[used / 8] &= static_cast<BYTE>(~(1u << (used % 8)));
    forest = ISORG_S_CreateForest();
    ASSERT_NE(nullptr, forest);
    ASSERT_EQ(1, NTFSScanChangedRange(v, forest, index, mftStart + 2 * used, 2, &cat));
    const std::vector<Seen> seen = Pending();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(used, seen[0].qwRecord);
    EXPECT_EQ(free ? static_cast<DWORD>(NTFS_CATALOG_STATE_NOT_LIVE) : 0u, seen[0].dwState);
    EXPECT_EQ(!free, seen[0].flNamed);
    ISORG_S_FreeForest(forest);
    forest = nullptr;
  }
  SKIP_LIST_S_FreeList(index);
}

// A directory's listing counts as the one of the snapshot before only when
// neither its record nor a cluster of its index lies in a changed run; a
// record that is not an in-use directory never counts as kept.
TEST_F(NtfsChangesTest, AListingCountsAsKeptOnlyWhenItsRecordAndIndexLieOutsideTheChangedRuns) {
  // The root's index allocation, from its record.
  BYTE r[NTFS_MFT_RECORD_SIZE];
  ASSERT_EQ(1, NTFSReadMFTRecord(v, NTFS_ROOT_RECORD, r));
  const BYTE* attr = FindFileAttr(r, NTFS_FA_INDEX_ALLOCATION, v->flBigEndian);
  NTFS_ATTR_VIEW_def a;
  ASSERT_TRUE(attr && NtfsAttrView(r, attr, v->flBigEndian, &a) && a.dwType == NTFS_FA_INDEX_ALLOCATION &&
              a.bNonResident)
      << "the root's index is resident";
  FS_SECTORS_LIST_def list{};
  FS_SECTORS_BLOCK_def* tail = nullptr;
  ASSERT_EQ(1, BuildSectorsList(a.pbRuns, a.dwRunsLength, v->bSectorsPerCluster, &list, &tail, nullptr,
                                v->flBigEndian));
  ASSERT_NE(nullptr, list.psFirst);
  const QWORD indexStart = list.psFirst->asExtents[0].dwStart;
  const QWORD indexEnd = indexStart + list.psFirst->asExtents[0].dwLength;
  FreeSectorsBlock(&list);
  QWORD file = 0, free = 0;
  for (QWORD k = 27; k < mftSectors / 2; ++k) {
    QWORD& first = NTFSIsIndexInUse(v, k) ? file : free;
    if (!first) first = k;
  }
  ASSERT_NE(0u, file);
  ASSERT_NE(0u, free);
  QWORD second = 0;
  const QWORD record = CalcMFTStartSector(n, NTFS_ROOT_RECORD, &second);
  ASSERT_EQ(0u, second);
  ASSERT_GT(indexStart, record + 16);
  struct Case {
    const char* what;
    QWORD qwRecord;
    std::vector<NTFS_SECTOR_RUN_def> runs;
    int expected;
  } cases[] = {
      {"no changed run", NTFS_ROOT_RECORD, {}, 0},
      {"runs around the record and the index", NTFS_ROOT_RECORD,
       {{record - 2, record}, {record + 2, indexStart}, {indexEnd, indexEnd + 64}}, 0},
      {"the record's second sector", NTFS_ROOT_RECORD, {{record + 1, record + 2}}, 1},
      {"the index's first sector", NTFS_ROOT_RECORD, {{indexStart - 8, indexStart + 1}}, 1},
      {"the index's last sector", NTFS_ROOT_RECORD, {{record + 2, record + 4}, {indexEnd - 1, indexEnd + 8}}, 1},
      {"a file's record", file, {}, 1},
      {"a free record", free, {}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, NTFSListingMayHaveChanged(v, c.qwRecord, c.runs)) << c.what;
}

// A forest holding 0x80000 descriptors takes no more: failure mark 2.
TEST_F(NtfsChangesTest, AFullForestFailsTheScanWithMarkTwo) {
  SKIP_LIST_def* index = IndexOf({{mftStart, mftSectors}});
  ASSERT_NE(nullptr, index);
  for (const DWORD count : {0x7FFFFu, 0x80000u}) {
    SCOPED_TRACE(count);
    forest = ISORG_S_CreateForest();
    ASSERT_NE(nullptr, forest);
    forest->dwCount = count;
    cat.iFailureMark = 0;
    const int result = NTFSScanChangedRange(v, forest, index, mftStart + 32, 2, &cat);
    EXPECT_EQ(count == 0x80000u ? 0 : 1, result);
    EXPECT_EQ(count == 0x80000u ? 2 : 0, cat.iFailureMark);
    ISORG_S_FreeForest(forest);
    forest = nullptr;
  }
  SKIP_LIST_S_FreeList(index);
}

}  // namespace

namespace {

// Arbitrary run lists, MFT bitmaps and changed ranges: the scans end, each
// record enters once, and nothing is read outside the records' places.
TEST_F(NtfsChangesTest, ArbitraryRunsBitmapsAndRangesAreScannedSafely) {
  catalog_test::SeededDraws next(777);
  const DWORD s = mftStart;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::pair<DWORD, DWORD>> runs;
    const unsigned count = next(5);
    for (unsigned i = 0; i < count; ++i) runs.push_back({s + next(2 * mftSectors), next(3) ? 1 + next(40) : 0});
    SKIP_LIST_def* index = IndexOf(runs);
    if (!index) continue;
    for (DWORD b = 0; b < n->qwMFTBitMapBytes && b < NTFS_MFT_BITMAP_CHUNK_BYTES; ++b)
      n->psMFTBitMap->abBits[b] = static_cast<BYTE>(next(256));
    forest = ISORG_S_CreateForest();
    ASSERT_NE(nullptr, forest);
    for (int r = 0; r < 4; ++r) {
      const QWORD start = next(4) ? s + next(2 * mftSectors) : next(64);
      const DWORD length = next(5) ? 1 + next(64) : 0xFFFFFFE0u;
      NTFSScanChangedRange(v, forest, index, start, length, &cat);
    }
    std::set<QWORD> records;
    for (ISORG_FOREST_ENTRY_def* e = forest->psPendingHead; e; e = e->psNext)
      EXPECT_TRUE(records.insert(e->psFile->qwFileRefIndex).second);
    EXPECT_LE(forest->dwPendingCount, 2 * mftSectors + 64);
    SKIP_LIST_S_FreeList(index);
    ISORG_S_FreeForest(forest);
    forest = nullptr;
  }
}

}  // namespace

namespace {

// The libntfs-3g helper of the file-system tests, in their folder beside
// this program's.
std::string FixtureProgram() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string folder(self, static_cast<size_t>(n));
  folder = folder.substr(0, folder.rfind('/'));
  for (const std::string& path : {folder + "/../filesystems/ntfs_fixture", folder + "/filesystems/ntfs_fixture"})
    if (access(path.c_str(), X_OK) == 0) return path;
  return "";
}

// A file with two links, catalogued once per link: its re-read record takes
// the name and parent of the object the inode index names while its size and
// times are the catalog's; once its size changed the scan fails, so that a
// full catalog is built instead of leaving the other link stale.
TEST_F(NtfsChangesTest, AHardLinkedRecordTakesTheIndexedObjectOrFailsOnceChanged) {
  const std::string helper = FixtureProgram();
  if (helper.empty() || !HaveTool("ifind")) GTEST_SKIP() << "the libntfs-3g helper or ifind is missing";
  ASSERT_EQ(0, Sh(helper + " " + Image() + " mkdir /d && " + helper + " " + Image() + " link /file0 /d other"));
  const QWORD record = std::stoull(Output("ifind -n /file0 " + Image()));
  FolderRepository::Get().Register(root / "repository");
  ASSERT_EQ(1, CONF_S_Init());
  ASSERT_EQ(1, CATALOG_S_Init());
  mkdir(FolderRepository::Get().FullPath("JOB7").c_str(), 0777);
  mkdir(FolderRepository::Get().FullPath("JOB7/CATALOG").c_str(), 0777);
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "size changed" : "re-read only");
    if (changed) {
      ASSERT_TRUE(Put("file0", std::string(5000, 'y')));
    }
    FreeMFTBitMap(v);
    ASSERT_EQ(1, NTFSInitVolumeInfo(v));
    ASSERT_EQ(1, CreateMFTBitMap(v));
    if (!changed) {
      // The catalog of the volume as it was first.
      ASSERT_EQ(1, CATALOG_S_Create(&cat, 7, CATALOG_VOLUME_NTFS, 1, 0, 1700000000, 5));
      cat.dwCurrentJobID = 7;
      ASSERT_EQ(1, ScanMFT(NTFS_ROOT_RECORD, v, 0, &cat));
      RemoveBranch(v->psRootDirectory);
      FreeFileInfoEntry(v->psRootDirectory);
      v->psRootDirectory = nullptr;
      v->psSecurityFile = nullptr;
    }
    DWORD oid = CATALOG_NONE, parentOid = CATALOG_NONE;
    QWORD parentInode = 0;
    ASSERT_EQ(1, CATALOG_S_GetObjectIDfromInode(&cat, record, &oid, &parentOid, &parentInode));
    FS_FILE_INFO_ENTRY_def* indexed = CATALOG_ReadFile(&cat, oid);
    ASSERT_NE(nullptr, indexed);
    SKIP_LIST_def* index = IndexOf({{mftStart, mftSectors}});
    ASSERT_NE(nullptr, index);
    forest = ISORG_S_CreateForest();
    ASSERT_NE(nullptr, forest);
    EXPECT_EQ(changed ? 0 : 1, NTFSScanChangedRange(v, forest, index, mftStart + 2 * record, 2, &cat));
    EXPECT_EQ(0, cat.iFailureMark);
    if (!changed) {
      ASSERT_EQ(1u, forest->dwPendingCount);
      const FS_FILE_INFO_ENTRY_def* fd = forest->psPendingHead->psFile;
      EXPECT_EQ(0, memcmp(indexed->abName, fd->abName, sizeof fd->abName));
      EXPECT_EQ(parentInode, fd->qwParentRefIndex);
    } else {
      EXPECT_EQ(0u, forest->dwPendingCount);
    }
    FreeFileInfoEntry(indexed);
    SKIP_LIST_S_FreeList(index);
    ISORG_S_FreeForest(forest);
    forest = nullptr;
  }
  CATALOG_S_Close(&cat, 1, 1, 0);
}

}  // namespace

namespace {

// A mount database entry: valid flag, UTF-16 name, unique id.
std::string MountEntry(const std::string& name, const std::vector<BYTE>& id) {
  std::string nameBytes;
  for (char c : name) nameBytes += std::string{c, '\0'};
  std::string e(16, '\0');
  auto put = [&](size_t at, DWORD value, int bytes) {
    for (int i = 0; i < bytes; ++i) e[at + i] = static_cast<char>(value >> (8 * i));
  };
  put(0, 16 + static_cast<DWORD>(nameBytes.size() + id.size()), 4);
  put(4, 1, 4);
  put(8, 16, 2);
  put(10, static_cast<DWORD>(nameBytes.size()), 2);
  put(14, static_cast<DWORD>(id.size()), 2);
  return e + nameBytes + std::string(id.begin(), id.end());
}

std::vector<std::string> MountNames(FS_VOLUME_INFO_def* v) {
  std::vector<std::string> out;
  for (auto* e = static_cast<NTFS_MOUNT_TABLE_ENTRY_def*>(NtfsOf(v)->pvMountTable); e; e = e->psNext) {
    std::string name;
    for (int i = 0; i + 1 < NTFS_MOUNT_NAME_SIZE && e->abName[i]; i += 2) name += static_cast<char>(e->abName[i]);
    out.push_back(name);
  }
  return out;
}

// The volume layer's rebuild names the volumes mounted into the volume's
// folders (one by GUID, one by disk signature and offset) for every agent or
// the volume's own; an NTFS volume of a repository disk is left alone.
TEST_F(NtfsChangesTest, TheMountListsOfTheAgentsNtfsVolumesAreRebuilt) {
  const std::string helper = FixtureProgram();
  if (helper.empty()) GTEST_SKIP() << "the libntfs-3g helper is missing";
  const std::vector<BYTE> guid{0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                               0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  const BYTE stored[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  memcpy(volume->abGUID, stored, 16);
  std::vector<BYTE> basic(12, 0);
  basic[0] = 0x34;
  basic[1] = 0x12;  // the image disk's signature, the volume at its byte 0
  const std::string database = MountEntry("G", guid) + MountEntry("B", basic);
  std::string hex;
  for (unsigned char c : database) {
    char two[3];
    snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  ASSERT_EQ(0, Sh(helper + " " + Image() + " mountdb " + hex));
  const DWORD otherAgent = 4242;
  ASSERT_EQ(0, VMDB_IsVolumeFromAgent(volume, otherAgent));
  struct Case {
    const char* what;
    BYTE type;
    DWORD agent;
    std::vector<std::string> names;
  } cases[] = {
      {"another agent's rebuild", FS_TYPE_NTFS, otherAgent, {}},
      {"a repository disk's volume", FS_TYPE_NTFS_REPOSITORY, FS_ALL_AGENTS, {}},
      {"every agent", FS_TYPE_NTFS, FS_ALL_AGENTS, {"B", "G"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NtfsFreeMountTable(n);
    v->bFileSystemType = c.type;
    EXPECT_EQ(1, NTFS_BuildMountListInAllVolume(c.agent));
    v->bFileSystemType = FS_TYPE_NTFS;
    EXPECT_EQ(c.names, MountNames(v));
  }
  for (auto* e = static_cast<NTFS_MOUNT_TABLE_ENTRY_def*>(n->pvMountTable); e; e = e->psNext)
    EXPECT_EQ(v, e->psMountedVolume);
}

}  // namespace
