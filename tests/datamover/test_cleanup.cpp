// The cleanup of snapshot chains: its start under the chain lock, the choice
// of the base job and of the removed jobs, the consolidation job's block map,
// the state line after each change, the finish, the recovery from the state
// file, and the answers to the other modules while a cleanup runs. The
// cleanup's queue is read by the test (no thread), so every step is seen.
#include "CleanupFixture.h"

namespace jobs_test {
namespace {

// Threshold 0: every older job of the chain is removed and the map copies
// each block of the base image that lies in them; a megablock whose blocks
// all lie in one removed job is renamed whole; the base job's blocks stay
// out of the map. The consolidation job's run then ends the map state, and
// the cleanup waits in state 3 with the chain still locked.
TEST_F(Cleanup, AChainWithThresholdZeroRemovesEveryOlderJobAndMapsTheirBlocks) {
  const DWORD vol = 0x5101;
  Chain(20, vol, 160 * 16, 10 * 16, 50 * 16);
  JOB_RECORD_def* c = Start(vol, 24);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(1, CustomerLogCount("1516"));
  EXPECT_EQ(static_cast<DWORD>(MGR_CHAIN_LOCK_ALREADY_HELD), Approval(kPolicy, vol, MGR_CHAIN_OPERATION_CLEANUP));
  EXPECT_EQ(24u, c->dwBaseJobID);
  EXPECT_EQ(static_cast<DWORD>(DM_CLEANUP_STATE_INITIATED), State());
  EXPECT_EQ("", StateLine());  // state 1 stays in memory

  ASSERT_EQ(1, DM_CLEANUP_BuildCleanUpMAP(c));
  EXPECT_EQ(static_cast<DWORD>(DM_CLEANUP_STATE_CONSOLIDATION_IN_PROGRESS), State());
  EXPECT_EQ(Line(vol, c->Id, 24, 23, 2), StateLine());
  EXPECT_EQ(1200u, DM_CLEANUP_GeneralInfo.dwKBFreedOnChain);  // 3520 removed - 145 blocks moved
  EXPECT_EQ(145u, c->psVolumeMap->dwNumberOfValidBlocks);
  {
    std::lock_guard<std::mutex> g(g_startedLock);
    EXPECT_EQ(std::vector<DWORD>{c->Id}, g_started);
  }
  for (DWORD j : {21u, 22u, 23u}) {
    EXPECT_EQ("1", Property(j, "Invalidate Restore")) << j;
    EXPECT_EQ(std::to_string(c->Id), Property(j, "To be deleted by")) << j;
  }
  EXPECT_NE("1", Property(24, "Invalidate Restore"));
  EXPECT_TRUE(Property(24, "To be deleted by") == "" || Property(24, "To be deleted by") == "0");

  auto mb0 = Entries(c->Id, 0), mb1 = Entries(c->Id, 1), mb2 = Entries(c->Id, 2);
  for (DWORD n = 0; n < 120; ++n) {
    const FSI_MEGABLOCK_LUT_ENTRY_def& e = mb0[n];
    if (n < 10) {
      EXPECT_EQ(22u, DWORD{e.dwJobId}) << n;
      EXPECT_EQ(0xFF, e.bState) << n;
      EXPECT_EQ(n * 32, DWORD{e.dwOffset}) << n;
    } else if (n < 20 || n >= 100) {
      EXPECT_EQ(0xFFFFFFFFu, DWORD{e.dwJobId}) << n;  // the base job's own, or no block
      EXPECT_EQ(0xFFFFFFFFu, DWORD{e.dwOffset}) << n;
      EXPECT_EQ(0xFF, e.bState) << n;
    } else {
      EXPECT_EQ(21u, DWORD{e.dwJobId}) << n;
      EXPECT_EQ(0xFF, e.bState) << n;
    }
  }
  EXPECT_EQ(23u, DWORD{mb1[0].dwJobId});
  EXPECT_EQ(DM_BLOCK_STATE_CLEANUP_RENAME, mb1[0].bState);
  for (DWORD n = 1; n < 50; ++n) EXPECT_EQ(0xFF, mb1[n].bState) << n;
  for (DWORD n = 0; n < 5; ++n) EXPECT_EQ(0xFFFFFFFFu, DWORD{mb2[n].dwJobId}) << n;
  for (DWORD n = 5; n < 10; ++n) {
    EXPECT_EQ(21u, DWORD{mb2[n].dwJobId}) << n;
    EXPECT_EQ(0xFF, mb2[n].bState) << n;
  }
  // The independent reader sees the same map in the files.
  const auto read = ReaderEntries(c->Id);
  size_t held = 0;
  for (DWORD mb = 0; mb < 3; ++mb) {
    const auto& e = mb == 0 ? mb0 : mb == 1 ? mb1 : mb2;
    for (DWORD n = 0; n < kBlocks; ++n) {
      if (e[n].dwJobId == 0xFFFFFFFFu || e[n].dwOffset == 0xFFFFFFFFu) continue;
      ++held;
      const auto at = read.find(QWORD{mb} * kBlocks + n);
      ASSERT_NE(read.end(), at) << mb << " " << n;
      EXPECT_EQ(DWORD{e[n].dwJobId}, at->second.first) << mb << " " << n;
      EXPECT_EQ(e[n].bState, at->second.second) << mb << " " << n;
    }
  }
  EXPECT_EQ(145u, held);
  EXPECT_EQ(held, read.size());

  // The consolidation job completed: state 3, stage 1 held back.
  ASSERT_EQ(1, DM_CLEANUP_S_ChangeState(DM_CLEANUP_STATE_CONSOLIDATION_FINISHED));
  ASSERT_EQ(1, DM_CLEANUP_S_Proceed());
  EXPECT_EQ(std::vector<DWORD>{DM_CLEANUP_MSG_TYPE_STAGE_1}, Pump());
  EXPECT_EQ(static_cast<DWORD>(DM_CLEANUP_STATE_CONSOLIDATION_FINISHED), State());
  EXPECT_EQ(Line(vol, c->Id, 24, 23, 3), StateLine());
  EXPECT_EQ(static_cast<DWORD>(MGR_CHAIN_LOCK_ALREADY_HELD), Approval(kPolicy, vol, MGR_CHAIN_OPERATION_CLEANUP));
  Release(c);
}

// The choice of removed jobs by the threshold, the switch of renames, sizes
// of 0 KB and needed blocks beyond a job's recorded size.
TEST_F(Cleanup, TheThresholdAndTheRenameSwitchDecideWhatIsRemovedAndHowItMoves) {
  struct Case {
    const char* name;
    INT threshold;  // the policy's; -1 the general default (0)
    INT rename;
    DWORD kb1, kb2, kb3;
    std::set<DWORD> removed;  // of base+1 .. base+3
    BYTE mb1State;            // the map state of megablock 1's first block
  } cases[] = {
      {"general default, rename off", -1, 0, 160 * 16, 10 * 16, 50 * 16, {1, 2, 3}, 0xFF},
      // base+2 mostly not needed, base+3 all needed, the full 47 % not needed.
      {"threshold 50", 50, 1, 160 * 16, 1000 * 16, 50 * 16, {2}, 0},
      {"sizes of 0 KB at 100", 100, 1, 0, 0, 0, {1, 2, 3}, DM_BLOCK_STATE_CLEANUP_RENAME},
      // base+2 records 1 block but holds 10: -900 % needed reads as removed.
      {"needed beyond the size", 50, 1, 160 * 16, 16, 50 * 16, {2}, 0},
  };
  DWORD base = 100;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const DWORD vol = 0x6000 + base;
    Chain(base, vol, k.kb1, k.kb2, k.kb3);
    policies[0]->iCleanupOptimizationPercentage = k.threshold;
    VOK_CONF_sStaticConfiguration.flEnableDATFilesRenameOptimization = k.rename;
    JOB_RECORD_def* c = Start(vol, base + 4);
    ASSERT_NE(nullptr, c);
    ASSERT_EQ(1, DM_CLEANUP_BuildCleanUpMAP(c));
    for (DWORD i = 1; i <= 3; ++i) {
      const bool removed = k.removed.count(i) != 0;
      EXPECT_EQ("1", Property(base + i, "Invalidate Restore")) << i;
      EXPECT_EQ(removed ? std::to_string(c->Id) : std::string("0"),
                Property(base + i, "To be deleted by").empty() ? "0" : Property(base + i, "To be deleted by"))
          << i;
    }
    const DWORD newest = k.removed.count(3) ? base + 3 : base + 2;
    EXPECT_EQ(newest, DM_CLEANUP_GeneralInfo.dwNewIDAfterCleanup);
    auto mb0 = Entries(c->Id, 0), mb1 = Entries(c->Id, 1);
    EXPECT_EQ(k.mb1State, mb1[0].bState);
    EXPECT_EQ(base + 3, DWORD{mb1[0].dwJobId});
    // A kept job's blocks stay with state 0; a removed one's are copied.
    EXPECT_EQ(k.removed.count(1) ? 0xFF : 0, mb0[50].bState);
    EXPECT_EQ(base + 1, DWORD{mb0[50].dwJobId});
    EXPECT_EQ(0xFF, mb0[5].bState);
    EXPECT_EQ(Line(vol, c->Id, base + 4, newest, 2), StateLine());
    Release(c);
    DM_CLEANUP_S_SetCleanupHappening(0);
    MGR_S_UnlockChainForOperation(kPolicy, vol, MGR_CHAIN_OPERATION_CLEANUP);
    base += 10;
  }
}

// A single removed job whose blocks the base image all still needs: nothing
// to do; the consolidation's end finishes the cleanup with customer-log 1518,
// the chain unlocked and the state line removed.
TEST_F(Cleanup, ARemovedJobWhollyStillNeededIsNoChangeSinceTheLastCleanup) {
  const DWORD vol = 0x5201;
  Job(31, JOB_SUB_TYPE_FULL, vol, 2000, 20 * 16);
  Job(32, JOB_SUB_TYPE_INCREMENTAL, vol, 2010, 5 * 16);
  Map(31, 0, Range(0, 20));
  Map(32, 31, Range(20, 5));
  JOB_RECORD_def* c = Start(vol, 32);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(0, DM_CLEANUP_BuildCleanUpMAP(c));
  EXPECT_EQ(1u, DM_CLEANUP_GeneralInfo.flNothingToDo);
  // The consolidation job aborted (its end reached through the data mover).
  ASSERT_EQ(1, DM_CLEANUP_S_ChangeState(DM_CLEANUP_STATE_CONSOLIDATION_FAILED));
  ASSERT_EQ(1, DM_CLEANUP_S_Proceed());
  EXPECT_EQ(std::vector<DWORD>{DM_CLEANUP_MSG_TYPE_FINISH_CLEANUP_ON_CHAIN}, Pump());
  EXPECT_EQ(0u, State());
  EXPECT_EQ(1, CustomerLogCount("1518"));
  EXPECT_EQ(0, CustomerLogCount("7531"));
  EXPECT_EQ("", StateLine());
  EXPECT_EQ(static_cast<DWORD>(MGR_CHAIN_LOCK_GRANTED), Approval(kPolicy, vol, MGR_CHAIN_OPERATION_CLEANUP));
  Release(c);
}

// A base job that is a full: a delete-only cleanup, whose consolidation job
// ends as state 3 and goes on to stage 1.
TEST_F(Cleanup, AFullBaseJobMakesADeleteOnlyCleanup) {
  const DWORD vol = 0x5301;
  Job(41, JOB_SUB_TYPE_INCREMENTAL, vol, 3000, 16);
  Job(42, JOB_SUB_TYPE_FULL, vol, 3010, 16);
  Map(41, 0, Range(0, 1));
  Map(42, 0, Range(0, 1));
  JOB_RECORD_def* c = Start(vol, 42);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(0, DM_CLEANUP_BuildCleanUpMAP(c));
  EXPECT_EQ(1u, DM_CLEANUP_GeneralInfo.flDeleteOnlyCleanup);
  EXPECT_EQ(5, c->iAbortReason);
  ASSERT_EQ(1, DM_CLEANUP_S_ChangeState(DM_CLEANUP_STATE_CONSOLIDATION_FAILED));
  ASSERT_EQ(1, DM_CLEANUP_S_Proceed());
  EXPECT_EQ(std::vector<DWORD>{DM_CLEANUP_MSG_TYPE_STAGE_1}, Pump());
  EXPECT_EQ(static_cast<DWORD>(DM_CLEANUP_STATE_CONSOLIDATION_FINISHED), State());
  Release(c);
}

// Retention's consolidation by job starts the cleanup; a second start while
// it runs answers 0 with busy 0, and a chain held by disaster recovery 0 with
// busy 1.
TEST_F(Cleanup, OneCleanupAtATimeAndNoneOnAChainHeldByDisasterRecovery) {
  const DWORD vol = 0x5401;
  Chain(50, vol, 160 * 16, 10 * 16, 50 * 16);
  locked.push_back(vol);
  ASSERT_EQ(JOB_ERASE_DONE, JOB_S_ConsolidateAndEraseByJOB(54, nullptr, nullptr, 0, 0));
  EXPECT_EQ(static_cast<DWORD>(DM_CLEANUP_STATE_INITIATED), State());
  EXPECT_EQ(static_cast<DWORD>(MGR_CHAIN_LOCK_ALREADY_HELD), Approval(kPolicy, vol, MGR_CHAIN_OPERATION_CLEANUP));
  DWORD busy = 7;
  EXPECT_EQ(0, DM_CLEANUP_S_InitiateCleanupOnChain(kPolicy, 0x5402, 1, &busy));
  EXPECT_EQ(0u, busy);
  EXPECT_EQ(0, DM_CLEANUP_S_InitiateCleanupOnChain(kPolicy, 0x5402, 1, nullptr));
  for (JOB_RECORD_def* j : Active()) Release(j);
  DM_CLEANUP_S_SetCleanupHappening(0);

  DWORD approval = 0;
  ASSERT_EQ(1, MGR_S_LockChainForOperation(kPolicy, 0x5403, MGR_CHAIN_OPERATION_DISASTER_RECOVERY, &approval, nullptr));
  ASSERT_EQ(static_cast<DWORD>(MGR_CHAIN_LOCK_GRANTED), approval);
  busy = 7;
  EXPECT_EQ(0, DM_CLEANUP_S_InitiateCleanupOnChain(kPolicy, 0x5403, 1, &busy));
  EXPECT_EQ(1u, busy);
  EXPECT_EQ(0u, State());
  MGR_S_UnlockChainForOperation(kPolicy, 0x5403, MGR_CHAIN_OPERATION_DISASTER_RECOVERY);
  // A chain with no completed snapshot: no consolidation job, the chain let go.
  busy = 7;
  EXPECT_EQ(0, DM_CLEANUP_S_InitiateCleanupOnChain(kPolicy, 0x5404, 1, &busy));
  EXPECT_EQ(0u, busy);
  EXPECT_EQ(0u, State());
  EXPECT_EQ(static_cast<DWORD>(MGR_CHAIN_LOCK_GRANTED), Approval(kPolicy, 0x5404, MGR_CHAIN_OPERATION_CLEANUP));
  EXPECT_EQ(1, CustomerLogCount("1518"));
}

// The general cleanup's step takes the next chain of the repository's list
// and starts its cleanup under the chain lock, the chain marked as coming
// from the list; the process indicator is on in the state file meanwhile.
TEST_F(Cleanup, TheGeneralCleanupStartsTheCleanupOfTheNextChain) {
  const DWORD vol = 0x5451;
  Chain(80, vol, 160 * 16, 10 * 16, 50 * 16);
  locked.push_back(vol);
  DWORD started = 0;
  ASSERT_EQ(1, MGR_S_InitiateCleanUpProcessIfAllowed(&started));
  ASSERT_EQ(1u, started);
  EXPECT_TRUE(ProcessIndicator());
  MGR_flInCleanUpIsRemoveZombiJobsStage = 0;
  ASSERT_EQ(1, MGR_S_ContinueCleanUpProcessOnTimer());
  EXPECT_EQ(static_cast<DWORD>(DM_CLEANUP_STATE_INITIATED), State());
  EXPECT_EQ(kPolicy, static_cast<INT>(DM_CLEANUP_GeneralInfo.dwActionItemID));
  EXPECT_EQ(vol, DM_CLEANUP_GeneralInfo.dwVolumeSignature);
  EXPECT_EQ(1u, DM_CLEANUP_GeneralInfo.flChainFromCleanupList);
  EXPECT_EQ(static_cast<DWORD>(MGR_CHAIN_LOCK_ALREADY_HELD), Approval(kPolicy, vol, MGR_CHAIN_OPERATION_CLEANUP));
  JOB_RECORD_def* c = nullptr;
  for (JOB_RECORD_def* j : Active())
    if (j->eSubType == JOB_SUB_TYPE_CONSOLIDATION) c = j;
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(84u, c->dwBaseJobID);
  // The next step waits while the cleanup runs.
  ASSERT_EQ(1, MGR_S_ContinueCleanUpProcessOnTimer());
  EXPECT_EQ(1u, MGR_flCleanUpProcessActive.load());
  Release(c);
  MGR_flCleanUpProcessActive = 0;
}

// The other modules' questions by state: a snapshot or restore of the chain
// being cleaned is allowed through state 4, a catalog of another policy until
// state 8; the general cleanup's step and the idle task never while one runs.
TEST_F(Cleanup, OperationsAreAllowedByStateAndChain) {
  EXPECT_EQ(1, DM_CLEANUP_S_IsOperationAllowed(kPolicy, 0x77, DM_CLEANUP_OPERATION_START_CLEANUP, nullptr));
  for (DWORD s = 1; s <= DM_CLEANUP_STATE_LAST; ++s) {
    SCOPED_TRACE(s);
    DM_CLEANUP_S_SetCleanupChain(kPolicy, 0x77, s);
    char chain[DM_CLEANUP_DESCRIPTION_SIZE] = "x";
    EXPECT_EQ(s < 5 ? 1 : 0, DM_CLEANUP_S_IsOperationAllowed(kPolicy, 0x77, DM_CLEANUP_OPERATION_SNAPSHOT, chain));
    if (s >= 5) {
      EXPECT_NE(std::string(chain).find("0x77"), std::string::npos);
    }
    EXPECT_EQ(s < 5 ? 1 : 0, DM_CLEANUP_S_IsOperationAllowed(kPolicy, 0x77, DM_CLEANUP_OPERATION_RESTORE, nullptr));
    EXPECT_EQ(1, DM_CLEANUP_S_IsOperationAllowed(kPolicy, 0x78, DM_CLEANUP_OPERATION_SNAPSHOT, nullptr));
    EXPECT_EQ(s < 8 ? 1 : 0, DM_CLEANUP_S_IsOperationAllowed(kPolicy + 1, 0, DM_CLEANUP_OPERATION_CATALOG, nullptr));
    EXPECT_EQ(0, DM_CLEANUP_S_IsOperationAllowed(kPolicy, 0, DM_CLEANUP_OPERATION_CATALOG, nullptr));
    EXPECT_EQ(0, DM_CLEANUP_S_IsOperationAllowed(0, 0, DM_CLEANUP_OPERATION_START_CLEANUP, nullptr));
    EXPECT_EQ(0, DM_CLEANUP_S_IsOperationAllowed(0, 0, DM_CLEANUP_OPERATION_IDLE_TASK, nullptr));
    EXPECT_EQ(0, DM_CLEANUP_S_IsOperationAllowed(kPolicy, 0x77, 9, nullptr));
  }
  DM_CLEANUP_S_SetCleanupHappening(0);
  DM_CLEANUP_flCleanupInitIsFinished = 0;
  EXPECT_EQ(0, DM_CLEANUP_S_IsOperationAllowed(kPolicy, 0x78, DM_CLEANUP_OPERATION_SNAPSHOT, nullptr));
  DM_CLEANUP_flCleanupInitIsFinished = 1;
}

// The state line: its format, the older form of seven values, and lines of
// other shapes refused.
TEST_F(Cleanup, TheStateLineReadsBackSevenOrEightValuesOnly) {
  DM_CLEANUP_STATE_LINE_def l{0xabc, 5, 12, 9, 8, 3, 5000000000ull, 1};
  char text[512];
  DM_CLEANUP_FormatStateLine(&l, text, sizeof text);
  EXPECT_STREQ("VOLUME_0xabc_ACTION_ITEM_0x5,ConsolidationJobID=12,BaseJob=9,NewIDAfterCleanup=8,State=3,"
               "KBFreed=5000000000,ResetActivateOnOpenHandle=1",
               text);
  DM_CLEANUP_STATE_LINE_def back{};
  EXPECT_EQ(8, DM_CLEANUP_ParseStateLine(text, sizeof text, &back));
  EXPECT_EQ(l.dwVolumeSignature, back.dwVolumeSignature);
  EXPECT_EQ(l.dwActionItemID, back.dwActionItemID);
  EXPECT_EQ(l.dwConsolidationJobID, back.dwConsolidationJobID);
  EXPECT_EQ(l.dwBaseJob, back.dwBaseJob);
  EXPECT_EQ(l.dwNewIDAfterCleanup, back.dwNewIDAfterCleanup);
  EXPECT_EQ(l.eCleanupState, back.eCleanupState);
  EXPECT_EQ(l.qwKBFreed, back.qwKBFreed);
  EXPECT_EQ(l.flResetActivateOnOpenHandle, back.flResetActivateOnOpenHandle);
  const std::string seven = "VOLUME_0xabc_ACTION_ITEM_0x5,ConsolidationJobID=12,BaseJob=9,NewIDAfterCleanup=8,State=3,KBFreed=7";
  EXPECT_EQ(7, DM_CLEANUP_ParseStateLine(seven.c_str(), static_cast<DWORD>(seven.size()), &back));
  EXPECT_EQ(0u, back.flResetActivateOnOpenHandle);
  EXPECT_EQ(7u, back.qwKBFreed);
  for (const std::string& bad : {
           std::string("VOLUME_0xabc_ACTION_ITEM_0x5,ConsolidationJobID=12,BaseJob=9,NewIDAfterCleanup=8,State=3"),
           seven + ",ResetActivateOnOpenHandle=0,Extra=1", seven + ",ResetActivateOnOpenHandle=", seven + "x",
           std::string("VOLUME_0x123456789_ACTION_ITEM_0x5,ConsolidationJobID=1,BaseJob=9,NewIDAfterCleanup=8,State=3,KBFreed=7"),
           std::string("VOLUME_0xabc_ACTION_ITEM_0x5,ConsolidationJobID=99999999999,BaseJob=9,NewIDAfterCleanup=8,State=3,KBFreed=7"),
           std::string(""), std::string("garbage")}) {
    EXPECT_EQ(0, DM_CLEANUP_ParseStateLine(bad.c_str(), static_cast<DWORD>(bad.size()), &back)) << bad;
  }
  // The length bounds the read: a cut line is a short line.
  EXPECT_EQ(0, DM_CLEANUP_ParseStateLine(seven.c_str(), static_cast<DWORD>(seven.size() - 2), &back));
}

// What each persisted state becomes after a restart.
TEST_F(Cleanup, EachPersistedStateMapsAsAfterARestart) {
  struct Row {
    DWORD from, to, retry, lock;
  } rows[] = {{2, 4, 0, 0},   {3, 3, 0, 0},   {4, 4, 0, 0},   {5, 7, 1, 0},   {6, 6, 0, 0},   {7, 7, 0, 0},
              {8, 10, 1, 1},  {9, 9, 1, 1},   {10, 10, 0, 1}, {11, 13, 0, 1}, {12, 12, 0, 0}, {13, 13, 0, 0},
              {14, 12, 0, 0}, {15, 15, 0, 0}, {16, 16, 0, 0}, {17, 17, 0, 0}, {18, 9, 1, 1},  {19, 19, 1, 1},
              {20, 20, 0, 1}, {21, 21, 0, 1}};
  for (const Row& r : rows) {
    DWORD retry = 9, lock = 9;
    EXPECT_EQ(r.to, DM_CLEANUP_StateAfterRestart(r.from, &retry, &lock)) << r.from;
    EXPECT_EQ(r.retry, retry) << r.from;
    EXPECT_EQ(r.lock, lock) << r.from;
  }
}

// Recovery from state lines written by the test.
TEST_F(Cleanup, RecoveryResumesOrGivesUpByTheStateLine) {
  const DWORD vol = 0x5501;
  Job(61, JOB_SUB_TYPE_FULL, vol, 4000, 16);
  Job(62, JOB_SUB_TYPE_INCREMENTAL, vol, 4010, 16);
  locked.push_back(vol);
  {
    SCOPED_TRACE("state 2 resumes as 4 and fails the cleanup");
    WriteState("On", Line(vol, 70, 62, 61, 2, 2048));
    ASSERT_EQ(1, DM_CLEANUP_RecoverCleanupState());
    EXPECT_EQ(1, DM_CLEANUP_S_HasCleanupFinishedInitialization());
    EXPECT_EQ(1, CustomerLogCount("1512"));
    EXPECT_EQ(static_cast<DWORD>(DM_CLEANUP_STATE_CONSOLIDATION_FAILED), State());
    EXPECT_EQ(Line(vol, 70, 62, 61, 4, 2048), StateLine());
    EXPECT_EQ(std::vector<DWORD>{DM_CLEANUP_MSG_TYPE_FINISH_CLEANUP_ON_CHAIN}, Pump());
    EXPECT_EQ(0u, State());
    EXPECT_EQ(1, CustomerLogCount("7531"));
    EXPECT_EQ(1, CustomerLogCount("1515"));
    EXPECT_EQ(static_cast<DWORD>(MGR_CHAIN_LOCK_GRANTED), Approval(kPolicy, vol, MGR_CHAIN_OPERATION_CLEANUP));
    EXPECT_EQ(1u, MGR_flCleanUpProcessActive.load());  // the general cleanup restarted
    MGR_flCleanUpProcessActive = 0;
  }
  {
    SCOPED_TRACE("a full base job makes it delete-only, in state 12");
    WriteState("On", Line(vol, 70, 61, 0, 2));
    ASSERT_EQ(1, DM_CLEANUP_RecoverCleanupState());
    EXPECT_EQ(static_cast<DWORD>(DM_CLEANUP_STATE_STAGE_3_FINISHED), State());
    EXPECT_EQ(1u, DM_CLEANUP_GeneralInfo.flDeleteOnlyCleanup);
    EXPECT_EQ(std::vector<DWORD>{DM_CLEANUP_MSG_TYPE_STAGE_4}, Pump());
    EXPECT_EQ(static_cast<DWORD>(MGR_CHAIN_LOCK_ALREADY_HELD), Approval(kPolicy, vol, MGR_CHAIN_OPERATION_CLEANUP));
    DM_CLEANUP_S_SetCleanupHappening(0);
    MGR_S_UnlockChainForOperation(kPolicy, vol, MGR_CHAIN_OPERATION_CLEANUP);
  }
  {
    SCOPED_TRACE("stage 2 in progress: state 10, the chain locked again for the data stage");
    WriteState("On", Line(vol, 70, 62, 61, 8) );
    ASSERT_EQ(1, DM_CLEANUP_RecoverCleanupState());
    EXPECT_EQ(static_cast<DWORD>(DM_CLEANUP_STATE_STAGE_2_FAILED), State());
    EXPECT_EQ(1u, DM_CLEANUP_GeneralInfo.flRollbackAndRetry);
    EXPECT_EQ(static_cast<DWORD>(MGR_CHAIN_LOCK_ALREADY_HELD),
              Approval(kPolicy, vol, MGR_CHAIN_OPERATION_CLEANUP_DATA_STAGE));
    EXPECT_EQ(std::vector<DWORD>{DM_CLEANUP_MSG_TYPE_ROLLBACK_STAGE_2}, Pump());
    DM_CLEANUP_S_SetCleanupHappening(0);
    MGR_S_UnlockChainForOperation(kPolicy, vol, MGR_CHAIN_OPERATION_CLEANUP);
    MGR_S_UnlockChainForOperation(kPolicy, vol, MGR_CHAIN_OPERATION_CLEANUP_DATA_STAGE);
  }
  {
    SCOPED_TRACE("the indicator alone: chain (0, 0) from state 15, finished, the general cleanup restarted");
    WriteState("On", "");
    ASSERT_EQ(1, DM_CLEANUP_RecoverCleanupState());
    EXPECT_EQ(4, CustomerLogCount("1512"));  // one per resumed cleanup so far
    EXPECT_EQ(static_cast<DWORD>(DM_CLEANUP_STATE_STAGE_4_FINISHED), State());
    EXPECT_EQ(static_cast<DWORD>(MGR_CHAIN_LOCK_ALREADY_HELD), Approval(0, 0, MGR_CHAIN_OPERATION_CLEANUP));
    EXPECT_EQ(std::vector<DWORD>{DM_CLEANUP_MSG_TYPE_FINISH_CLEANUP_ON_CHAIN}, Pump());
    EXPECT_EQ(0u, State());
    EXPECT_EQ(1, CustomerLogCount("1517"));
    EXPECT_EQ(static_cast<DWORD>(MGR_CHAIN_LOCK_GRANTED), Approval(0, 0, MGR_CHAIN_OPERATION_CLEANUP));
    EXPECT_EQ(1u, MGR_flCleanUpProcessActive.load());
    MGR_flCleanUpProcessActive = 0;
  }
  {
    SCOPED_TRACE("seven values are read; six or nine turn the indicator off");
    std::string seven = Line(vol, 70, 62, 61, 4);
    seven = seven.substr(0, seven.rfind(','));
    WriteState("On", seven);
    ASSERT_EQ(1, DM_CLEANUP_RecoverCleanupState());
    EXPECT_EQ(std::vector<DWORD>{DM_CLEANUP_MSG_TYPE_FINISH_CLEANUP_ON_CHAIN}, Pump());
    EXPECT_EQ(0u, State());
    const std::string six = seven.substr(0, seven.rfind(','));
    for (const std::string& bad : {six, Line(vol, 70, 62, 61, 4) + ",More=1"}) {
      WriteState("On", bad);
      EXPECT_EQ(0, DM_CLEANUP_RecoverCleanupState());
      EXPECT_EQ(0u, State());
      EXPECT_FALSE(ProcessIndicator());
      EXPECT_EQ(1, DM_CLEANUP_S_HasCleanupFinishedInitialization());
      EXPECT_TRUE(Pump().empty());
    }
  }
  {
    SCOPED_TRACE("no indicator: nothing to recover");
    WriteState("", "");
    ASSERT_EQ(1, DM_CLEANUP_RecoverCleanupState());
    EXPECT_EQ(0u, State());
  }
}

// A state line that cannot be written is logged and the cleanup goes on.
TEST_F(Cleanup, AStateLineThatCannotBeWrittenLeavesTheCleanupGoingOn) {
  DM_CLEANUP_S_SetCleanupChain(kPolicy, 0x99, DM_CLEANUP_STATE_CONSOLIDATION_IN_PROGRESS);
  char saved[sizeof szMGRState];
  memcpy(saved, szMGRState, sizeof saved);
  snprintf(szMGRState, sizeof szMGRState, "%s/missing/folder/state.txt", data.c_str());
  EXPECT_EQ(0, DM_CLEANUP_WriteCleanupStateToFile(1));
  EXPECT_EQ(1, DM_CLEANUP_S_ChangeState(DM_CLEANUP_STATE_CONSOLIDATION_FINISHED));
  EXPECT_EQ(static_cast<DWORD>(DM_CLEANUP_STATE_CONSOLIDATION_FINISHED), State());
  memcpy(szMGRState, saved, sizeof saved);
  EXPECT_EQ(1, DM_CLEANUP_S_ChangeState(DM_CLEANUP_STATE_CONSOLIDATION_FINISHED));
  EXPECT_EQ(Line(0x99, 0, 0, 0, 3), StateLine());
}

// The module's thread: started, it recovers (nothing here) and ends its
// initialisation; stopped, it leaves.
TEST_F(Cleanup, TheModuleStartsRecoversAndStops) {
  ASSERT_EQ(1, DM_CLEANUP_S_Init());
  EXPECT_TRUE(Eventually([] { return DM_CLEANUP_S_HasCleanupFinishedInitialization() == 1; }));
  EXPECT_EQ(0, DM_CLEANUP_S_IsCleanupHappening());
  EXPECT_EQ(1, DM_CLEANUP_S_Stop());
}

}  // namespace
}  // namespace jobs_test
