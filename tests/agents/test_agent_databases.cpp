// Application databases of Windows test agents: the database questions of
// discovery, the cover list of a job's volume and the quiesce start and stop
// with their freeze and unfreeze answers.
#include "AgentJobFixture.h"
#include "AgiFixture.h"
#include "TestAgentDatabases.h"

#include "agents/AgiDatabases.h"
#include "datamover/DM.h"
#include "datamover/DmPost.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"
#include "manager/MgrConfLists.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>
#include <tuple>

namespace {

// Plays Windows agents against the server's real agent and data mover code and checks what each
// side sees. A test starts peers whose responders record the server's questions, puts a running
// job and its schedule into the global queues, then calls the quiesce or cover functions. Freeze
// results come back through the data mover, where a registered handler counts the start replies.
// That counter, the freezing counter and the job queues are process-wide, so the fixture resets or
// unlinks them around each test.
constexpr uint32_t kVolE = 0xE0E0E0E0, kVolF = 0xF0F0F0F0, kVolG = 0x60606060;
constexpr DWORD kJob = 61;

std::atomic<int> g_startReplies{0};
// Replies for other job numbers are let through uncounted, so a test's count covers kJob alone.
int OnStartReply(DM_MESSAGE_def* m) {
  if (m->dwJobID == kJob) g_startReplies.fetch_add(1);
  return 1;
}

std::vector<qvpeer::PeerDatabase> MailAndSales() {
  qvpeer::PeerDatabase mail;
  mail.kind = 0x2100;
  mail.id = 11;
  mail.name = "Mail1";
  mail.volumes = {{kVolE, "E:"}, {kVolF, "F:"}};
  qvpeer::PeerDatabase sales;
  sales.kind = 0x3100;
  sales.id = 21;
  sales.name = "Sales";
  sales.major = 10;
  sales.volumes = {{kVolE, "E:"}};
  return {mail, sales};
}

class AgentDatabaseTest : public AgiTest {
 protected:
  // Members are destroyed in reverse order of declaration, so the link, declared last, goes before
  // the two responders built over it. Reordering the fields changes that.
  struct DbAgent {
    std::string address;
    DWORD id = 0;
    std::unique_ptr<qvpeer::DiscoveryResponder> discovery;
    std::unique_ptr<qvpeer::DatabaseResponder> databases;
    std::unique_ptr<qvpeer::TestAgent> link;  // goes first
  };

