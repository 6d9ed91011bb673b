// The NTFS reader's pure parts: data runs, the MFT run list with its half
// states and skip-list index, record location, update-sequence fix-ups, the
// attribute walk, the attribute table of one record and the data attributes
// of a file.
#include "NtfsRecords.h"

#include <gtest/gtest.h>

#include <random>
#include <tuple>

namespace {

using namespace ntfs_test;
using Ext = std::vector<std::pair<DWORD, DWORD>>;

class NtfsPureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(MEM_S_Init(), 1);
    ASSERT_EQ(AllocateFreeSectrosList(), 1);
    ASSERT_EQ(AllocateFreeFileInfoBlock(), 1);
    ASSERT_EQ(AllocateMFTSectorsList(), 1);
  }
  static Ext Decode(const std::vector<BYTE>& runs, int spc, int* result, DWORD swap = 0) {
    FS_SECTORS_LIST_def list{};
    FS_SECTORS_BLOCK_def* last = nullptr;
    *result = BuildSectorsList(runs.data(), static_cast<DWORD>(runs.size()), spc, &list, &last, nullptr, swap);
    Ext out = Extents(list);
    FreeSectorsBlock(&list);
    return out;
  }
  static std::vector<std::tuple<DWORD, DWORD, QWORD, int>> Runs(const NTFS_VOLUME_INFO_def* n) {
    std::vector<std::tuple<DWORD, DWORD, QWORD, int>> out;
    for (const MFT_SECTORS_BLOCK_def* b = n->psMFTSectorsHead; b; b = b->psNext)
      out.emplace_back(b->dwStartSector, b->dwSectors, b->qwLastRecord, b->bHalfState);
    return out;
  }
  static std::vector<QWORD> Keys(const MFT_SECTORS_SKIP_LEVEL_def* l) {
    std::vector<QWORD> out;
    for (const MFT_SECTORS_SKIP_ENTRY_def* e = l->psFirst; e; e = e->psNext) out.push_back(e->qwKey);
    return out;
  }
};

TEST_F(NtfsPureTest, RunsDecodeIntoSectorsWithSignedOffsets) {
  int r = 0;
  const std::vector<BYTE> runs = {0x21, 0x18, 0x34, 0x56, 0x11, 0x10, 0xF0, 0x00};
  EXPECT_EQ(Decode(runs, 1, &r), (Ext{{0x5634, 0x18}, {0x5634 - 16, 0x10}}));
  EXPECT_EQ(r, 1);
  EXPECT_EQ(Decode(runs, 8, &r), (Ext{{0x5634 * 8, 0x18 * 8}, {(0x5634 - 16) * 8, 0x10 * 8}}));
  // A swapped volume stores every value byte-reversed.
  EXPECT_EQ(Decode({0x21, 0x18, 0x56, 0x34, 0x11, 0x10, 0xF0}, 1, &r, 1), (Ext{{0x5634, 0x18}, {0x5634 - 16, 0x10}}));
  // A one-byte offset of 0 after the first run is passed over; the first run
  // may start at cluster 0. The list ends at its bytes too.
  EXPECT_EQ(Decode({0x11, 0x05, 0x00, 0x11, 0x02, 0x40, 0x11, 0x03, 0x00}, 2, &r), (Ext{{0, 10}, {0x80, 4}}));
  EXPECT_EQ(r, 1);
}

TEST_F(NtfsPureTest, RunsThatCannotBeTakenFailAndKeepWhatCameBefore) {
  const std::vector<std::pair<const char*, std::vector<BYTE>>> cases = {
      {"sparse run: offset width 0", {0x11, 0x04, 0x10, 0x01, 0x08}},
      {"length field wider than 8 bytes", {0x11, 0x04, 0x10, 0x19, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1}},
      {"run past the bytes given", {0x11, 0x04, 0x10, 0x21, 0x04}},
      {"run before the first cluster", {0x11, 0x04, 0x10, 0x11, 0x04, 0x80}},
      {"run beyond sector 0xFFFFFFFF", {0x11, 0x04, 0x10, 0x51, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01}},
  };
  for (const auto& [what, runs] : cases) {
    int r = 1;
    EXPECT_EQ(Decode(runs, 1, &r), (Ext{{0x10, 4}})) << what;
    EXPECT_EQ(r, 0) << what;
  }
}

