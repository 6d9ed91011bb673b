// Agent scripts against a test agent that runs them as named stubs: the
// Exchange log purge that follows a policy run, a policy script run on the
// agents that hold the policy's volumes, the limits of what is sent, the
// replies routed by their activation names, block-signature replies and
// point-in-time reports.
#include "AgentJobFixture.h"
#include "AgiFixture.h"
#include "TestAgentScripts.h"

#include "agents/AgiScripts.h"
#include "jobs/JobMount.h"
#include "service/GeneralConf.h"
#include "datamover/DM.h"
#include "datamover/DmPost.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"
#include "manager/MgrConfLists.h"
#include "manager/MgrJobs.h"
#include "manager/MgrPolicyScripts.h"

#include <algorithm>
#include <deque>
#include <cstring>

namespace {

constexpr DWORD kDisk = 0x2468ACE0;

class AgentScriptTest : public AgiTest {
 protected:
  void SetUp() override {
    AgiTest::SetUp();
    if (!MGR_hJobQueuesProtectionSemaphore) MGR_hJobQueuesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    if (!MGR_sClassesList.Flink) InitializeHeadList(&MGR_sClassesList);
    if (!JOB_sActiveJobsList.Flink) InitializeHeadList(&JOB_sActiveJobsList);
    ASSERT_EQ(1, JOB_S_InitAgentsInfoPool());
    InitTestJobQueues();
    ASSERT_TRUE(InitTestJobEvents());
    // The engine's queue without its thread: the posts stay there to be seen.
    ASSERT_EQ(1, DM_S_Init());
    DM_S_Stop();
    DM_S_ClearPostedMessages();
    qvpeer::DiscoveryProfile p;
    p.name = "mail1";
    p.disks = {{kDisk, 4194304, 261, 255, 63, 0, "/dev/sdc"}};
    p.volumes = {{"E:", kDisk, 2048, 1000000}, {"F:", kDisk, 1002048, 1000000}};
    Agent& a = Connect(p);
    scripts = std::make_unique<qvpeer::ScriptResponder>(*a.link);
    ASSERT_NE(nullptr, Discovered(a.address));
    agentId = AgentIdOf(a.address);
    volE = qvpeer::SimpleVolumeSignature(kDisk, 2048, 1000000);
    volF = qvpeer::SimpleVolumeSignature(kDisk, 1002048, 1000000);
    InitializeHeadList(&policy.sJobIDs);
    InitializeHeadList(&policy.sClassIDs);
    policy.iID = 12;
    policy.iScriptsTimeout = 90;
  }
  void TearDown() override {
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    if (group.sLink.Flink) RemoveEntryList(&group.sLink);
    for (JOB_RECORD_def& j : jobs) {
      if (j.sQueueLink.Flink) JOB_S_RemoveJobFromQueues(&j);
      JOB_FreeEventsList(&j.sEventsList);
    }
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    DM_S_ClearPostedMessages();
    // The links first: their reader threads call the responders.
    m_agents.clear();
    scripts.reset();
    AgiTest::TearDown();
  }
  // An active running job with these agents.
  JOB_RECORD_def* StartJob(DWORD id, std::vector<DWORD> agents) { return StartRunningTestJob(jobs, jobAgents, id, agents); }
  static INT Reason(const JOB_RECORD_def* j) {
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    const INT r = j->iAbortReason;
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    return r;
  }
  static std::vector<DM_POSTED_MESSAGE_def> PostedOf(DWORD command) {
    std::vector<DM_POSTED_MESSAGE_def> out;
    for (const DM_POSTED_MESSAGE_def& m : DM_S_GetPostedMessages())
      if (m.dwCommand == command) out.push_back(m);
    return out;
  }
  // The script requests that reached the agent after the first `from`.
  std::vector<qvpeer::PeerScriptRequest> SentFrom(size_t from) {
    std::vector<qvpeer::PeerScriptRequest> r = scripts->Requests();
    return {r.begin() + static_cast<std::ptrdiff_t>(std::min(from, r.size())), r.end()};
  }
  // The policy's one volume group with both volumes of the agent.
  void Group() {
    group.iID = 3;
    InitializeHeadList(&group.sVolumes);
    for (MGR_CLASS_VOLUME* v : {&e, &f}) {
      InitializeHeadList(&v->sDatabases);
      InsertTailList(&group.sVolumes, &v->sLink);
    }
    e.dwSignature = volE;
    f.dwSignature = volF;
    id.iID = 3;
    InsertTailList(&policy.sClassIDs, &id.sLink);
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    InsertTailList(&MGR_sClassesList, &group.sLink);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  }
  MGR_ACTION_ITEM_def policy{};
  MGR_CLASS group{};
  MGR_CLASS_VOLUME e{}, f{};
  MGR_ACTION_ITEM_ID id{};
  DWORD volE = 0, volF = 0;
  DWORD agentId = 0;
  std::unique_ptr<qvpeer::ScriptResponder> scripts;
  std::deque<JOB_RECORD_def> jobs;
  std::deque<JOB_AGENT_INFO_def> jobAgents;
};

TEST_F(AgentScriptTest, LogPurgesGoOutInBatchesOfAtMost256BytesWithTheScriptOfTheVersion) {
  LIST_ENTRY list;
  InitializeHeadList(&list);
  JOB_BROWSE_INFO_def info{};
  info.dwState = 'C';
  info.dwVolumeID = volE;
  snprintf(info.szClassUserFriendlyName, sizeof info.szClassUserFriendlyName, "Signature 1 for 5 on mail1 VolLetter E:");
  ASSERT_EQ(1, MGR_AddJobToScanList(&list, 40, &info));
  MGR_SCAN_EX_JOBS_LIST_NODE* node = CONTAINING_RECORD(list.Flink, MGR_SCAN_EX_JOBS_LIST_NODE, sLink);
  EXPECT_STREQ("mail1", node->szAgentName);
  // Thirty names of 20 characters.
  for (int i = 0; i < 30; ++i) snprintf(node->aszDatabases[i], MGR_SCAN_EX_DATABASE_NAME_SIZE, "database_name_%06d", i);
  node->dwDatabases = 30;
  node->dwExchangeVersion = 5;
  ASSERT_EQ(1, MGR_SubmmitScanExJobList(&list, &policy));
  ASSERT_TRUE(scripts->WaitRequests(3, 5000));
  std::vector<qvpeer::PeerScriptRequest> sent = scripts->Requests();
  ASSERT_EQ(3u, sent.size());
  size_t names = 0;
  for (const qvpeer::PeerScriptRequest& r : sent) {
    EXPECT_EQ(0x8000u, r.code);
    EXPECT_EQ("purge_log_files55 start", r.name);
    EXPECT_LE(r.text.size() + 1, 256u);
    EXPECT_EQ(';', r.text.front());
    EXPECT_EQ(';', r.text.back());
    EXPECT_EQ(6u, r.parameters[0]);
    EXPECT_EQ(40u, r.parameters[6]);
    names += static_cast<size_t>(std::count(r.text.begin(), r.text.end(), ';')) - 1;
  }
  EXPECT_EQ(30u, names);
  EXPECT_TRUE(IsListEmpty(&list));  // cleaned
  EXPECT_STREQ("purge_log_files2000 start", MGR_PurgeScriptOf(7));
  EXPECT_STREQ("purge_log_files55 start", MGR_PurgeScriptOf(5));
  // An unknown agent lowers the result; a text without " on " adds nothing.
  snprintf(info.szClassUserFriendlyName, sizeof info.szClassUserFriendlyName, "Signature 1 on nobody VolLetter E:");
  ASSERT_EQ(1, MGR_AddJobToScanList(&list, 41, &info));
  EXPECT_EQ(0, MGR_SubmmitScanExJobList(&list, &policy));
  snprintf(info.szClassUserFriendlyName, sizeof info.szClassUserFriendlyName, "Signature 1 VolLetter E:");
  EXPECT_EQ(0, MGR_AddJobToScanList(&list, 42, &info));
  EXPECT_TRUE(IsListEmpty(&list));
}

TEST_F(AgentScriptTest, APolicyWithAFailedVolumePurgesNothing) {
  Group();
  LIST_ENTRY list;
  InitializeHeadList(&list);
  JOB_BROWSE_INFO_def info{};
  info.dwState = 'C';
  info.dwVolumeID = volE;
  snprintf(info.szClassUserFriendlyName, sizeof info.szClassUserFriendlyName, "Signature 1 on mail1 VolLetter E:");
  ASSERT_EQ(1, MGR_AddJobToScanList(&list, 43, &info));
  info.dwState = 'E';
  info.dwVolumeID = volF;
  ASSERT_EQ(1, MGR_AddJobToScanList(&list, 44, &info));
  EXPECT_EQ(1, MGR_SubmmitScanExJobList(&list, &policy));
  // A marker sent after it is the first script the agent sees.
  const DWORD values[AGI_SCRIPT_PARAMETERS] = {};
  ASSERT_EQ(1, AGI_S_ActivateScript(agentId, "marker", values, nullptr));
  ASSERT_TRUE(scripts->WaitRequests(1, 5000));
  EXPECT_EQ("marker", scripts->Requests()[0].name);
  EXPECT_TRUE(IsListEmpty(&list));
}

TEST_F(AgentScriptTest, AnAgentScriptForTwoVolumesOfOneAgentIsOneRequest) {
  Group();
  snprintf(policy.sScripts[0].szName, sizeof policy.sScripts[0].szName, "pre.sh");
  policy.sScripts[0].iBriskClientsUse = 1;
  scripts->Hold("PRE_PIT_SCRIPT_IMIDIATE");
  ASSERT_EQ(1, MGR_S_MgrRunPolicyScript(&policy, 0, 1, "<a|17|b>"));
  ASSERT_TRUE(scripts->WaitRequests(1, 5000));
  std::vector<qvpeer::PeerScriptRequest> sent = scripts->Requests();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(0x8100u, sent[0].code);
  EXPECT_EQ("PRE_PIT_SCRIPT_IMIDIATE<a|17|b>", sent[0].name);
  EXPECT_EQ(12u, sent[0].id);
  EXPECT_EQ(90u, sent[0].timeOut);
  // The slot's script line, a "|", then the parameter block.
  EXPECT_EQ(0, sent[0].text.rfind("pre.sh|", 0)) << sent[0].text;
  EXPECT_EQ(sent[0].text.size(), sent[0].length);
  const std::string volumes = "SCRIPT_PARAM_LIST_OF_COMPANIAN_VOLUMES";
  size_t at = sent[0].text.find(volumes);
  ASSERT_NE(std::string::npos, at);
  const std::string value = sent[0].text.c_str() + at + volumes.size() + 1;
  EXPECT_TRUE(value == "<E:><F:>" || value == "<F:><E:>") << value;
  EXPECT_EQ(1u, policy.dwRunningScripts);
  // An agent that is gone: no agents, nothing sent.
  m_agents.clear();
  ASSERT_TRUE(WaitFor([] { return !AGI_S_IsAgentConnected("mail1"); }, 5000));
  EXPECT_EQ(0, MGR_S_MgrRunPolicyScript(&policy, 0, 1, nullptr));
}

TEST_F(AgentScriptTest, NamesAndActivationDataUpToTheirLimitsAreSentAndLongerOnesRefused) {
  VOK_CONF_sStaticConfiguration.dwLTScriptTimeOut = 77;
  const DWORD values[AGI_SCRIPT_PARAMETERS] = {1, 2, 3, 4, 0, 6, 7, 8, 9, 10};
  const std::string name64(64, 'n');
  EXPECT_EQ(0, AGI_S_ActivateScript(agentId, (name64 + "x").c_str(), values, nullptr));
  EXPECT_EQ(0, AGI_S_ActivateScript(agentId + 100, "x", values, nullptr));  // no such agent
  scripts->SetAnswer(name64, {3, ""});
  ASSERT_EQ(1, AGI_S_ActivateScript(agentId, name64.c_str(), values, std::string(300, 't').c_str()));
  const std::string data(16384, 'd');
  EXPECT_EQ(0, AGI_S_ActivateLTScript(agentId, data.data(), 16384, 5, "LT_SCRIPT<x>", -1));
  EXPECT_EQ(0, AGI_S_ActivateLTScript(agentId, nullptr, 0, 5, "LT_SCRIPT<x>", -1));
  scripts->Hold("LT_SCRIPT");
  ASSERT_EQ(1, AGI_S_ActivateLTScript(agentId, data.data(), 16383, 5, "LT_SCRIPT<x>", -1));
  // The wrapper: "command line|block", 16,383 bytes in all at most.
  const std::string block(16383 - 7, 'b');
  EXPECT_EQ(0, AGI_S_ActivateAgentScriptWrapper("run.sh", (block + "b").data(), static_cast<DWORD>(block.size() + 1), 9,
                                                agentId, "COMPLETION_SCRIPT", 30));
  ASSERT_EQ(1, AGI_S_ActivateAgentScriptWrapper("run.sh", block.data(), static_cast<DWORD>(block.size()), 9, agentId,
                                                std::string(600, 'A').c_str(), 30));
  ASSERT_TRUE(scripts->WaitRequests(3, 5000));
  const std::vector<qvpeer::PeerScriptRequest> r = scripts->Requests();
  ASSERT_EQ(3u, r.size());
  // 64 characters fill the name field without terminator; the text is cut to 256.
  EXPECT_EQ(qvpeer::Bytes(64, 'n'), r[0].nameField);
  EXPECT_EQ(std::string(256, 't'), r[0].text);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(values[i], r[0].parameters[i]);
  EXPECT_EQ(0x8100u, r[1].code);
  EXPECT_EQ(16383u, r[1].length);
  EXPECT_EQ(std::string(16383, 'd'), r[1].text);
  EXPECT_EQ(5u, r[1].id);
  EXPECT_EQ(77u, r[1].timeOut);  // -1: the configured time-out
  EXPECT_EQ("run.sh|" + block, r[2].text);
  EXPECT_EQ(16383u, r[2].length);
  EXPECT_EQ(30u, r[2].timeOut);
  EXPECT_EQ(std::string(519, 'A'), r[2].name);  // cut, with its terminator
  // The built-in script's reply came back with its status.
  EXPECT_TRUE(WaitFor([] { return TraceHas("AGI_S_ActivateScriptReply - script status [3]"); }, 5000));
}

TEST_F(AgentScriptTest, LongTextRepliesReachTheOwnerOfTheirActivationName) {
  JOB_RECORD_def* restore = StartJob(300, {agentId});
  JOB_RECORD_def* snap = StartJob(301, {agentId});
  snap->sMountInfo.dwScriptPhase = JOB_MOUNT_PHASE_PRE;
  const std::string full(8191, 'o');
  // The restore script's reply goes to the data mover.
  ASSERT_TRUE(scripts->SendLTReply(0, 0, 300, "PRE_VOLUME_RESTORE_SCRIPT", ""));
  ASSERT_TRUE(WaitFor([&] { return !PostedOf(DM_EXECUTION_JOB_RUN_SCRIPT_REPLY).empty(); }, 5000));
  EXPECT_EQ(restore, PostedOf(DM_EXECUTION_JOB_RUN_SCRIPT_REPLY)[0].psJob);
  // The job script's to the job mounts: 8,191 bytes of output are handled,
  // and an output length without its bytes counts as empty.
  ASSERT_TRUE(scripts->SendLTReply(2, 8191, 301, "LT_SCRIPT<anything>", full));
  ASSERT_TRUE(WaitFor([&] { return PostedOf(DM_EXECUTION_JOB_SNAPSHOT_RUN_PRE_SCRIPT_REPLY).size() == 1; }, 5000));
  ASSERT_TRUE(scripts->SendLTReply(2, 100, 301, "LT_SCRIPT", ""));
  ASSERT_TRUE(WaitFor([&] { return PostedOf(DM_EXECUTION_JOB_SNAPSHOT_RUN_PRE_SCRIPT_REPLY).size() == 2; }, 5000));
  EXPECT_EQ(snap, PostedOf(DM_EXECUTION_JOB_SNAPSHOT_RUN_PRE_SCRIPT_REPLY)[1].psJob);
  // 8,192 bytes are dropped.
  ASSERT_TRUE(scripts->SendLTReply(2, 8192, 301, "LT_SCRIPT", full + "o"));
  ASSERT_TRUE(WaitFor([] { return TraceHas("is out of buffer range (dwReplyLength = 8192)"); }, 5000));
  // The policy script's reply gets the whole name; a name nobody owns is dropped.
  ASSERT_TRUE(scripts->SendLTReply(0, 0, 12, "POST_SNAPSHOT_SCRIPT<mail1>", ""));
  ASSERT_TRUE(scripts->SendLTReply(0, 0, 12, "NOT_A_SCRIPT<x>", ""));
  ASSERT_TRUE(WaitFor([] { return TraceHas("unknown activation type job[12]"); }, 5000));
  EXPECT_TRUE(TraceHas("MGR_S_MgrRunPolicyScriptCallBack: End of running [12] policy script type"));
  // A job's script answered by an agent that is not the job's is dropped.
  qvpeer::DiscoveryProfile p;
  p.name = "other";
  Agent& second = Connect(p);
  ASSERT_NE(nullptr, Discovered(second.address));
  qvpeer::ScriptResponder theirs(*second.link);
  ASSERT_TRUE(theirs.SendLTReply(0, 0, 301, "LT_SCRIPT", ""));
  ASSERT_TRUE(theirs.SendLTReply(0, 0, 300, "POST_VOLUME_RESTORE_SCRIPT", ""));
  ASSERT_TRUE(WaitFor([] { return TraceHas("is not an agent of job [300], reply dropped"); }, 5000));
  EXPECT_TRUE(TraceHas("is not an agent of job [301], reply dropped"));
  EXPECT_EQ(2u, PostedOf(DM_EXECUTION_JOB_SNAPSHOT_RUN_PRE_SCRIPT_REPLY).size());
  EXPECT_EQ(1u, PostedOf(DM_EXECUTION_JOB_RUN_SCRIPT_REPLY).size());
  m_agents.clear();  // the links go before their responders
}

TEST_F(AgentScriptTest, AnExchangeLogPurgeReplyUnfreezesTheDatabase) {
  // What the database quiesce end sends: parameter 3 = 5 asks for the unfreeze.
  const DWORD values[AGI_SCRIPT_PARAMETERS] = {6, 7, 8, 5, 0, 44, 500, 0, 1, 0};
  scripts->SetAnswer("purge_log_files2000 start", {0, ""});
  const size_t before = m_agents.back()->link->Commands().size();
  ASSERT_EQ(1, AGI_S_ActivateScript(agentId, "purge_log_files2000 start", values, ";db1;"));
  ASSERT_TRUE(scripts->WaitRequests(1, 5000));
  EXPECT_EQ(";db1;", scripts->Requests()[0].text);
  // The unfreeze (0x624) of database 44 follows the reply.
  qvpeer::TestAgent& link = *m_agents.back()->link;
  ASSERT_TRUE(WaitFor([&] {
    for (const qvpeer::Bytes& c : link.Commands())
      if (c.size() >= qvpeer::kRecordSize && qvpeer::GetBe32(&c[8]) == 0x624 && qvpeer::GetBe32(&c[12]) == 44)
        return true;
    return false;
  }, 5000)) << link.Commands().size() - before;
}

TEST_F(AgentScriptTest, SignatureRepliesReachTheJobOfTheirAgentWithEmptyEntriesCleared) {
  qvpeer::DiscoveryProfile p;
  p.name = "other";
  Agent& second = Connect(p);
  ASSERT_NE(nullptr, Discovered(second.address));
  qvpeer::DiskChannelAgent disks;
  qvpeer::SignatureResponder mine(*m_agents[0]->link, disks), theirs(*second.link, disks);
  StartJob(400, {agentId});
  // An empty entry's status is cleared; the entries lead the payload in host order.
  ASSERT_TRUE(mine.SendReply(400, {{0xFFFFFFFEu, 0, 0, 7}, {5, 0x11223344, 0, 1}}));
  ASSERT_TRUE(WaitFor([&] { return !PostedOf(DM_EXECUTION_JOB_AGENT_CALC_BLOCKS_SIGNATURES_REPLY).empty(); }, 5000));
  const DM_POSTED_MESSAGE_def m = PostedOf(DM_EXECUTION_JOB_AGENT_CALC_BLOCKS_SIGNATURES_REPLY)[0];
  EXPECT_EQ(0xFFFFFFFEu, m.adwWords[0]);
  EXPECT_EQ(0u, m.adwWords[3] & 0xFF);         // the status of entry 0
  EXPECT_EQ(5u, (m.adwWords[3] >> 8) & 0xFF);  // entry 1's block begins at byte 13
  // Another agent's reply, and one for a job that is not active, post nothing.
  ASSERT_TRUE(theirs.SendReply(400, {{5, 1, 0, 1}}));
  ASSERT_TRUE(mine.SendReply(401, {{5, 1, 0, 1}}));
  ASSERT_TRUE(WaitFor([] { return TraceHas("can't find job 401"); }, 5000));
  EXPECT_TRUE(TraceHas("is not an agent of job [400], reply dropped"));
  EXPECT_EQ(1u, PostedOf(DM_EXECUTION_JOB_AGENT_CALC_BLOCKS_SIGNATURES_REPLY).size());
  m_agents.clear();  // the links go before their responders
}

TEST_F(AgentScriptTest, PointInTimeReportsAddEventsOrAbortTheJob) {
  qvpeer::DiscoveryProfile p;
  p.name = "other";
  Agent& second = Connect(p);
  ASSERT_NE(nullptr, Discovered(second.address));
  qvpeer::ScriptResponder theirs(*second.link);
  struct Case {
    DWORD flags;
    const char* event;  // an event text the job gets, or null
    bool aborted;
    int clog5518, clog7537;
  };
  const Case cases[] = {
      {0x4 | 0x200, "QVS5001W", false, 1, 0}, {0x4, "QVS5001W", true, 1, 0},
      {0x8 | 0x400, "QVS7005E", true, 0, 0},  {0x8, "QVS7006E", true, 0, 1},
      {0x8 | 0x200, "QVS7006E", false, 0, 1}, {0x10, "QVS7003E", false, 0, 0},
      {0x20, "QVS7004E", false, 0, 0},        {0x80, "QVS1005I", false, 0, 0},
  };
  DWORD id = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    ClearCustomerLog();
    JOB_RECORD_def* j = StartJob(++id, {agentId});
    // The same report from an agent that is not the job's changes nothing.
    ASSERT_TRUE(theirs.SendPitReplay(c.flags, id));
    ASSERT_TRUE(scripts->SendPitReplay(c.flags, id));
    const std::string event = c.event;
    ASSERT_TRUE(WaitFor([&] {
      for (const std::string& e : TestJobEvents(j))
        if (e.find(event) != std::string::npos) return true;
      return false;
    }, 5000));
    // The abort is posted after the event is added: wait for it too.
    const auto aborts = [&] {
      size_t n = 0;
      for (const DM_POSTED_MESSAGE_def& m : PostedOf(DM_EXECUTION_JOB_JOB_ABORT)) n += m.dwFirstWord == id;
      return n;
    };
    if (c.aborted) WaitFor([&] { return aborts() == 1; }, 5000);
    EXPECT_EQ(c.aborted ? 1u : 0u, aborts());
    if (c.flags == 0x4) { EXPECT_EQ(AGI_PIT_EVENT_TIMED_OUT, Reason(j)); }
    EXPECT_EQ(c.clog5518, CountClog("5518"));
    EXPECT_EQ(c.clog7537, CountClog("7537"));
    EXPECT_EQ(1u, TestJobEvents(j).size());
  }
  EXPECT_TRUE(TraceHas("is not an agent of job [501], report"));
  m_agents.clear();
}

