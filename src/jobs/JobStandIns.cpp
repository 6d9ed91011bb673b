// The stop flag of the job manager's threads.
#include "jobs/JOB.h"

#include "platform/KernelObjects.h"
#include "repository/RepFsiStore.h"
#include "repository/ReplibListMgr.h"
#include "foundation/EventLog.h"

#include <atomic>
#include <cstdio>

namespace {
// Stored with release and loaded with acquire order, so a thread that sees the stop also sees what
// the stopping thread wrote before setting it.
std::atomic<bool> g_flStop{false};
}  // namespace

void JOB_StandInThreadsRun(void) { g_flStop.store(false, std::memory_order_release); }

void JOB_StandInThreadsStop(void) { g_flStop.store(true, std::memory_order_release); }

int JOB_StandInThreadsStopping(void) { return g_flStop.load(std::memory_order_acquire) ? 1 : 0; }
