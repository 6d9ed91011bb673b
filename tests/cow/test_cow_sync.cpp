// The copy-on-write synchroniser's core: messages, job registration and
// release, the notification fan-out, liveness and the status print.
#include "cow/CowFixture.h"

#include "cow/AgiCowControl.h"
#include "service/Liveness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using cow_test::CowTest;
using dm_test::WaitFor;

// What the registered entries saw.
std::mutex g_lock;
// The messages are copied by value, because the dispatcher's own message need not outlive the
// call. Their data pointers are not owned here.
std::vector<COW_SYNC_MESSAGE_def> g_calls;  // under g_lock
// Plain struct copies: the pointers in them may lead to lists already released, so a test may
// compare them with null but not follow them.
std::vector<COW_DATA> g_copies;             // under g_lock
// Zero refuses nobody, as no notification here lists a job 0.
std::atomic<DWORD> g_failJob{0};

// Records the message and reports success without freeing data, so it suits only messages posted
// with null data, as in the tests below.
int RecordEntry(COW_SYNC_MESSAGE_def* m) {
  std::lock_guard<std::mutex> g(g_lock);
  g_calls.push_back(*m);
  return 1;
}

// Keeps a copy of each notification copy it gets, then frees it; refuses the
// job g_failJob.
int NotificationEntry(COW_SYNC_MESSAGE_def* m) {
  // A refusal returns before anything is recorded or freed. The copy is then left to the
  // dispatcher, and the fan-out test checks through the pool's count that it is released.
  if (m->dwJobID == g_failJob.load()) return 0;
  {
    std::lock_guard<std::mutex> g(g_lock);
    // Recorded before the pointers are cleared below, so the test can still see that the copy came
    // with signature lists.
    g_copies.push_back(*m->psData);
  }
  // The copies for the other jobs share these lists, so freeing them with this copy would take
  // them away from the jobs that come later in the fan-out.
  m->psData->psReadSignatures = m->psData->psWriteSignatures = nullptr;  // the original's
  COW_SYNC_S_FreeNotification(m->psData);
  return 1;
}

// Takes agent data and refuses it.
int RefuseData(COW_SYNC_MESSAGE_def* m) {
  // Unlike a refused notification copy, the data is freed here although the entry fails. The job
  // to abort is named only in this data, so its ID has to be read before the entry runs.
  COW_SYNC_S_FreeNotification(m->psData);
  return 0;
}

// Starts from a null head, which the first addition replaces with a block. With no values the
// result stays null.
SIGNATURES_LIST_BLOCK_def* List(std::initializer_list<DWORD> values) {
  SIGNATURES_LIST_BLOCK_def* l = nullptr;
  for (DWORD v : values) EXPECT_EQ(1, SignaturesList_S_Add(v, &l));
  return l;
}

// Builds a notification of four sectors with one READ and one WRITE signature for each. The caller
// owns it until it is dispatched. Without jobs its job list is null, which the dispatcher has to
// refuse.
COW_DATA* Notification(std::initializer_list<DWORD> jobs) {
  COW_DATA* n = GetNewCOWData();
  n->eType = COW_QUELM_NOTIFICATION_TYPE;
  n->dwID = 0x4711;
  // Set to a value other than zero so that the fan-out test can tell that the copies leave it out.
  n->dwVolumeID = 0x99;
  n->dwAgent = 3;
  n->qwStartSector = 640;
  n->qwLengthInSectors = 4;
  n->psJobList = jobs.size() ? List(jobs) : nullptr;
  n->psReadSignatures = List({1, 2, 3, 4});
  n->psWriteSignatures = List({5, 6, 7, 8});
  return n;
}

class CowSyncTest : public CowTest {
 protected:
  void SetUp() override {
    CowTest::SetUp();
    // The recorders are globals and outlive a test, so each test starts by emptying them. The
    // refused job is reset too, because a failed ASSERT can leave it set.
    std::lock_guard<std::mutex> g(g_lock);
    g_calls.clear();
    g_copies.clear();
    g_failJob = 0;
  }
};