TEST_F(NtfsPureTest, MFTRunsKnowTheirHalfRecordsAndLastRecords) {
  Volume v;
  // Three runs of 3, 3 and 2 sectors that do not adjoin.
  const std::vector<BYTE> runs = {0x11, 0x03, 0x64, 0x11, 0x03, 0x0A, 0x11, 0x02, 0x14};
  ASSERT_EQ(1, BuildSectorsList(runs.data(), 9, 1, nullptr, nullptr, v.n, 0));
  EXPECT_EQ(Runs(v.n), (std::vector<std::tuple<DWORD, DWORD, QWORD, int>>{{100, 3, 1, 1}, {110, 3, 2, 2}, {130, 2, 3, 0}}));
  QWORD second = 7;
  EXPECT_EQ(CalcMFTStartSector(v.n, 0, &second), 100u);
  EXPECT_EQ(second, 0u);
  // Record 1 lies at the last sector of the first run and the first of the second.
  EXPECT_EQ(CalcMFTStartSector(v.n, 1, &second), 102u);
  EXPECT_EQ(second, 110u);
  EXPECT_EQ(CalcMFTStartSector(v.n, 2, &second), 111u);
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(CalcMFTStartSector(v.n, 3, &second), 130u);
  EXPECT_EQ(CalcMFTStartSector(v.n, 4, &second), NTFS_NOT_FOUND_SECTOR);
  EXPECT_EQ(CalcMFTStartSector(v.n, 0xFFFFFFFFFFFFull, &second), NTFS_NOT_FOUND_SECTOR);
}

TEST_F(NtfsPureTest, AdjoiningRunsMergeOnlyWhileTheListHasOneNode) {
  Volume v;
  InsertEntryToMFTSectorsList(1000, 3, v.n);
  InsertEntryToMFTSectorsList(1003, 5, v.n);  // merged: 8 sectors, records 0..3
  InsertEntryToMFTSectorsList(2000, 4, v.n);
  InsertEntryToMFTSectorsList(2004, 4, v.n);  // a second node: kept apart
  EXPECT_EQ(Runs(v.n),
            (std::vector<std::tuple<DWORD, DWORD, QWORD, int>>{{1000, 8, 3, 0}, {2000, 4, 5, 0}, {2004, 4, 7, 0}}));
  EXPECT_EQ(v.n->dwMFTSectorsCount, 3u);
  // A run of 2^32 sectors or more goes in as pieces that continue each other.
  Volume big;
  InsertEntryToMFTSectorsList(1, 0x100000004ull, big.n);
  ASSERT_EQ(big.n->dwMFTSectorsCount, 2u);
  EXPECT_EQ(CalcMFTStartSector(big.n, 0x7FFFFFFE, nullptr), 0xFFFFFFFDull);
  EXPECT_EQ(CalcMFTStartSector(big.n, 0x7FFFFFFF, nullptr), 0xFFFFFFFFull);
  EXPECT_EQ(CalcMFTStartSector(big.n, 0x80000001, nullptr), 0xFFFFFFFFull + 4);
  // A start beyond 32 bits is refused and stops the list.
  Volume far;
  InsertEntryToMFTSectorsList(0x100000000ull, 2, far.n);
  EXPECT_EQ(far.n->psMFTSectorsHead, nullptr);
  EXPECT_EQ(far.n->flMFTSectorsFailure, 1);
}

TEST_F(NtfsPureTest, TheSkipListIndexesEveryTenthRunAndGrowsLevels) {
  Volume v;
  for (int i = 0; i < 25; ++i) InsertEntryToMFTSectorsList(10 * i + 5, 2, v.n);  // run i holds record i
  ASSERT_NE(v.n->psMFTSkipListTop, nullptr);
  EXPECT_EQ(v.n->psMFTSkipListTop->psDown, nullptr);
  EXPECT_EQ(Keys(v.n->psMFTSkipListTop), (std::vector<QWORD>{0, 9, 19}));
  for (int i = 25; i < 100; ++i) InsertEntryToMFTSectorsList(10 * i + 5, 2, v.n);
  const MFT_SECTORS_SKIP_LEVEL_def* top = v.n->psMFTSkipListTop;
  ASSERT_NE(top->psDown, nullptr);
  EXPECT_EQ(Keys(top), (std::vector<QWORD>{0, 99}));
  EXPECT_EQ(Keys(top->psDown).size(), 11u);
  for (QWORD r : {0ull, 1ull, 9ull, 10ull, 50ull, 98ull, 99ull})
    EXPECT_EQ(CalcMFTStartSector(v.n, r, nullptr), 10 * r + 5) << r;
  EXPECT_EQ(CalcMFTStartSector(v.n, 100, nullptr), NTFS_NOT_FOUND_SECTOR);
}

