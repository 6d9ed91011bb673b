// The stages that make a consolidation permanent, run by the cleanup's
// messages on the test's thread over the fixture's chain of a full and three
// incrementals (threshold 0: the three older jobs are removed, the newest
// removed one, 23, gives its ID to the consolidation job, 24 is the base):
// the temporary control files, the switch, the rename of a megablock moved
// whole, the take-over of 23's ID and folder, the deletions, and the
// rollbacks after a failure or a restart in each persisted state.
#include "CleanupFixture.h"

#include "foundation/FileWrappers.h"
#include "catalog/CatalogAccess.h"
#include "datamover/DmCleanupFiles.h"
#include "service/State.h"

#include <filesystem>
#include <fstream>
#include <thread>

namespace jobs_test {
namespace {

constexpr DWORD kVol = 0x5601;
constexpr DWORD kN = 23;
constexpr DWORD kB = 24;
constexpr const char* kRepairTitle = "Chains that need repair job";

// The leftover suffixes no finished cleanup leaves behind.
bool IsLeftover(const std::string& name) {
  for (const char* s : {".OLD", ".TMP", ".STP", ".DTP", ".ODD"}) {
    const size_t at = name.find(s);
    if (at != std::string::npos && at + strlen(s) == name.size()) return true;
  }
  return false;
}

class CleanupStages : public Cleanup {
 protected:
  void SetUp() override {
    Cleanup::SetUp();
    DM_CLEANUP_S_SetStageWaits(0, 1000);
  }
  static bool TraceContains(const std::string& text) {
    for (const std::string& l : TraceLines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // The chain, its map and the consolidation job's history record; the
  // cleanup waits in state 3 with its message 2 posted. Returns C.
  DWORD Consolidated(int flRename = 1, DWORD fullOnly = 0) {
    VOK_CONF_sStaticConfiguration.flEnableDATFilesRenameOptimization = flRename;
    Chain(20, kVol, (160 + 10 * fullOnly) * 16, 10 * 16, 50 * 16, fullOnly);
    JOB_RECORD_def* c = Start(kVol, kB);
    EXPECT_NE(nullptr, c);
    if (!c) return 0;
    EXPECT_EQ(1, DM_CLEANUP_BuildCleanUpMAP(c));
    const DWORD C = c->Id;
    Release(c);
    // The copy: every block of a megablock not moved whole now lies in C.
    VolumeControlHandle_def h;
    VCMLIB_INIT_S_InitializeVolumeControlHandle(&h, C);
    for (DWORD mb = 0; mb < 3 + fullOnly; ++mb) {
      std::vector<FSI_MEGABLOCK_LUT_ENTRY_def> e = Entries(C, mb);
      bool whole = false;
      for (const auto& x : e)
        if (x.dwJobId != 0xFFFFFFFFu && x.dwOffset != 0xFFFFFFFFu) {
          whole = x.bState == DM_BLOCK_STATE_CLEANUP_RENAME;
          break;
        }
      if (whole) continue;
      for (auto& x : e)
        if (x.dwJobId != 0xFFFFFFFFu) x.dwJobId = C;
      EXPECT_EQ(1, VCMLIB_S_SetBlocksControlData(&h, QWORD{mb} * kBlocks, kBlocks, e.data()));
    }
    EXPECT_EQ(1, VCMLIB_S_RemoveVolumeControlData(&h, 1, 0));
    // The copied blocks in C's data files, the megablock moved whole in
    // 23's, each file naming its place.
    Put(C, "MBLK0000.DAT", "C0");
    Put(C, "MBLK0002.DAT", "C2");
    Put(kN, "MBLK0001.DAT", "23-1");
    for (DWORD mb = 3; mb < 3 + fullOnly; ++mb) Put(21, "MBLK000" + std::to_string(mb) + ".DAT", "21-" + std::to_string(mb));
    for (DWORD j = 21; j <= kB; ++j) Put(j, "MBLK0000.DAT", "J" + std::to_string(j));
    char vol[16];
    snprintf(vol, sizeof vol, "%x", kVol);
    EXPECT_EQ(1, history.Record(C, {{"Type", "1"},
                                    {"Sub-Type", "3"},
                                    {"State", "67"},
                                    {"Volume ID", vol},
                                    {"MGR Action Item ID", "5"},
                                    {"Start time", "2000"},
                                    {"Size", "2400"}}));
    before = ReaderEntries(kB);
    beforeC = ReaderEntries(C);
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(1, DM_CLEANUP_S_ChangeState(DM_CLEANUP_STATE_CONSOLIDATION_FINISHED));
    EXPECT_EQ(1, DM_CLEANUP_S_Proceed());
    ReleaseStages();
    return C;
  }
  std::string Path(DWORD job, const std::string& name) {
    return OnLocation(location, "JOB" + std::to_string(job) + (name.empty() ? "" : "/" + name));
  }
  void Put(DWORD job, const std::string& name, const std::string& text) {
    std::filesystem::create_directories(Path(job, ""));
    std::ofstream(Path(job, name)) << text;
  }
  bool Exists(DWORD job, const std::string& name = "") { return std::filesystem::exists(Path(job, name)); }
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(OnLocation(location, ""), ec))
      if (e.is_regular_file() && IsLeftover(e.path().filename().string())) out.push_back(e.path().string());
    return out;
  }
  // Runs the cleanup's messages until one of the type given is next (it
  // stays posted, held back), or until none is left.
  std::vector<DWORD> PumpUntil(DWORD dwStop) {
    DM_CLEANUP_S_RegisterStageHandler(dwStop, Held);
    std::vector<DWORD> seen = Pump();
    DM_CLEANUP_S_RegisterStageHandler(dwStop, nullptr);
    return seen;
  }
  // A restart: the record and the chain locks are lost, the state file stays.
  void Restart() {
    DM_CLEANUP_S_SetCleanupHappening(0);
    while (DM_CLEANUP_S_TakePostedMessage(nullptr, nullptr)) {
    }
    MGR_S_UnlockChainForOperation(kPolicy, kVol, MGR_CHAIN_OPERATION_CLEANUP);
    MGR_S_UnlockChainForOperation(kPolicy, kVol, MGR_CHAIN_OPERATION_CLEANUP_DATA_STAGE);
    ASSERT_EQ(1, DM_CLEANUP_S_TurnGeneralCleanupStateOnOff(1, 1));  // the general cleanup's mark
    ASSERT_EQ(1, DM_CLEANUP_RecoverCleanupState());
  }
  // The base job's entries after a finished cleanup: every block C held now
  // lies in N (C's folder under N's name), every other block as before.
  void ExpectConsolidated(DWORD C) {
    EXPECT_EQ(0u, State());
    EXPECT_EQ("", StateLine());
    const auto after = ReaderEntries(kB);
    ASSERT_EQ(before.size(), after.size());
    for (const auto& [block, entry] : before) {
      const auto at = after.find(block);
      ASSERT_NE(after.end(), at) << block;
      const DWORD want = beforeC.count(block) ? kN : entry.first;
      EXPECT_EQ(want, at->second.first) << block;
      EXPECT_EQ(entry.second, at->second.second) << block;
    }
    const auto n = ReaderEntries(kN);
    EXPECT_EQ(beforeC.size(), n.size());
    for (const auto& [block, entry] : n) EXPECT_EQ(kN, entry.first) << block;
    // C's folder took 23's place; the megablock moved whole is there.
    EXPECT_FALSE(Exists(C));
    EXPECT_FALSE(Exists(21));
    EXPECT_FALSE(Exists(22));
    EXPECT_EQ("C0", ReadWholeFile(Path(kN, "MBLK0000.DAT")));
    EXPECT_EQ("J24", ReadWholeFile(Path(kB, "MBLK0000.DAT")));
    EXPECT_EQ(std::vector<std::string>{}, Leftovers());
    // The history: C's record gone, 23 the chain's full, 24 based on it.
    EXPECT_EQ(0, QVDB_ACCESS_S_IsJobExist(QVDB_ACCESS_pvHistoryDB, C));
    EXPECT_EQ(0, QVDB_ACCESS_S_IsJobExist(QVDB_ACCESS_pvHistoryDB, 21));
    EXPECT_EQ(0, QVDB_ACCESS_S_IsJobExist(QVDB_ACCESS_pvHistoryDB, 22));
    EXPECT_EQ("1", Property(kN, "Sub-Type"));
    EXPECT_EQ("0", Property(kN, "Base Job"));
    EXPECT_EQ("2400", Property(kN, "Size"));
    EXPECT_EQ("2", Property(kB, "Sub-Type"));
    EXPECT_EQ("23", Property(kB, "Base Job"));
    EXPECT_EQ(static_cast<DWORD>(MGR_CHAIN_LOCK_GRANTED), Approval(kPolicy, kVol, MGR_CHAIN_OPERATION_CLEANUP_DATA_STAGE));
    EXPECT_EQ(static_cast<DWORD>(MGR_CHAIN_LOCK_GRANTED), Approval(kPolicy, kVol, MGR_CHAIN_OPERATION_CLEANUP));
  }
  bool RepairScheduled() { return STATE_S_GetChainStatus(kPolicy, kVol, kRepairTitle, nullptr) == 1; }