  void SetUp() override {
    AgiTest::SetUp();
    InitTestJobQueues();
    // A null Flink marks a list head that was never initialised; initialising a live one again
    // would drop its entries.
    if (!MGR_sJobsList.Flink) InitializeHeadList(&MGR_sJobsList);
    if (!JOB_hDatabasesListsSemaphore) JOB_hDatabasesListsSemaphore = WIN_DebugSemaphoreCreate(1);
    ASSERT_EQ(1, DM_S_Init());
    ASSERT_EQ(1, AGI_DB_S_Init());
    DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_DB_QUIESE_START_REPLY, OnStartReply);
    g_startReplies = 0;
    iFreezingCounter = 0;
  }
  // The job and schedule records belong to the fixture, so they must leave the global queues
  // before it is destroyed, or the queues would point at freed memory. A null m_job or Flink means
  // the test never called StartJob. The reply handler is taken away only after the data mover has
  // stopped.
  void TearDown() override {
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    if (m_job && m_job->sQueueLink.Flink) JOB_S_RemoveJobFromQueues(m_job);
    if (m_schedule.sLink.Flink) RemoveEntryList(&m_schedule.sLink);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    m_db.clear();
    DM_S_Stop();
    DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_DB_QUIESE_START_REPLY, nullptr);
    AgiTest::TearDown();
  }

  // Returns once the agent's id has been looked up. The reference stays valid when further agents
  // start, because m_db holds pointers and its growth does not move the DbAgent itself.
  DbAgent& StartAgent(std::vector<qvpeer::PeerDatabase> databases, bool windows = true) {
    auto a = std::make_unique<DbAgent>();
    a->address = NextAgentAddress();
    qvpeer::TestAgentOptions options;
    options.bindAddress = a->address;
    a->link = std::make_unique<qvpeer::TestAgent>(options);
    qvpeer::DiscoveryProfile profile;
    if (windows) profile.keys = "|Agent OS=Windows Server 2008 R2#x64|SAN Enabled=false|Use Filter=TRUE";
    profile.address = ntohl(AddressWord(a->address));
    profile.answerNoDatabases = false;
    a->discovery = std::make_unique<qvpeer::DiscoveryResponder>(*a->link, profile);
    a->databases = std::make_unique<qvpeer::DatabaseResponder>(*a->link, std::move(databases));
    // EXPECT rather than ASSERT, since ASSERT needs a function returning void; after a failure
    // here the agent is still returned and the test runs on.
    EXPECT_TRUE(a->link->Connect(m_port));
    EXPECT_TRUE(a->link->WaitServerHello(5000));
    EXPECT_NE(nullptr, Discovered(a->address));
    a->id = AgentIdOf(a->address);
    m_db.push_back(std::move(a));
    return *m_db.back();
  }

  // An active job on the volume whose schedule quiesces (or not).
  void StartJob(DWORD volume, bool quiesce, const char* type = "Mail for 1 on x VolLetter E") {
    m_job = &m_jobRecords.emplace_back();
    for (LIST_ENTRY* l : {&m_job->sEventsList, &m_job->sAgentsList, &m_job->sDatabasesList}) InitializeHeadList(l);
    m_job->Id = kJob;
    m_job->eState = JOB_STATE_RUNNING;
    m_job->dwVolumeSignature = volume;
    // Matches the iID given to m_schedule below; this number ties the job to the schedule that
    // holds its quiescing flag.
    m_job->iScheduleID = 8;
    m_job->iAbortReason = JOB_ABORT_REASON_NONE;
    snprintf(m_job->szClassUserFriendlyName, sizeof m_job->szClassUserFriendlyName, "%s", type);
    // Clears the list links too, so a schedule from an earlier StartJob must be unlinked before
    // this runs again.
    m_schedule = {};
    m_schedule.iID = 8;
    m_schedule.flQuiescing = quiesce ? 1 : 0;
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    JOB_S_InsertActiveJob(m_job);
    InsertTailList(&MGR_sJobsList, &m_schedule.sLink);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  }

  // Each job its own record: the data mover's thread may still read the
  // previous one after its last handler.
  std::deque<JOB_RECORD_def> m_jobRecords;
  JOB_RECORD_def* m_job = nullptr;
  MGR_JOB m_schedule{};
  std::vector<std::unique_ptr<DbAgent>> m_db;
};

