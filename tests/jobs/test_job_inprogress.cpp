// The job record in the in-progress file and the history: the sections a
// job's first write and its updates leave, the start-up reload that moves
// left-over jobs into the history, the undocumented-jobs report, the queues.
#include "jobs/JobFixture.h"

#include "foundation/Bitmap.h"
#include "jobs/QvdbAccess.h"
#include "service/State.h"

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

namespace jobs_test {
namespace {

std::string Golden(const std::string& name) {
  return ReadWholeFile(std::string(QV_TESTS_DIR) + "/fixtures/jobs/" + name);
}

// The section with the values of the clock and of the location's ID blanked.
std::string WithoutClock(std::string s) {
  for (const std::string key : {"Last Updated time\t=\t", "Repository Locations\t=\t"}) {
    size_t at = s.find(key);
    if (at == std::string::npos) continue;
    size_t from = at + key.size();
    s.replace(from, s.find('\n', from) - from, "T");
  }
  return s;
}

TEST_F(JobTest, FirstWriteAndUpdateLeaveTheGoldenSections) {
  ASSERT_EQ(1, JOB_S_Init());
  EXPECT_EQ(1u, JOB_dwCounter);  // the new file got its counter as 1
  EXPECT_NE(std::string::npos, InProgress().find("Job ID counter\t=\t1\n"));
  JOB_dwCounter = 13;
  JOB_RECORD_def* j = Snapshot(12);
  Activate(j);
  ASSERT_EQ(1, JOB_S_WriteToConfigurationFile(j, JOB_WRITE_MODE_INPROGRESS));
  const std::string text = InProgress();
  EXPECT_EQ(Golden("write_parameters.txt"), Section(text, "Parameters"));
  EXPECT_EQ(Golden("write_action_item.txt"), Section(text, "ACTION ITEM5"));
  EXPECT_EQ(Golden("write_job.txt"), Section(text, "JOB12"));

  ASSERT_EQ(1, FSI_S_Init());
  FSI_VOLUME_MAP_def* map = FSI_S_AllocateVolumeMapping();
  ASSERT_NE(nullptr, map);
  map->dwNumberOfValidBlocks = 100;
  map->dwBlockMapJobID = 12;
  j->psVolumeMap = map;
  j->eState = JOB_STATE_RUNNING;
  j->dwTotalNumberOfBlocksRead = 49;
  j->dwNextMegaBlock = 8;
  ASSERT_EQ(1, JOB_S_UpdateConfigurationFile(j, JOB_WRITE_MODE_INPROGRESS));
  EXPECT_EQ(Golden("update_job.txt"), WithoutClock(Section(InProgress(), "JOB12")));
  Release(j);
}

TEST_F(JobTest, AFreeTextWithALineFeedIsCleanedAndReachesTheHistory) {
  ASSERT_EQ(1, JOB_S_Init());
  JOB_RECORD_def* j = Snapshot(21);
  snprintf(j->szJobName, sizeof j->szJobName, "first\nsecond\r");
  std::string longName(3000, 'x');
  snprintf(j->szClassUserFriendlyName, sizeof j->szClassUserFriendlyName, "%s", longName.c_str());
  Activate(j);
  ASSERT_EQ(1, JOB_S_WriteToConfigurationFile(j, JOB_WRITE_MODE_INPROGRESS));
  EXPECT_NE(std::string::npos, Section(InProgress(), "JOB21").find("Job name\t=\tfirst second \n"));
  ASSERT_EQ(1, JOB_S_WriteToConfigurationFile(j, JOB_WRITE_MODE_HISTORY));
  ASSERT_EQ(1, JOB_S_UpdateConfigurationFile(j, JOB_WRITE_MODE_HISTORY));
  EXPECT_EQ("first second ", history.Get(21, "Job name"));
  // The long display text was cut so that the record keeps room in its slot.
  const std::string name = history.Get(21, "Class user friendly name");
  EXPECT_GT(name.size(), 100u);
  EXPECT_LT(name.size(), 519u);
  EXPECT_EQ("1", history.Get(21, "Type"));
  Release(j);
}

// A finished job's history record is whole from its first write: its state
// comes with its completion time and its volume's figures, not in a second
// write that a reader could be ahead of.
TEST_F(JobTest, AFinishedJobsHistoryRecordIsWholeFromItsFirstWrite) {
  ASSERT_EQ(1, JOB_S_Init());
  JOB_RECORD_def* j = Snapshot(22, JOB_STATE_COMPLETED);
  j->qwVolumeLength = 28672;
  Activate(j);
  ASSERT_EQ(1, JOB_S_WriteToConfigurationFile(j, JOB_WRITE_MODE_HISTORY));
  EXPECT_EQ("67", history.Get(22, "State"));
  EXPECT_EQ("1700000100", history.Get(22, "Completion time"));
  EXPECT_EQ("28672", history.Get(22, "Volume Length"));
  EXPECT_EQ("00001a2b", history.Get(22, "Volume ID"));
  Release(j);
}

// Leaves a job in the in-progress file in the state given, as a crash would.
void LeaveJob(DWORD id, DWORD state, int subState = 0) {
  JOB_RECORD_def* j = JobTest::Snapshot(id, state);
  j->iSubState = subState;
  JobTest::Activate(j);
  ASSERT_EQ(1, JOB_S_WriteToConfigurationFile(j, JOB_WRITE_MODE_INPROGRESS));
  ASSERT_EQ(1, JOB_S_UpdateConfigurationFile(j, JOB_WRITE_MODE_INPROGRESS));
  JobTest::Release(j);
}

std::string RetryMark() {
  char value[256] = "";
  return STATE_S_GetChainStatus(5, 0x1a2b, JOB_RETRY_AFTER_RESTART_STATUS, value) == 1 ? value : "";
}

TEST_F(JobTest, ARestartMovesLeftJobsIntoTheHistoryAndRetriesEveryOtherTime) {
  ASSERT_EQ(1, JOB_S_Init());
  LeaveJob(30, JOB_STATE_RUNNING);
  LeaveJob(31, JOB_STATE_COMPLETED);
  std::filesystem::create_directories(OnLocation(location, "JOB30"));
  ASSERT_EQ(1, JOB_S_Init());  // the restart
  EXPECT_EQ("69", history.Get(30, "State"));
  EXPECT_EQ("67", history.Get(31, "State"));
  EXPECT_EQ("Nightly", history.Get(31, "Job name"));
  EXPECT_EQ("", history.Get(30, "Databases list"));
  EXPECT_EQ(1, MGR_S_IsJobPendingRetry(30));
  EXPECT_EQ(0, MGR_S_IsJobPendingRetry(31));
  EXPECT_EQ("1", RetryMark());
  EXPECT_FALSE(std::filesystem::exists(OnLocation(location, "JOB30")));  // a failed job's folder goes
  const std::string text = InProgress();
  EXPECT_EQ("", Section(text, "JOB30"));
  EXPECT_EQ("", Section(text, "ACTION ITEM5"));
  EXPECT_EQ(std::string::npos, text.find("In progress JOBS")) << text;
  JOB_INDEX_INFO_def node{};
  ASSERT_EQ(1, JOB_S_GetJobInfoFromTBLIndx(30, &node));  // indexed from the history now
  EXPECT_EQ(static_cast<DWORD>(JOB_STATE_FAILED), node.dwState);

  // The next restart in a row on the same chain clears the mark instead.
  MGR_S_ClearAbortedPendingRetryJobsList();
  LeaveJob(32, JOB_STATE_RUNNING);
  ASSERT_EQ(1, JOB_S_Init());
  EXPECT_EQ("69", history.Get(32, "State"));
  EXPECT_EQ(0, MGR_S_IsJobPendingRetry(32));
  EXPECT_EQ("", RetryMark());
}

// A kill after the policy run wrote a job's history record and before the
// job's section left the in-progress file: the next start replaces the
// record with the section and empties the file, once.
TEST_F(JobTest, AJobAlreadyInTheHistoryLeavesTheFileAtTheNextStart) {
  ASSERT_EQ(1, JOB_S_Init());
  ASSERT_EQ(1, history.Record(33, {{"State", "67"}, {"Job name", "Written at finalisation"}}));
  LeaveJob(33, JOB_STATE_COMPLETED);
  ASSERT_EQ(1, JOB_S_Init());  // the restart
  EXPECT_EQ("67", history.Get(33, "State"));
  EXPECT_EQ("Nightly", history.Get(33, "Job name"));
  EXPECT_EQ("", Section(InProgress(), "JOB33"));
  EXPECT_EQ(std::string::npos, InProgress().find("In progress JOBS")) << InProgress();
  EXPECT_FALSE(TraceHas("Failed QVDB_ACCESS_S_AddJob for 33"));
}

TEST_F(JobTest, AFailedHistoryAddKeepsTheSectionAndTheFolder) {
  ASSERT_EQ(1, JOB_S_Init());
  LeaveJob(40, JOB_STATE_RUNNING);
  std::filesystem::create_directories(OnLocation(location, "JOB40"));
  void* db = QVDB_ACCESS_pvHistoryDB;
  QVDB_ACCESS_pvHistoryDB = nullptr;
  ASSERT_EQ(1, JOB_S_Init());
  QVDB_ACCESS_pvHistoryDB = db;
  EXPECT_TRUE(TraceHas("JOB_S_GetInProgressParameters: Failed QVDB_ACCESS_S_AddJob for 40"));
  EXPECT_NE("", Section(InProgress(), "JOB40"));
  EXPECT_NE(std::string::npos, InProgress().find("\tJOB40\n"));
  EXPECT_TRUE(std::filesystem::exists(OnLocation(location, "JOB40")));
  // The next start moves it.
  ASSERT_EQ(1, JOB_S_Init());
  EXPECT_EQ("69", history.Get(40, "State"));
  EXPECT_EQ("", Section(InProgress(), "JOB40"));
}

TEST_F(JobTest, AJobFolderNoRecordDocumentsIsReported) {
  std::filesystem::create_directories(OnLocation(location, "JOB7"));   // documented by the history
  std::filesystem::create_directories(OnLocation(location, "JOB99"));  // documented by nothing
  ASSERT_EQ(1, JOB_S_Init());
  const std::string report = ReadWholeFile(data + "/" JOB_UNDOCUMENTED_FILE_NAME);
  EXPECT_NE(std::string::npos, report.find("\tJOB99\n"));
  EXPECT_EQ(std::string::npos, report.find("\tJOB7\n"));
  EXPECT_TRUE(TraceHas("Found and reported 1 undocumented Jobs"));
}

TEST_F(JobTest, QueuesIterateByIdAndAReleasedRecordIsMarked) {
  ASSERT_EQ(1, JOB_S_Init());
  DWORD zero = 0, next = 7;
  EXPECT_EQ(1, JOB_S_GetNextActiveJobId(&zero, &next));  // an empty queue
  EXPECT_EQ(0u, next);
  EXPECT_EQ(-1, JOB_S_TranslateJobRunId(50));
  JOB_RECORD_def* a = Snapshot(50);
  JOB_RECORD_def* b = Snapshot(51);
  Activate(a);
  Activate(b);
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  EXPECT_EQ(1, JOB_S_GetNextActiveJobId(&zero, &next));
  EXPECT_EQ(51u, next);  // the newest first
  DWORD id = 51;
  EXPECT_EQ(1, JOB_S_GetNextActiveJobId(&id, &next));
  EXPECT_EQ(50u, next);
  EXPECT_EQ(6, JOB_S_TranslateJobRunId(50));
  ASSERT_EQ(1, JOB_S_MoveJobToFinishedQueue(b));
  EXPECT_EQ(0, JOB_S_GetNextActiveJobId(&id, &next));  // finished meanwhile: the walk stops
  EXPECT_EQ(0u, next);
  EXPECT_EQ(b, JOB_S_GetFinishedJobByID(51));
  EXPECT_EQ(b, JOB_S_GetNextFinishedJob(nullptr));
  EXPECT_EQ(nullptr, JOB_S_GetNextFinishedJob(b));
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  ASSERT_EQ(1, JOB_S_AddEvent(a, "JOB_TEST an event", "JOB_TEST"));
  Release(a);
  Release(b);
}

// A client's listing of the active jobs (0x503) walks the queue without the
// job queues' lock while jobs start and finish on other threads: each step
// reads the links under the queue's own lock and names only jobs that were
// in the queue.
TEST_F(JobTest, TheActiveJobsWalkRunsBesideJobsThatStartAndFinish) {
  ASSERT_EQ(1, JOB_S_Init());
  std::vector<JOB_RECORD_def*> jobs;
  for (DWORD id = 60; id < 64; ++id) jobs.push_back(Snapshot(id));
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int round = 0; round < 2000; ++round)
      for (JOB_RECORD_def* j : jobs) {
        if (round % 2 == 0) {
          JOB_S_InsertActiveJob(j);
        } else {
          JOB_S_MoveJobToFinishedQueue(j);
          JOB_S_RemoveJobFromQueues(j);
        }
      }
    stop = true;
  });
  int walks = 0;
  while (!stop.load() || walks == 0) {
    ++walks;
    DWORD id = 0, next = 0;
    for (int steps = 0; JOB_S_GetNextActiveJobId(&id, &next) && next; id = next) {
      ASSERT_GE(next, 60u);
      ASSERT_LT(next, 64u);
      ASSERT_LT(++steps, 5);
    }
  }
  churn.join();
  for (JOB_RECORD_def* j : jobs) Release(j);
}