TEST_F(NtfsPureTest, LookUpsThroughTheIndexAgreeWithAWalkOfTheRuns) {
  Volume v;
  std::mt19937 rng(58);
  // Expected first sector and second sector of every record, by walking the
  // runs sector by sector.
  std::vector<std::pair<QWORD, QWORD>> expect;
  std::vector<QWORD> pending;  // the first sector of a record whose half is missing
  QWORD start = 64;
  for (int i = 0; i < 2500; ++i) {
    const DWORD n = 1 + rng() % 9;
    start += 3 + rng() % 50;  // never adjoining
    InsertEntryToMFTSectorsList(start, n, v.n);
    for (DWORD s = 0; s < n; ++s) {
      if (!pending.empty()) {
        expect.emplace_back(pending.back(), start + s == pending.back() + 1 ? 0 : start + s);
        pending.clear();
      } else {
        pending.push_back(start + s);
      }
    }
    start += n;
  }
  ASSERT_GT(expect.size(), 5000u);
  for (QWORD r = 0; r < expect.size(); ++r) {
    QWORD second = 0;
    ASSERT_EQ(CalcMFTStartSector(v.n, r, &second), expect[r].first) << r;
    ASSERT_EQ(second, expect[r].second) << r;
  }
  EXPECT_EQ(CalcMFTStartSector(v.n, expect.size() + (pending.empty() ? 0 : 1), nullptr), NTFS_NOT_FOUND_SECTOR);
  FreeSkipListAndMFTSectorList(v.n);
  EXPECT_EQ(v.n->psMFTSkipListTop, nullptr);
  EXPECT_EQ(v.n->psMFTSectorsHead, nullptr);
}

TEST_F(NtfsPureTest, FixUpsRestoreEachSectorAndStopAtAWrongEnd) {
  Record r;
  r.b[510] = 0xAB;
  r.b[511] = 0xCD;
  r.b[1022] = 0x12;
  r.b[1023] = 0x34;
  Record good = r;
  good.Protect();
  std::vector<BYTE> b = good.b;
  ASSERT_EQ(1, ExchFILESequenceNo(b.data(), 2, 0));
  EXPECT_EQ(b[510], 0xAB);
  EXPECT_EQ(b[1023], 0x34);
  // Sector 2 ending in another word: sector 1 is already fixed.
  b = good.b;
  b[1022] = 0x08;
  EXPECT_EQ(0, ExchFILESequenceNo(b.data(), 2, 0));
  EXPECT_EQ(b[510], 0xAB);
  EXPECT_EQ(b[1022], 0x08);
  // An array for more sectors than given, none at all, or outside its sector.
  for (auto [count, offset] : std::vector<std::pair<WORD, WORD>>{{4, 0x30}, {0, 0x30}, {3, 0x1FC}}) {
    b = good.b;
    StoreLe16(&b[6], count);
    StoreLe16(&b[4], offset);
    EXPECT_EQ(0, ExchFILESequenceNo(b.data(), 2, 0)) << count << " " << offset;
  }
  // Index records keep their array at 0x28 whatever offset they name.
  std::vector<BYTE> indx(1024, 0);
  memcpy(indx.data(), "INDX", 4);
  StoreLe16(&indx[4], 0x200);
  StoreLe16(&indx[6], 3);
  StoreLe16(&indx[0x28], 0x0102);
  StoreLe16(&indx[0x2A], 0x1111);
  StoreLe16(&indx[0x2C], 0x2222);
  StoreLe16(&indx[510], 0x0102);
  StoreLe16(&indx[1022], 0x0102);
  ASSERT_EQ(1, ExchINDXSequenceNo(indx.data(), 2, 0));
  EXPECT_EQ(LoadLe16(&indx[510]), 0x1111);
  EXPECT_EQ(LoadLe16(&indx[1022]), 0x2222);
}

