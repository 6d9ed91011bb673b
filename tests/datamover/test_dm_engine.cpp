// The data mover's engine: the command table, the posting rules (sequence
// numbers, urgent and delayed posts on the injected clock), the dispatch
// (the "job" rule, unregistered codes, the wrapped codes), the throttle, the
// reset flag and the liveness probe.
#include "DmFixture.h"

#include "foundation/RelaxedCounter.h"
#include "service/Liveness.h"

using namespace dm_test;

namespace {

// Posts messages to the data mover's queue from the test thread and checks which ones the consumer
// thread ran, in what order and with which fields. Where order matters, a case closes a gate, lets
// messages pile up behind it, opens it and waits for a known number of records. The gate leaves a
// record of its own at index 0, so posted messages start at index 1 there, but at 0 in cases
// without a gate. Records live in a list shared by both threads under g_seenLock. Timing cases
// replace the clock with g_now and advance it by hand.
class DmEngine : public DmTest {};

TEST_F(DmEngine, TableAndNames) {
  EXPECT_STREQ("DM_EXECUTION_JOB_JOB_INITIALIZE", DM_GetCommandStringByEnum(0x100));
  EXPECT_STREQ("DM_EXECUTION_JOB_AGENT_COW_BLOCK_DATA_DELAY", DM_GetCommandStringByEnum(0x2110));
  EXPECT_STREQ("DM_EXECUTION_PERIODIC_TEST", DM_GetCommandStringByEnum(0x3000));
  EXPECT_STREQ("", DM_GetCommandStringByEnum(0x3001));  // above 0x3000
  EXPECT_STREQ("", DM_GetCommandStringByEnum(0x107));
  EXPECT_STREQ("", DM_GetCommandStringByEnum(0xFFFFFFFF));
  int listed = 0;
  // The index table and the name table must mirror each other. A code with an index must lead to
  // the entry holding that same code, so no two codes can share an entry, and the final count then
  // shows that no named command is left without an index.
  for (DWORD c = 0; c <= DM_LAST_INDEXED_CODE; ++c)
    if (DM_szCommandsNumberPerIndex[c] >= 0) {
      ++listed;
      EXPECT_EQ(c, DM_szCommandsIndexAsString[DM_szCommandsNumberPerIndex[c]].dwCommand);
    }
  EXPECT_EQ(DM_COMMANDS_NUMBER, listed);
  // Having a name is not enough to be registered: 0x107 has none and is refused, but the periodic
  // test has one and is refused as well.
  EXPECT_EQ(0, DM_S_RegisterHandler(0x107, Record));
  EXPECT_EQ(0, DM_S_RegisterHandler(DM_EXECUTION_PERIODIC_TEST, Record));
  EXPECT_EQ(1, DM_S_RegisterHandler(DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK, Record));
}

TEST_F(DmEngine, SequenceNumberAfter99999IsOne) {
  DM_S_RegisterHandler(DM_EXECUTION_JOB_JOB_CHECK_ZOMBI_JOBS, Record);
  M_SemaphoreTake(DM_hProtectionSemaphore);
  // Two steps before the wrap: the three posts take 99998, 99999 and then 1, so 0 is never handed
  // out here. The counter is written under the protection semaphore because it is shared with the
  // data mover.
  DM_dwMessageCounter = 99998;
  M_SemaphoreGive(DM_hProtectionSemaphore);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(1, DM_S_PostMessage(nullptr, DM_EXECUTION_JOB_JOB_CHECK_ZOMBI_JOBS, nullptr, 0));
  ASSERT_TRUE(WaitFor([] { return SeenCount() == 3; }));
  std::vector<Seen> s = SeenSoFar();
  EXPECT_EQ(99998u, s[0].dwCounter);
  EXPECT_EQ(99999u, s[1].dwCounter);
  EXPECT_EQ(1u, s[2].dwCounter);
}

class DmSmallQueue : public DmTest {
 protected:
  void SetUp() override {
    // Must be set before the base SetUp, which starts the data mover with this size.
    dmSize = 500;
    DmTest::SetUp();
  }
};

TEST_F(DmSmallQueue, DmSize500GivesMaximum1000AndAlert900) {
  // The queue outlives a case, so the configured size counts only if this case is the one that
  // makes it. A maximum of 30000 means another case came first with a different size.
  if (DM_sMessageQueue->dwMaximum == 30000u) GTEST_SKIP() << "the queue was made by an earlier case of this process";
  // The configured 500 is raised to 1000, and the alert level is 90 percent of that result, not of
  // the 500.
  EXPECT_EQ(1000u, DM_sMessageQueue->dwMaximum);
  EXPECT_EQ(900u, DM_sMessageQueue->dwAlertLevel);
  EXPECT_TRUE(WaitFor([] { return TraceHas("The manually defined DM MSGQ max size (500)"); }));
}

TEST_F(DmEngine, AbortingOrFailedJobOvertakesTenThousand) {
  // Both states must make a job's message urgent. The records of the previous round are dropped
  // first, as the indexes below count from the gate of the current round.
  for (DWORD state : {static_cast<DWORD>(JOB_STATE_ABORTING), static_cast<DWORD>(JOB_STATE_FAILED)}) {
    {
      std::lock_guard<std::mutex> g(g_seenLock);
      g_seen.clear();
    }
    JOB_RECORD_def* job = NewJob(state == JOB_STATE_ABORTING ? 11 : 12, state);
    DM_S_RegisterHandler(DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK, Record);
    DM_S_RegisterHandler(DM_EXECUTION_JOB_JOB_ABORT, Record);
    CloseGate();
    BYTE p[DM_MESSAGE_PAYLOAD_SIZE];
    // The first payload word numbers the messages 1 to 10000, so their order can be checked at
    // both ends. One buffer serves all the posts, which works because a post keeps its own copy of
    // the payload.
    for (DWORD i = 0; i < 10000; ++i)
      ASSERT_EQ(1, DM_S_PostMessage(nullptr, DM_EXECUTION_JOB_JOB_CHECK_ZOMBI_JOBS, Payload(p, i + 1), 0));
    // This read is urgent because of its job's state, while the abort after it carries no job and
    // is urgent by its code alone.
    ASSERT_EQ(1, DM_S_PostMessage(job, DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK, nullptr, 0));
    ASSERT_EQ(1, DM_S_PostMessage(nullptr, DM_EXECUTION_JOB_JOB_ABORT, Payload(p, 77), 0));
    OpenGate();
    // One gate, two urgent posts and 10000 queued ones make 10003 records.
    ASSERT_TRUE(WaitFor([] { return SeenCount() == 10003; }, 60000));
    std::vector<Seen> s = SeenSoFar();
    // The gate, then the two urgent posts (the later one first), then the queue in order.
    EXPECT_EQ(DM_EXECUTION_JOB_JOB_ABORT, s[1].dwCommand);
    EXPECT_EQ(DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK, s[2].dwCommand);
    EXPECT_EQ(job->Id, s[2].dwJobID);
    EXPECT_EQ(1u, s[3].dwFirstWord);
    EXPECT_EQ(10000u, s[10002].dwFirstWord);
  }
}

TEST_F(DmEngine, PeriodicTestIsAnsweredBeforeTenThousandWaiting) {
  // With the table cleared, a stamp other than zero can only come from the probe posted below.
  INI_S_ClearPeriodicCheckTable();
  CloseGate();
  for (DWORD i = 0; i < 10000; ++i) ASSERT_EQ(1, DM_S_PostMessage(nullptr, DM_EXECUTION_JOB_JOB_CHECK_ZOMBI_JOBS, nullptr, 0));
  ASSERT_EQ(1, DM_S_PeriodicCheck());
  // Replacing the handler after the posts still affects them, since the handler is looked up when
  // a message is dispatched and the gate holds them all back until then.
  DM_S_RegisterHandler(DM_EXECUTION_JOB_JOB_CHECK_ZOMBI_JOBS, [](DM_MESSAGE_def* m) {
    Record(m);
    // Stamp seen by the first queued message: the probe ran before it.
    std::lock_guard<std::mutex> g(g_seenLock);
    // The slow field is borrowed to carry the probe's stamp. If the probe had waited its turn
    // behind the queue, the first message would still find 0 here.
    g_seen.back().dwSlow = INI_dwModulePeriodicCheckTimes[DM][INI_CURRENT_STAMP];
    return 1;
  });
  OpenGate();
  ASSERT_TRUE(WaitFor([] { return SeenCount() == 10001; }, 60000));
  EXPECT_NE(0u, SeenSoFar()[1].dwSlow);
}

// COW data and requeued COW data of a job without quick copy-on-write arrive
// one second later on the injected clock, also far ahead of the system clock.
TEST_F(DmEngine, CowDataIsDelayedOneSecondOnTheInjectedClock) {
  // The second round starts a day ahead of the system clock, so a delay computed from system time
  // would show up as a message arriving too early.
  const LONGLONG system = DATE_S_GetNowInMilisecs();
  for (LONGLONG start : {system, system + LONGLONG{86400000}}) {
    {
      std::lock_guard<std::mutex> g(g_seenLock);
      g_seen.clear();
    }
    // Rounded down to a whole second plus 100 ms, for example 5678 becomes 5100, so adding 1000
    // later crosses exactly one second boundary.
    g_now = start / 1000 * 1000 + 100;
    DATE_S_SetNowSource(FakeNow);
    // The job ID is 21 in the first round and 21 + 86400000 / 86400000 = 22 in the second.
    JOB_RECORD_def* job = NewJob(21 + static_cast<DWORD>(start - system) / 86400000);
    DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_COW_BLOCK_DATA, Record);
    // Only the plain COW data code gets a handler here. The delay code is a wrapper, and its
    // message arrives under the plain code, as the check on dwCommand below shows.
    ASSERT_EQ(1, DM_S_PostMessage(job, DM_EXECUTION_JOB_AGENT_COW_BLOCK_DATA_DELAY, nullptr, 0));
    ASSERT_EQ(1, DM_S_PostMessage(job, DM_EXECUTION_JOB_AGENT_COW_BLOCK_DATA, nullptr, 0));
    // Real time passes while the injected clock stands still, so nothing may arrive yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(0u, SeenCount());
    g_now += 1000;
    ASSERT_TRUE(WaitFor([] { return SeenCount() == 2; }));
    for (const Seen& s : SeenSoFar()) {
      EXPECT_EQ(DM_EXECUTION_JOB_AGENT_COW_BLOCK_DATA, s.dwCommand);
      EXPECT_EQ(job->Id, s.dwJobID);
    }
  }
}