TEST_F(JobTest, AJobFreedBeforeItsMapGivesBackTheAgentsChangeBitmaps) {
  ASSERT_EQ(1, JOB_S_Init());
  ASSERT_EQ(1, BITMAP_S_Init());
  const INT holders = sBitmap_Control_Holder_Pool.iInUse, maps = sBitmap_MapPool.iInUse;
  // One agent's bitmap, received whole, as the agent link leaves it.
  BITMAP_CONTROL_LIST_HOLDER_def* h = BITMAP_S_CreateControlListHolder(60, 1, 0, 1, 7);
  ASSERT_NE(nullptr, h);
  BITMAP_def* b = BITMAP_S_Create(0, 1 << 20, 0);
  BITMAP_S_UpdateBit(b, 100, 1, 0, nullptr);
  BITMAP_CONTROL_def* c = BITMAP_S_CreateControl(b);
  c->dwJobID = 60;
  c->dwSource = 7;
  c->dwBitmapID = 1;
  c->dwState = BITMAP_CONTROL_STATE_STABLE;
  c->psHolder = h;
  InsertTailList(&h->sControls, &c->sHolderLink);
  JOB_RECORD_def* j = Snapshot(60, JOB_STATE_RUNNING);
  j->eSubType = JOB_SUB_TYPE_INCREMENTAL;
  j->sDataMoverA.psChangeBitmapHolder = h;
  JOB_S_FreeJOBMemory(j);
  EXPECT_EQ(holders, sBitmap_Control_Holder_Pool.iInUse);
  EXPECT_EQ(maps, sBitmap_MapPool.iInUse);
  EXPECT_EQ(nullptr, BITMAP_S_FindControlListHolderByIDAndSource(60, 7));
}

}  // namespace
}  // namespace jobs_test
