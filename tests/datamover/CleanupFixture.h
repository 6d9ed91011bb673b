// The fixture of the cleanup tests: a policy and a volume group, the chain
// lock table, the block-map library, and chains of snapshots with hand-made
// block maps in the test's repository. The cleanup's queue is read by the
// test (no thread), so every step is seen.
#pragma once

#include "jobs/JobAddFixture.h"

#include "datamover/DmBlockIter.h"
#include "datamover/DmCleanup.h"
#include "datamover/DmSnapshot.h"
#include "jobs/JobChainErase.h"
#include "manager/ChainMgr.h"
#include "manager/MgrCleanup.h"
#include "manager/MgrCyclic.h"

#include <map>
#include <set>

namespace jobs_test {
namespace {

constexpr INT kPolicy = 5;  // the policy Completed() names
constexpr DWORD kBlocks = FSI_BLOCKS_IN_MEGABLOCK;

std::mutex& g_startedLock = *new std::mutex;
std::vector<DWORD>& g_started = *new std::vector<DWORD>;  // jobs whose copy was started
int StartCopy(JOB_RECORD_def* j) {
  std::lock_guard<std::mutex> g(g_startedLock);
  g_started.push_back(j->Id);
  return 1;
}

// A stage that leaves the cleanup where it is.
inline int Held(void) { return 1; }

class Cleanup : public JobAddTest {
 protected:
  void SetUp() override {
    JobAddTest::SetUp();
    VOK_CONF_sStaticConfiguration.dwLUTCacheSize = 100;
    static const int started = VCMLIB_INIT_S_Init();  // once a process
    ASSERT_EQ(1, started);
    StartChainLockTable();
    MGR_bChainOperationRules[MGR_CHAIN_OPERATION_CLEANUP] = MGR_CHAIN_OPERATION_DISASTER_RECOVERY;
    MGR_bChainOperationRules[MGR_CHAIN_OPERATION_CLEANUP_DATA_STAGE] = MGR_CHAIN_OPERATION_DISASTER_RECOVERY;
    VOK_CONF_sStaticConfiguration.dwDROptimizationPercentage = 0;
    VOK_CONF_sStaticConfiguration.flEnableDATFilesRenameOptimization = 1;
    ASSERT_EQ(1, DM_CLEANUP_S_CreateQueue());
    while (DM_CLEANUP_S_TakePostedMessage(nullptr, nullptr)) {
    }
    DM_CLEANUP_S_SetCleanupHappening(0);
    // The stages are held back: these tests look at the cleanup up to its
    // wait in state 3, and at the messages its states lead to (the stage
    // tests release them).
    for (DWORD t = DM_CLEANUP_MSG_TYPE_STAGE_1; t <= DM_CLEANUP_MSG_TYPE_STAGE_4; ++t)
      DM_CLEANUP_S_RegisterStageHandler(t, Held);
    DM_S_SetReadVolumeMappingReply(StartCopy);
    {
      std::lock_guard<std::mutex> g(g_startedLock);
      g_started.clear();
    }
    Policy(kPolicy, 6, MGR_JOB_TYPE_INCREMENTAL);
    // A volume group, so that the policies count as loaded.
    group = new MGR_CLASS{};
    group->iID = 4;
    InitializeHeadList(&group->sVolumes);
    // The classes list changes under both of the manager's list locks, as
    // the configuration's reload changes it: readers hold either.
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    if (MGR_hConfigurationFilesProtectionSemaphore) M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
    InsertTailList(&MGR_sClassesList, &group->sLink);
    if (MGR_hConfigurationFilesProtectionSemaphore) M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  }
  void TearDown() override {
    ReleaseStages();
    DM_S_SetReadVolumeMappingReply(DM_S_SnapshotReadVolumeMappingReply);
    DM_CLEANUP_S_SetCleanupHappening(0);
    DM_CLEANUP_flCleanupInitIsFinished = 1;
    for (DWORD v : locked) {
      MGR_S_UnlockChainForOperation(kPolicy, v, MGR_CHAIN_OPERATION_CLEANUP);
      MGR_S_UnlockChainForOperation(kPolicy, v, MGR_CHAIN_OPERATION_CLEANUP_DATA_STAGE);
    }
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    if (MGR_hConfigurationFilesProtectionSemaphore) M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
    RemoveEntryList(&group->sLink);
    if (MGR_hConfigurationFilesProtectionSemaphore) M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    delete group;
    JobAddTest::TearDown();
  }