  std::map<QWORD, std::pair<DWORD, int>> before, beforeC;
};

const std::vector<DWORD> kWholeRun = {DM_CLEANUP_MSG_TYPE_STAGE_1, DM_CLEANUP_MSG_TYPE_STAGE_2,
                                      DM_CLEANUP_MSG_TYPE_STAGE_2_5_RENAME, DM_CLEANUP_MSG_TYPE_STAGE_3,
                                      DM_CLEANUP_MSG_TYPE_STAGE_4, DM_CLEANUP_MSG_TYPE_FINISH_CLEANUP_ON_CHAIN};

// Stage 1 to 4 in a row, with and without the rename of whole megablocks:
// the base job's tables name N for every block C held, C is N, the removed
// jobs and every temporary or old control file are gone.
TEST_F(CleanupStages, AConsolidatedChainEndsWithTheConsolidationJobAsTheNewFull) {
  const DWORD C = Consolidated(1);
  ASSERT_NE(0u, C);
  EXPECT_EQ(kWholeRun, Pump());
  ExpectConsolidated(C);
  EXPECT_EQ("23-1", ReadWholeFile(Path(kN, "MBLK0001.DAT")));
  EXPECT_EQ(1, CustomerLogCount("1517"));
  EXPECT_EQ(0, CustomerLogCount("7531"));
}

// Whole megablocks of the full, a job removed in stage 4 and not the one
// whose ID C takes, move into C: they end in N's folder, the full's folder
// and record go.
TEST_F(CleanupStages, WholeMegablocksOfTheFullMoveAndTheFullIsRemoved) {
  const DWORD C = Consolidated(1, 2);
  ASSERT_NE(0u, C);
  EXPECT_EQ(kWholeRun, Pump());
  ExpectConsolidated(C);
  EXPECT_EQ("21-3", ReadWholeFile(Path(kN, "MBLK0003.DAT")));
  EXPECT_EQ("21-4", ReadWholeFile(Path(kN, "MBLK0004.DAT")));
  EXPECT_EQ(0, CustomerLogCount("7531"));
  EXPECT_FALSE(RepairScheduled());
}

TEST_F(CleanupStages, WithoutTheRenameEveryBlockIsTakenFromTheCopy) {
  const DWORD C = Consolidated(0);
  ASSERT_NE(0u, C);
  EXPECT_EQ(kWholeRun, Pump());
  ExpectConsolidated(C);
  EXPECT_FALSE(Exists(kN, "MBLK0001.DAT"));  // 23's own folder went; C copied its blocks
  EXPECT_EQ(1, CustomerLogCount("1517"));
}

// The server dies in each persisted state of the cleanup (after the work of
// the state was partly done) and starts again: recovery rolls back or goes
// on, and every run ends with the same consolidated chain.
class CleanupRestart : public CleanupStages, public ::testing::WithParamInterface<int> {};

TEST_P(CleanupRestart, ARestartInEachPersistedStateEndsInTheSameChain) {
  struct Row {
    DWORD stopBefore;  // the message the run is stopped at
    DWORD crashState;  // the state the server dies in
    std::function<void(DWORD C)> partly;
    int retries;  // customer-log 1514 expected
  };
  const Row rows[] = {
      {DM_CLEANUP_MSG_TYPE_STAGE_2, DM_CLEANUP_STATE_STAGE_1_IN_PROGRESS, [](DWORD) {}, 1},
      {DM_CLEANUP_MSG_TYPE_STAGE_2, DM_CLEANUP_STATE_STAGE_2_IN_PROGRESS,
       [](DWORD) {
         // The base job's bitmap switched, one table half way: its current
         // file already kept as the old one, the new one not yet current.
         for (const std::string& f : DM_CLEANUP_JobFolders(kB)) {
           DM_CLEANUP_S_SwapFilesByTypeOverRepository(f.c_str(), "BITMAP.DTP", "BITMAP.DAT", "BITMAP.ODD");
           EXPECT_NE(0, WIN_Rename((f + "\\MBLK0000.CTL").c_str(), (f + "\\MBLK0000.OLD").c_str()));
         }
       },
       1},
      {DM_CLEANUP_MSG_TYPE_STAGE_2_5_RENAME, DM_CLEANUP_STATE_STAGE_2_5_RENAME_IN_PROGRESS,
       [](DWORD C) { EXPECT_EQ(1, DM_CLEANUP_PerformRenameOnMegablock(kN, C, 1)); }, 0},
      {DM_CLEANUP_MSG_TYPE_STAGE_3, DM_CLEANUP_STATE_STAGE_2_5_RENAME_IN_PROGRESS,
       // Every move done and C's own files switched: they must stay.
       [](DWORD) {},
       0},
      {DM_CLEANUP_MSG_TYPE_STAGE_3, DM_CLEANUP_STATE_STAGE_2_5_RENAME_FINISHED, [](DWORD) {}, 0},
      {DM_CLEANUP_MSG_TYPE_STAGE_4, DM_CLEANUP_STATE_STAGE_4_IN_PROGRESS,
       [](DWORD) { EXPECT_EQ(1, MGR_S_RemoveJobFromRepository(21, 1)); }, 0},
  };
  {
    const Row& r = rows[GetParam()];
    SCOPED_TRACE("killed in state " + std::to_string(r.crashState));
    const DWORD C = Consolidated();
    ASSERT_NE(0u, C);
    PumpUntil(r.stopBefore);
    r.partly(C);
    ASSERT_EQ(1, DM_CLEANUP_S_ChangeState(r.crashState));
    Restart();
    EXPECT_EQ(1, CustomerLogCount("1512"));
    Pump();
    EXPECT_EQ(r.retries, CustomerLogCount("1514"));
    EXPECT_FALSE(RepairScheduled());
    ExpectConsolidated(C);
  }
}

INSTANTIATE_TEST_SUITE_P(EachState, CleanupRestart, ::testing::Range(0, 6));

// Message 6 in a state other than 9 fails the rename stage (state 20): the
// old tables come back for the retained jobs and C, the data file moved so
// far returns to its job, C is removed and the cleanup ends in state 21.
TEST_F(CleanupStages, AFailedRenameStagePutsEverythingBack) {
  const DWORD C = Consolidated();
  ASSERT_NE(0u, C);
  PumpUntil(DM_CLEANUP_MSG_TYPE_STAGE_2_5_RENAME);
  EXPECT_EQ(static_cast<DWORD>(DM_CLEANUP_STATE_STAGE_2_FINISHED), State());
  EXPECT_NE(before, ReaderEntries(kB));  // switched
  ASSERT_EQ(1, DM_CLEANUP_PerformRenameOnMegablock(kN, C, 1));
  EXPECT_FALSE(Exists(kN, "MBLK0001.DAT"));
  ASSERT_EQ(1, DM_CLEANUP_S_ChangeState(DM_CLEANUP_STATE_STAGE_2_IN_PROGRESS));
  ASSERT_EQ(1, DM_CLEANUP_S_PostMessage(DM_CLEANUP_MSG_TYPE_STAGE_2_5_RENAME, nullptr));
  EXPECT_EQ((std::vector<DWORD>{DM_CLEANUP_MSG_TYPE_STAGE_2_5_RENAME, DM_CLEANUP_MSG_TYPE_ROLLBACK_STAGE_2,
                                DM_CLEANUP_MSG_TYPE_ROLLBACK_STAGE_2_5_RENAME, DM_CLEANUP_MSG_TYPE_FINISH_CLEANUP_ON_CHAIN}),
            Pump());
  EXPECT_TRUE(TraceContains("DM_CLEANUP_CleanupStage2_5_Rename: Wrong state for this operation. Got state 8"));
  EXPECT_EQ(0u, State());
  EXPECT_EQ(before, ReaderEntries(kB));
  EXPECT_EQ("23-1", ReadWholeFile(Path(kN, "MBLK0001.DAT")));
  EXPECT_FALSE(Exists(C));
  EXPECT_TRUE(Exists(21));
  EXPECT_EQ(std::vector<std::string>{}, Leftovers());
  EXPECT_FALSE(RepairScheduled());
  EXPECT_EQ(1, CustomerLogCount("1513"));
  EXPECT_EQ(static_cast<DWORD>(MGR_CHAIN_LOCK_GRANTED), Approval(kPolicy, kVol, MGR_CHAIN_OPERATION_CLEANUP_DATA_STAGE));
}

// A data file at both places cannot be moved back: a repair job is
// scheduled, and neither copy is touched.
TEST_F(CleanupStages, ADataFileAtBothPlacesSchedulesARepairJob) {
  const DWORD C = Consolidated();
  ASSERT_NE(0u, C);
  PumpUntil(DM_CLEANUP_MSG_TYPE_STAGE_2_5_RENAME);
  Put(C, "MBLK0001.DAT", "copy");
  int found = 0;
  EXPECT_EQ(0, DM_CLEANUP_CheckAndRenameOnLocation(("JOB" + std::to_string(kN) + "\\MBLK0001.DAT").c_str(),
                                                   ("JOB" + std::to_string(C) + "\\MBLK0001.DAT").c_str(),
                                                   Record(location)->PhysicalPath, &found));
  EXPECT_EQ(1, found);
  EXPECT_TRUE(RepairScheduled());
  EXPECT_EQ("23-1", ReadWholeFile(Path(kN, "MBLK0001.DAT")));
  EXPECT_EQ("copy", ReadWholeFile(Path(C, "MBLK0001.DAT")));
  // A file already at its target and gone from its source counts as moved.
  std::filesystem::remove(Path(kN, "MBLK0001.DAT"));
  EXPECT_EQ(1, DM_CLEANUP_CheckAndRenameOnLocation(("JOB" + std::to_string(kN) + "\\MBLK0001.DAT").c_str(),
                                                   ("JOB" + std::to_string(C) + "\\MBLK0001.DAT").c_str(),
                                                   Record(location)->PhysicalPath, &found));
  EXPECT_EQ(1, found);
}

// The rename of C's folder fails after stage 2 (stage 3 fails): C's folder
// and files stay, its record goes, a repair job is scheduled, the chain's
// data-stage lock is released, and every block the base job's tables name
// is still on disk.
TEST_F(CleanupStages, AFailedStage3KeepsTheConsolidationJobsFolder) {
  const DWORD C = Consolidated();
  ASSERT_NE(0u, C);
  DM_CLEANUP_S_InjectStage3Failure(1, 0);
  const std::vector<DWORD> seen = Pump();
  DM_CLEANUP_S_InjectStage3Failure(0, 0);
  EXPECT_EQ((std::vector<DWORD>{DM_CLEANUP_MSG_TYPE_STAGE_1, DM_CLEANUP_MSG_TYPE_STAGE_2,
                                DM_CLEANUP_MSG_TYPE_STAGE_2_5_RENAME, DM_CLEANUP_MSG_TYPE_STAGE_3,
                                DM_CLEANUP_MSG_TYPE_ROLLBACK_STAGE_3, DM_CLEANUP_MSG_TYPE_FINISH_CLEANUP_ON_CHAIN}),
            seen);
  EXPECT_EQ(0u, State());
  EXPECT_TRUE(Exists(C, "MBLK0000.DAT"));
  EXPECT_TRUE(Exists(C, "MBLK0001.DAT"));
  EXPECT_EQ(0, QVDB_ACCESS_S_IsJobExist(QVDB_ACCESS_pvHistoryDB, C));
  EXPECT_TRUE(RepairScheduled());
  EXPECT_EQ(static_cast<DWORD>(MGR_CHAIN_LOCK_GRANTED), Approval(kPolicy, kVol, MGR_CHAIN_OPERATION_CLEANUP_DATA_STAGE));
  EXPECT_TRUE(TraceContains("is kept on every location"));
}

// N's folder that stays after its removal, once the server was already
// restarted for it (the state line's flag): the rename goes on.
TEST_F(CleanupStages, AfterTheRestartForOpenFilesTheRenameGoesOn) {
  const DWORD C = Consolidated();
  ASSERT_NE(0u, C);
  PumpUntil(DM_CLEANUP_MSG_TYPE_STAGE_3);
  M_SemaphoreTake(DM_CLEANUP_ProtectionSemaphore());
  DM_CLEANUP_GeneralInfo.flResetActivateOnOpenHandle = 1;
  M_SemaphoreGive(DM_CLEANUP_ProtectionSemaphore());
  DM_CLEANUP_S_InjectStage3Failure(0, 1);
  ASSERT_EQ(1, DM_CLEANUP_S_PostMessage(DM_CLEANUP_MSG_TYPE_STAGE_3, nullptr));
  Pump();
  DM_CLEANUP_S_InjectStage3Failure(0, 0);
  EXPECT_TRUE(TraceContains("will try to go on with rename anyway"));
  ExpectConsolidated(C);
}

// A consolidation that moved nothing (size 0) deletes both C and N.
TEST_F(CleanupStages, AConsolidationThatMovedNothingDeletesItAndTheNewID) {
  const DWORD C = Consolidated();
  ASSERT_NE(0u, C);
  ASSERT_EQ(1, history.Record(C, {{"Size", "0"}}));
  EXPECT_EQ(kWholeRun, Pump());
  EXPECT_EQ(0, QVDB_ACCESS_S_IsJobExist(QVDB_ACCESS_pvHistoryDB, C));
  EXPECT_EQ(0, QVDB_ACCESS_S_IsJobExist(QVDB_ACCESS_pvHistoryDB, kN));
  EXPECT_FALSE(Exists(C));
  EXPECT_FALSE(Exists(kN));
}

// Stage 1 waits for a snapshot of the volume, and after ten refused tries
// of the job-queue lock an eleventh rolls stage 1 back and ends the cleanup.
TEST_F(CleanupStages, Stage1WaitsForJobsOfTheVolumeAndGivesUpOnTheJobQueueLock) {
  const DWORD C = Consolidated();
  ASSERT_NE(0u, C);
  while (DM_CLEANUP_S_TakePostedMessage(nullptr, nullptr)) {
  }
  JOB_RECORD_def* running = Snapshot(90, JOB_STATE_RUNNING);
  running->dwVolumeSignature = running->dwVolumeID = kVol;
  Activate(running);
  EXPECT_EQ(1, DM_CLEANUP_CleanupStage1());
  EXPECT_EQ(static_cast<DWORD>(DM_CLEANUP_STATE_CONSOLIDATION_FINISHED), State());
  EXPECT_EQ(std::vector<DWORD>{}, Pump());
  Release(running);

  DM_CLEANUP_S_SetStageWaits(0, 1);
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  for (int n = 1; n <= 10; ++n) {
    EXPECT_EQ(0, DM_CLEANUP_CleanupStage1()) << n;
    EXPECT_EQ(static_cast<DWORD>(DM_CLEANUP_STATE_CONSOLIDATION_FINISHED), State()) << n;
  }
  EXPECT_EQ(0, DM_CLEANUP_CleanupStage1());
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  DM_CLEANUP_S_SetStageWaits(720000, 1000);
  EXPECT_EQ(static_cast<DWORD>(DM_CLEANUP_STATE_STAGE_1_FAILED), State());
  while (DM_CLEANUP_S_TakePostedMessage(nullptr, nullptr)) {
  }
  EXPECT_EQ(1, DM_CLEANUP_RollbackStage1());
  EXPECT_EQ(std::vector<DWORD>{DM_CLEANUP_MSG_TYPE_FINISH_CLEANUP_ON_CHAIN}, Pump());
  EXPECT_EQ(1, CustomerLogCount("1513"));
  EXPECT_EQ(1, CustomerLogCount("7531"));
  EXPECT_FALSE(Exists(C));
  EXPECT_EQ(before, ReaderEntries(kB));
}

// A chain whose data-stage lock another holder keeps: 30 tries, then the
// rollback of stage 1 with customer-log 7527; no control file changed.
TEST_F(CleanupStages, AChainLockedAgainstTheDataStageRollsBackAfterThirtyTries) {
  const DWORD C = Consolidated();
  ASSERT_NE(0u, C);
  PumpUntil(DM_CLEANUP_MSG_TYPE_STAGE_2);
  while (DM_CLEANUP_S_TakePostedMessage(nullptr, nullptr)) {
  }
  DWORD approval = 0;
  ASSERT_EQ(1, MGR_S_LockChainForOperation(kPolicy, kVol, MGR_CHAIN_OPERATION_DISASTER_RECOVERY, &approval, nullptr));
  for (int n = 1; n <= 30; ++n) EXPECT_EQ(1, DM_CLEANUP_CleanupStage2()) << n;
  EXPECT_EQ(static_cast<DWORD>(DM_CLEANUP_STATE_STAGE_1_FINISHED), State());
  EXPECT_EQ(0, DM_CLEANUP_CleanupStage2());
  MGR_S_UnlockChainForOperation(kPolicy, kVol, MGR_CHAIN_OPERATION_DISASTER_RECOVERY);
  EXPECT_EQ(static_cast<DWORD>(DM_CLEANUP_STATE_STAGE_1_FAILED), State());
  EXPECT_EQ(1, CustomerLogCount("7527"));
  DWORD type = 0;
  // The retries' delayed messages are not due yet; the rollback is.
  while (DM_CLEANUP_S_TakePostedMessage(&type, nullptr)) {
    if (type != DM_CLEANUP_MSG_TYPE_ROLLBACK_STAGE_1) continue;
    DM_CLEANUP_MESSAGE_def m{type, nullptr};
    DM_CLEANUP_Dispatch(&m);
    break;
  }
  EXPECT_EQ(std::vector<DWORD>{DM_CLEANUP_MSG_TYPE_FINISH_CLEANUP_ON_CHAIN}, Pump());
  EXPECT_EQ(0u, State());
  EXPECT_EQ(before, ReaderEntries(kB));
  EXPECT_EQ(std::vector<std::string>{}, Leftovers());
}

// A following job that failed is not rewritten.
TEST_F(CleanupStages, AFailedFollowingJobIsNotRewritten) {
  const DWORD C = Consolidated();
  ASSERT_NE(0u, C);
  Completed(25, JOB_SUB_TYPE_INCREMENTAL, kVol, 1100, {{"State", "69"}});
  Map(25, kB, Range(30, 2));
  PumpUntil(DM_CLEANUP_MSG_TYPE_STAGE_2);
  EXPECT_EQ(static_cast<DWORD>(DM_CLEANUP_STATE_STAGE_1_FINISHED), State());
  EXPECT_TRUE(Exists(kB, "BITMAP.DAT"));
  bool temporary = false;
  for (const auto& e : std::filesystem::directory_iterator(Path(25, "")))
    temporary = temporary || IsLeftover(e.path().filename().string());
  EXPECT_FALSE(temporary);
}

// A delete-only cleanup (a full base job) removes every job of the chain
// marked for removal but the base, and counts their sizes as freed.
TEST_F(CleanupStages, ADeleteOnlyCleanupRemovesEveryOlderJobButTheBase) {
  const DWORD vol = 0x5701;
  Job(41, JOB_SUB_TYPE_FULL, vol, 3000, 32);
  Job(42, JOB_SUB_TYPE_INCREMENTAL, vol, 3005, 48);
  Job(43, JOB_SUB_TYPE_FULL, vol, 3010, 16);
  Map(41, 0, Range(0, 2));
  Map(42, 41, Range(0, 1));
  Map(43, 0, Range(0, 2));
  JOB_RECORD_def* c = Start(vol, 43);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(0, DM_CLEANUP_BuildCleanUpMAP(c));
  Release(c);
  const QWORD freed = MGR_qwSizeOfRepositoryCleanedUpInKBytes.load();
  ASSERT_EQ(1, DM_CLEANUP_S_ChangeState(DM_CLEANUP_STATE_CONSOLIDATION_FAILED));
  ASSERT_EQ(1, DM_CLEANUP_S_Proceed());
  ReleaseStages();
  EXPECT_EQ((std::vector<DWORD>{DM_CLEANUP_MSG_TYPE_STAGE_1, DM_CLEANUP_MSG_TYPE_STAGE_4,
                                DM_CLEANUP_MSG_TYPE_FINISH_CLEANUP_ON_CHAIN}),
            Pump());
  EXPECT_EQ(0, QVDB_ACCESS_S_IsJobExist(QVDB_ACCESS_pvHistoryDB, 41));
  EXPECT_EQ(0, QVDB_ACCESS_S_IsJobExist(QVDB_ACCESS_pvHistoryDB, 42));
  EXPECT_EQ(1, QVDB_ACCESS_S_IsJobExist(QVDB_ACCESS_pvHistoryDB, 43));
  EXPECT_FALSE(Exists(41));
  EXPECT_TRUE(Exists(43));
  EXPECT_EQ(freed + 80, MGR_qwSizeOfRepositoryCleanedUpInKBytes.load());
}

// A catalog of a removed job is a dependant: stage 4 takes the exclusive
// catalog access, erases the catalog and queues the views' update; while a
// file-level reader keeps its reference past the wait, the catalog stays
// with its job for a later cleanup, and the stage still ends.
class CleanupCatalog : public CleanupStages, public ::testing::WithParamInterface<int> {};

TEST_P(CleanupCatalog, ACatalogOfARemovedJobWaitsForItsReaders) {
  const int readers = GetParam();
  const DWORD C = Consolidated();
  ASSERT_NE(0u, C);
  char vol[16];
  snprintf(vol, sizeof vol, "%x", kVol);
  ASSERT_EQ(1, history.Record(50, {{"Type", "3"}, {"State", "67"}, {"Volume ID", vol}, {"MGR Action Item ID", "5"},
                                   {"Start time", "1025"}, {"Snapshot Job", "22"}}));
  ASSERT_EQ(1, JOB_S_UpdateJobInIndex(50, JOB_BROWSE_INFO_FROM_HISTORY, 1, 0));
  for (int i = 0; i < readers; ++i) ASSERT_EQ(i + 1, FLR_S_TakeCatalogReference(0));
  EXPECT_EQ(kWholeRun, Pump());
  for (int i = 0; i < readers; ++i) FLR_S_GiveCatalogReference(0);
  EXPECT_EQ(0, FLR_S_TakeCatalogReference(1));  // given back by the stage
  FLR_S_GiveCatalogReference(1);
  EXPECT_EQ(readers ? 1 : 0, QVDB_ACCESS_S_IsJobExist(QVDB_ACCESS_pvHistoryDB, 50));
  EXPECT_EQ(0, QVDB_ACCESS_S_IsJobExist(QVDB_ACCESS_pvHistoryDB, 21));
  EXPECT_EQ(0u, State());
}

INSTANTIATE_TEST_SUITE_P(Readers, CleanupCatalog, ::testing::Values(0, 1));

// The swap never replaces a file and can run again at any point.
TEST_F(CleanupStages, TheSwapIsRepeatableAndNeverReplacesAFile) {
  const std::string folder = OnLocation(location, "JOB7");
  std::filesystem::create_directories(folder);
  auto put = [&](const char* name, const char* text) { std::ofstream(folder + "/" + name) << text; };
  auto get = [&](const char* name) { return ReadWholeFile(folder + "/" + name); };
  put("MBLK0000.CTL", "old0");
  put("MBLK0000.TMP", "new0");
  put("MBLK0001.TMP", "new1");  // a megablock new in the temporary map
  put("MBLK0002.OLD", "old2");  // a swap interrupted after its first rename
  put("MBLK0002.TMP", "new2");
  ASSERT_EQ(1, DM_CLEANUP_S_SwapFilesByTypeOverRepository(folder.c_str(), ".TMP", ".CTL", ".OLD"));
  EXPECT_EQ("new0", get("MBLK0000.CTL"));
  EXPECT_EQ("old0", get("MBLK0000.OLD"));
  EXPECT_EQ("new1", get("MBLK0001.CTL"));
  EXPECT_EQ("new2", get("MBLK0002.CTL"));
  EXPECT_EQ("old2", get("MBLK0002.OLD"));
  ASSERT_EQ(1, DM_CLEANUP_S_SwapFilesByTypeOverRepository(folder.c_str(), ".TMP", ".CTL", ".OLD"));
  EXPECT_EQ("new0", get("MBLK0000.CTL"));
  // A current file whose old name is taken is not replaced: the swap fails.
  put("MBLK0003.CTL", "cur3");
  put("MBLK0003.OLD", "old3");
  put("MBLK0003.TMP", "new3");
  EXPECT_EQ(0, DM_CLEANUP_S_SwapFilesByTypeOverRepository(folder.c_str(), ".TMP", ".CTL", ".OLD"));
  EXPECT_EQ("cur3", get("MBLK0003.CTL"));
  EXPECT_EQ("old3", get("MBLK0003.OLD"));
  const std::string path = folder + "/MBLK0000.CTL";
  EXPECT_STREQ("JOB7/MBLK0000.CTL", DM_CLEANUP_GetPathLogicalFileName(path.c_str()));
  EXPECT_EQ(nullptr, DM_CLEANUP_GetPathLogicalFileName("MBLK0000.CTL"));
}

}  // namespace
}  // namespace jobs_test
