// Copy-on-write control on test agents: the monitor-control commands of a
// job's start, refine, activate and end go to every agent of the job at
// once, and their replies, collected per multi-message, reach the data mover
// and the synchroniser once; reply flags become job events and customer-log
// entries; an agent that goes away kills its multi-messages.
#include "AgentJobFixture.h"
#include "AgiFixture.h"
#include "TestAgentBitmaps.h"
#include "TestAgentCowControl.h"

#include "agents/AgiDatabases.h"
#include "cow/AgiCowControl.h"
#include "cow/AgiMonitor.h"
#include "cow/COW.h"
#include "cow/CowControl.h"
#include "cow/CowSync.h"
#include "datamover/DM.h"
#include "datamover/DmCow.h"
#include "datamover/DmPost.h"
#include "datamover/DmSnapshot.h"
#include "foundation/Bitmap.h"
#include "foundation/RelaxedCounter.h"
#include "foundation/SemPool.h"
#include "foundation/SignatureList.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"
#include "manager/MgrConfLists.h"
#include "volumes/FS.h"
#include "volumes/VmdbBuild.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// The number also stands in expected texts, as "JOB71" in the customer log and "JOB [72]" in the
// trace for kJob + 1, so changing it means changing those too.
constexpr DWORD kJob = 71;

// What the data mover was sent: the start replies' payloads and the stop replies'.
std::mutex g_lock;
std::vector<DM_COW_START_REPLY_PAYLOAD_def> g_starts;
std::vector<DM_COW_STOP_PAYLOAD_def> g_stops;
// The first DWORD of each refine reply's payload; the tests look at how many there are.
std::vector<DWORD> g_refines;

// Records a message's payload of type T in the list.
template <class T, std::vector<T>* list>
int Keep(DM_MESSAGE_def* m) {
  // The payload is a plain byte array, so it is copied into a properly aligned object instead of
  // being read through a cast pointer.
  T p;
  memcpy(&p, m->abPayload, sizeof p);
  std::lock_guard<std::mutex> g(g_lock);
  // The target list is a template argument, which gives each message kind a plain function of its
  // own; a handler receives the message and no context of the test.
  list->push_back(p);
  return 1;
}
const auto OnStartReply = Keep<DM_COW_START_REPLY_PAYLOAD_def, &g_starts>;
const auto OnStopReply = Keep<DM_COW_STOP_PAYLOAD_def, &g_stops>;
const auto OnRefineReply = Keep<DWORD, &g_refines>;
template <class T>
std::vector<T> Copy(const std::vector<T>& v) {
  // The parameter is a reference, so the copy is made under the lock while handlers may be
  // appending. That lets WaitFor conditions poll the lists.
  std::lock_guard<std::mutex> g(g_lock);
  return v;
}

class CowControlTest : public AgiTest {
 protected:
  // Members are destroyed in reverse order, so the link is gone before the responders it calls.
  struct CowAgent {
    std::string address;
    DWORD id = 0;
    std::unique_ptr<qvpeer::DiscoveryResponder> discovery;
    std::unique_ptr<qvpeer::CowControlResponder> cow;
    std::unique_ptr<qvpeer::TestAgent> link;  // goes first
  };

