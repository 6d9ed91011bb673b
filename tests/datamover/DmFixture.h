// The data mover's engine started on a private root: the trace log, the
// queues, the job-queues lock and "tDM", with handlers that record what
// they see and a gate that holds "tDM" inside a handler.
#pragma once

#include "datamover/DM.h"
#include "foundation/Date.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"
#include "service/GeneralConf.h"
#include "common/LogFixture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace dm_test {

// What a recording handler saw of one message.
struct Seen {
  DWORD dwCommand;
  DWORD dwCounter;
  DWORD dwJobID;
  DWORD dwFirstWord;
  LONGLONG llNow;  // the "now" source when it ran
  DWORD dwSlow;    // DM_dwSlowDMOperation when it ran
};

inline std::mutex g_seenLock;
inline std::vector<Seen> g_seen;
inline std::mutex g_gateLock;
inline std::condition_variable g_gateSignal;
inline bool g_gateOpen = true;
inline bool g_gateReached = false;

inline int Record(DM_MESSAGE_def* m) {
  DWORD w;
  memcpy(&w, m->abPayload, sizeof w);
  std::lock_guard<std::mutex> g(g_seenLock);
  g_seen.push_back({m->dwCommand, m->dwMessageCounter, m->dwJobID, w, DATE_S_GetNowInMilisecs(),
                    DM_dwSlowDMOperation.load()});
  return 1;
}

// Records, then waits while the gate is closed.
inline int Gate(DM_MESSAGE_def* m) {
  Record(m);
  std::unique_lock<std::mutex> g(g_gateLock);
  g_gateReached = true;
  g_gateSignal.notify_all();
  g_gateSignal.wait(g, [] { return g_gateOpen; });
  return 1;
}

inline std::vector<Seen> SeenSoFar() {
  std::lock_guard<std::mutex> g(g_seenLock);
  return g_seen;
}

inline bool WaitFor(const std::function<bool()>& f, int ms = 10000) {
  for (int i = 0; i < ms / 5; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

inline size_t SeenCount() { return SeenSoFar().size(); }

// A job's abort reason, read under the job-queues lock that its writers hold.
inline INT AbortReason(const JOB_RECORD_def* j) {
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  const INT reason = j->iAbortReason;
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return reason;
}

// The injected clock.
inline std::atomic<LONGLONG> g_now{0};
inline LONGLONG FakeNow() { return g_now.load(); }

class DmTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    if (!MGR_hJobQueuesProtectionSemaphore) MGR_hJobQueuesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    if (!MGR_hConfigurationFilesProtectionSemaphore)
      MGR_hConfigurationFilesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    if (!DM_sMessageQueue) VOK_CONF_sStaticConfiguration.dwDMSize = dmSize;
    {
      std::lock_guard<std::mutex> g(g_seenLock);
      g_seen.clear();
    }
    g_gateOpen = true;
    g_gateReached = false;
    MGR_flResetAppliance = 0;
    ASSERT_EQ(1, DM_S_Init());
  }
  void TearDown() override {
    OpenGate();
    DM_S_Stop();
    for (DWORD c = 0; c <= DM_LAST_INDEXED_CODE; ++c)
      if (DM_szCommandsNumberPerIndex[c] >= 0) DM_S_RegisterHandler(c, nullptr);
    DATE_S_SetNowSource(nullptr);
    MGR_flResetAppliance = 0;
    DM_dwSlowDMOperation = 0;
    for (JOB_RECORD_def* j : jobs) {
      M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
      if (j->dwQueueMark) JOB_S_RemoveJobFromQueues(j);
      M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
      delete j;
    }
    LoggingTest::TearDown();
  }
  // A zeroed record (not from the job pool), in the active queue when asked.
  JOB_RECORD_def* NewJob(DWORD id, DWORD state = JOB_STATE_RUNNING, bool active = true) {
    auto* j = new JOB_RECORD_def();
    for (LIST_ENTRY* l : {&j->sQueueLink, &j->sEventsList, &j->sAgentsList, &j->sCOWInReadProtectedBlocks,
                          &j->sDataMoverList, &j->sRefineList, &j->sSecondDataMoverList, &j->sDatabasesList})
      InitializeHeadList(l);
    j->Id = id;
    j->eState = state;
    j->eType = JOB_TYPE_SNAPSHOT;
    j->eSubType = JOB_SUB_TYPE_FULL;
    j->iAbortReason = JOB_ABORT_REASON_NONE;
    if (active) {
      M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
      JOB_S_InsertActiveJob(j);
      M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    }
    jobs.push_back(j);
    return j;
  }
  // Holds "tDM" inside the gate handler of 0x102 (posted here).
  void CloseGate() {
    {
      std::lock_guard<std::mutex> g(g_gateLock);
      g_gateOpen = false;
      g_gateReached = false;
    }
    DM_S_RegisterHandler(DM_EXECUTION_JOB_JOB_CHECK_ZOMBI_JOBS, Gate);
    ASSERT_EQ(1, DM_S_PostMessage(nullptr, DM_EXECUTION_JOB_JOB_CHECK_ZOMBI_JOBS, nullptr, 0));
    std::unique_lock<std::mutex> g(g_gateLock);
    ASSERT_TRUE(g_gateSignal.wait_for(g, std::chrono::seconds(10), [] { return g_gateReached; }));
  }
  void OpenGate() {
    std::lock_guard<std::mutex> g(g_gateLock);
    g_gateOpen = true;
    g_gateSignal.notify_all();
  }
  static BYTE* Payload(BYTE (&p)[DM_MESSAGE_PAYLOAD_SIZE], DWORD w0, DWORD w1 = 0) {
    memset(p, 0, sizeof p);
    memcpy(p, &w0, 4);
    memcpy(p + 4, &w1, 4);
    return p;
  }

  INT dmSize = 30000;
  std::vector<JOB_RECORD_def*> jobs;
};

}  // namespace dm_test
