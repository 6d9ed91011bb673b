// A job manager started on a private root: the file store with one folder
// location, the history database, the in-progress and state files of the
// data folder, the manager's locks and the job manager's start-up.
#pragma once

#include "foundation/CrashDump.h"
#include "foundation/TableIndex.h"
#include "jobs/JOB.h"
#include "jobs/JobFlags.h"
#include "jobs/JobIndex.h"
#include "jobs/JobLocationList.h"
#include "manager/MGR.h"
#include "manager/MgrChainLocks.h"
#include "manager/MgrCyclic.h"
#include "manager/MgrJobs.h"
#include "platform/mlWin.h"
#include "repository/RepositoryFixture.h"
#include "service/CLog.h"
#include "service/ExternalNotification.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace jobs_test {

// Polls the condition for up to a minute: under a sanitizer on a loaded
// machine one pass of a writer thread can take seconds.
template <typename F>
bool Eventually(F f) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The customer log's entries (their identifiers) from StartCustomerLog on.
struct CustomerLogRecord {
  std::mutex lock;
  std::vector<std::string> ids;
  std::vector<std::string> lines;
};
inline CustomerLogRecord& CustomerLog() {
  static CustomerLogRecord& r = *new CustomerLogRecord;
  return r;
}
inline void StartCustomerLog() {
  // A fixture may have started it already; a second start would leave the
  // first one's lock behind.
  if (!CLOG_flCustomerLogInitialized) {
    ASSERT_EQ(1, CLOG_S_Init());
  }
  CLOG_flEnabled = 1;
  {
    std::lock_guard<std::mutex> g(CustomerLog().lock);
    CustomerLog().ids.clear();
    CustomerLog().lines.clear();
  }
  CLOG_pfnExternalNotification = [](int, const char* line, const char* id, void*, int) {
    std::lock_guard<std::mutex> g(CustomerLog().lock);
    CustomerLog().ids.push_back(id ? id : "");
    CustomerLog().lines.push_back(line ? line : "");
    return 1;
  };
}
inline void StopCustomerLog() { CLOG_pfnExternalNotification = nullptr; }
// How many entries carry the message number.
inline int CustomerLogCount(const std::string& number) {
  std::lock_guard<std::mutex> g(CustomerLog().lock);
  int n = 0;
  for (const std::string& id : CustomerLog().ids) n += id.find(number) != std::string::npos;
  return n;
}

// The entries' lines in order.
inline std::vector<std::string> CustomerLogLines() {
  std::lock_guard<std::mutex> g(CustomerLog().lock);
  return CustomerLog().lines;
}

// The install folder of the registry stand-in ("InstallPath").
inline void SetInstallPath(const std::string& path) {
  HKEY key = nullptr;
  ASSERT_EQ(0, ml_RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Hadrel\\Quorvane", 0, nullptr, 0, KEY_ALL_ACCESS,
                                 nullptr, &key, nullptr));
  ASSERT_EQ(0, ml_RegSetValueEx(key, "InstallPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                                static_cast<DWORD>(path.size() + 1)));
  ml_RegCloseKey(key);
}

// The chain operation locks as the manager's start-up makes them (once per
// process); the rules are the caller's.
inline void StartChainLockTable() {
  static std::once_flag once;
  std::call_once(once, [] {
    MEM_S_CreateMEMPool(&MGR_sChainOperationLockingMemoryPool, sizeof(MGR_CHAIN_OPERATION_LOCK), 20, 5,
                        "MGR_sChainOperationLockingMemoryPool");
    MGR_hChainOperationLockProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    InitializeHeadList(&MGR_sChainOperationLockingList);
  });
}

class JobTest : public repository_test::RepositoryTest {
 public:
  void SetUp() override {
    RepositoryTest::SetUp();
    ASSERT_EQ(1, TBLINDX_S_Init());
    if (!MGR_hConfigurationFilesProtectionSemaphore) MGR_hConfigurationFilesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    if (!MGR_hJobQueuesProtectionSemaphore) MGR_hJobQueuesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    data = DataFolder();
    snprintf(szFilesPath, sizeof szFilesPath, "%s", data.c_str());
    snprintf(szMGRInprogress, sizeof szMGRInprogress, "%s/inprogress.txt", data.c_str());
    snprintf(szMGRState, sizeof szMGRState, "%s/state.txt", data.c_str());
    MGR_S_ResetInstallTxt();  // an install record without markers: the files are made on first use
    location = AddFolder("D:\\repo");
    ASSERT_NE(0u, location);
    MGR_S_ClearAbortedPendingRetryJobsList();
  }
  void TearDown() override {
    JOB_S_Stop();
    // A job event or a customer-log line may have started the notifier.
    EXTERNAL_NOTIFICATION_S_Stop();
    RepositoryTest::TearDown();
  }
  // A new snapshot job of policy 5 (schedule 6, volume group 4) on volume 0x1a2b.
  static JOB_RECORD_def* Snapshot(DWORD id, DWORD state = JOB_STATE_NEW) {
    JOB_RECORD_def* j = JOB_S_AllocateJOBMemory();
    j->Id = id;
    j->eType = JOB_TYPE_SNAPSHOT;
    j->eSubType = JOB_SUB_TYPE_FULL;
    j->eState = state;
    j->iPolicyID = 5;
    j->iScheduleID = 6;
    j->iVolumeGroupID = 4;
    j->dwVolumeSignature = j->dwVolumeID = 0x1a2b;
    j->iStartTime = 1700000000;
    j->iCompletionTime = 1700000100;
    j->dwNextMegaBlock = 1;
    j->dwPolicyRunTime = 0x65000000;
    j->sDataMoverB.dwEnableSoftMirror = 0;
    snprintf(j->szClassUserFriendlyName, sizeof j->szClassUserFriendlyName, "Signature 0x1a2b on host7 VolLetter C:");
    snprintf(j->szJobName, sizeof j->szJobName, "Nightly");
    snprintf(j->szClientName, sizeof j->szClientName, "host7");
    snprintf(j->szPolicyName, sizeof j->szPolicyName, "Servers");
    snprintf(j->szJobLocationSizes, sizeof j->szJobLocationSizes, "%s", "");
    return j;
  }
  // Puts the record into the active queue.
  static void Activate(JOB_RECORD_def* j) {
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    JOB_S_InsertActiveJob(j);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  }
  static void Release(JOB_RECORD_def* j) {
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    JOB_S_RemoveJobFromQueues(j);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    JOB_S_FreeJOBMemory(j);
  }
  // One section of a configuration text, from its title line to the next title.
  static std::string Section(const std::string& text, const std::string& title) {
    size_t at = text.find("[" + title + "]\n");
    if (at == std::string::npos) return "";
    size_t end = text.find("\n[", at + 1);
    return text.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  }
  std::string InProgress() const { return ReadWholeFile(data + "/inprogress.txt"); }
  std::string data;
  DWORD location = 0;
};

}  // namespace jobs_test