  void SetUp() override {
    AgiTest::SetUp();
    InitTestJobQueues();
    // These globals outlive a single test. A list head is set up only while still zeroed, and a
    // semaphore is created only once.
    if (!MGR_sJobsList.Flink) InitializeHeadList(&MGR_sJobsList);
    if (!JOB_hDatabasesListsSemaphore) JOB_hDatabasesListsSemaphore = WIN_DebugSemaphoreCreate(1);
    ASSERT_TRUE(InitTestJobEvents());
    ASSERT_EQ(1, DM_S_Init());
    ASSERT_EQ(1, SEM_POOL_S_Init());
    ASSERT_EQ(1, SignaturesList_S_Init());
    ASSERT_EQ(1, COW_SYNC_S_Init());
    // Initialising and then stopping the synchroniser leaves it with a queue that nobody reads, so
    // a test can inspect what was posted to it. Clearing drops whatever came before.
    COW_SYNC_S_Stop();  // its messages wait in the queue
    COW_SYNC_S_ClearPostedMessages();
    // The recording handlers stand in for the data mover's own steps, so a reply is counted and no
    // job work follows from it.
    DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_START_COW_REPLY, OnStartReply);
    DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_STOP_COW_REPLY, OnStopReply);
    DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_REFINE_COW_REPLY, OnRefineReply);
    std::lock_guard<std::mutex> g(g_lock);
    // The lists are globals and still hold the replies of the previous test.
    g_starts.clear();
    g_stops.clear();
    g_refines.clear();
  }
  void TearDown() override {
    // The agents go first, so no further replies come from them while the jobs below are taken
    // apart.
    m_cow.clear();
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    for (JOB_RECORD_def& j : m_jobs) {
      // The records live in m_jobs and would leave the global queues pointing at freed memory if
      // they stayed linked. A job that is in no queue has no mark and is skipped. The events
      // return to the pool they came from.
      if (j.dwQueueMark) JOB_S_RemoveJobFromQueues(&j);
      while (!IsListEmpty(&j.sEventsList))
        MEM_S_FreeChunk(&JOB_sEventsMemoryPool, CONTAINING_RECORD(RemoveHeadList(&j.sEventsList), JOB_EVENT_def, sListEntry));
    }
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    // The data mover stops before its handlers are taken away, so no queued message meets a
    // missing handler.
    DM_S_Stop();
    for (DWORD c : {DM_EXECUTION_JOB_AGENT_START_COW_REPLY, DM_EXECUTION_JOB_AGENT_STOP_COW_REPLY,
                    DM_EXECUTION_JOB_AGENT_REFINE_COW_REPLY})
      DM_S_RegisterHandler(c, nullptr);
    COW_SYNC_S_ClearPostedMessages();
    // No request is left open.
    M_SemaphoreTake(AGI_hMultiMessageProtectionSemaphore);
    // A request left open fails the test, but the loop below still frees it, so that the next test
    // starts with an empty list.
    EXPECT_TRUE(IsListEmpty(&AGI_sMultiMessageList));
    while (!IsListEmpty(&AGI_sMultiMessageList))
      AGI_S_FreeMultiMessage(CONTAINING_RECORD(AGI_sMultiMessageList.Flink, AGI_MULTI_MESSAGE_def, sListEntry));
    M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
    AgiTest::TearDown();
  }

  // Starts an agent and returns once the server has its connection and its whole discovery. Both
  // responders are attached before the link connects, so the first question from the server
  // already finds an answer.
  CowAgent& StartAgent() {
    auto a = std::make_unique<CowAgent>();
    a->address = NextAgentAddress();
    qvpeer::TestAgentOptions options;
    options.bindAddress = a->address;
    a->link = std::make_unique<qvpeer::TestAgent>(options);
    qvpeer::DiscoveryProfile profile;
    // Names count from 1 within a test, so the first agent is "agent1", which the event and
    // customer-log checks look for.
    profile.name = "agent" + std::to_string(m_cow.size() + 1);
    profile.address = ntohl(AddressWord(a->address));
    // The disk is used up by one agent: m_nextDisk is reset, and later agents report none unless
    // it is set again.
    if (m_nextDisk) {
      qvpeer::DiscoveryDisk d;
      d.signature = m_nextDisk;
      d.sectors = 1u << 20;
      // This agrees with the 255 x 63 geometry of the other fixtures: 1,048,576 sectors / 16,065
      // gives 65 whole cylinders.
      d.cylinders = 65;
      d.name = "disk" + std::to_string(m_cow.size());
      profile.disks.push_back(d);
      m_nextDisk = 0;
    }
    a->discovery = std::make_unique<qvpeer::DiscoveryResponder>(*a->link, profile);
    a->cow = std::make_unique<qvpeer::CowControlResponder>(*a->link);
    EXPECT_TRUE(a->link->Connect(m_port));
    EXPECT_TRUE(a->link->WaitServerHello(5000));
    a->id = AgentIdOf(a->address);
    // An id of an earlier test's agent keeps its record: wait for this connection.
    EXPECT_TRUE(WaitFor([&] { return AGI_S_IsAgentConnected(a->id) == 1; }, 5000));
    EXPECT_NE(nullptr, Discovered(a->address));
    m_cow.push_back(std::move(a));
    // The vector holds pointers, so this reference stays valid when further agents are added.
    return *m_cow.back();
  }

  // An active running snapshot job of these agents.
  JOB_RECORD_def* StartJob(DWORD id, const std::vector<CowAgent*>& agents) {
    // A deque does not move its elements when it grows at the end. That matters here because the
    // global queues and the returned pointer refer to the record itself.
    JOB_RECORD_def* j = &m_jobs.emplace_back();
    // An empty list head points at itself; the zeroed heads of a new record could not be inserted
    // into or walked.
    for (LIST_ENTRY* l : {&j->sEventsList, &j->sAgentsList, &j->sDatabasesList, &j->sRefineList}) InitializeHeadList(l);
    j->Id = id;
    j->eState = JOB_STATE_RUNNING;
    j->eType = JOB_TYPE_SNAPSHOT;
    j->eSubType = JOB_SUB_TYPE_FULL;
    j->iAbortReason = JOB_ABORT_REASON_NONE;
    // The start command carries this number and its text area begins with it, as "5;".
    j->iPolicyID = 5;
    // The job starts without a schedule; the volume tests put a real id here once the job is
    // queued.
    j->iScheduleID = -1;
    snprintf(j->szPolicyName, sizeof j->szPolicyName, "Nightly");
    snprintf(j->szJobName, sizeof j->szJobName, "JOB%u", static_cast<unsigned>(id));
    for (CowAgent* a : agents) {
      auto* info = &m_agentInfos.emplace_back();
      info->dwAgentID = a->id;
      InsertTailList(&j->sAgentsList, &info->sListEntry);
    }
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    // The job is inserted after it has been filled in, since from here on other threads can find
    // it by its id.
    JOB_S_InsertActiveJob(j);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    return j;
  }

  static std::vector<std::string> Events(JOB_RECORD_def* j) { return TestJobEvents(j); }
  // Counts the events whose text contains the id; an event that has it twice still counts once.
  static int EventCount(JOB_RECORD_def* j, const std::string& id) {
    int n = 0;
    for (const std::string& e : Events(j)) n += e.find(id) != std::string::npos;
    return n;
  }
  // Sets the cover flags of an open multi-message, as a start with a
  // database cover leaves them.
  static void SetCoverFlags(DWORD id, DWORD flags) {
    M_SemaphoreTake(AGI_hMultiMessageProtectionSemaphore);
    // A request that has already finished is not found, and then nothing is set.
    if (AGI_MULTI_MESSAGE_def* m = AGI_S_FindMultiMessageByID(id)) m->dwCoverFlags = flags;
    M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
  }
  static bool MultiOpen(DWORD id) {
    // The answer may be out of date as soon as the lock is released, so tests that wait for a
    // request to close poll this.
    M_SemaphoreTake(AGI_hMultiMessageProtectionSemaphore);
    const bool open = AGI_S_FindMultiMessageByID(id) != nullptr;
    M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
    return open;
  }

  DWORD m_nextDisk = 0;  // a disk the next agent reports
  std::deque<JOB_RECORD_def> m_jobs;
  std::deque<JOB_AGENT_INFO_def> m_agentInfos;
  std::vector<std::unique_ptr<CowAgent>> m_cow;
};