// Requeued COW data of a quick copy-on-write job waits two seconds; its COW
// data and reads are not delayed.
TEST_F(DmEngine, QuickCowRequeueIsDelayedTwoSeconds) {
  g_now = DATE_S_GetNowInMilisecs() / 1000 * 1000 + 100;
  DATE_S_SetNowSource(FakeNow);
  JOB_RECORD_def* job = NewJob(31);
  job->sDataMoverB.sCow.eQuickCOWOnThisJob = 1;
  DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_COW_BLOCK_DATA, Record);
  DM_S_RegisterHandler(DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK, Record);
  BYTE p[DM_MESSAGE_PAYLOAD_SIZE];
  // Payload word 2 marks the requeued message and word 1 the two that must not wait, so the last
  // record can be told apart although it was posted first.
  ASSERT_EQ(1, DM_S_PostMessage(job, DM_EXECUTION_JOB_AGENT_COW_BLOCK_DATA_DELAY, Payload(p, 2), 0));
  ASSERT_EQ(1, DM_S_PostMessage(job, DM_EXECUTION_JOB_AGENT_COW_BLOCK_DATA, Payload(p, 1), 0));
  ASSERT_EQ(1, DM_S_PostMessage(job, DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK, Payload(p, 1), 0));
  ASSERT_TRUE(WaitFor([] { return SeenCount() == 2; }));
  // One second is enough for a job without quick copy-on-write, so still having two records here
  // is what separates the two delays.
  g_now += 1000;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(2u, SeenCount());
  g_now += 1000;
  ASSERT_TRUE(WaitFor([] { return SeenCount() == 3; }));
  EXPECT_EQ(2u, SeenSoFar()[2].dwFirstWord);
}

