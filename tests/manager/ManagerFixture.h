// Test support for the manager: its start-up made once for a suite (threads
// idle while start-up is not completed) and a rooted fixture whose "conf.txt"
// and state file lie in the test's root.
#pragma once

#include "admin/KzCli.h"
#include "admin/UpdateStatus.h"
#include "common/TestRoot.h"
#include "manager/MGR.h"
#include "manager/MgrConfLists.h"
#include "manager/MgrCyclic.h"
#include "service/ConfFixture.h"
#include "service/GeneralConf.h"
#include "volumes/VM.h"

#include <gtest/gtest.h>

#include <string>

inline std::string ManagerFixture(const std::string& name) {
  return std::string(QV_TESTS_DIR) + "/fixtures/manager/" + name;
}

// The manager's start-up for a suite, with the general configuration's
// defaults the samples expect (its threads idle while start-up is not
// completed).
inline void StartManagerForSuite() {
  InitConfModules();
  ASSERT_EQ(VM_S_Init(), 1);
  ASSERT_EQ(MGR_S_Init(), 1);
  VOK_CONF_sStaticConfiguration.dwTimeInSecondsBeforeCleanup = 1209600;
  VOK_CONF_sStaticConfiguration.dwDefaultPolicyScriptsTimeout = 600;
}

// "conf.txt" and the state file in the test's root. The state file exists,
// as start-up leaves it (a guarded open of a missing one waits two seconds
// and fails).
inline void PlaceManagerFiles(const TestRoot& root) {
  snprintf(szMGRConf, sizeof szMGRConf, "%s", (root / "conf.txt").c_str());
  snprintf(szMGRState, sizeof szMGRState, "%s", (root / "state.txt").c_str());
  WriteWholeFile(szMGRState,
                 "\xEF\xBB\xBF" "Configuration file version 06.XX (Torvil Ltd.)\n[Object information]\nGUID\t=\t1\n");
}

// An administrative client's session of the tests: its update mask shows the
// categories raised since the last look.
constexpr DWORD kTestSessionAddress = 0x0100007F;
constexpr WORD kTestSessionPort = 4000;
inline void OpenTestSession() {
  ASSERT_EQ(InitJavaClientInfo(), 1);
  AddNewJavaClientInfo(kTestSessionAddress, kTestSessionPort, 1);  // kept when open already
}
// The categories raised since the last call, a bit per category.
inline DWORD TakeUpdateMask() { return GetUpdateStatusMaskByIP(kTestSessionAddress, kTestSessionPort); }

class ManagerTest : public RootedTest {
 protected:
  static void SetUpTestSuite() { StartManagerForSuite(); }
  static void TearDownTestSuite() { MGR_S_Stop(); }
  void SetUp() override { PlaceManagerFiles(root); }
  void TearDown() override {
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    MGR_CleanJobsList();
    MGR_CleanClassesList();
    for (LIST_ENTRY* e = MGR_sActionItemsList.Flink; e != &MGR_sActionItemsList; e = e->Flink)
      CONTAINING_RECORD(e, MGR_ACTION_ITEM_def, sLink)->dwState = MGR_ACTION_ITEM_STATE_SCHEDUALED;
    MGR_CleanActionItemsList();
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  }
  // Writes the sample "conf.txt", with one text replaced when asked.
  void WriteConf(const std::string& from = "", const std::string& to = "") {
    std::string text = ReadWholeFile(ManagerFixture("conf.txt"));
    if (!from.empty()) {
      size_t at = text.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      text.replace(at, from.size(), to);
    }
    WriteWholeFile(szMGRConf, text);
  }
  void LoadAll() {
    ASSERT_EQ(MGR_UpdateJobList(), 1);
    ASSERT_EQ(MGR_UpdateClassList(), 1);
    ASSERT_EQ(MGR_UpdateActionItemsList(), 1);
  }
};