TEST_F(CowSyncTest, AStartRegistersTheJobOnceAndAJobWithoutAgentsIsAnsweredAtOnce) {
  NewJob(5);
  // Checked before any read ID is drawn. The end of this test draws the same value first, which
  // shows that registering jobs uses up none.
  EXPECT_EQ(COW_SYNC_FIRST_READ_ID, dwStaticReadCOWID);
  ASSERT_EQ(1, COW_SYNC_S_StartCow(5, nullptr, 3, 0, 2048, 0));
  ASSERT_EQ(1u, DmPosts(DM_EXECUTION_JOB_AGENT_START_COW_REPLY).size());
  EXPECT_EQ(5u, DmPosts(DM_EXECUTION_JOB_AGENT_START_COW_REPLY)[0].dwFirstWord);
  WithJob(5, [](COW_JOB_def* j) {
    // The callback gets null for a job that is not registered. It returns by hand after the
    // EXPECT, since ASSERT cannot be used in a lambda that returns a value.
    EXPECT_NE(nullptr, j);
    if (!j) return 0;
    EXPECT_EQ(static_cast<DWORD>(COW_JOB_STATE_RUNNING), j->dwState);
    // All ones is the value before any refine has been answered; the first reply stores its own
    // length here.
    EXPECT_EQ(~0ull, j->qwLastAgentRefineLength);
    j->dwCheckPoints = 4;  // marks the first registration
    return 0;
  });
  // A second start keeps the first registration and asks the agents nothing.
  EXPECT_EQ(0, COW_SYNC_S_StartCow(5, nullptr, 3, 0, 2048, 0));
  // The marker 4 survives only if the second start left the record alone. A missing job would give
  // 0.
  EXPECT_EQ(4u, WithJob(5, [](COW_JOB_def* j) { return j ? j->dwCheckPoints : 0u; }));
  EXPECT_EQ(1u, DmPosts(DM_EXECUTION_JOB_AGENT_START_COW_REPLY).size());
  EXPECT_TRUE(TraceHas("COW_SYNC_S_StartCow: This job already exists [5], this should not happen"));
  // Jobs are kept by ID; a start whose agents fail still registers the job.
  NewJob(2);
  ASSERT_EQ(1, COW_SYNC_S_StartCow(2, nullptr, 3, 0, 2048, 0));
  // A result of 0 does not mean that nothing was registered: the job is entered before the agents
  // are asked and stays in the list when that fails, so it still has to be released.
  EXPECT_EQ(0, COW_SYNC_S_StartCow(9, nullptr, 3, 0, 2048, 0));  // not an active job
  EXPECT_TRUE(Registered(9));
  EXPECT_TRUE(TraceHas("COW_SYNC_S_StartCow: Failed AGI_S_StartCOW on job ID 9"));
  std::vector<DWORD> order;
  // The list walk and the drawing of read IDs both happen under the semaphore that protects the
  // job lists.
  M_SemaphoreTake(hCowJobListsSemaphore);
  for (LIST_ENTRY* e = sJOBList.Flink; e != &sJOBList; e = e->Flink)
    order.push_back(CONTAINING_RECORD(e, COW_JOB_def, sListEntry)->dwJobID);
  EXPECT_EQ(COW_SYNC_FIRST_READ_ID, GetNewReadID());
  EXPECT_EQ(COW_SYNC_FIRST_READ_ID + 1, GetNewReadID());
  M_SemaphoreGive(hCowJobListsSemaphore);
  // The starts came in the order 5, 2, 9, so this order shows sorting by ID and not by arrival.
  EXPECT_EQ((std::vector<DWORD>{2, 5, 9}), order);
}

