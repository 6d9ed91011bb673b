// Later parts of the job manager that the start-up and the in-progress
// reload call, with the least behaviour: the per-location sizes, the
// failed-to-delete list, the removal of a job's repository folder, and the
// show-until and retention threads, which only drain their queues.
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

int JOB_RemoveFailedToBeDeletedJobs(void) { return 1; }

int JOB_S_RemoveJobDirectoryFromRepository(DWORD dwJobID, int flRemoveEvents, int, const char*, int, int, int) {
  char dir[32];
  snprintf(dir, sizeof dir, "JOB%u", static_cast<unsigned>(dwJobID));
  if (flRemoveEvents) JOB_S_RemoveEventsFile(dwJobID);
  // Without a location list there is no repository folder.
  if (!REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore || !REP_FSI_S_DoesDirectoryExistInRepository(dir))
    return 1;
  REP_FSI_S_RemoveSubDirectoriesInRepository(dir, 1);
  if (!REP_FSI_S_DoesDirectoryExistInRepository(dir)) return 1;
  EVENT_LOG_TRACE(14, JOB, "JOB_S_RemoveJobDirectoryFromRepository: Can't remove [%s]\n", dir);
  return 0;
}

void JOB_UpdateShowUntilCyclic(void*) { Drain(&JOB_sUpdateShowUntilMessageQueue); }

void JOB_RetentionPolicyCyclic(void*) { Drain(&JOB_sRetentionPolicyMessageQueue); }

void JOB_StandInThreadsRun(void) { g_flStop.store(false, std::memory_order_release); }

void JOB_StandInThreadsStop(void) { g_flStop.store(true, std::memory_order_release); }
