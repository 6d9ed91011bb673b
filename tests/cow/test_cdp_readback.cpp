// Reading continuous data back: the cut to a point in time, control files
// read whole or refused, runs of consecutive sectors, the size and last time
// of a job's data, the check of its pairs and the start-up repair.
#include "cow/CdpFixture.h"

#include <cstring>

namespace {

using cdp_test::CdpJobTest;
using cdp_test::Entries;

std::vector<DWORD> Times(SCS_HEADER_CONTROL_def* c) {
  std::vector<DWORD> t;
  for (LIST_ENTRY* e = c->sHeaders.Flink; e != &c->sHeaders; e = e->Flink)
    t.push_back(CONTAINING_RECORD(e, SCS_READ_HEADER_def, sLink)->dwTimeDelta);
  return t;
}

TEST_F(CdpJobTest, ACutKeepsTimeValuesUpToTwiceTheMillisecondsPlus999AndControlFilesMustBeWhole) {
  WritePair(10, 0, {{0, 7}, {10999, 8}, {11000, 9}, {4000, 10}, {0xFFFFFFFFu, 11}});
  SCS_HEADER_CONTROL_def* c = SCS_ReadAllHeadersFromFileByFileNumber(10, 0, 0);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(5u, c->dwCount);
  ASSERT_EQ(1, SCS_CutTailByTime(c, 5000));
  EXPECT_EQ((std::vector<DWORD>{0, 10999, 4000}), Times(c));  // wherever the removed ones stood
  EXPECT_EQ(3u, c->dwCount);
  SCS_ReleaseHeaderControl(c);
  EXPECT_EQ(0, SCS_CutTailByTime(nullptr, 1));

  // 36 bytes: three headers at 0, 512 and 1,024; 40 bytes: none.
  WriteFile(11, 0, true, Control({{1, 5}, {2, 6}, {3, 7}}));
  c = SCS_ReadAllHeadersFromFileByFileNumber(11, 0, 0);
  ASSERT_NE(nullptr, c);
  std::vector<DWORD> offsets;
  for (LIST_ENTRY* e = c->sHeaders.Flink; e != &c->sHeaders; e = e->Flink)
    offsets.push_back(CONTAINING_RECORD(e, SCS_READ_HEADER_def, sLink)->dwOffset);
  EXPECT_EQ((std::vector<DWORD>{0, 512, 1024}), offsets);
  SCS_ReleaseHeaderControl(c);
  c = SCS_ReadAllHeadersFromFileByFileNumber(11, 0, 1);  // the last entry only
  ASSERT_NE(nullptr, c);
  EXPECT_EQ((std::vector<DWORD>{3}), Times(c));
  EXPECT_EQ(1024u, CONTAINING_RECORD(c->sHeaders.Flink, SCS_READ_HEADER_def, sLink)->dwOffset);
  SCS_ReleaseHeaderControl(c);
  WriteFile(12, 0, true, Control({{1, 5}, {2, 6}, {3, 7}}) + "abcd");
  EXPECT_EQ(nullptr, SCS_ReadAllHeadersFromFileByFileNumber(12, 0, 0));
  EXPECT_EQ(nullptr, SCS_ReadAllHeadersFromFileByFileNumber(13, 0, 0));  // none
  // An index larger than a pair's data can have is refused, never read whole.
  WriteFile(14, 0, true, Control({{1, 5}}));
  char name[MAX_PATH];
  SCS_S_DataFileName(name, sizeof name, 14, 0, true);
  int f = HANDLE_MGR_OpenFileInRepository(name, _O_RDWR | _O_BINARY, 0, 0);
  ASSERT_GE(f, 0);
  ASSERT_EQ(0, HANDLE_MGR_chsize(f, 2 * (SCS_DATA_FILE_LIMIT / 512) * 12 + 12));  // sparse
  HANDLE_MGR_CloseAndFlush(f);
  EXPECT_EQ(nullptr, SCS_ReadAllHeadersFromFileByFileNumber(14, 0, 0));
  // The size: a missing file ends the data, one that can't be read is -1.
  EXPECT_EQ(~0ull, SCS_S_CalculateCDPdataSizeByTime(12, 0xFFFFFFFFu, 1));
  EXPECT_EQ(0u, SCS_S_CalculateCDPdataSizeByTime(13, 0xFFFFFFFFu, 1));
  EXPECT_EQ(3u * 512, SCS_S_CalculateCDPdataSizeByTime(10, 5000, 1));
  // The last operation time: the last entry of the last pair, in ms.
  WritePair(11, 1, {{5, 1}, {20001, 2}});
  EXPECT_EQ(10000u, SCS_S_GetLastRelativeOperationTimeFromRepository(11));
  EXPECT_EQ(0u, SCS_S_GetLastRelativeOperationTimeFromRepository(13));
}

// Reads every run of a job to time T with a buffer of the given capacity.
struct ReadRun {
  QWORD first;
  std::string bytes;
};
std::vector<ReadRun> Runs(DWORD job, DWORD t, DWORD capacity, DWORD* failed) {
  std::vector<ReadRun> runs;
  void* cursor = nullptr;
  std::vector<char> buffer(capacity);
  for (int guard = 0; guard < 1000; ++guard) {
    SCS_HEADER_CONTROL_def* h = SCS_AllocateHeaderControl(job);
    DWORD size = capacity;
    cursor = SCS_S_ReadSequentialDataFromRepositoryBySector(h, cursor, job, t, buffer.data(), &size, failed);
    if (cursor)
      runs.push_back({CONTAINING_RECORD(h->sHeaders.Flink, SCS_READ_HEADER_def, sLink)->qwLogicalSector,
                      std::string(buffer.data(), size)});
    SCS_ReleaseHeaderControl(h);
    if (!cursor) break;
  }
  return runs;
}

TEST_F(CdpJobTest, RunsAreConsecutiveSectorsOfOneControlFileAtMostABufferLong) {
  WritePair(20, 0, {{0, 100}, {0, 101}, {0, 102}, {0, 200}}, 'a');
  WritePair(20, 1, {{2, 201}, {4, 202}, {90000, 203}}, 'k');  // the next file goes on with 201
  DWORD failed = 9;
  std::vector<ReadRun> runs = Runs(20, 10, 16384, &failed);
  EXPECT_EQ(0u, failed);
  ASSERT_EQ(3u, runs.size());
  EXPECT_EQ(100u, runs[0].first);
  EXPECT_EQ(CdpJobTest::Data(3, 'a'), runs[0].bytes);
  EXPECT_EQ(200u, runs[1].first);
  EXPECT_EQ(std::string(512, 'd'), runs[1].bytes);
  EXPECT_EQ(201u, runs[2].first);  // a run stops at the end of its control file
  EXPECT_EQ(CdpJobTest::Data(2, 'k'), runs[2].bytes);  // 203 lies after T
  // A buffer of two sectors splits the first run; one below a sector reads nothing.
  runs = Runs(20, 10, 1024, &failed);
  ASSERT_GE(runs.size(), 2u);
  EXPECT_EQ(100u, runs[0].first);
  EXPECT_EQ(1024u, runs[0].bytes.size());
  EXPECT_EQ(102u, runs[1].first);
  EXPECT_TRUE(Runs(20, 10, 511, &failed).empty());
  // The last sector number ends a run: sector 0 after it starts another.
  WritePair(22, 0, {{0, ~0ull}, {0, 0}, {0, 1}}, 'w');
  runs = Runs(22, 10, 16384, &failed);
  ASSERT_EQ(2u, runs.size());
  EXPECT_EQ(~0ull, runs[0].first);
  EXPECT_EQ(512u, runs[0].bytes.size());
  EXPECT_EQ(0u, runs[1].first);
  EXPECT_EQ(1024u, runs[1].bytes.size());
  // A data file shorter than its index: the read fails, nothing past the file.
  WriteFile(21, 0, true, Control({{0, 1}, {0, 2}, {0, 3}}));
  WriteFile(21, 0, false, Data(2, 'x'));
  runs = Runs(21, 10, 16384, &failed);
  EXPECT_TRUE(runs.empty());
  EXPECT_EQ(1u, failed);
}

TEST_F(CdpJobTest, ValidationCountsConsistentPairsAndSetsTheFirstInconsistentOneAside) {
  WritePair(30, 0, {{0, 1}, {0, 2}});
  WritePair(30, 1, {{0, 3}});
  DWORD sectors = 0;
  EXPECT_EQ(1, SCS_ValidateCDPDataFiles(30, &sectors));
  EXPECT_EQ(3u, sectors);
  EXPECT_TRUE(Exists(30, 1, false));

  WritePair(31, 0, {{0, 1}, {0, 2}});
  WriteFile(31, 1, false, Data(2, 'q'));  // 1,024 data bytes, 12 control bytes
  WriteFile(31, 1, true, Control({{0, 3}}));
  EXPECT_EQ(0, SCS_ValidateCDPDataFiles(31, &sectors));
  EXPECT_EQ(2u, sectors);
  EXPECT_FALSE(Exists(31, 1, false));
  EXPECT_TRUE(Exists(31, 1, false, ".old"));
  EXPECT_TRUE(Exists(31, 1, true, ".old"));
  EXPECT_EQ(2u * 512, SCS_S_CalculateCDPdataSizeByTime(31, 0xFFFFFFFFu, 1));  // readers stop at the gap
}

}  // namespace