TEST_F(CowSyncTest, TwentyJobsHoldEveryBitmapSemaphoreAndATwentyFirstIsNotRegistered) {
  // Each registered job holds one bitmap semaphore until it is released, so this loop uses up the
  // whole supply.
  for (DWORD id = 1; id <= COW_SYNC_BITMAP_SEMAPHORES; ++id) {
    NewJob(id);
    ASSERT_EQ(1, COW_SYNC_S_StartCow(id, nullptr, 0, 0, 2048, 0)) << id;
  }
  NewJob(21);
  EXPECT_EQ(0, COW_SYNC_S_StartCow(21, nullptr, 0, 0, 2048, 0));
  // A start that finds no semaphore leaves no entry behind, in contrast to one that fails later at
  // the agents.
  EXPECT_FALSE(Registered(21));
  EXPECT_TRUE(TraceHas("GetNewCOWJob: Could not allocate new Job for COW Data"));
  // A released job's semaphore serves the next one.
  ASSERT_EQ(1, COW_SYNC_S_ReleaseJobMemory(3));
  EXPECT_EQ(1, COW_SYNC_S_StartCow(21, nullptr, 0, 0, 2048, 0));
}

TEST_F(CowSyncTest, ReleasingAJobFreesItsReadsAndAnUnknownJobChangesNothing) {
  NewJob(5);
  ASSERT_EQ(1, COW_SYNC_S_StartCow(5, nullptr, 0, 0, 2048, 0));
  // Taken before the reads are added, so that the blocks still out after the release can be
  // counted against it.
  const int blocksBefore = DM_sStorageBlocksMemoryPool.iInUse;
  COW_DATA* a = AddRead(5, &COW_JOB_def::sNewCOWDataList, 64);
  // Another volume in the same list gives a second volume record there, although the job is the
  // same.
  AddRead(5, &COW_JOB_def::sNewCOWDataList, 32, 0x55);
  AddRead(5, &COW_JOB_def::sDoubleCheckPointList, 96);
  COW_DATA* inFlight = AddRead(5, &COW_JOB_def::sWaitingForAgentResponseList, 128);
  // Marks the read as one whose disk read is still running, so its buffer may yet be written to
  // and cannot be freed with the job.
  inFlight->eFlags |= COW_FLAG_DISK_READ_IN_FLIGHT;
  // A notification attached to a read goes with it.
  COW_DATA* n = Notification({5});
  M_SemaphoreTake(hCowJobListsSemaphore);
  // Linked under the lists' semaphore, like other changes to a registered job's reads. From here
  // the notification belongs to the read.
  InsertTailList(&a->sNotifications, &n->sNotifications);
  M_SemaphoreGive(hCowJobListsSemaphore);
  EXPECT_EQ(4, msCOWVolumes.iInUse);  // 0x55 and 0x77 in the new list, one each in two others
  // Five records made by this test are in use now: four reads and one notification. The release
  // gives back three reads and the notification, which is the difference of four checked below.
  const int dataBefore = msCOWDataMemPool.iInUse;

  // Releasing an unknown job counts as success and is only logged, so a drop may arrive for a job
  // that is already gone.
  EXPECT_EQ(1, COW_SYNC_S_ReleaseJobMemory(77));  // not registered
  EXPECT_TRUE(TraceHas("ReleaseJobMemory: Can't find cow job id 77"));
  EXPECT_TRUE(Registered(5));

  // The job is dropped by message here, which covers the dispatcher's path to the release as well
  // as the release itself. The dispatch returns the number of messages handled.
  ASSERT_EQ(1, COW_SYNC_S_AddMessage(COW_DROP_JOB, nullptr, 5, COW_SYNC_NO_VALUE));
  EXPECT_EQ(1, COW_SYNC_S_DispatchPosted());
  EXPECT_FALSE(Registered(5));
  EXPECT_TRUE(TraceHas("ReleaseJobMemory: Released 4 COW Reads"));
  EXPECT_TRUE(TraceHas("ReleaseJobMemory: psCOWJob->sDoubleCheckPointList Is Not Empty"));
  EXPECT_EQ(0, msCOWVolumes.iInUse);
  // The read in flight stays for its disk read's completion, without its flag.
  EXPECT_EQ(dataBefore - 4, msCOWDataMemPool.iInUse);
  EXPECT_EQ(0u, inFlight->eFlags & COW_FLAG_DISK_READ_IN_FLIGHT);
  // The one block above the starting count is the buffer of the read in flight.
  EXPECT_EQ(blocksBefore + 1, DM_sStorageBlocksMemoryPool.iInUse);
  // The test does what is left for the completion. The buffer goes first, because its address is
  // kept in the record that the next call releases.
  MEM_S_FreeChunk(&DM_sStorageBlocksMemoryPool, inFlight->pbBuffer);
  ReleaseCOWData(inFlight);
  EXPECT_EQ(0, msSingleCOWSignature.iInUse);
  EXPECT_EQ(0, msReadBlockSignaturesList.iInUse);
}

