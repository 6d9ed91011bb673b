// The block iterator's modes, its wrappers' guard, and the two merges of an
// incremental snapshot.
#include "DataMoverFixture.h"

#include "datamover/DmBlockIter.h"
#include "foundation/Bitmap.h"

using namespace datamover_test;

namespace {

class IterationTest : public DataMoverTest {
 public:
  static void Set(DWORD dwJob, QWORD qwBlock, DWORD dwOffset, DWORD dwHolder, BYTE bState) {
    VolumeControlHandle_def h = Map(dwJob);
    const FSI_MEGABLOCK_LUT_ENTRY_def e{dwOffset, dwHolder, bState};
    ASSERT_EQ(1, VCMLIB_S_SetBlockControlData(&h, qwBlock, &e));
  }
  // The blocks one walk returns, as megablock * 8192 + block, until none is
  // left (or 20 steps); a waiting stop is shown as 1000000 + the waiting
  // block, where the cursor stands just before it (the blocks passed over
  // on the way are not walked again).
  static std::vector<QWORD> Walk(DWORD dwJob, int iMode, DWORD dwParameter = 0) {
    std::vector<QWORD> out;
    DWORD started = 0, megablock = 0, block = 0;
    for (int i = 0; i < 20; ++i) {
      BYTE state = 0;
      if (!CheckNextValidBlockToReadFrom(dwJob, &started, &megablock, &block, &state, iMode, dwParameter)) break;
      const bool waiting = DM_S_BlockStateGroup(state) == DM_BLOCK_GROUP_WAITING && iMode == DM_ITERATE_SNAPSHOT;
      if (waiting) {
        out.push_back(1000000 + QWORD{megablock} * 8192 + DWORD(block + 1));
        break;
      }
      out.push_back(QWORD{megablock} * 8192 + block);
    }
    return out;
  }
};

TEST_F(IterationTest, TheModesPassOverAndReturnByTheStateGroups) {
  const DWORD j = 200;
  Set(j, 0, 10, j, DM_BLOCK_STATE_NONE);                          // settled, stored
  Set(j, 1, DM_OFFSET_TO_READ, j, DM_BLOCK_STATE_NONE);            // settled, to read
  Set(j, 3, DM_OFFSET_TO_READ, j, DM_BLOCK_STATE_READ_REQUESTED);  // in flight
  Set(j, 4, 20, j, DM_BLOCK_STATE_COW_TAKEN);                      // written by copy-on-write
  Set(j, 5, DM_OFFSET_TO_READ, j, DM_BLOCK_STATE_CLEANUP_RENAME);  // settled, to read
  Set(j, 2 * 8192 + 7, DM_OFFSET_TO_READ, j, DM_BLOCK_STATE_NONE);  // after an absent megablock
  EXPECT_EQ((std::vector<QWORD>{1, 5, 2 * 8192 + 7}), Walk(j, DM_ITERATE_SNAPSHOT));
  EXPECT_EQ((std::vector<QWORD>{0, 1, 5, 2 * 8192 + 7}), Walk(j, DM_ITERATE_LOOK_AHEAD));
  EXPECT_EQ((std::vector<QWORD>{0, 1, 4, 5, 2 * 8192 + 7}), Walk(j, DM_ITERATE_RESTORE));

  // A waiting entry stops the snapshot walk just before it; the look-ahead
  // returns it, a restore refuses it.
  Set(j, 6, 30, j, DM_BLOCK_STATE_WAIT_FOR_COMPARE);
  EXPECT_EQ((std::vector<QWORD>{1, 5, 1000006}), Walk(j, DM_ITERATE_SNAPSHOT));
  EXPECT_EQ((std::vector<QWORD>{0, 1, 5, 6, 2 * 8192 + 7}), Walk(j, DM_ITERATE_LOOK_AHEAD));
  EXPECT_EQ((std::vector<QWORD>{0, 1, 4, 5}), Walk(j, DM_ITERATE_RESTORE));
  EXPECT_TRUE(TraceHas("CheckNextValidBlockToReadFrom: Encounter WAIT state in the LUT."));
  // A waiting entry that is not stored is passed over by a restore.
  Set(j, 6, DM_OFFSET_NOT_STORED, j, DM_BLOCK_STATE_WAIT_FOR_COMPARE);
  EXPECT_EQ((std::vector<QWORD>{0, 1, 4, 5, 2 * 8192 + 7}), Walk(j, DM_ITERATE_RESTORE));
  // The walk comes back to the waiting block: once settled it is returned.
  DWORD started = 0, megablock = 0, block = 0;
  BYTE state = 0;
  Set(j, 6, DM_OFFSET_TO_READ, j, DM_BLOCK_STATE_WAIT_FOR_COMPARE);
  ASSERT_EQ(1, CheckNextValidBlockToReadFrom(j, &started, &megablock, &block, &state, DM_ITERATE_SNAPSHOT, 0));
  ASSERT_EQ(1, CheckNextValidBlockToReadFrom(j, &started, &megablock, &block, &state, DM_ITERATE_SNAPSHOT, 0));
  ASSERT_EQ(1, CheckNextValidBlockToReadFrom(j, &started, &megablock, &block, &state, DM_ITERATE_SNAPSHOT, 0));
  EXPECT_EQ(DM_BLOCK_STATE_WAIT_FOR_COMPARE, state);
  EXPECT_EQ(5u, block);
  Set(j, 6, DM_OFFSET_TO_READ, j, DM_BLOCK_STATE_NONE);
  ASSERT_EQ(1, CheckNextValidBlockToReadFrom(j, &started, &megablock, &block, &state, DM_ITERATE_SNAPSHOT, 0));
  EXPECT_EQ(6u, block);
  // A waiting block first in a megablock after settled ones: the cursor
  // stands before its block 0 and comes back to it.
  const DWORD k = 301;
  Set(k, 8192 - 1, 10, k, DM_BLOCK_STATE_NONE);
  Set(k, 8192, 40, k, DM_BLOCK_STATE_COMPARE_REQUESTED);
  Set(k, 8193, DM_OFFSET_TO_READ, k, DM_BLOCK_STATE_NONE);
  EXPECT_EQ((std::vector<QWORD>{1008192}), Walk(k, DM_ITERATE_SNAPSHOT));
  started = megablock = block = 0;
  ASSERT_EQ(1, CheckNextValidBlockToReadFrom(k, &started, &megablock, &block, &state, DM_ITERATE_SNAPSHOT, 0));
  EXPECT_EQ(DM_BLOCK_STATE_COMPARE_REQUESTED, state);
  Set(k, 8192, 40, k, DM_BLOCK_STATE_NONE);
  ASSERT_EQ(1, CheckNextValidBlockToReadFrom(k, &started, &megablock, &block, &state, DM_ITERATE_SNAPSHOT, 0));
  EXPECT_EQ(8193u, QWORD{megablock} * 8192 + block);
}

TEST_F(IterationTest, TheRangeModesFollowTheHoldingJob) {
  const DWORD j = 201;
  for (DWORD k = 0; k < 10; ++k) Set(j, k, k * 32, k, DM_BLOCK_STATE_NONE);  // block k held by job k
  EXPECT_EQ((std::vector<QWORD>{8, 9}), Walk(j, DM_ITERATE_RESTORE_AFTER_JOB, 7));
  EXPECT_EQ((std::vector<QWORD>{7}), Walk(j, DM_ITERATE_RESTORE_ONE_JOB, 7));
}

TEST_F(IterationTest, TheWrappersGuardTheirJobs) {
  JOB_RECORD_def* j = Snapshot(202, JOB_STATE_RUNNING);
  j->psVolumeMap = FSI_S_AllocateVolumeMapping();
  BYTE state = 0xAA;
  // An empty map: nothing to read.
  j->psVolumeMap->dwNumberOfValidBlocks = 1;
  EXPECT_EQ(0, DM_GetNextSnaphotBlockToReadFrom(j, &state));
  EXPECT_EQ(0, state);
  EXPECT_TRUE(TraceHas("CheckNextValidBlockToReadFrom: No Valid Megablocks found for job [202]"));
  Set(202, 3, DM_OFFSET_TO_READ, 202, DM_BLOCK_STATE_NONE);
  j->psVolumeMap->flIterationStarted = 0;
  ASSERT_EQ(1, DM_GetNextSnaphotBlockToReadFrom(j, &state));
  EXPECT_EQ(3u, j->sDataMoverA.dwCurrentBlock);
  j->dwTotalNumberOfBlocksRead = 1;
  EXPECT_EQ(0, DM_GetNextSnaphotBlockToReadFrom(j, &state));
  EXPECT_TRUE(TraceHas("DM_GetNextSnaphotBlockToReadFrom: dwTotalNumberOfBlocksRead >= dwNumberOfValidBlocks in JOB [202]"));
  EXPECT_EQ(0, DM_GetNextRestoreBlockToReadFrom(nullptr));
  EXPECT_TRUE(TraceHas("DM_GetNextRestoreBlockToReadFrom: the JOB is NULL"));
  // A restore of job 201's range: the blocks of jobs after 7.
  JOB_RECORD_def* r = Snapshot(203, JOB_STATE_RUNNING);
  r->eType = JOB_TYPE_RESTORE;
  r->psVolumeMap = FSI_S_AllocateVolumeMapping();
  r->psVolumeMap->dwNumberOfValidBlocks = 5;
  r->psVolumeMap->dwBlockMapJobID = 204;
  for (DWORD k = 0; k < 10; ++k) Set(204, k, k * 32, k, DM_BLOCK_STATE_NONE);
  r->sDataMoverA.flRestoreRange = 1;
  r->sDataMoverA.dwRestoreRangeJob = 7;
  ASSERT_EQ(1, DM_GetNextRestoreBlockToReadFrom(r));
  EXPECT_EQ(8u, r->sDataMoverA.dwCurrentBlock);
  JOB_S_FreeJOBMemory(j);
  JOB_S_FreeJOBMemory(r);
}

TEST_F(IterationTest, TheAgentsChangesBecomeBlocksToReadSplitAtMegablocks) {
  ASSERT_EQ(1, BITMAP_S_Init());
  // The base job 210 stores blocks 0-9 and 8190-8195; job 211 copies its map.
  std::vector<QWORD> stored;
  for (QWORD b = 0; b < 10; ++b) stored.push_back(b);
  for (QWORD b = 8190; b < 8196; ++b) stored.push_back(b);
  Holds(210, stored);
  VolumeControlHandle_def h210 = Map(210), h211 = Map(211);
  ASSERT_EQ(1, VCMLIB_S_CopyVolumeControlData(&h210, &h211));
  JOB_RECORD_def* j = Snapshot(211, JOB_STATE_RUNNING);
  j->eSubType = JOB_SUB_TYPE_INCREMENTAL;
  j->psVolumeMap = FSI_S_AllocateVolumeMapping();
  j->psVolumeMap->qwEndSector = 3ull * 8192 * 32;
  BITMAP_def* changes = BITMAP_S_Create(0, 3 * 8192, 0);
  for (QWORD b : {5ull, 8190ull, 8191ull, 8192ull, 8193ull, 3ull * 8192 - 1}) BITMAP_S_UpdateBit(changes, b, 1, 0, nullptr);
  ASSERT_EQ(1, DM_S_MergeBaseVolumeMAPWithIncrementalBitMap(j, changes));
  EXPECT_EQ(6u, j->psVolumeMap->dwNumberOfValidBlocks);
  for (QWORD b : {5ull, 8190ull, 8191ull, 8192ull, 8193ull, 3ull * 8192 - 1}) {
    FSI_MEGABLOCK_LUT_ENTRY_def e;
    ASSERT_EQ(1, VCMLIB_S_GetBlockControlData(&h211, b, &e));
    EXPECT_EQ(DM_OFFSET_TO_READ, DWORD{e.dwOffset}) << b;
    EXPECT_EQ(211u, DWORD{e.dwJobId});
  }
  FSI_MEGABLOCK_LUT_ENTRY_def kept;
  ASSERT_EQ(1, VCMLIB_S_GetBlockControlData(&h211, 8194, &kept));
  EXPECT_EQ(210u, DWORD{kept.dwJobId});  // unchanged blocks still read the base's copy
  DWORD valid[3] = {};
  for (DWORD m = 0; m < 3; ++m) ASSERT_EQ(1, VCMLIB_S_GetNumberOfValidBlocks(&h211, m, &valid[m]));
  // The job's own tables count its own blocks: the run 8190-8193 split
  // between megablocks 0 and 1.
  EXPECT_EQ(3u, valid[0]);
  EXPECT_EQ(2u, valid[1]);
  EXPECT_EQ(1u, valid[2]);
  BITMAP_S_Delete(changes);
  JOB_S_FreeJOBMemory(j);
}

// A pre-script's map carries in each entry's job field the tag at which the
// block changed; with base tag 900 and returned tag 5 the tags wrapped.
TEST_F(IterationTest, AScriptMapCountsWrappedTagsAsChanged) {
  const std::string folder = root / "script";
  std::filesystem::create_directories(folder + "/JOB220");
  VolumeControlHandle_def script;
  VCMLIB_INIT_S_InitializeNonRepositoryVolumeControlHandle(&script, folder.c_str());
  script.dwJobId = 220;
  const DWORD tags[] = {0, 4, 5, 6, 899, 900, 901, 5000, 0xFFFFFFFFu};
  for (DWORD i = 0; i < 9; ++i) {
    const FSI_MEGABLOCK_LUT_ENTRY_def e{0, tags[i], 0xFF};
    ASSERT_EQ(1, VCMLIB_S_SetBlockControlData(&script, 8192 + i, &e));
  }
  ASSERT_EQ(1, VCMLIB_S_FlushVolumeControlData(&script, 0));
  JOB_RECORD_def* j = Snapshot(220, JOB_STATE_RUNNING);
  snprintf(j->szPreviousSnapshotTag, sizeof j->szPreviousSnapshotTag, "900");
  snprintf(j->szSnapshotTag, sizeof j->szSnapshotTag, "5");
  j->psVolumeMap = FSI_S_AllocateVolumeMapping();
  j->psVolumeMap->qwEndSector = 2ull * 8192 * 32;
  ASSERT_EQ(1, DM_S_MergeIncrementalVolumeMap(j, folder.c_str()));
  EXPECT_EQ(4u, j->psVolumeMap->dwNumberOfValidBlocks);  // tags 0, 4, 901, 5000
  VolumeControlHandle_def h = Map(220);
  for (DWORD i = 0; i < 9; ++i) {
    FSI_MEGABLOCK_LUT_ENTRY_def e;
    ASSERT_EQ(1, VCMLIB_S_GetBlockControlData(&h, 8192 + i, &e));
    const bool changed = i == 0 || i == 1 || i == 6 || i == 7;
    EXPECT_EQ(changed ? DM_OFFSET_TO_READ : FSI_LUT_INVALID, DWORD{e.dwOffset}) << tags[i];
  }
  JOB_S_FreeJOBMemory(j);
}

TEST_F(IterationTest, AnIncrementalMapIsPostedForAScriptsMap) {
  JOB_RECORD_def* j = Snapshot(230, JOB_STATE_RUNNING);
  EXPECT_EQ(0, FSI_S_ReadIncrementalVolumeMapping(j));  // a full snapshot has none
  j->eSubType = JOB_SUB_TYPE_INCREMENTAL;
  ASSERT_EQ(1, FSI_S_ReadIncrementalVolumeMapping(j));
  ASSERT_NE(nullptr, j->sDataMoverB.psIncrementalVolumeMap);
  ASSERT_EQ(1u, Posted(0x1608).size());
  EXPECT_EQ(Low(j->sDataMoverB.psIncrementalVolumeMap), Posted(0x1608)[0].dwFirstWord);
  JOB_S_FreeJOBMemory(j);
}

}  // namespace