// One agent's reply is held back to show that the data mover hears nothing until both have
// answered, and then exactly once.
TEST_F(CowControlTest, StartGoesToEveryAgentAndTheDataMoverHearsOnceAfterTheLastReply) {
  CowAgent& a = StartAgent();
  CowAgent& b = StartAgent();
  StartJob(kJob, {&a, &b});
  // 0x1001 is the start command. While it is held, the responder logs it but does not answer; b
  // answers by itself.
  a.cow->Hold(0x1001);
  ASSERT_EQ(1, AGI_S_StartCOW(kJob, nullptr, 7, 0, 1000, 0));
  ASSERT_TRUE(a.cow->WaitLog(1, 5000));
  ASSERT_TRUE(b.cow->WaitLog(1, 5000));
  const qvpeer::PeerMonitorCommand ca = a.cow->Log()[0], cb = b.cow->Log()[0];
  for (const qvpeer::PeerMonitorCommand& c : {ca, cb}) {
    EXPECT_EQ(c.subType, 0x1001u);
    EXPECT_EQ(c.job, kJob);
    EXPECT_EQ(c.priority, 7u);
    EXPECT_EQ(c.length, 1000u);
    EXPECT_EQ(c.policy, 5u);
    EXPECT_EQ(c.volumeNumber, 1u);  // the policy is not known
    EXPECT_EQ(c.flags, 0x4u);       // no VSS flush
    EXPECT_EQ(c.cowMode, 0u);       // no volume
    EXPECT_TRUE(c.extra.empty());
  }
  // Both agents receive the same multi-message id, and it is this id that brings their replies
  // together.
  EXPECT_EQ(ca.multiMessage, cb.multiMessage);
  // Gives b's reply time to arrive; an answer sent too early would show up in the next check.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(Copy(g_starts).empty());  // a has not answered
  ASSERT_TRUE(a.cow->Reply(0x1001, kJob, ca.multiMessage));
  ASSERT_TRUE(WaitFor([] { return Copy(g_starts).size() == 1; }, 5000));
  const DM_COW_START_REPLY_PAYLOAD_def p = Copy(g_starts)[0];
  EXPECT_EQ(p.dwJobID, kJob);
  EXPECT_EQ(p.dwStatus, 0u);
  EXPECT_EQ(p.psChangeBitmapHolder, nullptr);
  // The request is closed by the time the data mover has its reply, so the repeated reply below
  // finds nothing to complete.
  EXPECT_FALSE(MultiOpen(ca.multiMessage));
  // A late reply for the finished request is logged and dropped.
  ASSERT_TRUE(a.cow->Reply(0x1001, kJob, ca.multiMessage));
  ASSERT_TRUE(WaitFor([] { return TraceHas("can't find Multi-Message"); }, 5000));
  EXPECT_EQ(Copy(g_starts).size(), 1u);
}

TEST_F(CowControlTest, JobWithoutAgentsIsAnsweredAtOnceAndAnInactiveJobFails) {
  // With no agent there is no reply to wait for, so the start itself has to send the data mover
  // its status 0. Job 72 was never queued, and its start returns 0.
  StartJob(kJob, {});
  ASSERT_EQ(1, AGI_S_StartCOW(kJob, nullptr, 1, 0, 10, 0));
  ASSERT_TRUE(WaitFor([] { return Copy(g_starts).size() == 1; }, 5000));
  EXPECT_EQ(Copy(g_starts)[0].dwStatus, 0u);
  EXPECT_EQ(0, AGI_S_StartCOW(kJob + 1, nullptr, 1, 0, 10, 0));
  EXPECT_TRUE(TraceHas("AGI_S_StartCOW: Failed AGI_SendMonitorCtrl on JOB [72]"));
}

// A rejection from one agent and a normal start from the other end as a
// rejection, with the cover's event; a force full after a rejection does not
// override it, alone it does.
TEST_F(CowControlTest, RejectionWinsOverStartAndForceFullWithTheCoverEvent) {
  CowAgent& a = StartAgent();
  CowAgent& b = StartAgent();
  // Agent a answers with aMode and aFlags, then b with bMode, while the request carries the cover
  // flags. In the first row 0x3001 with flag 1 under the Exchange cover ends as 0x3001 with
  // QVS1006. In the third row flag 2 does not fit that cover, so no event is written. In the last
  // row 0x3002 meets a plain start and becomes the status.
  struct Case {
    DWORD aMode, aFlags, bMode, cover;
    DWORD status;
    const char* event;  // expected once, or null
  } cases[] = {
      {0x3001, 1, 0x1001, AGI_MULTI_COVER_EXCHANGE, 0x3001, "QVS1006"},
      {0x3001, 2, 0x1001, AGI_MULTI_COVER_SQL_SERVER, 0x3001, "QVS1007"},
      {0x3001, 2, 0x1001, AGI_MULTI_COVER_EXCHANGE, 0x3001, nullptr},
      {0x3001, 0, 0x3002, 0, 0x3001, nullptr},
      {0x1001, 0, 0x3002, 0, 0x3002, nullptr},
  };
  DWORD job = kJob;
  for (const Case& c : cases) {
    SCOPED_TRACE(job);
    // Each case runs under its own id, 72 to 76, so that the newest start reply can be matched to
    // its case.
    JOB_RECORD_def* j = StartJob(++job, {&a, &b});
    // Both replies are held, because the cover flags must be on the open request before the first
    // reply is handled.
    a.cow->Hold(0x1001);
    b.cow->Hold(0x1001);
    // One count serves both agents, since they have been sent the same commands so far.
    const size_t before = a.cow->Log().size();
    ASSERT_EQ(1, AGI_S_StartCOW(job, nullptr, 1, 0, 10, 0));
    ASSERT_TRUE(a.cow->WaitLog(before + 1, 5000));
    ASSERT_TRUE(b.cow->WaitLog(before + 1, 5000));
    const DWORD id = a.cow->Log().back().multiMessage;
    SetCoverFlags(id, c.cover);
    ASSERT_TRUE(a.cow->Reply(c.aMode, job, id, 0, 0, c.aFlags));
    ASSERT_TRUE(b.cow->Reply(c.bMode, job, id));
    ASSERT_TRUE(WaitFor([&] { return !Copy(g_starts).empty() && Copy(g_starts).back().dwJobID == job; }, 5000));
    const DM_COW_START_REPLY_PAYLOAD_def p = Copy(g_starts).back();
    EXPECT_EQ(p.dwStatus, c.status);
    EXPECT_EQ(p.psChangeBitmapHolder, nullptr);
    // The sum also catches the wrong one of the two events, which a check for the expected event
    // alone would miss.
    EXPECT_EQ(EventCount(j, "QVS1006") + EventCount(j, "QVS1007"), c.event ? 1 : 0);
    if (c.event) { EXPECT_EQ(EventCount(j, c.event), 1); }
  }
  // One reply for each case: no start was answered twice.
  EXPECT_EQ(Copy(g_starts).size(), std::size(cases));
}