TEST_F(CowSyncTest, ReleasingAJobWakesItsWaitingBitmapReaderWhichThenFails) {
  NewJob(6);
  ASSERT_EQ(1, COW_SYNC_S_StartCow(6, nullptr, 0, 0, 2048, 0));
  M_SemaphoreTake(hCowJobListsSemaphore);
  COW_JOB_def* job = FindMatchingJobInList(6);
  // The handle is copied out while the job is known to exist. The reader must not reach it through
  // the job afterwards, since the release takes the job away while the reader waits.
  M_SEMAPHORE_HANDLE_def* sem = job->hBitMapSemaphore->hSemaphore;
  // With 1 stored, a reader that still found the job unchanged would report success, so the 0 at
  // the end tells the two outcomes apart.
  job->dwBitmapResult = 1;
  M_SemaphoreGive(hCowJobListsSemaphore);
  // A bitmap read of the job waits in its list, as the reader leaves it.
  BYTE callersBuffer[512];
  // The last argument asks for no buffer from the storage pool: the read is pointed at an array of
  // the caller instead, as the next line does.
  COW_DATA* bitmapRead = AddRead(6, &COW_JOB_def::sWaitingForAgentResponseList, 0, 0x77, COW_QUELM_BITMAP_BLOCK_TYPE, false);
  bitmapRead->pbBuffer = callersBuffer;
  // The value -1 means that the reader has not finished. It also stays when the wait times out, so
  // a missing wake-up fails the test instead of hanging it.
  std::atomic<int> result{-1};
  std::thread reader([&] {
    if (!M_SemaphoreTakeWithTimeout(sem, 20000)) return;
    // Woken: the reader's result is the job's, and a job that is gone failed.
    result = WithJob(6, [](COW_JOB_def* j) { return j ? static_cast<int>(j->dwBitmapResult) : 0; });
  });
  // Gives the reader time to reach its wait. The check that follows also holds if the thread is
  // slow to start, so the pause cannot make the test fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(-1, result.load());
  EXPECT_EQ(1, COW_SYNC_S_ReleaseJobMemory(6));
  // Joined before the result is read, so the reader has either stored its value or given up.
  reader.join();
  EXPECT_EQ(0, result.load());
}

