// A consolidation job run by the data mover on a chain of a FAT16 volume (a
// full and three incrementals, each changing known blocks): the cleanup map
// built when the job starts, then the copy of every block of the base image
// that lies in a removed job into the consolidation job's data file, after
// which the cleanup waits in state 3.
#include "RestoreFixture.h"

#include "datamover/DmCleanup.h"
#include "jobs/JobIndex.h"
#include "manager/MgrConfLists.h"

using namespace datamover_test;

namespace {

constexpr QWORD kStart = 2048;
constexpr INT kPolicy = 5;
constexpr DWORD kVolume = 0x1a2b;
constexpr DWORD kConsolidation = 40;

std::mutex g_lock;
std::vector<DWORD> g_finished;

// The job's end, recorded once the cleanup has heard of it.
int Finished(DM_MESSAGE_def* m) {
  const DWORD id = m->dwJobID;
  const int r = DM_JOB_Finilize(m);
  std::lock_guard<std::mutex> g(g_lock);
  g_finished.push_back(id);
  return r;
}

// The cleanup's state, read under its lock.
DWORD CleanupState() {
  M_SemaphoreTake(DM_CLEANUP_ProtectionSemaphore());
  const DWORD s = DM_CLEANUP_GeneralInfo.eCleanupState;
  M_SemaphoreGive(DM_CLEANUP_ProtectionSemaphore());
  return s;
}

class ConsolidationTest : public RestoreTest {
 public:
  void SetUp() override {
    RestoreTest::SetUp();
    if (IsSkipped()) return;
    policy = new MGR_ACTION_ITEM_def{};
    policy->iID = kPolicy;
    InitializeHeadList(&policy->sJobIDs);
    InitializeHeadList(&policy->sClassIDs);
    if (!MGR_sActionItemsList.Flink) InitializeHeadList(&MGR_sActionItemsList);
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    InsertTailList(&MGR_sActionItemsList, &policy->sLink);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    ASSERT_EQ(1, DM_CLEANUP_S_CreateQueue());
    while (DM_CLEANUP_S_TakePostedMessage(nullptr, nullptr)) {
    }
  }
  void TearDown() override {
    DM_CLEANUP_S_SetCleanupHappening(0);
    if (policy) {
      M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
      RemoveEntryList(&policy->sLink);
      M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
      delete policy;
    }
    RestoreTest::TearDown();
  }
  // The history fields the chain's walks read, and the job's index node.
  void Member(DWORD job, DWORD subType, DWORD start, size_t ownBlocks) {
    ASSERT_EQ(1, history.Record(job, {{"Sub-Type", std::to_string(subType)},
                                      {"State", "67"},
                                      {"MGR Action Item ID", std::to_string(kPolicy)},
                                      {"Start time", std::to_string(start)},
                                      {"Size", std::to_string(ownBlocks * 16)},
                                      {"Show until", "1000"},
                                      {"Class User Friendly Name", "Signature 1a2b on host1 VolLetter /data"}}));
    ASSERT_EQ(1, JOB_S_UpdateJobInIndex(job, JOB_BROWSE_INFO_FROM_HISTORY, 1, 0));
  }
  // An image disk with one partition of n sectors: the volume the
  // consolidation job names as its source.
  FS_VOLUME_INFO_def* Volume(QWORD qwSectors) {
    int status = -1;
    Run("truncate -s " + std::to_string((kStart + qwSectors + 2048) * 512) + " " + Image() + " 2>&1", &status);
    EXPECT_EQ(0, status);
    Run("printf 'label: dos\\nlabel-id: 0x1234abcd\\nstart=2048, size=" + std::to_string(qwSectors) +
            ", type=83\\n' | sfdisk -q " + Image() + " 2>&1",
        &status);
    EXPECT_EQ(0, status);
    EXPECT_TRUE(Rebuilt());
    for (LIST_ENTRY* e = VMDB_sPartitonList.Flink; e != &VMDB_sPartitonList; e = e->Flink) {
      auto* p = reinterpret_cast<VMDB_PARTITION*>(e);
      if (p->qwStart == kStart && p->psComponent) return FindVolumeInfoBySignature(p->psComponent->psVolume->physicalSig);
    }
    return nullptr;
  }
  static bool Done(DWORD dwJob, int ms = 20000) {
    return WaitFor([dwJob] {
      std::lock_guard<std::mutex> g(g_lock);
      for (DWORD d : g_finished)
        if (d == dwJob) return true;
      return false;
    }, ms);
  }
  MGR_ACTION_ITEM_def* policy = nullptr;
};

TEST_F(ConsolidationTest, TheConsolidationJobCopiesEveryBlockOfTheBaseImageInARemovedJob) {
  const QWORD sectors = 65536, blocks = sectors / 32;
  const std::string source = Fat16(sectors, 21);
  Snapshot(31, source, sectors);
  std::string image = source;
  std::set<QWORD> mine[5];
  for (DWORD k = 2; k <= 4; ++k) {
    for (QWORD b = 3 * k; b < blocks; b += 97) mine[k].insert(b);
    image = Changed(image, mine[k], 20 + k);
    Incremental(30 + k, 30 + k - 1, image, sectors, mine[k]);
  }
  Member(31, JOB_SUB_TYPE_FULL, 5000, blocks);
  for (DWORD k = 2; k <= 4; ++k) Member(30 + k, JOB_SUB_TYPE_INCREMENTAL, 5000 + 10 * k, mine[k].size());
  ASSERT_EQ(1, TBLINDX_S_SortIndexes(JOB_sIndexedTableOfSnapShots));

  FS_VOLUME_INFO_def* v = Volume(sectors);
  ASSERT_NE(nullptr, v);
  JOB_RECORD_def* c = jobs_test::JobTest::Snapshot(kConsolidation, JOB_STATE_RUNNING);
  c->eSubType = JOB_SUB_TYPE_CONSOLIDATION;
  c->iPolicyID = kPolicy;
  c->dwVolumeSignature = c->dwVolumeID = kVolume;
  c->psSourceVolumeInfo = v;
  c->dwDestinationJobID = c->dwBaseJobID = 34;
  c->dwMaximumOutstandingReads = 20;
  Activate(c);
  DM_CLEANUP_S_SetCleanupChain(kPolicy, kVolume, DM_CLEANUP_STATE_INITIATED);

  ASSERT_EQ(1, DM_S_Init());
  DM_S_RegisterHandler(DM_EXECUTION_JOB_JOB_FINILIZE, Finished);
  ASSERT_EQ(1, DM_S_PostMessage(c, DM_EXECUTION_JOB_SNAPSHOT_INITIALIZE, nullptr, 0));
  // The cleanup's thread: the map message, then the state's next one.
  DWORD type = 0;
  void* data = nullptr;
  ASSERT_TRUE(WaitFor([&] { return DM_CLEANUP_S_TakePostedMessage(&type, &data) == 1; }, 20000));
  if (type != DM_CLEANUP_MSG_TYPE_BUILD_BITMAP)
    for (const std::string& l : TraceLines()) printf("%s\n", l.c_str());
  ASSERT_EQ(static_cast<DWORD>(DM_CLEANUP_MSG_TYPE_BUILD_BITMAP), type);
  DM_CLEANUP_MESSAGE_def m{type, data};
  ASSERT_EQ(1, DM_CLEANUP_Dispatch(&m));
  EXPECT_EQ(static_cast<DWORD>(DM_CLEANUP_STATE_CONSOLIDATION_IN_PROGRESS), CleanupState());
  const bool done = Done(kConsolidation);
  if (!done)
    for (const std::string& l : TraceLines()) printf("%s\n", l.c_str());
  ASSERT_TRUE(done);
  EXPECT_EQ(static_cast<DWORD>(DM_CLEANUP_STATE_CONSOLIDATION_FINISHED), CleanupState());
  ASSERT_TRUE(WaitFor([&] { return DM_CLEANUP_S_TakePostedMessage(&type, &data) == 1; }, 5000));
  EXPECT_EQ(static_cast<DWORD>(DM_CLEANUP_MSG_TYPE_STAGE_1), type);

  // Its data file holds exactly the copied blocks, each equal to the base
  // image's block at its place.
  const std::string base = ReadWholeFile(image), file = ReadWholeFile(JobFile(kConsolidation, "MBLK0000.DAT"));
  EXPECT_EQ((blocks - mine[4].size()) * kBlock, file.size());
  VolumeControlHandle_def h = Map(kConsolidation);
  QWORD copied = 0;
  for (QWORD b = 0; b < blocks; ++b) {
    FSI_MEGABLOCK_LUT_ENTRY_def e{};
    ASSERT_EQ(1, VCMLIB_S_GetBlockControlData(&h, b, &e));
    if (mine[4].count(b)) {
      EXPECT_EQ(0xFFFFFFFFu, DWORD{e.dwJobId}) << b;
      continue;
    }
    ASSERT_EQ(kConsolidation, DWORD{e.dwJobId}) << b;
    ASSERT_LE(QWORD{e.dwOffset} * 512 + kBlock, file.size()) << b;
    EXPECT_EQ(base.substr(b * kBlock, kBlock), file.substr(QWORD{e.dwOffset} * 512, kBlock)) << b;
    ++copied;
  }
  EXPECT_EQ(blocks - mine[4].size(), copied);
}

}  // namespace