TEST_F(AgentDatabaseTest, DiscoveryAsksTheDatabaseQuestionsInOrderAndListsDatabasesWithTheirVolumes) {
  DbAgent& w = StartAgent(MailAndSales());
  // The counts follow MailAndSales: Mail1 has two volumes and draws three 0x621, Sales has one and
  // draws two 0x641, one question more than there are volumes.
  EXPECT_EQ(w.databases->Questions(),
            (std::vector<uint32_t>{0x620, 0x621, 0x621, 0x621, 0x620, 0x630, 0x640, 0x641, 0x641, 0x640}));
  AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(w.id);
  Locked([&] {
    EXPECT_EQ(a->sKnownExchangeDBs.Flink->Flink, &a->sKnownExchangeDBs);  // one database
    auto* mail = CONTAINING_RECORD(a->sKnownExchangeDBs.Flink, AGI_AGENT_KNOWN_EXCHANGE_DB, sListEntry);
    EXPECT_STREQ(mail->szName, "Mail1");
    EXPECT_EQ(mail->dwDatabaseID, 11u);
    // The agent's record keeps 2 for the kind the peer gave as 0x2100, whereas a cover entry
    // carries the whole 0x2100.
    EXPECT_EQ(mail->dwKind, 2u);
    std::vector<DWORD> volumes;
    for (LIST_ENTRY* e = mail->sVolumes.Flink; e != &mail->sVolumes; e = e->Flink)
      volumes.push_back(CONTAINING_RECORD(e, AGI_AGENT_KNOWN_VOLUME, sListEntry)->dwSignature);
    EXPECT_EQ(volumes, (std::vector<DWORD>{kVolE, kVolF}));
    auto* sales = CONTAINING_RECORD(a->sKnownSqlServerDBs.Flink, AGI_AGENT_KNOWN_SQL_SERVER_DB, sListEntry);
    EXPECT_STREQ(sales->szName, "Sales");
    EXPECT_EQ(sales->dwMajorVersion, 10u);
    EXPECT_TRUE(IsListEmpty(&a->sKnownExchange55DBs));
    return 0;
  });

  // This peer holds the same databases but sends no Windows keys, so the empty lists come from the
  // server not asking, not from a peer with nothing to tell.
  DbAgent& linux = StartAgent(MailAndSales(), false);
  EXPECT_TRUE(linux.databases->Questions().empty());
  AGI_AGENT_INFORMATION_def* l = AGI_GetAgentInformationByID(linux.id);
  Locked([&] {
    EXPECT_TRUE(IsListEmpty(&l->sKnownExchangeDBs));
    EXPECT_TRUE(IsListEmpty(&l->sKnownSqlServerDBs));
    return 0;
  });
}

TEST_F(AgentDatabaseTest, QuiesceStartFreezesTheCoverOnEveryAgentAndAnswersWhenAllReplied) {
  DbAgent& w1 = StartAgent(MailAndSales());
  DbAgent& w2 = StartAgent(MailAndSales());
  StartJob(kVolE, true);
  // Set before the start, so that the freeze cannot be answered before the test looks at the
  // pending state.
  w1.databases->Hold(0x623);
  ASSERT_EQ(1, AGI_S_DBQuieseStart(kJob));
  // Exchange and SQL Server on both agents.
  ASSERT_TRUE(w1.databases->WaitRequests(2, 5000));
  ASSERT_TRUE(w2.databases->WaitRequests(2, 5000));
  for (DbAgent* w : {&w1, &w2}) {
    std::vector<uint32_t> codes;
    for (const qvpeer::PeerDbRequest& r : w->databases->Requests()) codes.push_back(r.code);
    // The order in which an agent's two freezes arrive is not part of the check, hence the sort.
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<uint32_t>{0x623, 0x643}));
  }
  // Gives a premature reply time to show up: three of the four freezes can be answered by now, and
  // the job must still wait for the fourth.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(g_startReplies.load(), 0);  // w1's Exchange freeze is still out
  for (const qvpeer::PeerDbRequest& r : w1.databases->Requests())
    if (r.code == 0x623) {
      EXPECT_EQ(r.words[0], 11u);
      ASSERT_TRUE(w1.databases->Answer(r, 1));
    }
  ASSERT_TRUE(WaitFor([] { return g_startReplies.load() == 1; }, 5000));
  // Two agents with two databases each make four successful freezes.
  EXPECT_EQ(iFreezingCounter.load(), 4);

  // The stop: unfreezes; status 6 leaves the counter alone.
  w2.databases->SetStatus(0x624, 6);
  ASSERT_EQ(1, AGI_S_DBQuieseStop(kJob, 0));
  // The request log is cumulative: two freezes and two unfreezes per agent.
  ASSERT_TRUE(w1.databases->WaitRequests(4, 5000));
  ASSERT_TRUE(w2.databases->WaitRequests(4, 5000));
  // Four unfreezes go out, but the one answered with status 6 does not count down: 4 - 3 = 1.
  ASSERT_TRUE(WaitFor([] { return iFreezingCounter.load() == 1; }, 5000));
  EXPECT_TRUE(WaitFor([] { return TraceHas("DB_ALREADY_UNFROZEN"); }, 5000));
  // Entries 0 and 1 are the freezes; the two unfreezes after them may come in either order.
  const qvpeer::PeerDbRequest unfreeze = w2.databases->Requests()[2].code == 0x624 ? w2.databases->Requests()[2]
                                                                                   : w2.databases->Requests()[3];
  EXPECT_EQ(unfreeze.words[2], kJob);
}