TEST_F(CowSyncTest, AMessageKeepsItsJobAndCowIdOnlyForTheCodesThatCarryThem) {
  // The job and COW ID expected in the queue. Every row is posted with the same two values, 8 and
  // 0x115, so a field that reads COW_SYNC_NO_VALUE was dropped when the message was added.
  struct Row {
    DWORD code, job, cow;
  };
  const Row rows[] = {
      {COW_NOTIFICATION_MESSAGE, COW_SYNC_NO_VALUE, COW_SYNC_NO_VALUE},
      {COW_AGENT_DATA_MESSAGE, COW_SYNC_NO_VALUE, COW_SYNC_NO_VALUE},
      {COW_BITMAP_REPLY_MESSAGE, 8, 0x115},
      {COW_CHECKPOINT_MESSAGE, 8, COW_SYNC_NO_VALUE},
      {COW_DROP_JOB, 8, COW_SYNC_NO_VALUE},
      {COW_REFINE_REPLY_MESSAGE, 8, COW_SYNC_NO_VALUE},
      {COW_READ_COMPLETED_MESSAGE, COW_SYNC_NO_VALUE, COW_SYNC_NO_VALUE},
      {COW_SHOW_STATUS_MESSAGE, COW_SYNC_NO_VALUE, COW_SYNC_NO_VALUE},
  };
  for (const Row& r : rows) ASSERT_EQ(1, COW_SYNC_S_AddMessage(r.code, nullptr, 8, 0x115));
  // Posted last but expected first: the probe overtakes the waiting messages. That is why the rows
  // are compared with an index one higher.
  ASSERT_EQ(1, COW_SYNC_S_PeriodicCheck());  // at the head
  const std::vector<COW_SYNC_MESSAGE_def> posted = COW_SYNC_S_GetPostedMessages();
  ASSERT_EQ(9u, posted.size());
  EXPECT_EQ(COW_PERIODIC_CHECK_MESSAGE, posted[0].dwCode);
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].code, posted[i + 1].dwCode);
    EXPECT_EQ(rows[i].job, posted[i + 1].dwJobID);
    EXPECT_EQ(rows[i].cow, posted[i + 1].dwCOWID);
  }
  // The messages were queued only to be looked at. Some have a code that needs data and carry
  // null, so they must not be left for a dispatch.
  COW_SYNC_S_ClearPostedMessages();
}

TEST_F(CowSyncTest, EntriesGetTheirCodesAndWithoutOneTheMessageIsLoggedAndReleased) {
  const int dataBefore = msCOWDataMemPool.iInUse;
  // Without entries (the start-up registered the synchroniser's own): agent
  // data is released, the others are logged.
  for (DWORD c : {COW_NOTIFICATION_MESSAGE, COW_AGENT_DATA_MESSAGE, COW_BITMAP_REPLY_MESSAGE, COW_CHECKPOINT_MESSAGE,
                  COW_READ_COMPLETED_MESSAGE})
    ASSERT_EQ(1, COW_SYNC_S_RegisterHandler(c, nullptr));
  // Agent data with one sector chunk, so its release has a chain to walk as well as the record to
  // free.
  COW_DATA* data = GetNewCOWData();
  data->eType = COW_QUELM_AGENT_DATA_TYPE;
  data->psSectorChunks = static_cast<COW_SECTOR_CHUNK_def*>(MEM_S_GetChunk(&msCOWSectorMemPool));
  data->psSectorChunks->psNext = nullptr;
  ASSERT_EQ(1, COW_SYNC_S_AddMessage(COW_AGENT_DATA_MESSAGE, data, 0, 0));
  ASSERT_EQ(1, COW_SYNC_S_AddMessage(COW_CHECKPOINT_MESSAGE, nullptr, 4, 0));
  ASSERT_EQ(1, COW_SYNC_S_AddMessage(0x299, nullptr, 4, 0));
  // Counts the messages taken from the queue, whether or not their dispatch succeeded: the unknown
  // code is among the three.
  EXPECT_EQ(3, COW_SYNC_S_DispatchPosted());
  EXPECT_EQ(dataBefore, msCOWDataMemPool.iInUse);
  EXPECT_TRUE(TraceHas("COW_SYNC_Dispatch: no handler for [0x210] on job [4], released"));
  EXPECT_TRUE(TraceHas("COW_SYNC_Dispatch : unknown command [0x299]"));
  // 665 is 0x299 in decimal. The message was posted with job 4, but an unknown code does not keep
  // its job, so the log shows -1.
  EXPECT_TRUE(TraceHas("COW_SYNC_Cyclic: Dispatch failed in action [665] on job [-1]"));
  // With entries, each code reaches its own.
  for (DWORD c : {COW_AGENT_DATA_MESSAGE, COW_BITMAP_REPLY_MESSAGE, COW_CHECKPOINT_MESSAGE, COW_READ_COMPLETED_MESSAGE})
    ASSERT_EQ(1, COW_SYNC_S_RegisterHandler(c, RecordEntry));
  // Dropping a job is done by the dispatcher itself, and its code cannot be given to another
  // entry.
  EXPECT_EQ(0, COW_SYNC_S_RegisterHandler(COW_DROP_JOB, RecordEntry));
  ASSERT_EQ(1, COW_SYNC_S_AddMessage(COW_BITMAP_REPLY_MESSAGE, nullptr, 4, 0x112));
  ASSERT_EQ(1, COW_SYNC_S_AddMessage(COW_CHECKPOINT_MESSAGE, nullptr, 4, 0));
  ASSERT_EQ(1, COW_SYNC_S_AddMessage(COW_READ_COMPLETED_MESSAGE, nullptr, 4, 0));
  EXPECT_EQ(3, COW_SYNC_S_DispatchPosted());
  // Taken only after the dispatch has returned: the entry locks the same mutex on this thread, and
  // a std::mutex cannot be locked twice by one thread.
  std::lock_guard<std::mutex> g(g_lock);
  ASSERT_EQ(3u, g_calls.size());
  EXPECT_EQ(COW_BITMAP_REPLY_MESSAGE, g_calls[0].dwCode);
  EXPECT_EQ(0x112u, g_calls[0].dwCOWID);
  EXPECT_EQ(COW_CHECKPOINT_MESSAGE, g_calls[1].dwCode);
  EXPECT_EQ(4u, g_calls[1].dwJobID);
  EXPECT_EQ(COW_READ_COMPLETED_MESSAGE, g_calls[2].dwCode);
}

