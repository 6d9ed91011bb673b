// Mark sectors, the job bitmaps, change job, the agents' job requests and
// volume labels with test agents on loop-back: a mark request goes to every
// agent of the job that holds the disk and one bitmap reply reaches the
// synchroniser after the last answer; the bitmaps reach every agent and
// copy-on-write is activated once, after the last 0x5040; only an agent of a
// job may drop or change it.
#include "AgentJobFixture.h"
#include "AgiFixture.h"
#include "TestAgentMarks.h"

#include "agents/Vab.h"
#include "cow/AgiMonitor.h"
#include "cow/AgiBitmaps.h"
#include "cow/AgiCowMarks.h"
#include "cow/COW.h"
#include "cow/CowSync.h"
#include "datamover/DM.h"
#include "datamover/DmPost.h"
#include "foundation/Bitmap.h"
#include "foundation/RelaxedCounter.h"
#include "foundation/SignatureList.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"

#include <deque>
#include <thread>

namespace {

// The jobs copy-on-write was activated for since the last call, in order:
// the activation's trace lines "JOB%d: Activate COW".
std::vector<DWORD> AGI_S_TakeActivateCalls() {
  // The position outlives the call, so each line of the trace is looked at once and its activation
  // is handed out once. A caller that drops the result can't ask for it again.
  static size_t seen = 0;
  const std::vector<std::string> lines = TraceLines();
  if (lines.size() < seen) seen = 0;  // a new test's trace
  std::vector<DWORD> out;
  for (size_t i = seen; i < lines.size(); ++i) {
    const size_t at = lines[i].find(": Activate COW");
    // Searching backwards from the match finds the nearest "JOB" in front of it: in "JOB71:
    // Activate COW" the number starts three characters on and strtoul stops at the colon, giving
    // 71. On a line without the activation text, at is npos and rfind looks through the whole
    // line, so both results have to be checked.
    const size_t job = lines[i].rfind("JOB", at);
    if (at != std::string::npos && job != std::string::npos)
      out.push_back(static_cast<DWORD>(strtoul(lines[i].c_str() + job + 3, nullptr, 10)));
  }
  seen = lines.size();
  return out;
}

// Tests tell disks apart by these signatures. kDiskC is given to no agent, which makes it the disk
// that nobody holds.
constexpr uint32_t kDiskA = 0x1234ABCD, kDiskB = 0x5678EF01, kDiskC = 0x0C0C0C0C;
constexpr DWORD kJob = 71;

class MarksTest : public AgiTest {
 protected:
  // One test agent with the two peers that answer over its link. Members are destroyed in reverse
  // order of declaration, so with the link declared last, the peers built on it outlive it.
  struct MarkAgent {
    std::string address;
    DWORD id = 0;
    std::unique_ptr<qvpeer::DiscoveryResponder> discovery;
    std::unique_ptr<qvpeer::MarksPeer> marks;
    std::unique_ptr<qvpeer::TestAgent> link;  // goes first
  };

  void SetUp() override {
    AgiTest::SetUp();
    ASSERT_EQ(1, JOB_S_InitAgentsInfoPool());
    InitTestJobQueues();
    ASSERT_TRUE(InitTestJobEvents());
    // The engine's queue without its thread: an abort's post stays there.
    ASSERT_EQ(1, DM_S_Init());
    DM_S_Stop();
    DM_S_ClearPostedMessages();
    // The synchroniser without its thread: its messages wait to be seen.
    ASSERT_EQ(1, SignaturesList_S_Init());
    ASSERT_EQ(1, COW_SYNC_S_Init());
    COW_SYNC_S_Stop();
    ASSERT_EQ(1, BITMAP_S_Init());
    // Moves the reading position past whatever the set-up or an earlier test traced, so that a
    // test sees its own activations only.
    AGI_S_TakeActivateCalls();
  }
  void TearDown() override {
    // The agents go before the job records, so no agent is still sending requests while the jobs
    // are taken apart.
    m_marks.clear();
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    for (JOB_RECORD_def& j : m_jobs) {
      // The global job queues link straight into the records held in m_jobs. They must be unlinked
      // before the fixture frees them, or the queues would keep dangling entries. A null Flink
      // marks a record that was never queued.
      if (j.sQueueLink.Flink) JOB_S_RemoveJobFromQueues(&j);
      JOB_FreeEventsList(&j.sEventsList);
    }
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    // Holders belong to the fixture once they are in m_holders, including one a test took over
    // from a multi-message.
    for (BITMAP_CONTROL_LIST_HOLDER_def* h : m_holders) BITMAP_S_DeleteControlListHolder(h);
    COW_SYNC_S_Stop();
    DM_S_Stop();
    AgiTest::TearDown();
  }

