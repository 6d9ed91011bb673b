// The scan-thread pool: five threads, a bounded queue, blocking and
// asynchronous requests, nested blocking requests on a scan thread, the
// file-level throttle and the volume-map continuation of a job.
#include "DmFixture.h"

#include "datamover/ScanThread.h"
#include "foundation/RelaxedCounter.h"
#include "foundation/SemPool.h"
#include "foundation/QuelmThread.h"

using namespace dm_test;

namespace {

// Runs the scan-thread pool through SCAN_THREAD_S_DispatchAction with handlers the tests register
// per action number. A gate built from g_gateLock, g_gateSignal and g_gateOpen holds threads
// inside an action, so a test decides how many are busy. The handlers and the completion callback
// report through atomic counters, which the test thread polls with WaitFor. Passing a completion
// makes a request asynchronous; a null one makes it block until the action has run.
std::atomic<int> g_entered{0};
std::atomic<int> g_completed{0};
std::atomic<int> g_failedCompletions{0};

// Counts its entry before it waits, so g_entered tells how many threads have picked up a request
// even while the gate holds them. The predicate lets a thread that arrives after the gate opened
// pass straight through.
int GatedAction(void*) {
  g_entered.fetch_add(1);
  std::unique_lock<std::mutex> g(g_gateLock);
  g_gateSignal.wait(g, [] { return g_gateOpen; });
  return 1;
}

// Any result other than 1 counts as a failure as well as a completion.
void Completion(int result, void*) {
  g_completed.fetch_add(1);
  if (result != 1) g_failedCompletions.fetch_add(1);
}

class ScanThreads : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    ASSERT_EQ(1, SEM_POOL_S_Init());
    // The semaphore is a global that may already exist from an earlier test, so it is created only
    // when absent.
    if (!MGR_hJobQueuesProtectionSemaphore) MGR_hJobQueuesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    ASSERT_EQ(1, SCAN_THREAD_S_Init());
    g_entered = g_completed = g_failedCompletions = 0;
    g_gateOpen = true;
  }
  void TearDown() override {
    // A test that stopped at a failed ASSERT may have left the gate closed, and a thread waiting
    // in GatedAction cannot return until it opens; hence this comes before the stop.
    Open();
    SCAN_THREAD_S_Stop();
    // Action numbers start at 1 and SCAN_THREAD_ACTIONS is itself one of them, so the bound is
    // inclusive.
    for (DWORD a = 1; a <= SCAN_THREAD_ACTIONS; ++a) SCAN_THREAD_S_RegisterAction(a, nullptr);
    DM_S_SetReadVolumeMappingReply(nullptr);
    DM_dwSlowDMOperation = 0;
    LoggingTest::TearDown();
  }
  // Setting the flag under the lock keeps a waiter from missing the signal between its predicate
  // check and its sleep. Several threads may be held, so all are notified.
  static void Open() {
    std::lock_guard<std::mutex> g(g_gateLock);
    g_gateOpen = true;
    g_gateSignal.notify_all();
  }
  static void Close() {
    std::lock_guard<std::mutex> g(g_gateLock);
    g_gateOpen = false;
  }
};