TEST_F(CowSyncTest, AgentDataThatItsEntryRefusesAbortsTheJobItNames) {
  JOB_RECORD_def* job = NewJob(4);
  ASSERT_EQ(1, COW_SYNC_S_RegisterHandler(COW_AGENT_DATA_MESSAGE, RefuseData));
  COW_DATA* data = GetNewCOWData();
  data->eType = COW_QUELM_AGENT_DATA_TYPE;
  data->dwJobID = 4;
  // The message itself names no job, so the abort can only find job 4 through the data.
  COW_SYNC_MESSAGE_def m{COW_AGENT_DATA_MESSAGE, data, COW_SYNC_NO_VALUE, COW_SYNC_NO_VALUE};
  // Called directly, without the queue, so that the result of this one message can be checked.
  EXPECT_EQ(0, COW_SYNC_Dispatch(&m));
  // Refused agent data has its own abort reason, distinct from the 1032 that a failed notification
  // copy gives in the next test.
  EXPECT_EQ(1033, dm_test::AbortReason(job));
  EXPECT_TRUE(TraceHas("COW_SYNC_Dispatch: Failed in receiving agent's data, check if this have the JOB ID"));
}

TEST_F(CowSyncTest, ANotificationGoesToEachJobListedOnItAndAFailedAdditionAbortsThatJob) {
  JOB_RECORD_def* failing = NewJob(9);
  ASSERT_EQ(1, COW_SYNC_S_RegisterHandler(COW_NOTIFICATION_MESSAGE, NotificationEntry));
  // Taken before the notification is made, so the later comparisons cover the original as well as
  // its copies.
  const int dataBefore = msCOWDataMemPool.iInUse;
  // Job 7 was never created here; the fan-out goes by the IDs on the list. Job 9 exists because
  // its abort reason is read below.
  COW_DATA* n = Notification({7, 9});
  g_failJob = 9;
  COW_SYNC_MESSAGE_def m{COW_NOTIFICATION_MESSAGE, n, COW_SYNC_NO_VALUE, COW_SYNC_NO_VALUE};
  EXPECT_EQ(0, COW_SYNC_Dispatch(&m));  // the last job's addition failed
  // The original, the copy that job 7's entry freed and the copy that job 9's entry refused are
  // all back.
  EXPECT_EQ(dataBefore, msCOWDataMemPool.iInUse);
  EXPECT_TRUE(TraceHas("COW_SYNC_Dispatch: Failed in adding copy of the notification data to job [9] 0x4711"));
  EXPECT_EQ(1032, dm_test::AbortReason(failing));
  {
    std::lock_guard<std::mutex> g(g_lock);
    // Only job 7 is recorded, as the entry refuses job 9 before it records anything.
    ASSERT_EQ(1u, g_copies.size());
    const COW_DATA& c = g_copies[0];
    EXPECT_EQ(7u, c.dwJobID);
    EXPECT_EQ(0x4711u, c.dwID);
    EXPECT_EQ(640u, c.qwStartSector);
    EXPECT_EQ(3u, c.dwAgent);
    EXPECT_EQ(0u, c.dwVolumeID);  // not copied
    EXPECT_EQ(nullptr, c.psJobList);
    ASSERT_NE(nullptr, c.psReadSignatures);  // shared with the original
    // Emptied so that the count of the second dispatch starts from zero.
    g_copies.clear();
  }
  // All jobs taken: the result is 1 and every list is back in its pool.
  g_failJob = 0;
  // Needs a new notification, since the dispatch released the first one. The message around it can
  // be used again.
  m.psData = Notification({7, 9, 11});
  EXPECT_EQ(1, COW_SYNC_Dispatch(&m));
  {
    std::lock_guard<std::mutex> g(g_lock);
    ASSERT_EQ(3u, g_copies.size());
    // The third copy is for the third job, so the jobs are served in the order of the list.
    EXPECT_EQ(11u, g_copies[2].dwJobID);
  }
  // No job on it: refused and logged.
  m.psData = Notification({});
  EXPECT_EQ(0, COW_SYNC_Dispatch(&m));
  EXPECT_TRUE(TraceHas("COW_SYNC_Dispatch: no jobs marked on this cow notification [0x4711]"));
  // Refused notifications are released too: a caller must not touch its notification after the
  // dispatch, whatever the result.
  EXPECT_EQ(dataBefore, msCOWDataMemPool.iInUse);
}