TEST_F(NtfsPureTest, TheAttributeWalkFindsStopsAndRefusesBrokenChains) {
  Record r;
  const DWORD si = r.Resident(0x10, std::vector<BYTE>(48, 1));
  const DWORD data1 = r.Resident(0x80, {1, 2, 3}, u"", 3);
  const DWORD data2 = r.Resident(0x80, {4}, u"s", 5);
  BYTE* rec = r.b.data();
  EXPECT_EQ(FindFileAttr(rec, 0x10, 0), rec + si);
  EXPECT_EQ(FindFileAttr(rec, 0x80, 0), rec + data1);
  EXPECT_EQ(FindFileAttrByAttrTypeAndId(rec, 0x80, 5, 0), rec + data2);
  EXPECT_EQ(FindFileAttr(rec, 0x90, 0), rec + r.at);  // the end marker
  StoreLe32(rec + data1 + 4, 0);
  EXPECT_EQ(FindFileAttr(rec, 0x90, 0), nullptr);
  StoreLe32(rec + data1 + 4, 2000);
  EXPECT_EQ(FindFileAttr(rec, 0x90, 0), nullptr);
  StoreLe32(rec + data1 + 4, 24);
  EXPECT_EQ(FindFileAttr(rec, 0x90, 0), nullptr);  // lands on a type that is not legal
  EXPECT_EQ(1, FileNameCompare("$MftMirr", "$MFTMIRR", 8));
  EXPECT_EQ(0, FileNameCompare("$MftMirr", "$MFTMIRX", 8));
}

TEST_F(NtfsPureTest, TheAttributeTableIsSortedAndLookedUpByType) {
  Volume v;
  Record r;
  r.Resident(0x10, std::vector<BYTE>(48, 0));
  r.Resident(0x30, Record::FileName(u"a.txt"));
  r.Resident(0x30, Record::FileName(u"A~1.TXT"));
  r.Resident(0x80, {1, 2, 3});
  v.Parse(r);
  ASSERT_EQ(1, BuildFileAttrList(&v.info));
  EXPECT_EQ(v.n->iFAsCount, 4);
  EXPECT_EQ(v.n->sFAsList[4].dwType, NTFS_FA_END);
  EXPECT_EQ(v.n->sFAsList[2].dwOccurrence, 1u);
  int i = 0;
  EXPECT_EQ(1, FindFileAttrInList(&v.info, 0x30, &i));  // another $FILE_NAME follows
  EXPECT_EQ(i, 1);
  i = 2;
  EXPECT_EQ(0, FindFileAttrInList(&v.info, 0x30, &i));
  EXPECT_EQ(i, 2);
  i = 0;
  EXPECT_EQ(0, FindFileAttrInList(&v.info, 0x40, &i));
  EXPECT_EQ(i, NTFS_FA_NOT_FOUND);
  i = 4;  // the end mark
  FindFileAttrInList(&v.info, 0x80, &i);
  EXPECT_EQ(i, NTFS_FA_NOT_FOUND);
  i = 3999;  // an entry past the count is refused and left as it was
  FindFileAttrInList(&v.info, 0x80, &i);
  EXPECT_EQ(i, 3999);
  // A stable sort: entries of one type keep their order.
  std::swap(v.n->sFAsList[0], v.n->sFAsList[3]);
  SortFileAttributes(&v.info);
  EXPECT_EQ(v.n->sFAsList[0].dwType, 0x10u);
  EXPECT_EQ(v.n->sFAsList[1].dwOccurrence, 0u);
  EXPECT_EQ(v.n->sFAsList[2].dwOccurrence, 1u);
  EXPECT_EQ(v.n->sFAsList[3].dwType, 0x80u);
}