TEST_F(CowControlTest, ReplyFlagsGiveTheTablesEventsAndCustomerLogEntries) {
  CowAgent& a = StartAgent();
  JOB_RECORD_def* j = StartJob(kJob, {&a});
  // The agent now answers a start by itself, with mode 0x1001 and the three flags combined, 0x814.
  a.cow->SetStartReply(0x1001, 0x4 | 0x10 | 0x800);
  ASSERT_EQ(1, AGI_S_StartCOW(kJob, nullptr, 1, 0, 10, 0));
  ASSERT_TRUE(WaitFor([] { return Copy(g_starts).size() == 1; }, 5000));
  // In the order the flags are tested: 0x10, 0x4, 0x800.
  std::vector<std::string> ids;
  // The ids are gathered in the order of the events, so the comparison below checks the order as
  // well as the presence.
  for (const std::string& e : Events(j))
    for (const char* id : {"QVS7007", "QVS5002", "QVS1008"})
      if (e.find(id) != std::string::npos) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"QVS7007", "QVS5002", "QVS1008"}));
  ASSERT_FALSE(Events(j).empty());
  EXPECT_NE(Events(j)[0].find("agent1"), std::string::npos);
  // The customer log is waited for separately, as its entries need not be there yet when the data
  // mover has its reply.
  ASSERT_TRUE(WaitFor([] { return CountClog("7536") == 1 && CountClog("5517") == 1 && CountClog("1527") == 1; }, 5000));
  bool named = false;
  // A single entry has to carry the id, the policy's name and number, the agent and the job; the
  // parts spread over several entries would not pass.
  for (const ClogEntry& e : CustomerLog())
    named |= e.id.find("1527") != std::string::npos && e.line.find("Nightly (policy 5)") != std::string::npos &&
             e.line.find("agent1") != std::string::npos && e.line.find("JOB71") != std::string::npos;
  EXPECT_TRUE(named);
}

// No job is queued here: a stop is addressed to one agent by its id and works without a job
// record.
TEST_F(CowControlTest, StopReplyFromEachAgentDropsTheJobAndAnswersTheDataMoverOncePerAgent) {
  CowAgent& a = StartAgent();
  CowAgent& b = StartAgent();
  ASSERT_EQ(1, AGI_S_StopCOW(kJob, JOB_STATE_COMPLETED, 5, a.id));
  ASSERT_EQ(1, AGI_S_StopCOW(kJob, JOB_STATE_FAILED, 5, b.id));
  ASSERT_TRUE(WaitFor([] { return Copy(g_stops).size() == 2; }, 5000));
  ASSERT_TRUE(a.cow->WaitLog(1, 5000));
  ASSERT_TRUE(b.cow->WaitLog(1, 5000));
  // The job's final state picks the command: a completed job sends 0x2001, a failed one 0x2002.
  EXPECT_EQ(a.cow->Log()[0].subType, 0x2001u);
  EXPECT_EQ(b.cow->Log()[0].subType, 0x2002u);
  EXPECT_EQ(a.cow->Log()[0].start, 5u);  // the policy
  std::vector<DWORD> agents;
  for (const DM_COW_STOP_PAYLOAD_def& p : Copy(g_stops)) {
    EXPECT_EQ(p.dwJobID, kJob);
    EXPECT_EQ(p.dwPolicyID, 5u);
    agents.push_back(p.dwAgentID);
  }
  // The two replies can arrive in either order, so the ids are sorted before they are compared.
  std::sort(agents.begin(), agents.end());
  EXPECT_EQ(agents, (std::vector<DWORD>{std::min(a.id, b.id), std::max(a.id, b.id)}));
  // The synchroniser was stopped in SetUp, so its drop messages are still in the queue and can be
  // counted, one for each agent's reply.
  size_t drops = 0;
  for (const COW_SYNC_MESSAGE_def& m : COW_SYNC_S_GetPostedMessages()) drops += m.dwCode == COW_DROP_JOB;
  EXPECT_EQ(drops, 2u);
  // Leaves time for a surplus reply to arrive before the count is checked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Copy(g_stops).size(), 2u);
  // A stop to an agent that is not there is not sent: the data mover answers it itself.
  EXPECT_EQ(0, AGI_S_StopCOW(kJob, JOB_STATE_COMPLETED, 5, 9999));
}