TEST_F(CowSyncTest, TheThreadAnswersTheLivenessProbeAndPrintsTheStatus) {
  NewJob(5);
  ASSERT_EQ(1, COW_SYNC_S_StartCow(5, nullptr, 0, 0, 2048, 0));
  COW_DATA* r = AddRead(5, &COW_JOB_def::sSingleCheckPointList, 4096, 0x1234);
  ASSERT_NE(nullptr, r);
  ASSERT_EQ(1, COW_SYNC_S_Init());  // starts "tCOWSync" again
  // Cleared first, so that a value other than zero can only have come from the thread's answer to
  // the probe.
  INI_dwModulePeriodicCheckTimes[COW_SYNC][INI_CURRENT_STAMP] = 0;
  ASSERT_EQ(1, COW_SYNC_S_PeriodicCheck());
  EXPECT_TRUE(WaitFor([] { return INI_dwModulePeriodicCheckTimes[COW_SYNC][INI_CURRENT_STAMP] != 0u; }));
  ASSERT_EQ(1, COW_SYNC_S_AddMessage(COW_SHOW_STATUS_MESSAGE, nullptr, 0, 0));
  // Waits for the job's closing line, after which the lines printed before it can be checked
  // without waiting.
  EXPECT_TRUE(WaitFor([] { return TraceHas("*****  END OF JOB ID 5 *****"); }));
  EXPECT_TRUE(TraceHas("COW Synchronize status"));
  EXPECT_TRUE(TraceHas("Volume ID 0x1234, 1 Cow Data, 0 Client notifications"));
  EXPECT_TRUE(TraceHas("End of Single Checkpoint COW Data"));
  // Has to be checked before the next call, because the trace keeps its lines. The status asked
  // for by message gives the counts per volume but not the single reads.
  EXPECT_FALSE(TraceHas("qwStartSector = 4096"));
  // Called on this thread, so its lines are in the trace when it returns.
  COW_SYNC_S_ShowCOWStatus(1);  // with every read
  EXPECT_TRUE(TraceHas("qwStartSector = 4096"));
  COW_SYNC_S_Stop();  // releases the job with its read
  EXPECT_FALSE(Registered(5));
}

}  // namespace