  // A snapshot of the chain in the history: sub-type, start, size in KB.
  void Job(DWORD id, DWORD subType, DWORD volume, DWORD start, DWORD kb) {
    Completed(id, subType, volume, start, {{"Size", std::to_string(kb)}, {"Show until", "1000"}});
  }
  // The job's block map: the base's map (none for a full) with the blocks
  // given held by the job itself.
  static void Map(DWORD job, DWORD base, const std::set<QWORD>& own) {
    VolumeControlHandle_def h;
    VCMLIB_INIT_S_InitializeVolumeControlHandle(&h, job);
    if (base) {
      VolumeControlHandle_def b;
      VCMLIB_INIT_S_InitializeVolumeControlHandle(&b, base);
      ASSERT_EQ(1, VCMLIB_S_CopyVolumeControlData(&b, &h));
    } else {
      ASSERT_EQ(1, VCMLIB_S_CreateVolumeControlData(&h, 0));
    }
    for (QWORD block : own) {
      FSI_MEGABLOCK_LUT_ENTRY_def e{static_cast<uint32_t>((block % kBlocks) * 32), job, 0};
      ASSERT_EQ(1, VCMLIB_S_SetBlockControlData(&h, block, &e));
    }
    ASSERT_EQ(1, VCMLIB_S_FlushVolumeControlData(&h, 0));
  }
  static std::set<QWORD> Range(QWORD first, QWORD count) {
    std::set<QWORD> s;
    for (QWORD b = first; b < first + count; ++b) s.insert(b);
    return s;
  }
  // The chain of the map tests on a volume: a full (base+1) and three
  // incrementals; the newest (base+4) is the base job.
  //  megablock 0: blocks 0-9 in base+2, 10-19 in base+4, 20-99 in base+1;
  //  megablock 1: blocks 0-49 all in base+3;
  //  megablock 2: blocks 0-4 in base+4, 5-9 in base+1;
  //  with fullOnly, megablocks 3 to 2+fullOnly: the first ten blocks in
  //  base+1 alone.
  //  The jobs start chainStartStep seconds apart.
  void Chain(DWORD base, DWORD volume, DWORD kb1, DWORD kb2, DWORD kb3, DWORD fullOnly = 0) {
    Job(base + 1, JOB_SUB_TYPE_FULL, volume, 1000 + base, kb1);
    Job(base + 2, JOB_SUB_TYPE_INCREMENTAL, volume, 1000 + base + chainStartStep, kb2);
    Job(base + 3, JOB_SUB_TYPE_INCREMENTAL, volume, 1000 + base + 2 * chainStartStep, kb3);
    Job(base + 4, JOB_SUB_TYPE_INCREMENTAL, volume, 1000 + base + 3 * chainStartStep, 15 * 16);
    std::set<QWORD> full = Range(0, 100);
    for (QWORD b : Range(kBlocks, 50)) full.insert(b);
    for (QWORD b : Range(2 * kBlocks, 10)) full.insert(b);
    for (DWORD mb = 3; mb < 3 + fullOnly; ++mb)
      for (QWORD b : Range(QWORD{mb} * kBlocks, 10)) full.insert(b);
    Map(base + 1, 0, full);
    Map(base + 2, base + 1, Range(0, 10));
    Map(base + 3, base + 2, Range(kBlocks, 50));
    std::set<QWORD> last = Range(10, 10);
    for (QWORD b : Range(2 * kBlocks, 5)) last.insert(b);
    Map(base + 4, base + 3, last);
  }
  // Starts the cleanup of the chain and hands back its consolidation job.
  JOB_RECORD_def* Start(DWORD volume, DWORD baseJob) {
    DWORD busy = 7;
    EXPECT_EQ(1, DM_CLEANUP_S_InitiateCleanupOnChain(kPolicy, volume, 0, &busy));
    EXPECT_EQ(0u, busy);
    locked.push_back(volume);
    for (JOB_RECORD_def* j : Active())
      if (j->eSubType == JOB_SUB_TYPE_CONSOLIDATION && j->dwDestinationJobID == baseJob) return j;
    return nullptr;
  }
  // Handles the messages the cleanup posted, as its thread would; their types.
  static void ReleaseStages() {
    for (DWORD t = DM_CLEANUP_MSG_TYPE_STAGE_1; t <= DM_CLEANUP_MSG_TYPE_STAGE_4; ++t)
      DM_CLEANUP_S_RegisterStageHandler(t, nullptr);
  }
  static std::vector<DWORD> Pump() {
    std::vector<DWORD> seen;
    DWORD type = 0;
    void* data = nullptr;
    while (DM_CLEANUP_S_TakePostedMessage(&type, &data)) {
      seen.push_back(type);
      DM_CLEANUP_MESSAGE_def m{type, data};
      DM_CLEANUP_Dispatch(&m);
    }
    return seen;
  }
  static std::vector<FSI_MEGABLOCK_LUT_ENTRY_def> Entries(DWORD job, DWORD megablock) {
    VolumeControlHandle_def h;
    VCMLIB_INIT_S_InitializeVolumeControlHandle(&h, job);
    std::vector<FSI_MEGABLOCK_LUT_ENTRY_def> e(kBlocks);
    EXPECT_EQ(1, VCMLIB_S_GetBlocksControlData(&h, QWORD{megablock} * kBlocks, kBlocks, e.data()));
    return e;
  }
  // The independent reader's entries of a job's block map: block -> (holder,
  // state); empty when the reader failed.
  std::map<QWORD, std::pair<DWORD, int>> ReaderEntries(DWORD job) {
    std::map<QWORD, std::pair<DWORD, int>> out;
    const std::string command = "python3 " + std::string(QV_TESTS_DIR) + "/repository/blockmap_reader.py dump " +
                                OnLocation(location, "") + " " + std::to_string(job) + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char line[256];
    while (fgets(line, sizeof line, p)) {
      unsigned long long block = 0, offset = 0;
      unsigned holder = 0;
      int state = 0;
      if (sscanf(line, "entry %llu offset %llu job %u state %d", &block, &offset, &holder, &state) == 4)
        out[block] = {holder, state};
    }
    if (pclose(p) != 0) out.clear();
    return out;
  }
  std::string Property(DWORD job, const char* key) {
    char value[64] = "";
    DWORD len = sizeof value;
    return QVDB_ACCESS_S_GetRecordProperty(QVDB_ACCESS_pvHistoryDB, job, key, value, &len) == 1 ? value : "";
  }
  std::string StateLine() {
    const std::string section = Section(ReadWholeFile(szMGRState), DM_CLEANUP_STATE_TITLE);
    const size_t at = section.find("state\t=\t");
    if (at == std::string::npos) return "";
    return section.substr(at + 8, section.find('\n', at) - at - 8);
  }
  static std::string Line(DWORD volume, DWORD consolidation, DWORD base, DWORD newID, DWORD state, QWORD kb = 0) {
    DM_CLEANUP_STATE_LINE_def l{volume, kPolicy, consolidation, base, newID, state, kb, 0};
    char text[512];
    DM_CLEANUP_FormatStateLine(&l, text, sizeof text);
    return text;
  }
  static DWORD State() {
    M_SemaphoreTake(DM_CLEANUP_ProtectionSemaphore());
    const DWORD s = DM_CLEANUP_GeneralInfo.eCleanupState;
    M_SemaphoreGive(DM_CLEANUP_ProtectionSemaphore());
    return s;
  }
  static DWORD Approval(DWORD policy, DWORD volume, DWORD operation) {
    DWORD approval = 9;
    EXPECT_EQ(1, MGR_S_LockChainForOperation(policy, volume, operation, &approval, nullptr));
    if (approval == MGR_CHAIN_LOCK_GRANTED) MGR_S_UnlockChainForOperation(policy, volume, operation);
    return approval;
  }
  void WriteState(const std::string& process, const std::string& line) {
    int h = CONF_S_OpenFile(szMGRState, CONF_OPEN_ALWAYS, 1);
    ASSERT_NE(-1, h);
    CONF_S_RemoveTitle(h, DM_CLEANUP_STATE_TITLE);
    if (!process.empty()) {
      ASSERT_EQ(1, CONF_S_WriteString(h, DM_CLEANUP_STATE_TITLE, DM_CLEANUP_PROCESS_SUBJECT, process.c_str()));
    }
    if (!line.empty()) {
      ASSERT_EQ(1, CONF_S_WriteString(h, DM_CLEANUP_STATE_TITLE, DM_CLEANUP_STATE_SUBJECT, line.c_str()));
    }
    ASSERT_EQ(1, CONF_S_CloseFile(h));
  }
  bool ProcessIndicator() {
    return Section(ReadWholeFile(szMGRState), DM_CLEANUP_STATE_TITLE).find("Cleanup Process") != std::string::npos;
  }

  MGR_CLASS* group = nullptr;
  std::vector<DWORD> locked;
  DWORD chainStartStep = 10;
};

}  // namespace
}  // namespace jobs_test