TEST_F(DmEngine, MessageOfAnotherJobIsDroppedWithoutAbort) {
  JOB_RECORD_def* job = NewJob(41);
  DM_S_RegisterHandler(DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK, Record);
  DM_S_RegisterHandler(DM_EXECUTION_JOB_JOB_CHECK_ZOMBI_JOBS, Record);
  CloseGate();
  ASSERT_EQ(1, DM_S_PostMessage(job, DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK, nullptr, 0));
  // The waiting message keeps the ID 41 it was posted with, and dispatch compares that with the
  // record's current ID.
  job->Id = 42;  // the record now holds another job
  // A marker without a job. Once it is recorded, the message ahead of it has already been dealt
  // with, so the gate plus the marker make exactly two records.
  ASSERT_EQ(1, DM_S_PostMessage(nullptr, DM_EXECUTION_JOB_JOB_CHECK_ZOMBI_JOBS, nullptr, 0));
  OpenGate();
  ASSERT_TRUE(WaitFor([] { return SeenCount() == 2; }));
  EXPECT_EQ(DM_EXECUTION_JOB_JOB_CHECK_ZOMBI_JOBS, SeenSoFar()[1].dwCommand);
  EXPECT_TRUE(WaitFor([] { return TraceCount("Command [0x601] from unknown JOB 41") == 1; }));
  EXPECT_EQ(JOB_STATE_RUNNING, job->eState);
  EXPECT_EQ(JOB_ABORT_REASON_NONE, AbortReason(job));
  // A dropped message must not count as activity of the job that now owns the record.
  EXPECT_EQ(0u, DM_S_GetLastCommand(job));
}

