// Later parts of the job manager that the start-up calls, with the least
// behaviour: the retention thread, which only drains its queue, and the stop
// flag of the job manager's threads.
#include "jobs/JOB.h"

#include "platform/KernelObjects.h"
#include "repository/RepFsiStore.h"
#include "repository/ReplibListMgr.h"
#include "service/EventLog.h"

#include <atomic>
#include <cstdio>

namespace {
std::atomic<bool> g_flStop{false};

void Drain(MSGQ_def** ppQueue) {
  while (!g_flStop.load(std::memory_order_acquire)) {
    void* message = *ppQueue ? MSGQ_S_GetMessage(*ppQueue, 0) : nullptr;
    if (message)
      MSGQ_S_FreeMessage(*ppQueue, message);
    else
      Sleep(100);
  }
}
}  // namespace

void JOB_RetentionPolicyCyclic(void*) { Drain(&JOB_sRetentionPolicyMessageQueue); }

void JOB_StandInThreadsRun(void) { g_flStop.store(false, std::memory_order_release); }

void JOB_StandInThreadsStop(void) { g_flStop.store(true, std::memory_order_release); }

int JOB_StandInThreadsStopping(void) { return g_flStop.load(std::memory_order_acquire) ? 1 : 0; }