TEST_F(ScanThreads, SixthRequestWaitsAndTheQueueHoldsFiveHundred) {
  SCAN_THREAD_S_RegisterAction(SCAN_THREAD_ACTION_CATALOG_SCAN, GatedAction);
  Close();
  for (int i = 0; i < SCAN_THREAD_Number; ++i)
    ASSERT_EQ(1, SCAN_THREAD_S_DispatchAction(SCAN_THREAD_ACTION_CATALOG_SCAN, nullptr, Completion, nullptr));
  // Once all five threads are inside the action, none of the five requests is still queued, and
  // the queue size checked below counts only later ones.
  ASSERT_TRUE(WaitFor([] { return g_entered.load() == SCAN_THREAD_Number; }));
  ASSERT_EQ(1, SCAN_THREAD_S_DispatchAction(SCAN_THREAD_ACTION_CATALOG_SCAN, nullptr, Completion, nullptr));
  // Gives a sixth thread, if there were one, time to take the request; the entry count must still
  // be five afterwards.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(SCAN_THREAD_Number, g_entered.load());
  EXPECT_EQ(1u, MSGQ_S_Size(SCAN_THREAD_MsgQ));
  // Starts at 1 because one request already waits: 1 + 499 fills the queue to 500.
  for (int i = 1; i < SCAN_THREAD_QUEUE_MAXIMUM; ++i)
    ASSERT_EQ(1, SCAN_THREAD_S_DispatchAction(SCAN_THREAD_ACTION_CATALOG_SCAN, nullptr, Completion, nullptr)) << i;
  // The 501st waiting request is refused and leaves nothing behind.
  EXPECT_EQ(0, SCAN_THREAD_S_DispatchAction(SCAN_THREAD_ACTION_CATALOG_SCAN, nullptr, Completion, nullptr));
  EXPECT_EQ(static_cast<DWORD>(SCAN_THREAD_QUEUE_MAXIMUM), MSGQ_S_Size(SCAN_THREAD_MsgQ));
  EXPECT_TRUE(WaitFor([] { return TraceHas("SCAN_THREAD_S_DispatchAction: Failed to post message"); }));
  Open();
  // Five held requests plus 500 queued ones give 505 completions; the refused request adds none.
  ASSERT_TRUE(WaitFor([] { return g_completed.load() == SCAN_THREAD_Number + SCAN_THREAD_QUEUE_MAXIMUM; }));
  EXPECT_EQ(0, g_failedCompletions.load());
}

TEST_F(ScanThreads, BlockingRequestReturnsOneWhenItsActionFails) {
  static std::atomic<int> ran{0};
  SCAN_THREAD_S_RegisterAction(SCAN_THREAD_ACTION_GET_BMP, [](void*) {
    ran.fetch_add(1);
    return 0;
  });
  // The 1 returned here says that the request was carried out, not how it ended: the action itself
  // returned 0. As the call blocks, ran can be checked at once.
  EXPECT_EQ(1, SCAN_THREAD_S_DispatchAction(SCAN_THREAD_ACTION_GET_BMP, nullptr, nullptr, nullptr));
  EXPECT_EQ(1, ran.load());
  EXPECT_TRUE(WaitFor([] { return TraceHas("SCAN_THREAD_GetBMP: Sorry, FSI_S_GetVolumeMap failed"); }));
  // Asynchronous: the completion sees the failure.
  ASSERT_EQ(1, SCAN_THREAD_S_DispatchAction(SCAN_THREAD_ACTION_GET_BMP, nullptr, Completion, nullptr));
  ASSERT_TRUE(WaitFor([] { return g_completed.load() == 1; }));
  EXPECT_EQ(1, g_failedCompletions.load());
  EXPECT_TRUE(WaitFor([] { return TraceHas("SCAN_THREADCyclicTasks: Dispatch failed"); }));
}

// With four threads held, the fifth runs an action that makes a blocking
// request: it runs at once on that thread instead of waiting for a free one.
TEST_F(ScanThreads, BlockingRequestOnAScanThreadRunsAtOnce) {
  SCAN_THREAD_S_RegisterAction(SCAN_THREAD_ACTION_CATALOG_SCAN, GatedAction);
  // The two start out different, so the comparison at the end cannot pass unless the handlers
  // stored their thread ids. They are static because the handlers capture nothing.
  static std::atomic<DWORD> outer{0};
  static std::atomic<DWORD> inner{1};
  SCAN_THREAD_S_RegisterAction(SCAN_THREAD_ACTION_UPDATE_VIEW, [](void*) {
    inner = GetCurrentThreadId();
    return 1;
  });
  SCAN_THREAD_S_RegisterAction(SCAN_THREAD_ACTION_GET_BMP, [](void*) {
    outer = GetCurrentThreadId();
    return SCAN_THREAD_S_DispatchAction(SCAN_THREAD_ACTION_UPDATE_VIEW, nullptr, nullptr, nullptr);
  });
  Close();
  for (int i = 0; i < SCAN_THREAD_Number - 1; ++i)
    ASSERT_EQ(1, SCAN_THREAD_S_DispatchAction(SCAN_THREAD_ACTION_CATALOG_SCAN, nullptr, Completion, nullptr));
  ASSERT_TRUE(WaitFor([] { return g_entered.load() == SCAN_THREAD_Number - 1; }));
  ASSERT_EQ(1, SCAN_THREAD_S_DispatchAction(SCAN_THREAD_ACTION_GET_BMP, nullptr, Completion, nullptr));
  // The gate is still closed, so the four held requests cannot complete and this one completion
  // belongs to the outer action. Had the inner request been queued, no thread would have been free
  // to take it.
  ASSERT_TRUE(WaitFor([] { return g_completed.load() == 1; }));
  EXPECT_EQ(outer.load(), inner.load());
  Open();
}