TEST_F(NtfsPureTest, MalformedAttributesFailTheBuild) {
  struct Case {
    const char* what;
    void (*damage)(Record&, DWORD);
  };
  const std::vector<Case> cases = {
      {"length 0", [](Record& r, DWORD a) { StoreLe32(&r.b[a + 4], 0); }},
      {"length 1024", [](Record& r, DWORD a) { StoreLe32(&r.b[a + 4], 1024); }},
      {"past the record", [](Record& r, DWORD a) { StoreLe32(&r.b[a + 4], 1016); }},
      {"type not legal", [](Record& r, DWORD a) { StoreLe32(&r.b[a], 0x85); }},
      {"value past the attribute", [](Record& r, DWORD a) { StoreLe32(&r.b[a + 16], 500); }},
      {"name past the attribute", [](Record& r, DWORD a) { r.b[a + 9] = 200; }},
      {"first attribute past the record", [](Record& r, DWORD) { StoreLe16(&r.b[20], 1022); }},
  };
  for (const Case& c : cases) {
    Volume v;
    Record r;
    r.Resident(0x10, std::vector<BYTE>(48, 0));
    const DWORD a = r.Resident(0x80, {1, 2, 3});
    c.damage(r, a);
    v.Parse(r);
    EXPECT_EQ(0, BuildFileAttrList(&v.info)) << c.what;
    EXPECT_EQ(v.n->iFAsCount, 0) << c.what;
    EXPECT_EQ(v.n->sFAsList[0].dwType, NTFS_FA_END) << c.what;
  }
}

TEST_F(NtfsPureTest, DataAttributesGiveSizeRunsAndOneDescriptorPerNamedStream) {
  Volume v(8);
  Record r;
  r.NonResident(0x80, {0x11, 0x02, 0x10}, 1, 8000, u"", 1);  // 2 clusters at 16
  r.Resident(0x80, std::vector<BYTE>(10, 'x'), u"one", 2);
  r.Resident(0x80, {}, u"empty", 3);
  r.NonResident(0x80, {0x11, 0x01, 0x20}, 0, 100, u"two", 4);
  r.NonResident(0x80, {0x11, 0x01, 0x30}, 1, 0, u"two", 5, 1);  // the stream's second piece
  v.Parse(r, 77);
  ASSERT_EQ(1, BuildFileAttrList(&v.info));
  FS_FILE_INFO_ENTRY_def* fd = GetFreeFileInfoEntry();
  fd->wFileRefSeq = 9;
  fd->dwCRC = 0x1234;
  FS_SECTORS_BLOCK_def* append = nullptr;
  int ordinal = 0;
  for (int i = 0; FindFileAttrInList(&v.info, 0x80, &i), i < v.n->iFAsCount; ++i)
    FADataHandler(v.n->sFAsList[i].pdwAttrAddress, 77, fd, ++ordinal, 0, &append, 8, 1);
  EXPECT_EQ(fd->qwFileRealSize, 8000u);
  EXPECT_EQ(Extents(fd->sSectorsList), (Ext{{128, 16}}));
  EXPECT_EQ(fd->wFlags & (FS_FD_STREAMS | FS_FD_RESIDENT_DATA), FS_FD_STREAMS);
  FS_FILE_INFO_ENTRY_def* one = fd->psSubDir;
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(one->abName)), u"one");
  EXPECT_EQ(one->qwFileRealSize, 10u);
  EXPECT_EQ(one->wFlags, FS_FD_STREAMS | FS_FD_RESIDENT_DATA);
  EXPECT_EQ(one->sdwLastChanged, 2);
  EXPECT_EQ(one->qwFileRefIndex, 77u);
  EXPECT_EQ(one->wFileRefSeq, 9);
  EXPECT_EQ(one->dwCRC, 0x1234u);
  EXPECT_EQ(one->psParent, fd);
  FS_FILE_INFO_ENTRY_def* two = one->psNextFile;
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(two->abName)), u"two");
  EXPECT_EQ(two->qwFileRealSize, 100u);
  EXPECT_EQ(Extents(two->sSectorsList), (Ext{{256, 8}, {384, 8}}));
  EXPECT_EQ(two->psNextFile, nullptr);  // the empty stream has none
  FreeWithStreams(fd);
  // A file whose only named stream is empty keeps its flags.
  Volume w;
  Record s;
  s.Resident(0x80, {1});
  s.Resident(0x80, {}, u"empty");
  w.Parse(s);
  ASSERT_EQ(1, BuildFileAttrList(&w.info));
  fd = GetFreeFileInfoEntry();
  FADataHandler(w.n->sFAsList[0].pdwAttrAddress, 1, fd, 1, 0, nullptr, 1, 1);
  FADataHandler(w.n->sFAsList[1].pdwAttrAddress, 1, fd, 2, 0, nullptr, 1, 1);
  EXPECT_EQ(fd->wFlags, FS_FD_RESIDENT_DATA);
  EXPECT_EQ(fd->psSubDir, nullptr);
  FreeWithStreams(fd);
}

}  // namespace