// A job that ended while a message for it waited: its record went back to
// the job pool (released as the job manager releases it), and the data
// mover drops the message by the record's ID without touching the record
// otherwise (under AddressSanitizer a free record is poisoned).
TEST_F(DmEngine, MessageOfAJobWhoseRecordWentBackToItsPoolIsDropped) {
  // The pool is static and is not torn down, so the record's memory stays mapped when the data
  // mover later reads the ID of a freed record.
  static MEM_POOL_def* pool = [] {
    auto* p = new MEM_POOL_def{};
    return MEM_S_CreateMEMPool(p, sizeof(JOB_RECORD_def), 2, 2, "dmEndedJobs") ? p : nullptr;
  }();
  ASSERT_NE(pool, nullptr);
  auto* job = static_cast<JOB_RECORD_def*>(MEM_S_GetChunk(pool));
  ASSERT_NE(job, nullptr);
  memset(static_cast<void*>(job), 0, sizeof *job);
  job->Id = 43;
  job->eState = JOB_STATE_RUNNING;
  DM_S_RegisterHandler(DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK, Record);
  DM_S_RegisterHandler(DM_EXECUTION_JOB_JOB_CHECK_ZOMBI_JOBS, Record);
  CloseGate();
  ASSERT_EQ(1, DM_S_PostMessage(job, DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK, nullptr, 0));
  // The mark has to go in before the chunk is freed, while the record is still ours to write. It
  // makes the record's ID differ from the 43 kept in the message.
  job->Id |= JOB_RELEASED_ID_MARK;
  ASSERT_EQ(1, MEM_S_FreeChunk(pool, job));
  ASSERT_EQ(1, DM_S_PostMessage(nullptr, DM_EXECUTION_JOB_JOB_CHECK_ZOMBI_JOBS, nullptr, 0));
  OpenGate();
  ASSERT_TRUE(WaitFor([] { return SeenCount() == 2; }));
  EXPECT_EQ(DM_EXECUTION_JOB_JOB_CHECK_ZOMBI_JOBS, SeenSoFar()[1].dwCommand);
  EXPECT_TRUE(WaitFor([] { return TraceCount("Command [0x601] from unknown JOB 43") == 1; }));
}