  MarkAgent& StartAgent(const std::string& name, std::vector<qvpeer::DiscoveryDisk> disks,
                        std::vector<qvpeer::DiscoveryVolume> volumes = {}) {
    auto a = std::make_unique<MarkAgent>();
    // Each agent binds its own loop-back address, and the address is what its record and ID are
    // looked up by below.
    a->address = NextAgentAddress();
    qvpeer::TestAgentOptions options;
    options.bindAddress = a->address;
    a->link = std::make_unique<qvpeer::TestAgent>(options);
    qvpeer::DiscoveryProfile profile;
    profile.name = name;
    profile.address = ntohl(AddressWord(a->address));
    profile.disks = std::move(disks);
    profile.volumes = std::move(volumes);
    // Both peers are attached before Connect, so they are in place when the server's first
    // questions arrive.
    a->discovery = std::make_unique<qvpeer::DiscoveryResponder>(*a->link, profile);
    a->marks = std::make_unique<qvpeer::MarksPeer>(*a->link);
    EXPECT_TRUE(a->link->Connect(m_port));
    EXPECT_TRUE(a->link->WaitServerHello(5000));
    // The registry keeps the record of an earlier agent with this id: its
    // discovery counts once the last question (running jobs) was asked.
    qvpeer::DiscoveryResponder* d = a->discovery.get();
    EXPECT_TRUE(WaitFor([d] {
      const std::vector<uint32_t> q = d->Questions();
      return std::find(q.begin(), q.end(), 0x700u) != q.end();
    }, 10000));
    EXPECT_NE(nullptr, Discovered(a->address));
    a->id = AgentIdOf(a->address);
    // Only the pointer moves into the vector; the agent stays where it is on the heap. References
    // from earlier calls therefore stay valid when a test starts more agents, and so does the
    // responder pointer used above.
    m_marks.push_back(std::move(a));
    return *m_marks.back();
  }
  static qvpeer::DiscoveryDisk Disk(uint32_t signature, const std::string& name) {
    return {signature, 2097152, 130, 255, 63, 0, name};
  }

  // An active running job with these agents.
  JOB_RECORD_def* StartJob(DWORD id, std::vector<DWORD> agents) { return StartRunningTestJob(m_jobs, m_jobAgents, id, agents); }
  static std::vector<std::string> Events(JOB_RECORD_def* j) { return TestJobEvents(j); }
  // The bitmap replies waiting for the synchroniser: (job, read ID).
  static std::vector<std::pair<DWORD, DWORD>> BitmapReplies() {
    // With the synchroniser's thread stopped nothing consumes the messages, so the list grows
    // through a test and its last entry is the newest reply. Messages with other codes are
    // skipped.
    std::vector<std::pair<DWORD, DWORD>> out;
    for (const COW_SYNC_MESSAGE_def& m : COW_SYNC_S_GetPostedMessages())
      if (m.dwCode == COW_BITMAP_REPLY_MESSAGE) out.emplace_back(m.dwJobID, m.dwCOWID);
    return out;
  }
  static INT Reason(const JOB_RECORD_def* j) {
    // The abort reason is set while the server handles an agent's request, so it is read under the
    // semaphore that guards the job queues.
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    const INT r = j->iAbortReason;
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    return r;
  }
  static size_t OpenMultiMessages() {
    M_SemaphoreTake(AGI_hMultiMessageProtectionSemaphore);
    // Counts the messages still waiting for answers by walking the circular list until it is back
    // at its head. Zero means that every one was completed or dropped.
    size_t n = 0;
    for (LIST_ENTRY* e = AGI_sMultiMessageList.Flink; e != &AGI_sMultiMessageList; e = e->Flink) ++n;
    M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
    return n;
  }

