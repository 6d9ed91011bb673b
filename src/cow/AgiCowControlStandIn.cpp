// Stand-in until the monitor-control commands reach the agents: every job is
// treated as a job without agents, whose start and refine are answered at
// once (the start with 0x1500 to the data mover, the refine as a real reply
// to the synchroniser), each with the job ID in word 0 of the payload and no
// user information.
#include "cow/AgiCowControl.h"

#include "cow/CowSync.h"
#include "datamover/DM.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"
#include "service/EventLog.h"
#include "volumes/FS.h"

#include <cstring>

namespace {

// The active job with that ID, or null (the caller holds the job-queues lock).
JOB_RECORD_def* ActiveJob(DWORD dwJobID) {
  JOB_RECORD_def* j = JOB_S_GetActiveJobByID(dwJobID);
  return j && j->Id == dwJobID ? j : nullptr;
}

bool JobIsActive(DWORD dwJobID) {
  if (!MGR_hJobQueuesProtectionSemaphore) return false;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  const bool active = ActiveJob(dwJobID) != nullptr;
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  if (!active) EVENT_LOG_TRACE(8, AGI, "AGI_SendMonitorCtrl: can't find Job [%X] info\n", dwJobID);
  return active;
}

DWORD VolumeSignature(const FS_VOLUME_INFO_def* v) { return v ? v->dwVolumeSignature : 0; }

}  // namespace

int AGI_S_StartCOW(DWORD dwJobID, FS_VOLUME_INFO_def* psVolumeInfo, DWORD dwPriority, QWORD qwStartSector,
                   QWORD qwLength, DWORD dwBaseJobID) {
  (void)dwPriority;
  EVENT_LOG_TRACE(4, AGI, "JOB%d: Starting COW on volume 0x%x, from sector %d, length %d sectors, based on JOB%d\n",
                  static_cast<int>(dwJobID), VolumeSignature(psVolumeInfo), static_cast<int>(qwStartSector),
                  static_cast<int>(qwLength), static_cast<int>(dwBaseJobID));
  BYTE payload[DM_MESSAGE_PAYLOAD_SIZE] = {};
  memcpy(payload, &dwJobID, sizeof dwJobID);
  int posted = 0;
  if (MGR_hJobQueuesProtectionSemaphore) {
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    JOB_RECORD_def* j = ActiveJob(dwJobID);
    if (j) posted = DM_S_PostMessage(j, DM_EXECUTION_JOB_AGENT_START_COW_REPLY, payload, 0) ? 1 : -1;
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  }
  if (posted == 0) EVENT_LOG_TRACE(8, AGI, "AGI_SendMonitorCtrl: can't find Job [%X] info\n", dwJobID);
  if (posted < 0) EVENT_LOG_TRACE(8, AGI, "AGI_S_MonitorCtrlReply: error in DM_S_PostMessage\n");
  if (posted <= 0) {
    EVENT_LOG_TRACE(16, AGI, "AGI_S_StartCOW: Failed AGI_SendMonitorCtrl on JOB [%d]\n", static_cast<int>(dwJobID));
    return 0;
  }
  return 1;
}

int AGI_S_RefineCOW(DWORD dwJobID, FS_VOLUME_INFO_def* psVolumeInfo, QWORD qwStartSector, QWORD qwLength) {
  EVENT_LOG_TRACE(4, AGI, "Refining COW on JOB%d volume 0x%x, from sector %d, length %d sectors\n",
                  static_cast<int>(dwJobID), VolumeSignature(psVolumeInfo), static_cast<int>(qwStartSector),
                  static_cast<int>(qwLength));
  if (!JobIsActive(dwJobID)) {
    EVENT_LOG_TRACE(16, AGI, "AGI_S_RefineCOW: Failed AGI_SendMonitorCtrl on JOB [%d]\n", static_cast<int>(dwJobID));
    return 0;
  }
  BYTE payload[DM_MESSAGE_PAYLOAD_SIZE] = {};
  memcpy(payload, &dwJobID, sizeof dwJobID);
  return COW_SYNC_S_RefineCOWReply(dwJobID, qwStartSector, qwLength, payload, 0);
}