TEST_F(CowControlTest, AgentThatGoesAwayKillsItsRequestsAndItsJobsAbort) {
  CowAgent& a = StartAgent();
  CowAgent& b = StartAgent();
  JOB_RECORD_def* j = StartJob(kJob, {&a, &b});
  // The held reply keeps the request open, so a's departure hits a request that is still waiting
  // for it.
  a.cow->Hold(0x1001);
  ASSERT_EQ(1, AGI_S_StartCOW(kJob, nullptr, 1, 0, 10, 0));
  ASSERT_TRUE(b.cow->WaitLog(1, 5000));
  ASSERT_TRUE(a.cow->WaitLog(1, 5000));
  const DWORD id = a.cow->Log()[0].multiMessage;
  // b answered; a goes away before it does.
  a.link->Close();
  // Closing the link has two effects, awaited one after the other: the request disappears, and the
  // job gets abort reason 7022.
  ASSERT_TRUE(WaitFor([&] { return !MultiOpen(id); }, 10000));
  ASSERT_TRUE(WaitFor([&] {
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    // Other threads set the reason, so it is read under the lock of the job queues.
    const INT reason = j->iAbortReason;
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    return reason == 7022;
  }, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(Copy(g_starts).empty());  // its requester gets no reply
}

TEST_F(CowControlTest, RefineAndActivateReachEveryAgent) {
  CowAgent& a = StartAgent();
  CowAgent& b = StartAgent();
  JOB_RECORD_def* j = StartJob(kJob, {&a, &b});
  // A refine of a job the synchroniser does not hold is passed on unchanged.
  ASSERT_EQ(1, AGI_S_RefineCOW(kJob, nullptr, 4096, 0));
  ASSERT_TRUE(WaitFor([] { return Copy(g_refines).size() == 1; }, 5000));
  for (CowAgent* x : {&a, &b}) {
    ASSERT_TRUE(x->cow->WaitLog(1, 5000));
    EXPECT_EQ(x->cow->Log()[0].subType, 0x1003u);
    // The sector and the length arrive just as they were passed in, 4096 and 0.
    EXPECT_EQ(x->cow->Log()[0].start, 4096u);
    EXPECT_EQ(x->cow->Log()[0].length, 0u);
    EXPECT_EQ(x->cow->Log()[0].priority, 0u);
  }

  // A non-zero time is stored so that the later check can tell that the activation cleared it. The
  // value 1 below has to turn up as quickCow in both agents' commands.
  St(j->dwBitmapSentTime, DWORD{1234});
  St(j->sDataMoverB.sCow.eQuickCOWOnThisJob, DWORD{1});
  ASSERT_EQ(1, AGI_S_ActivateCOW(kJob));
  for (CowAgent* x : {&a, &b}) {
    ASSERT_TRUE(x->cow->WaitLog(2, 5000));
    // Entry 0 of the log is the refine from above, entry 1 the activation.
    const qvpeer::PeerMonitorCommand c = x->cow->Log()[1];
    EXPECT_EQ(c.subType, 0x1002u);
    EXPECT_EQ(c.job, kJob);
    EXPECT_EQ(c.quickCow, 1u);
    EXPECT_EQ(c.policy, 0u);
  }
  EXPECT_EQ(Ld(j->dwBitmapSentTime), 0u);
  // A job that is not queued makes the call fail, whereas an aborting one below counts as success
  // without a command being sent: the log of a stays at two entries.
  EXPECT_EQ(0, AGI_S_ActivateCOW(kJob + 5));
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  j->eState = JOB_STATE_ABORTING;
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  EXPECT_EQ(1, AGI_S_ActivateCOW(kJob));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(a.cow->Log().size(), 2u);
}

TEST_F(CowControlTest, ReplyOfAnotherJobOrAnAgentNotAskedChangesNothing) {
  CowAgent& a = StartAgent();
  CowAgent& b = StartAgent();
  // The job belongs to a alone; b is connected but is not asked.
  StartJob(kJob, {&a});
  a.cow->Hold(0x1001);
  ASSERT_EQ(1, AGI_S_StartCOW(kJob, nullptr, 1, 0, 10, 0));
  ASSERT_TRUE(a.cow->WaitLog(1, 5000));
  const DWORD id = a.cow->Log()[0].multiMessage;
  // The reply names the right request but another job, and is refused with 0.
  EXPECT_EQ(0, AGI_S_MonitorCtrlReply(0x1001, 0, a.id, kJob + 1, 0, id, nullptr, 0, 0));
  // A reply from an agent that was not asked returns 1 yet leaves the request waiting for a, as
  // the next check shows.
  EXPECT_EQ(1, AGI_S_MonitorCtrlReply(0x1001, 0, b.id, kJob, 0, id, nullptr, 0, 0));
  EXPECT_TRUE(MultiOpen(id));
  // Job number 0 is accepted: the request id and the agent are enough to complete the request.
  EXPECT_EQ(1, AGI_S_MonitorCtrlReply(0x1001, 0, a.id, 0, 0, id, nullptr, 0, 0));
  ASSERT_TRUE(WaitFor([] { return Copy(g_starts).size() == 1; }, 5000));
}

// The start's extra data: the text area and the cover entries.
TEST_F(CowControlTest, StartTextAndCoverEntriesStayWithinTheirLimits) {
  // The 64 extra bytes and the 0xEE pattern reveal a write past the text area, or a write by a
  // call that should have refused.
  BYTE area[AGI_MONITOR_TEXT_AREA_SIZE + 64];
  memset(area, 0xEE, sizeof area);
  EXPECT_EQ(0, AGI_S_PutStartText(area, std::string(1100, 'x')));
  EXPECT_TRUE(TraceHas("start text of 1100 bytes"));
  for (BYTE b : area) ASSERT_EQ(b, 0xEE);
  // 1,024 characters would fill the area and leave no room for the closing zero, so the text is
  // refused.
  EXPECT_EQ(0, AGI_S_PutStartText(area, std::string(1024, 'x')));
  // The longest text that fits: 2 + 1,021 characters and the zero make exactly 1,024 bytes. The
  // zero lands at index 1023, and index 1024 keeps its pattern.
  ASSERT_EQ(1, AGI_S_PutStartText(area, "5;" + std::string(1021, 'y')));
  EXPECT_EQ(area[1023], 0);
  EXPECT_EQ(area[1024], 0xEE);

  auto* extra = new AGI_EXTRA_BUFFER_def;
  // The entries follow the text area, so the length starts behind it.
  extra->dwLength = AGI_MONITOR_TEXT_AREA_SIZE;
  ASSERT_EQ(1, AGI_S_AppendCoverEntry(extra, 0x11223344, 0x0102030405060708ull, 0x90));
  // An entry takes 20 bytes, high byte first: 4 for the disk's signature, 8 for the first sector
  // and 8 for the sector count.
  const BYTE want[] = {0x11, 0x22, 0x33, 0x44, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0x90};
  EXPECT_EQ(0, memcmp(extra->bBufferData + 1024, want, sizeof want));
  // The count starts at 1 for the entry already appended above.
  int added = 1;
  while (AGI_S_AppendCoverEntry(extra, 1, 2, 3)) ++added;
  // As many whole entries fit as the space behind the text area holds; a remainder under 20 bytes
  // stays unused, and the refused entry does not change the length.
  EXPECT_EQ(added, static_cast<int>((AGI_MONITOR_MAX_EXTRA_LENGTH - 1024) / 20));
  EXPECT_LE(extra->dwLength, AGI_MONITOR_MAX_EXTRA_LENGTH);
  EXPECT_GT(extra->dwLength + 20, AGI_MONITOR_MAX_EXTRA_LENGTH);
  EXPECT_TRUE(TraceHas("The size of the buffer is exceeded"));
  delete extra;
}

}  // namespace

namespace {

class IncrementalStartTest : public CowControlTest {
 protected:
  void TearDown() override {
    m_cow.clear();  // the links go before the bitmap peers their readers call
    m_peers.clear();
    CowControlTest::TearDown();
  }
  std::vector<std::unique_ptr<qvpeer::BitmapPeer>> m_peers;
};

// An incremental start: each agent's start reply becomes a request for its
// change bitmap since the previous job; the second agent's bitmap is merged
// by ID into the first one's holder, which goes to the data mover once.
TEST_F(IncrementalStartTest, ChangeBitmapsOfBothAgentsAreMergedByIdIntoTheFirstHolder) {
  CowAgent& a = StartAgent();
  CowAgent& b = StartAgent();
  for (CowAgent* x : {&a, &b}) m_peers.push_back(std::make_unique<qvpeer::BitmapPeer>(*x->link));
  StartJob(kJob, {&a, &b});
  // The last argument is the previous job, 60. The tests above pass 0 there, and their starts are
  // answered without a bitmap.
  ASSERT_EQ(1, AGI_S_StartCOW(kJob, nullptr, 1, 0, 10, 60));
  for (auto& p : m_peers) ASSERT_TRUE(WaitFor([&] { return !p->Requests().empty(); }, 5000));
  // Read from the request, high byte first: the previous job at byte 12, the type 3 at 16 and the
  // multi-message id at 28.
  const qvpeer::Bytes request = m_peers[0]->Requests()[0];
  EXPECT_EQ(qvpeer::GetBe32(&request[12]), 60u);  // since the previous job
  EXPECT_EQ(qvpeer::GetBe32(&request[16]), 3u);
  const DWORD id = a.cow->Log()[0].multiMessage;
  EXPECT_EQ(qvpeer::GetBe32(&request[12 + 16]), id);
  // Here the start replies alone do not answer the data mover; the bitmaps are still to come.
  EXPECT_TRUE(Copy(g_starts).empty());

  // Agent a reports block 1 as full and b block 3, so a correct merge holds both and leaves block
  // 2 empty.
  const uint32_t blocks[] = {1, 3};
  for (size_t i = 0; i < 2; ++i) {
    qvpeer::PeerBitmap bm;
    bm.job = 60;
    bm.type = 3;
    // The reference carries the multi-message id back, which ties the bitmap to the open request.
    bm.reference = id;
    // Both agents use the same bitmap id; that is why the result is one merged bitmap and not a
    // list of two.
    bm.id = 1;
    bm.disk = 0x77;
    bm.size = uint64_t(1) << 24;
    bm.fullBlocks = {blocks[i]};
    bm.announced = 1;
    ASSERT_TRUE(m_peers[i]->Send(bm));
    if (i == 0) {
      // After the first agent's bitmap the request still waits for the second, so nothing may
      // reach the data mover yet.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_TRUE(Copy(g_starts).empty());
    }
  }
  ASSERT_TRUE(WaitFor([] { return Copy(g_starts).size() == 1; }, 10000));
  const DM_COW_START_REPLY_PAYLOAD_def p = Copy(g_starts)[0];
  EXPECT_EQ(p.dwStatus, 0u);
  auto* holder = static_cast<BITMAP_CONTROL_LIST_HOLDER_def*>(p.psChangeBitmapHolder);
  ASSERT_NE(nullptr, holder);
  ASSERT_FALSE(IsListEmpty(&holder->sControls));
  // The list is circular, so when the first entry's successor is the head itself there is exactly
  // one entry.
  EXPECT_EQ(holder->sControls.Flink->Flink, &holder->sControls);  // one bitmap
  BITMAP_CONTROL_def* c = CONTAINING_RECORD(holder->sControls.Flink, BITMAP_CONTROL_def, sHolderLink);
  EXPECT_EQ(c->dwBitmapID, 1u);
  ASSERT_NE(nullptr, c->psBitmap->apsPages[0]);
  // A completely set block is represented by one shared marker pointer, and a block without
  // changes by null, so comparing pointers is enough.
  EXPECT_EQ(c->psBitmap->apsPages[0]->apbyBlocks[1], BITMAP_ALL_SET_BLOCK);
  EXPECT_EQ(c->psBitmap->apsPages[0]->apbyBlocks[3], BITMAP_ALL_SET_BLOCK);
  EXPECT_EQ(c->psBitmap->apsPages[0]->apbyBlocks[2], nullptr);
  // The other agent's holder is gone.
  const DWORD other = holder->dwSource == a.id ? b.id : a.id;
  EXPECT_EQ(nullptr, BITMAP_S_FindControlListHolderByIDAndSource(60, other));
  // The holder travelled to the data mover with the reply. The recording handler kept just the
  // pointer, so the test has to delete it.
  EXPECT_EQ(1, BITMAP_S_DeleteControlListHolder(holder));
}

// The last awaited agent goes away after the first one's bitmaps arrived:
// the request and the bitmaps it collected go, and nobody is answered.
TEST_F(IncrementalStartTest, AgentGoneAfterTheOthersBitmapsDropsThemWithTheRequest) {
  CowAgent& a = StartAgent();
  CowAgent& b = StartAgent();
  for (CowAgent* x : {&a, &b}) m_peers.push_back(std::make_unique<qvpeer::BitmapPeer>(*x->link));
  StartJob(kJob, {&a, &b});
  // With its start reply held, b never reaches the bitmap stage and is the agent the request still
  // waits for.
  b.cow->Hold(0x1001);
  ASSERT_EQ(1, AGI_S_StartCOW(kJob, nullptr, 1, 0, 10, 60));
  ASSERT_TRUE(WaitFor([&] { return !m_peers[0]->Requests().empty(); }, 5000));
  const DWORD id = a.cow->Log()[0].multiMessage;
  qvpeer::PeerBitmap bm;
  bm.job = 60;
  bm.type = 3;
  bm.reference = id;
  bm.id = 1;
  bm.size = uint64_t(1) << 24;
  bm.fullBlocks = {2};
  bm.announced = 1;
  ASSERT_TRUE(m_peers[0]->Send(bm));
  // The bitmaps of a must be attached to the request before b leaves; closing earlier would test
  // the plain case without collected bitmaps.
  ASSERT_TRUE(WaitFor([&] {
    M_SemaphoreTake(AGI_hMultiMessageProtectionSemaphore);
    AGI_MULTI_MESSAGE_def* m = AGI_S_FindMultiMessageByID(id);
    const bool has = m && m->pUserInformation;
    M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
    return has;
  }, 5000));
  b.link->Close();
  ASSERT_TRUE(WaitFor([&] { return !MultiOpen(id); }, 10000));
  // The holder was registered under the previous job and its source, so looking it up by 60 and
  // a's id shows that it went with the request.
  EXPECT_EQ(nullptr, BITMAP_S_FindControlListHolderByIDAndSource(60, a.id));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(Copy(g_starts).empty());
}

}  // namespace

namespace {

constexpr DWORD kDiskA = 0xD15C0001, kDiskB = 0xD15C0002, kVolume = 0x5A5A0001;

// A volume spread over a disk of each agent (one partition on each): the
// start carries the text area and the cover entries of each agent's disk,
// a later agent's buffer also the entries gathered before it.
class CowControlVolumeTest : public CowControlTest {
 protected:
  void SetUp() override {
    CowControlTest::SetUp();
    ASSERT_EQ(VM_S_Init(), 1);
    // The volume database is global, so it is emptied before the test and again after it.
    vmdb_build::Reset();
  }
  void TearDown() override {
    vmdb_build::Reset();
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    // The record starts zeroed, so a null link means that the test did not queue it. If queued, it
    // must leave the global list before the fixture is destroyed.
    if (m_schedule.sLink.Flink) RemoveEntryList(&m_schedule.sLink);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    CowControlTest::TearDown();
  }
  CowAgent& StartAgentWithDisk(DWORD disk) {
    // The disk has to be set before StartAgent, which puts it into the new agent's discovery
    // profile.
    m_nextDisk = disk;
    return StartAgent();
  }
  MGR_JOB m_schedule{};
};

TEST_F(CowControlVolumeTest, StartCarriesTheTextAreaAndTheCoverEntriesOfEachAgentsDisks) {
  CowAgent& a = StartAgentWithDisk(kDiskA);
  CowAgent& b = StartAgentWithDisk(kDiskB);
  // The volume: 1,000 sectors at 2,048 of disk A, then 500 at 4,096 of disk B.
  VMDB_VOLUME* v = vmdb_build::Volume(kVolume, 1500);
  VMDB_COMPONENT* c = vmdb_build::Component(v, VMDB_COMPONENT_TYPE_BASIC, 0, 0, 2);
  // The last number is the partition's place within the volume: disk A covers sectors 0 to 999 and
  // disk B 1,000 to 1,499, together the volume's 1,500.
  vmdb_build::Partition(c, vmdb_build::Disk(10001, kDiskA), 2048, 1000, 0);
  vmdb_build::Partition(c, vmdb_build::Disk(10002, kDiskB), 4096, 500, 1000);
  FS_VOLUME_INFO_def info{};
  info.dwVolumeSignature = kVolume;
  info.psVMDBVolume = v;
  JOB_RECORD_def* j = StartJob(kJob, {&a, &b});
  // The job finds its schedule by this id, and the schedule's flush setting is what the commands
  // are expected to carry.
  m_schedule.iID = 8;
  m_schedule.flVSSFlush = 1;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  j->iScheduleID = 8;
  InsertTailList(&MGR_sJobsList, &m_schedule.sLink);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);

  ASSERT_EQ(1, AGI_S_StartCOW(kJob, &info, 1, 0, 1500, 0));
  ASSERT_TRUE(a.cow->WaitLog(1, 5000));
  ASSERT_TRUE(b.cow->WaitLog(1, 5000));
  const qvpeer::PeerMonitorCommand ca = a.cow->Log()[0], cb = b.cow->Log()[0];
  EXPECT_EQ(ca.volume, kVolume);
  EXPECT_EQ(ca.cowMode, 1u);      // a volume on a disk
  EXPECT_EQ(ca.vssFlush, 1u);
  EXPECT_EQ(ca.flags, 0x2u);      // VSS flush, no script tags
  // Length word, then the text area with the policy, then the entries.
  const auto entry = [](const qvpeer::Bytes& x, size_t at) {
    return std::make_tuple(qvpeer::GetBe32(&x[at]),
                           (uint64_t(qvpeer::GetBe32(&x[at + 4])) << 32) | qvpeer::GetBe32(&x[at + 8]),
                           (uint64_t(qvpeer::GetBe32(&x[at + 12])) << 32) | qvpeer::GetBe32(&x[at + 16]));
  };
  // The text area of 1,024 bytes is sent in full even for a short text. Agent a's buffer then has
  // one entry, and b's has two.
  ASSERT_EQ(ca.extra.size(), 1024u + 20u);
  ASSERT_EQ(cb.extra.size(), 1024u + 40u);
  // The string ends at the first zero, so this shows that the text is just the policy number and a
  // semicolon.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ca.extra.data())), "5;");
  EXPECT_EQ(entry(ca.extra, 1024), std::make_tuple(kDiskA, uint64_t(2048), uint64_t(1000)));
  EXPECT_EQ(entry(cb.extra, 1024), std::make_tuple(kDiskA, uint64_t(2048), uint64_t(1000)));
  EXPECT_EQ(entry(cb.extra, 1044), std::make_tuple(kDiskB, uint64_t(4096), uint64_t(500)));

  // A refine from sector 1,200: only disk B's part, right after the length word.
  ASSERT_TRUE(WaitFor([] { return Copy(g_starts).size() == 1; }, 5000));
  // Sector 1,200 lies 200 sectors into disk B's part, which begins at volume sector 1,000, so the
  // entry starts at 4,096 + 200 = 4,296. Disk A's part ends at 1,000, and its agent gets the
  // command without an entry.
  ASSERT_EQ(1, AGI_S_RefineCOW(kJob, &info, 1200, 300));
  ASSERT_TRUE(a.cow->WaitLog(2, 5000));
  ASSERT_TRUE(b.cow->WaitLog(2, 5000));
  EXPECT_TRUE(a.cow->Log()[1].extra.empty());
  const qvpeer::Bytes rb = b.cow->Log()[1].extra;
  ASSERT_EQ(rb.size(), 20u);
  EXPECT_EQ(entry(rb, 0), std::make_tuple(kDiskB, uint64_t(4096 + 200), uint64_t(300)));
  ASSERT_TRUE(WaitFor([] { return Copy(g_refines).size() == 1; }, 5000));

  // A volume the volume database does not hold fails the start.
  FS_VOLUME_INFO_def loose{};
  EXPECT_EQ(0, AGI_S_StartCOW(kJob, &loose, 1, 0, 1500, 0));
  EXPECT_TRUE(TraceHas("volume is not connected to CM module"));
}

}  // namespace