TEST_F(ScanThreads, FileLevelActionSlowsTheDataMover) {
  void* request = nullptr;
  // The request blocks, so the slowdown value can be read as soon as it returns.
  EXPECT_EQ(1, SCAN_THREAD_S_DispatchAction(SCAN_THREAD_ACTION_FILE_LEVEL, &request, nullptr, nullptr));
  EXPECT_EQ(10u, DM_dwSlowDMOperation.load());  // 100 / 10 pauses
}

TEST_F(ScanThreads, VolumeMapContinuationOfAFinishedJobTouchesNothing) {
  static std::atomic<int> continued{0};
  DM_S_SetReadVolumeMappingReply([](JOB_RECORD_def*) {
    continued.fetch_add(1);
    return 0;
  });
  JOB_RECORD_def finished = {};
  // A zeroed list head is not an empty list; its links must point to itself before list code may
  // walk it.
  for (LIST_ENTRY* l : {&finished.sQueueLink, &finished.sAgentsList}) InitializeHeadList(l);
  finished.Id = 81;
  finished.eState = JOB_STATE_COMPLETED;
  JOB_RECORD_def* data = &finished;
  // The action receives the address of the job pointer, not the job. Both are locals that stay in
  // scope while the test waits for the completion.
  ASSERT_EQ(1, SCAN_THREAD_S_DispatchAction(SCAN_THREAD_ACTION_VOLUME_MAP_REPLY, &data, Completion, nullptr));
  ASSERT_TRUE(WaitFor([] { return g_completed.load() == 1; }));
  EXPECT_EQ(1, g_failedCompletions.load());
  EXPECT_EQ(0, continued.load());
  EXPECT_EQ(JOB_STATE_COMPLETED, finished.eState);
  EXPECT_TRUE(WaitFor([] { return TraceHas("SCAN_THREAD_ReadVolumeMappingReply: No Active job [81], aborting operation"); }));

  // An active job whose continuation fails is aborted with 7017.
  JOB_RECORD_def active = {};
  for (LIST_ENTRY* l : {&active.sQueueLink, &active.sAgentsList}) InitializeHeadList(l);
  active.Id = 82;
  active.eState = JOB_STATE_RUNNING;
  // The insertion into the active jobs, like the removal at the end, is made while holding the job
  // queues' semaphore.
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_S_InsertActiveJob(&active);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  data = &active;
  // Returns 1 although the continuation returns 0, so the failure shows only in the job's state
  // and abort reason. The count of 1 also confirms that the finished job never reached the
  // continuation.
  EXPECT_EQ(1, SCAN_THREAD_S_DispatchAction(SCAN_THREAD_ACTION_VOLUME_MAP_REPLY, &data, nullptr, nullptr));
  EXPECT_EQ(1, continued.load());
  EXPECT_EQ(JOB_STATE_ABORTING, Ld(active.eState));
  EXPECT_EQ(SCAN_THREAD_EVENT_MAP_FAILED, AbortReason(&active));
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  // The record lives on this test's stack, so it must leave the queues before the function
  // returns. The checks above are EXPECTs, which let a failing test still get here.
  JOB_S_RemoveJobFromQueues(&active);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
}

}  // namespace