TEST_F(DmEngine, FailedOrUnregisteredCodeAbortsItsJob) {
  JOB_RECORD_def* unregistered = NewJob(51);
  JOB_RECORD_def* failing = NewJob(52);
  // Returning 0 is how a handler reports failure; the job of message 51 fails differently, because
  // its code has no handler at all.
  DM_S_RegisterHandler(DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK, [](DM_MESSAGE_def*) { return 0; });
  ASSERT_EQ(1, DM_S_PostMessage(unregistered, DM_EXECUTION_JOB_SNAPSHOT_CALC_BLOCKS_SIGNATURES, nullptr, 0));
  ASSERT_EQ(1, DM_S_PostMessage(failing, DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK, nullptr, 0));
  // The same code without a job leaves nothing to abort, so only the trace about the unknown job
  // ID is expected.
  ASSERT_EQ(1, DM_S_PostMessage(nullptr, DM_EXECUTION_JOB_SNAPSHOT_CALC_BLOCKS_SIGNATURES, nullptr, 0));
  // A protected read without a job names its job in payload word 1.
  JOB_RECORD_def* reader = NewJob(53);
  BYTE p[DM_MESSAGE_PAYLOAD_SIZE];
  ASSERT_EQ(1, DM_S_PostMessage(nullptr, DM_EXECUTION_JOB_AGENT_PROTECTED_READ_BLOCK, Payload(p, 0, 53), 0));
  ASSERT_TRUE(WaitFor([&] {
    return TraceHas("we do not know the JOB ID") && Ld(reader->eState) != JOB_STATE_RUNNING;
  }));
  for (JOB_RECORD_def* j : {unregistered, failing, reader}) {
    // Aborting, or already failed: nothing of the job was in flight.
    EXPECT_TRUE(Ld(j->eState) == JOB_STATE_ABORTING || Ld(j->eState) == JOB_STATE_FAILED) << j->Id;
    EXPECT_EQ(DM_EVENT_HANDLER_FAILED, AbortReason(j)) << j->Id;
  }
  EXPECT_TRUE(WaitFor([] { return TraceHas("DM_Cyclic: JOB52 will abort, due to failure in [DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK]"); }));
  EXPECT_TRUE(WaitFor([] { return TraceHas("DM_Cyclic: JOB51 will abort, due to failure in [DM_EXECUTION_JOB_SNAPSHOT_CALC_BLOCKS_SIGNATURES]"); }));
  // Exactly one, from the post without any job. The protected read must not add a second, as its
  // job is found through the payload.
  EXPECT_EQ(1, TraceCount("DM_Cyclic: A JOB message was in error, but we do not know the JOB ID"));
}

TEST_F(DmEngine, SlowOperationPausesTheNextHundredMessages) {
  DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_ABORT_JOBS_BY_AGENT_ID, Record);
  // The gate keeps the consumer from using up pauses while the counter is being set and checked.
  CloseGate();
  DM_S_SlowOperation(5);  // 5 / 10 = 0
  EXPECT_EQ(0u, DM_dwSlowDMOperation.load());
  // The calls add up: 999 / 10 = 99 and 100 / 10 = 10 give 109, which is cut to 100.
  DM_S_SlowOperation(999);
  DM_S_SlowOperation(100);
  EXPECT_EQ(100u, DM_dwSlowDMOperation.load());  // capped
  for (int i = 0; i < 120; ++i) ASSERT_EQ(1, DM_S_PostMessage(nullptr, DM_EXECUTION_JOB_AGENT_ABORT_JOBS_BY_AGENT_ID, nullptr, 0));
  OpenGate();
  ASSERT_TRUE(WaitFor([] { return SeenCount() == 121; }));
  std::vector<Seen> s = SeenSoFar();
  // Each of the next hundred messages used up one pause before it ran.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(static_cast<DWORD>(99 - i), s[1 + i].dwSlow) << i;
  for (int i = 100; i < 120; ++i) EXPECT_EQ(0u, s[1 + i].dwSlow) << i;
}

