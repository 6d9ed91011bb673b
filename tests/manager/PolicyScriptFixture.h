// Policy scripts run on the server: the job manager with the customer log,
// the script launcher, the install's common scripts folder
// ("<install>server/Scripts/") and one running policy (ID 7) in the
// policies' list, whose script slots a test fills.
#pragma once

#include "jobs/JobFixture.h"

#include "foundation/ScriptLauncher.h"
#include "manager/MgrConfLists.h"
#include "manager/MgrPolicyScripts.h"

#include <filesystem>
#include <string>

namespace jobs_test {

class PolicyScriptFixture : public JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    ASSERT_EQ(1, JOB_S_Init());
    StartCustomerLog();
    ASSERT_EQ(1, SCRIPT_LAUNCHER_S_Init());
    ASSERT_EQ(1, SCRIPT_LAUNCHER_SetFilesPath(data.c_str()));
    install = root / "install/";
    scripts = install + "server/Scripts/";
    std::filesystem::create_directories(scripts);
    SetInstallPath(install);
    if (!MGR_sActionItemsList.Flink) InitializeHeadList(&MGR_sActionItemsList);
    policy = new MGR_ACTION_ITEM_def{};
    policy->iID = 7;
    policy->iScriptsTimeout = 60;
    policy->dwState = MGR_ACTION_ITEM_STATE_RUNNING;
    InitializeHeadList(&policy->sJobIDs);
    InitializeHeadList(&policy->sClassIDs);
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    InsertHeadList(&MGR_sActionItemsList, &policy->sLink);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  }
  void TearDown() override {
    SCRIPT_LAUNCHER_S_Stop();
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    RemoveEntryList(&policy->sLink);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    delete policy;
    MGR_S_FreePolicyScriptSemaphores();
    StopCustomerLog();
    JobTest::TearDown();
  }
  // Names the script of a slot, to run on the server or (onAgents 1) on the agents.
  void Slot(DWORD type, const char* name, int onAgents = 0) {
    snprintf(policy->sScripts[type].szName, sizeof policy->sScripts[type].szName, "%s", name);
    policy->sScripts[type].iBriskClientsUse = onAgents;
  }
  std::string install, scripts;
  MGR_ACTION_ITEM_def* policy = nullptr;
};

}  // namespace jobs_test
