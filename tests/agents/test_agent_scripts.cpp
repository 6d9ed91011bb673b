// Script requests that reach a test agent's registry entry: the Exchange log
// purge that follows a policy run, and a policy script run on the agents
// that hold the policy's volumes.
#include "AgiFixture.h"

#include "agents/AgiScripts.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"
#include "manager/MgrConfLists.h"
#include "manager/MgrJobs.h"
#include "manager/MgrPolicyScripts.h"

#include <algorithm>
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
    AGI_S_ClearScriptRequests();
    AGI_S_SetScriptRequestResult(1);
    qvpeer::DiscoveryProfile p;
    p.name = "mail1";
    p.disks = {{kDisk, 4194304, 261, 255, 63, 0, "/dev/sdc"}};
    p.volumes = {{"E:", kDisk, 2048, 1000000}, {"F:", kDisk, 1002048, 1000000}};
    ASSERT_NE(nullptr, Discovered(Connect(p).address));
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
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    AgiTest::TearDown();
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
  std::vector<AGI_SCRIPT_REQUEST_def> sent = AGI_S_GetScriptRequests();
  ASSERT_EQ(3u, sent.size());
  size_t names = 0;
  for (const AGI_SCRIPT_REQUEST_def& r : sent) {
    EXPECT_EQ("purge_log_files55 start", r.sName);
    EXPECT_LE(r.sText.size() + 1, 256u);
    EXPECT_EQ(';', r.sText.front());
    EXPECT_EQ(';', r.sText.back());
    EXPECT_EQ(6u, r.adwParameters[0]);
    EXPECT_EQ(40u, r.adwParameters[6]);
    names += static_cast<size_t>(std::count(r.sText.begin(), r.sText.end(), ';')) - 1;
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
  EXPECT_TRUE(AGI_S_GetScriptRequests().empty());
  EXPECT_TRUE(IsListEmpty(&list));
}

TEST_F(AgentScriptTest, AnAgentScriptForTwoVolumesOfOneAgentIsOneRequest) {
  Group();
  snprintf(policy.sScripts[0].szName, sizeof policy.sScripts[0].szName, "pre.sh");
  policy.sScripts[0].iBriskClientsUse = 1;
  ASSERT_EQ(1, MGR_S_MgrRunPolicyScript(&policy, 0, 1, "<a|17|b>"));
  std::vector<AGI_SCRIPT_REQUEST_def> sent = AGI_S_GetScriptRequests();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("PRE_PIT_SCRIPT_IMIDIATE<a|17|b>", sent[0].sName);
  EXPECT_EQ(12u, sent[0].dwJobID);
  EXPECT_EQ(90, sent[0].iTimeOut);
  const std::string volumes = "SCRIPT_PARAM_LIST_OF_COMPANIAN_VOLUMES";
  size_t at = sent[0].sText.find(volumes);
  ASSERT_NE(std::string::npos, at);
  const std::string value = sent[0].sText.c_str() + at + volumes.size() + 1;
  EXPECT_TRUE(value == "<E:><F:>" || value == "<F:><E:>") << value;
  EXPECT_EQ(1u, policy.dwRunningScripts);
  // An agent that is gone: no agents, nothing sent.
  AGI_S_ClearScriptRequests();
  m_agents.clear();
  ASSERT_TRUE(WaitFor([] { return !AGI_S_IsAgentConnected("mail1"); }, 5000));
  EXPECT_EQ(0, MGR_S_MgrRunPolicyScript(&policy, 0, 1, nullptr));
  EXPECT_TRUE(AGI_S_GetScriptRequests().empty());
}

}  // namespace