TEST_F(DmEngine, NothingIsTakenWhileTheResetFlagIsRaised) {
  DM_S_RegisterHandler(DM_EXECUTION_JOB_JOB_CHECK_ZOMBI_JOBS, Record);
  // A first message shows that dispatch works before the flag goes up, so the silence afterwards
  // is due to the flag.
  ASSERT_EQ(1, DM_S_PostMessage(nullptr, DM_EXECUTION_JOB_JOB_CHECK_ZOMBI_JOBS, nullptr, 0));
  ASSERT_TRUE(WaitFor([] { return SeenCount() == 1; }));
  MGR_flResetAppliance = 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // tDM is in its wait now
  ASSERT_EQ(1, DM_S_PostMessage(nullptr, DM_EXECUTION_JOB_JOB_CHECK_ZOMBI_JOBS, nullptr, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(1u, SeenCount());
  // The held message was kept in the queue, not lost, and runs once the flag is lowered.
  MGR_flResetAppliance = 0;
  EXPECT_TRUE(WaitFor([] { return SeenCount() == 2; }));
}

TEST_F(DmEngine, StartCowMarksAndItsReplyClearsThePendingOperation) {
  JOB_RECORD_def* job = NewJob(61);
  // Static because the handler is a plain function pointer, so its lambda cannot capture a local.
  // 0xFF stands for a handler that has not run yet.
  static std::atomic<DWORD> seenMarker{0xFF};
  DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_START_COW, [](DM_MESSAGE_def* m) {
    seenMarker = DM_S_GetPendingOperation(m->psJob);
    return 1;
  });
  DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_START_COW_REPLY, Record);
  ASSERT_EQ(1, DM_S_PostMessage(job, DM_EXECUTION_JOB_AGENT_START_COW, nullptr, 0));
  ASSERT_TRUE(WaitFor([] { return seenMarker.load() == DM_PENDING_START_COW; }));
  // The marker is set before the handler runs and outlives it; the reply is what clears it.
  EXPECT_EQ(DM_PENDING_START_COW, DM_S_GetPendingOperation(job));
  ASSERT_EQ(1, DM_S_PostMessage(job, DM_EXECUTION_JOB_AGENT_START_COW_REPLY, nullptr, 0));
  ASSERT_TRUE(WaitFor([] { return SeenCount() == 1; }));
  // Checked without waiting, which relies on the marker being cleared before the reply's handler
  // records the message.
  EXPECT_EQ(DM_PENDING_NONE, DM_S_GetPendingOperation(job));
  // Stop COW: when its handler does not answer 1, the stop reply runs at once.
  DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_STOP_COW, [](DM_MESSAGE_def*) { return 0; });
  DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_STOP_COW_REPLY, Record);
  ASSERT_EQ(1, DM_S_PostMessage(nullptr, DM_EXECUTION_JOB_AGENT_STOP_COW, nullptr, 0));
  ASSERT_TRUE(WaitFor([] { return SeenCount() == 2; }));
  // The reply handler is called with the original message, so the recorded code is still that of
  // the stop, not of the reply.
  EXPECT_EQ(DM_EXECUTION_JOB_AGENT_STOP_COW, SeenSoFar()[1].dwCommand);
}

TEST_F(DmEngine, PostAsIsOnHeadKeepsTheMessage) {
  JOB_RECORD_def* job = NewJob(71);
  job->dwPurgeExchangeLogs = 1;
  DM_S_RegisterHandler(DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_REPOSITORY_BLOCK, Record);
  CloseGate();
  ASSERT_EQ(1, DM_S_PostMessage(nullptr, DM_EXECUTION_JOB_JOB_CHECK_ZOMBI_JOBS, nullptr, 0));
  // Filled in by hand because this post assigns nothing: the counter 4242 must survive instead of
  // a new sequence number. The job ID has to match the record's, or the message would be dropped
  // as one of another job.
  DM_MESSAGE_def m = {};
  m.dwMessageCounter = 4242;
  m.dwJobID = 71;
  m.psJob = job;
  m.dwCommand = DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_REPOSITORY_BLOCK;
  m.dwPurgeExchangeLogs = 1;
  ASSERT_EQ(1, DM_S_PostMessageAsIsOnHead(&m, 0));
  OpenGate();
  ASSERT_TRUE(WaitFor([] { return SeenCount() == 3; }));
  EXPECT_EQ(4242u, SeenSoFar()[1].dwCounter);
  EXPECT_EQ(DM_EXECUTION_JOB_JOB_CHECK_ZOMBI_JOBS, SeenSoFar()[2].dwCommand);
}

}  // namespace