  // A holder of bitmaps of the given sizes (sectors, one bit per sector),
  // each with some bits set; deleted at the end of the test.
  BITMAP_CONTROL_LIST_HOLDER_def* Holder(DWORD job, std::vector<QWORD> sizes) {
    // The 0x55 given here is what the agents later see as the reference of each bitmap. With an
    // empty size list the holder is returned without any controls.
    BITMAP_CONTROL_LIST_HOLDER_def* h = BITMAP_S_CreateControlListHolder(job, 0, 0x55, 4, 0);
    EXPECT_NE(nullptr, h);
    DWORD id = 1;
    for (QWORD size : sizes) {
      BITMAP_def* b = BITMAP_S_Create(0, size, 0);
      // Sets every thousandth bit from 0: 20 bits for a size of 20000, the last one at 19000, and
      // 3000 bits for a size of 3000000.
      for (QWORD bit = 0; bit < size; bit += 1000) BITMAP_S_UpdateBit(b, bit, 1, 0, nullptr);
      BITMAP_CONTROL_def* c = BITMAP_S_CreateControl(b);
      M_SemaphoreTake(hBitmapControlListSemaphore);
      c->dwJobID = job;
      // IDs count from 1 in the order of the sizes, which lets a test match a received bitmap to
      // the size it asked for.
      c->dwBitmapID = id++;
      c->psHolder = h;
      InsertTailList(&h->sControls, &c->sHolderLink);
      M_SemaphoreGive(hBitmapControlListSemaphore);
    }
    // TearDown deletes the holder, so the caller must not.
    m_holders.push_back(h);
    return h;
  }