TEST_F(AgentDatabaseTest, FileSystemJobAndJobsWithoutDatabasesCompleteAtOnce) {
  DbAgent& w = StartAgent(MailAndSales());
  // Volume E does carry databases here; it is the job's type text that makes the start reply
  // without asking the agent.
  StartJob(kVolE, true, "Files on x");
  ASSERT_EQ(1, AGI_S_DBQuieseStart(kJob));
  ASSERT_TRUE(WaitFor([] { return g_startReplies.load() == 1; }, 5000));
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  // The next StartJob reuses the same job number and schedule record, so both must be out of the
  // queues first.
  JOB_S_RemoveJobFromQueues(m_job);
  RemoveEntryList(&m_schedule.sLink);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  // No agent has a database on volume G, so there is nothing to freeze and the reply comes at
  // once.
  StartJob(kVolG, true);
  ASSERT_EQ(1, AGI_S_DBQuieseStart(kJob));
  ASSERT_TRUE(WaitFor([] { return g_startReplies.load() == 2; }, 5000));
  // Quiescing off and no purge: the stop sends nothing.
  m_schedule.flQuiescing = 0;
  ASSERT_EQ(1, AGI_S_DBQuieseStop(kJob, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Covers the whole test: neither of the two starts nor the stop may have sent a request.
  EXPECT_TRUE(w.databases->Requests().empty());
  AGI_DB_SIGNATURE* cover = nullptr;
  // An empty cover is a success with a null list, not an error.
  ASSERT_EQ(1, AGI_S_GetDBCoverByJOBID(kJob, &cover));
  EXPECT_EQ(cover, nullptr);
}

TEST_F(AgentDatabaseTest, CoverListHoldsADatabaseOncePerAgent) {
  std::vector<qvpeer::PeerDatabase> twice = MailAndSales();
  // Mail1 names volume E twice, so adding an entry per matching volume would list it twice for
  // each agent; two agents with two databases must still give four entries.
  twice[0].volumes = {{kVolE, "E:"}, {kVolE, "E:"}};
  DbAgent& w1 = StartAgent(twice);
  DbAgent& w2 = StartAgent(twice);
  StartJob(kVolE, true);
  AGI_DB_SIGNATURE* cover = nullptr;
  ASSERT_EQ(1, AGI_S_GetDBCoverByJOBID(kJob, &cover));
  std::vector<std::tuple<DWORD, DWORD, DWORD>> entries;
  // The fields are copied out first because the caller frees the list on the next step.
  for (AGI_DB_SIGNATURE* s = cover; s; s = s->psNext) entries.emplace_back(s->dwAgentID, s->dwDatabaseID, s->dwKind);
  AGI_FreeSignatureList(cover);
  std::sort(entries.begin(), entries.end());
  // Agent ids need not follow the order of starting, so the expected list is built from the lower
  // and higher id to match the sorted tuples.
  const DWORD lo = std::min(w1.id, w2.id), hi = std::max(w1.id, w2.id);
  EXPECT_EQ(entries, (std::vector<std::tuple<DWORD, DWORD, DWORD>>{
                         {lo, 11, 0x2100}, {lo, 21, 0x3100}, {hi, 11, 0x2100}, {hi, 21, 0x3100}}));
}

}  // namespace