namespace {

// A start text that does not fit its 1,024-byte area fails the start: the
// data mover's step fails and the job aborts with 7027; no agent is asked.
TEST_F(CowControlVolumeTest, AStartTextPastItsAreaFailsTheStartAndTheJobAborts) {
  CowAgent& a = StartAgentWithDisk(kDiskA);
  VMDB_VOLUME* v = vmdb_build::Volume(kVolume, 1000);
  VMDB_COMPONENT* c = vmdb_build::Component(v, VMDB_COMPONENT_TYPE_BASIC);
  vmdb_build::Partition(c, vmdb_build::Disk(10001, kDiskA), 2048, 1000, 0);
  FS_VOLUME_INFO_def info{};
  info.dwVolumeSignature = kVolume;
  info.psVMDBVolume = v;
  // A volume group of five volumes of 219 characters: "5;" and 5 x 220 bytes.
  MGR_CLASS group{};
  group.iID = 3;
  InitializeHeadList(&group.sVolumes);
  std::deque<MGR_CLASS_VOLUME> volumes(5);
  for (MGR_CLASS_VOLUME& x : volumes) {
    InitializeHeadList(&x.sDatabases);
    // The elements start zeroed, so the byte after the 219 characters ends the name.
    memset(x.szVolume, 'd', 219);
    InsertTailList(&group.sVolumes, &x.sLink);
  }
  JOB_RECORD_def* j = StartJob(kJob, {&a});
  // The flush setting stays at zero here; the schedule is queued so that the job's id 8 leads to a
  // record.
  m_schedule.iID = 8;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  j->iScheduleID = 8;
  // Through this id the start finds the group whose volume names make the text too long: 2 + 5 x
  // 220 = 1,102 bytes.
  j->iVolumeGroupID = 3;
  InsertTailList(&MGR_sJobsList, &m_schedule.sLink);
  InsertTailList(&MGR_sClassesList, &group.sLink);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);