  // A deque doesn't move its elements when it grows at the end. The queues and the tests keep
  // pointers to these records, which a vector could invalidate when a second job is added.
  std::deque<JOB_RECORD_def> m_jobs;
  std::deque<JOB_AGENT_INFO_def> m_jobAgents;
  std::vector<BITMAP_CONTROL_LIST_HOLDER_def*> m_holders;
  std::vector<std::unique_ptr<MarkAgent>> m_marks;
};

TEST_F(MarksTest, MarkSectorsGoToTheHoldersOfTheDiskAndOneBitmapReplyFollowsTheLastAnswer) {
  MarkAgent& a = StartAgent("alpha", {Disk(kDiskA, "/dev/sda")});
  MarkAgent& b = StartAgent("beta", {Disk(kDiskB, "/dev/sdb"), Disk(kDiskA, "/dev/sdc")});
  MarkAgent& c = StartAgent("gamma", {Disk(kDiskB, "/dev/sdb")});
  StartJob(kJob, {a.id, b.id, c.id});
  // beta receives the request but holds its answer back, so the state between the first and the
  // last answer can be observed.
  b.marks->SetAnswerMarks(false);
  // The start lies above 32 bits on purpose: cut to a DWORD it would arrive as 4096 and the check
  // of the start below would fail.
  ASSERT_EQ(1, AGI_S_SyncSectors(kJob, kDiskA, 0x111, 0x100000000ull + 4096, 32, nullptr));
  ASSERT_TRUE(a.marks->WaitMarks(1, 5000));
  ASSERT_TRUE(b.marks->WaitMarks(1, 5000));
  const qvpeer::PeerMarkRequest m = b.marks->Marks()[0];
  EXPECT_EQ(m.mode, 0x3001u);
  EXPECT_EQ(m.job, kJob);
  EXPECT_EQ(m.readID, 0x111u);
  EXPECT_EQ(m.disk, kDiskA);
  EXPECT_EQ(m.start, 0x100000000ull + 4096);
  EXPECT_EQ(m.length, 32u);
  // Both agents carry the same multi-message ID, which is how their answers are counted together.
  EXPECT_EQ(m.multi, a.marks->Marks()[0].multi);
  // alpha answered; beta's answer is still out.
  ASSERT_TRUE(WaitFor([&] { return Pending(m.multi) == 1; }, 5000));
  EXPECT_TRUE(BitmapReplies().empty());
  ASSERT_TRUE(b.marks->AnswerMark(m));
  ASSERT_TRUE(WaitFor([] { return !BitmapReplies().empty(); }, 5000));
  // Leaves time for a surplus second reply to show up before the list is compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(BitmapReplies(), (std::vector<std::pair<DWORD, DWORD>>{{kJob, 0x111}}));
  EXPECT_TRUE(c.marks->Marks().empty());  // gamma does not hold the disk
  EXPECT_EQ(OpenMultiMessages(), 0u);

  // A piece on no disk of the job's agents is answered at once.
  ASSERT_EQ(1, AGI_S_SyncSectors(kJob, kDiskC, 0x112, 0, 8, nullptr));
  // No wait is needed here: with no agent to ask, the reply is posted before the call returns.
  EXPECT_EQ(BitmapReplies().back(), (std::pair<DWORD, DWORD>{kJob, 0x112}));
  // A caller's multi-message: the caller completes it when no agent was asked.
  M_SemaphoreTake(AGI_hProtectionSemaphore);
  // The agent semaphore is taken first and the multi-message semaphore inside it, and they are
  // given back in reverse. Both stay held until the pending count was read.
  M_SemaphoreTake(AGI_hMultiMessageProtectionSemaphore);
  AGI_MULTI_MESSAGE_def* mm = AGI_S_GetMultiMessage();
  ASSERT_NE(nullptr, mm);
  // The ID is copied because the message itself is gone after its completion, while the late reply
  // below still needs to name it.
  const DWORD id = mm->dwID;
  EXPECT_EQ(1, AGI_S_SyncSectors(kJob, kDiskC, 0x113, 0, 8, mm));
  EXPECT_EQ(mm->dwPendingAgents, 0u);
  M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
  M_SemaphoreGive(AGI_hProtectionSemaphore);
  // Agent 0 stands for no agent. Nothing is pending, so this call completes the message and posts
  // the reply that the sync call left to its caller.
  EXPECT_EQ(1, AGI_S_SyncSectorsReply(0, kJob, 0x113, id));
  EXPECT_EQ(BitmapReplies().back(), (std::pair<DWORD, DWORD>{kJob, 0x113}));
  // A reply for a multi-message that is gone is logged and answered 1.
  EXPECT_EQ(1, AGI_S_SyncSectorsReply(a.id, kJob, 0x113, id));
  // One reply each for 0x111, 0x112 and 0x113; the late one added none.
  EXPECT_EQ(BitmapReplies().size(), 3u);
}

TEST_F(MarksTest, AnAgentThatDisconnectsBeforeAnsweringMarksProducesNoBitmapReply) {
  MarkAgent& a = StartAgent("alpha", {Disk(kDiskA, "/dev/sda")});
  MarkAgent& b = StartAgent("beta", {Disk(kDiskA, "/dev/sda")});
  StartJob(kJob, {a.id, b.id});
  a.marks->SetAnswerMarks(false);
  b.marks->SetAnswerMarks(false);
  ASSERT_EQ(1, AGI_S_SyncSectors(kJob, kDiskA, 0x120, 0, 32, nullptr));
  ASSERT_TRUE(a.marks->WaitMarks(1, 5000));
  ASSERT_TRUE(b.marks->WaitMarks(1, 5000));
  // Drops alpha from its open messages directly, while its link stays up. beta's answer is then
  // the last one awaited: it closes the message, but no bitmap reply is posted for it.
  EXPECT_EQ(1, AGI_S_KillMultiMessageByAgent(a.id));
  ASSERT_TRUE(b.marks->AnswerMark(b.marks->Marks()[0]));
  ASSERT_TRUE(WaitFor([] { return OpenMultiMessages() == 0; }, 5000));
  EXPECT_TRUE(BitmapReplies().empty());
}

TEST_F(MarksTest, TwoAgentsGetTheBitmapsAndCopyOnWriteIsActivatedOnceAfterTheSecondAnswer) {
  MarkAgent& a = StartAgent("alpha", {Disk(kDiskA, "/dev/sda")});
  MarkAgent& b = StartAgent("beta", {Disk(kDiskA, "/dev/sda")});
  JOB_RECORD_def* job = StartJob(kJob, {a.id, b.id});
  // beta still receives the bitmaps and only withholds its answer, so the wait for complete
  // bitmaps below works for both agents.
  b.marks->SetAnswerBitmaps(false);
  BITMAP_CONTROL_LIST_HOLDER_def* h = Holder(kJob, {20000, 3000000});
  ASSERT_EQ(1, AGI_S_SendBitmapList(kJob, h, AGI_BITMAP_LIST_USED_BLOCKS));
  // The sent time is non-zero while answers are outstanding and goes back to 0 with the
  // activation.
  EXPECT_NE(Ld(job->dwBitmapSentTime), 0u);
  for (MarkAgent* m : {&a, &b}) {
    ASSERT_TRUE(m->marks->WaitBitmapsComplete(1, 10000));
    const qvpeer::PeerJobBitmaps list = m->marks->JobBitmaps()[0];
    EXPECT_EQ(list.job, kJob);
    EXPECT_EQ(list.count, 2u);
    EXPECT_EQ(list.type, 4u);
    const std::vector<qvpeer::PeerBitmap> got = m->marks->Bitmaps().Bitmaps();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size, 20000u);
    EXPECT_EQ(got[1].size, 3000000u);
    EXPECT_EQ(got[1].reference, 0x55u);
    EXPECT_EQ(got[0].disk, 1u);  // the bitmap's ID
    EXPECT_EQ(got[1].disk, 2u);
    // The 0x5010 came first.
    const std::vector<uint32_t> log = m->marks->Log();
    EXPECT_LT(std::find(log.begin(), log.end(), 0x5010u) - log.begin(),
              std::find(log.begin(), log.end(), 0x5020u) - log.begin());
  }
  ASSERT_TRUE(a.marks->WaitBitmapResponses(1, 5000));
  // alpha's answer has left the agent, but the server may not have handled it yet. The pause gives
  // a premature activation the chance to appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(AGI_S_TakeActivateCalls().empty());
  EXPECT_NE(Ld(job->dwBitmapSentTime), 0u);
  ASSERT_TRUE(b.marks->AnswerBitmaps(b.marks->JobBitmaps()[0]));
  std::vector<DWORD> calls;
  ASSERT_TRUE(WaitFor([&] {
    // Taking the calls uses them up, so each poll adds to the vector instead of replacing it. The
    // drain after the pause below then catches a second activation, which would make the list {71,
    // 71}.
    for (DWORD c : AGI_S_TakeActivateCalls()) calls.push_back(c);
    return !calls.empty();
  }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (DWORD c : AGI_S_TakeActivateCalls()) calls.push_back(c);
  EXPECT_EQ(calls, std::vector<DWORD>{kJob});
  EXPECT_EQ(Ld(job->dwBitmapSentTime), 0u);
  EXPECT_EQ(OpenMultiMessages(), 0u);
  // A second answer of the same multi-message changes nothing.
  ASSERT_TRUE(b.marks->AnswerBitmaps(b.marks->JobBitmaps()[0]));
  ASSERT_TRUE(WaitFor([] { return TraceHas("AGI_S_BitmapResponseArrived: can't find Multi-Message"); }, 5000));
  EXPECT_TRUE(AGI_S_TakeActivateCalls().empty());
}

TEST_F(MarksTest, JobsWithoutHolderBitmapsOrAgentsActivateAtOnceAndAnInactiveJobFails) {
  MarkAgent& a = StartAgent("alpha", {Disk(kDiskA, "/dev/sda")});
  StartJob(kJob, {a.id});
  // Job 72 is active but has no agents. Job 73 in the table is never started and stands for the
  // inactive one.
  StartJob(kJob + 1, {});
  struct Case {
    const char* what;
    DWORD job;
    std::vector<QWORD> sizes;
    bool holder;
    int result;
    std::vector<DWORD> activated;
  };
  const Case cases[] = {
      {"no holder", kJob, {}, false, 1, {kJob}},
      {"holder without bitmaps", kJob, {}, true, 1, {kJob}},
      {"job without agents", kJob + 1, {4096}, true, 1, {kJob + 1}},
      {"job not active", kJob + 2, {4096}, true, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BITMAP_CONTROL_LIST_HOLDER_def* h = c.holder ? Holder(c.job, c.sizes) : nullptr;
    EXPECT_EQ(c.result, AGI_S_SendBitmapList(c.job, h, AGI_BITMAP_LIST_USED_BLOCKS));
    // Checked without waiting, since the activation happens within the call. Taking the calls also
    // leaves nothing behind for the next case.
    EXPECT_EQ(AGI_S_TakeActivateCalls(), c.activated);
    EXPECT_EQ(OpenMultiMessages(), 0u);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(a.marks->JobBitmaps().empty());
}

TEST_F(MarksTest, ChangeJobRenamesAndDeletesOnTheAgent) {
  MarkAgent& a = StartAgent("alpha", {Disk(kDiskA, "/dev/sda")});
  EXPECT_EQ(1, AGI_S_ChangeJob(a.id, AGI_CHANGE_JOB_RENAME, 5, 9));
  EXPECT_EQ(1, AGI_S_ChangeJob(a.id, AGI_CHANGE_JOB_DELETE, 6, 0));
  // A mode without a name of its own is not refused: it reaches the agent unchanged and is traced
  // with the general wording.
  EXPECT_EQ(1, AGI_S_ChangeJob(a.id, 0x77, 7, 1));
  ASSERT_TRUE(a.marks->WaitChangeJobs(3, 5000));
  const std::vector<qvpeer::PeerChangeJob> got = a.marks->ChangeJobs();
  EXPECT_EQ(got[0].mode, 0x1000u);
  EXPECT_EQ(got[0].job, 5u);
  EXPECT_EQ(got[0].parameter, 9u);
  EXPECT_EQ(got[1].mode, 0x1010u);
  EXPECT_EQ(got[1].job, 6u);
  EXPECT_EQ(got[2].mode, 0x77u);
  EXPECT_TRUE(TraceHas("Rename JOB5 to 9 at client"));
  EXPECT_TRUE(TraceHas("Change JOB7 at client"));
  // No agent has this ID, so the command can't be posted and the call returns 0.
  EXPECT_EQ(0, AGI_S_ChangeJob(9999, AGI_CHANGE_JOB_DELETE, 6, 0));
  EXPECT_TRUE(TraceHas("AGI_S_ChangeJob: can't AGI_PostAgentCommand on job [6]"));
}

TEST_F(MarksTest, OnlyAnAgentOfTheJobDropsOrUpdatesItAndOnlyForAResize) {
  MarkAgent& a = StartAgent("alpha", {Disk(kDiskA, "/dev/sda")});
  MarkAgent& other = StartAgent("beta", {Disk(kDiskA, "/dev/sda")});
  JOB_RECORD_def* job = StartJob(kJob, {a.id});
  // Another agent's requests change nothing.
  ASSERT_TRUE(other.marks->RequestChangeJob(AGI_AGENT_REQUEST_DELETE_JOB, kJob, 77));
  ASSERT_TRUE(other.marks->RequestChangeJob(AGI_AGENT_REQUEST_UPDATE_JOB, kJob, AGI_KILL_REASON_VOLUME_RESIZED));
  // Waits for both refusals in the trace. Without that, the empty event list below could just mean
  // that the requests had not been handled yet.
  ASSERT_TRUE(WaitFor([] { return TraceCount("is not an agent of job") == 2; }, 5000));
  EXPECT_TRUE(Events(job).empty());
  EXPECT_EQ(Reason(job), JOB_ABORT_REASON_NONE);
  // The job's agent: a resize adds 5017, another kill reason and another request are refused.
  ASSERT_TRUE(a.marks->RequestChangeJob(AGI_AGENT_REQUEST_UPDATE_JOB, kJob, AGI_KILL_REASON_VOLUME_RESIZED));
  ASSERT_TRUE(WaitFor([&] { return Events(job).size() == 1; }, 5000));
  EXPECT_NE(Events(job)[0].find("QVS5017W"), std::string::npos) << Events(job)[0];
  ASSERT_TRUE(a.marks->RequestChangeJob(AGI_AGENT_REQUEST_UPDATE_JOB, kJob, 4465));
  ASSERT_TRUE(a.marks->RequestChangeJob(0x1030, kJob, 1));
  // Both refusals must be in the trace before the events are counted, so that the count of 1
  // covers both requests.
  ASSERT_TRUE(WaitFor([] { return TraceHas("Unsupported kill job reason [4465]") && TraceHas("command 1030"); }, 5000));
  EXPECT_EQ(Events(job).size(), 1u);
  // Delete: the abort with 7002 and the parameter.
  ASSERT_TRUE(a.marks->RequestChangeJob(AGI_AGENT_REQUEST_DELETE_JOB, kJob, 77));
  ASSERT_TRUE(WaitFor([&] { return Reason(job) == AGI_EVENT_AGENT_DELETED_JOB; }, 5000));
  // Waited for separately, because the abort reason can be visible before the event is added.
  ASSERT_TRUE(WaitFor([&] { return Events(job).size() == 2; }, 5000));
  EXPECT_NE(Events(job)[1].find("(reason 77)"), std::string::npos) << Events(job)[1];
  // Requests about a job that is not active are refused.
  EXPECT_EQ(0, AGI_S_AgentRequestChangeJob(a.id, AGI_AGENT_REQUEST_UPDATE_JOB, kJob + 5, 4464));
}

TEST_F(MarksTest, LabelSearchWithAnEmptyAgentNameFindsTheVolumeOnTheSecondAgent) {
  // /home starts at 1002048, which is 2048 + 1000000, right behind the root volume on the same
  // disk. The disk alone doesn't identify it; the signature also takes in start and size.
  const uint32_t home = qvpeer::SimpleVolumeSignature(kDiskA, 1002048, 1000000);
  const uint32_t data = qvpeer::SimpleVolumeSignature(kDiskB, 2048, 4000000);
  StartAgent("alpha", {Disk(kDiskA, "/dev/sda")}, {{"/", kDiskA, 2048, 1000000}, {"/home", kDiskA, 1002048, 1000000}});
  StartAgent("beta", {Disk(kDiskB, "/dev/sdb")}, {{"/data", kDiskB, 2048, 4000000}});
  char name[AGI_NAME_SIZE] = "";
  char label[AGI_NAME_SIZE] = "";
  // Discovery may still be refreshing the volume lists.
  ASSERT_TRUE(WaitFor([&] { return AGI_S_GetLabelFromServerSignature(name, data, label) == label; }, 5000));
  EXPECT_STREQ(label, "/data");
  EXPECT_STREQ(name, "beta");
  // Only the named agent is searched.
  snprintf(name, sizeof name, "alpha");
  EXPECT_EQ(nullptr, AGI_S_GetLabelFromServerSignature(name, data, label));
  ASSERT_EQ(label, AGI_S_GetLabelFromServerSignature(name, home, label));
  EXPECT_STREQ(label, "/home");
  EXPECT_STREQ(name, "alpha");
  // The earlier searches left a name in the buffer, which would limit this one to that agent. A
  // search that finds nothing leaves the name empty.
  name[0] = 0;
  EXPECT_EQ(nullptr, AGI_S_GetLabelFromServerSignature(name, 0xDEAD, label));
  EXPECT_STREQ(name, "");
}

TEST_F(MarksTest, TheAgentSendsTheBlocksItWroteSinceTheJobItIsAskedAbout) {
  MarkAgent& a = StartAgent("alpha", {Disk(kDiskA, "/dev/sda")});
  a.marks->SetChangeDisk(kDiskA, 20000000);
  // Written before job 40 ended, so block 3 must be missing from the result.
  a.marks->NoteWrite(3);
  a.marks->EndJob(40);
  // Block 7 is written twice but has one bit, so it appears once in the result.
  for (uint64_t block : {7u, 600000u, 7u}) a.marks->NoteWrite(block);
  a.marks->EndJob(41);
  // The end of job 41 doesn't limit the answer: asked about job 40, the agent also reports this
  // later write.
  a.marks->NoteWrite(9);
  // The start that asked for it (the reference) awaits this agent and one
  // more, so that the arrived bitmaps stay with it.
  M_SemaphoreTake(AGI_hMultiMessageProtectionSemaphore);
  AGI_MULTI_MESSAGE_def* start = AGI_S_GetMultiMessage();
  ASSERT_NE(nullptr, start);
  // The ID is replaced by a known one, which the request below passes as its reference. Agent
  // 0xFFFF never answers, so the message stays open and keeps the bitmaps in pUserInformation.
  start->dwID = 0x77;
  start->dwMode = 0x1001;
  AGI_S_AddAgentToMultiMessage(start, a.id);
  AGI_S_AddAgentToMultiMessage(start, 0xFFFF);
  M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
  ASSERT_EQ(1, VAB_S_RequestBitmap(a.id, 0, 40, 0x77, 3, 42));
  BITMAP_CONTROL_LIST_HOLDER_def* h = nullptr;
  const auto taken = [&] {
    M_SemaphoreTake(AGI_hMultiMessageProtectionSemaphore);
    h = static_cast<BITMAP_CONTROL_LIST_HOLDER_def*>(start->pUserInformation);
    M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
    return h != nullptr;
  };
  ASSERT_TRUE(WaitFor(taken, 10000));
  M_SemaphoreTake(AGI_hMultiMessageProtectionSemaphore);
  // Freed by hand, since the answer of 0xFFFF will never close it. The holder pointer was copied
  // out before, and from here on the fixture owns the holder.
  AGI_S_FreeMultiMessage(start);
  M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
  m_holders.push_back(h);
  EXPECT_EQ(h->dwJobID, 42u);
  ASSERT_FALSE(IsListEmpty(&h->sControls));
  BITMAP_CONTROL_def* c = CONTAINING_RECORD(h->sControls.Flink, BITMAP_CONTROL_def, sHolderLink);
  EXPECT_EQ(c->dwDiskSignature, kDiskA);
  // One bit per 16 KB block: the blocks written after job 40.
  std::vector<QWORD> set;
  // Each round asks for the next run of set bits from at onwards, and a length of 0 ends the scan.
  // Positions are in sectors, 32 to a block: block 7 is found as start 224 and length 32, and the
  // next search begins at 256. Neighbouring blocks may come as one run, which the inner loop
  // splits into steps of 32.
  for (QWORD at = 0;;) {
    QWORD start = 0, length = 0;
    ASSERT_EQ(1, BITMAP_S_GetNextSetRange(c->psBitmap, at, &start, &length));
    if (!length) break;
    for (QWORD s = start; s < start + length; s += 32) set.push_back(s / 32);
    at = start + length;
  }
  // The scan runs upwards, so the blocks come in disk order and not in the order they were
  // written.
  EXPECT_EQ(set, (std::vector<QWORD>{7, 9, 600000}));
}

}  // namespace