TEST_F(AgentScriptTest, ARestoreScriptOnTheAgentsNamesTheTargetAndItsReplyReachesTheRestore) {
  Group();
  snprintf(policy.sScripts[4].szName, sizeof policy.sScripts[4].szName, "restore.sh");
  policy.sScripts[4].iBriskClientsUse = 1;
  JOB_RECORD_def* j = StartJob(600, {agentId});
  j->eType = JOB_TYPE_RESTORE;
  j->psPolicy = &policy;
  j->iPolicyID = policy.iID;
  j->dwBaseJobID = volF;  // the restore's target volume
  scripts->SetAnswer("PRE_VOLUME_RESTORE_SCRIPT", {0, "done\n"});
  DM_MESSAGE_def m{};
  m.psJob = j;
  m.dwJobID = j->Id;
  m.dwCommand = DM_EXECUTION_JOB_RUN_SCRIPT;
  const DWORD type = 4;
  memcpy(m.abPayload, &type, sizeof type);
  ASSERT_EQ(1, DM_JOB_RunScript(&m));
  ASSERT_TRUE(scripts->WaitRequests(1, 5000));
  const qvpeer::PeerScriptRequest r = scripts->Requests()[0];
  EXPECT_EQ("PRE_VOLUME_RESTORE_SCRIPT", r.name);
  EXPECT_EQ(600u, r.id);
  EXPECT_EQ(90u, r.timeOut);
  EXPECT_EQ(0, r.text.rfind("restore.sh|", 0)) << r.text;
  EXPECT_NE(std::string::npos, r.text.find(std::string("SCRIPT_PARAM_VOLUME_MOUNT_POINT") + '\0' + "<F:>")) << r.text;
  // The agent's reply goes through the data mover's script callback to the restore.
  ASSERT_TRUE(WaitFor([&] { return !PostedOf(DM_EXECUTION_JOB_RUN_SCRIPT_REPLY).empty(); }, 5000));
  const DM_POSTED_MESSAGE_def reply = PostedOf(DM_EXECUTION_JOB_RUN_SCRIPT_REPLY)[0];
  EXPECT_EQ(j, reply.psJob);
  EXPECT_EQ(4u, reply.adwWords[0]);
  EXPECT_EQ(0u, reply.adwWords[1]);
  // A restore without agents runs nothing and fails at once.
  JOB_RECORD_def* lone = StartJob(601, {});
  lone->eType = JOB_TYPE_RESTORE;
  lone->psPolicy = &policy;
  m.psJob = lone;
  m.dwJobID = lone->Id;
  EXPECT_EQ(0, DM_JOB_RunScript(&m));
}

}  // namespace