  // This test runs the data mover's real start step instead of calling AGI_S_StartCOW itself. The
  // recording handler is registered after the real ones, so that a start reply would still be
  // noticed.
  DM_COW_S_RegisterHandlers();
  DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_START_COW_REPLY, OnStartReply);
  DM_START_COW_PAYLOAD_def start{};
  start.dwJobID = kJob;
  start.psVolumeInfo = &info;
  start.qwVolumeLength = 1000;
  // The payload has the full message size, zeroed behind the start's own fields.
  BYTE payload[DM_MESSAGE_PAYLOAD_SIZE] = {};
  memcpy(payload, &start, sizeof start);
  ASSERT_EQ(1, DM_S_PostMessage(j, DM_EXECUTION_JOB_AGENT_START_COW, payload, 0));
  const bool aborted = WaitFor([&] {
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    const INT reason = j->iAbortReason;
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    return reason == 7027;
  }, 10000);
  // The group is a local object, so it is unlinked before the assertion below: a failed ASSERT
  // returns at once and would leave the global list pointing at a dead stack frame.
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  RemoveEntryList(&group.sLink);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  ASSERT_TRUE(aborted);
  EXPECT_TRUE(TraceHas("the start text of 1102 bytes does not fit"));
  // Allows a command or reply sent by mistake to arrive before both logs are checked for being
  // empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(a.cow->Log().empty());
  EXPECT_TRUE(Copy(g_starts).empty());
}

}  // namespace
