// Stand-ins until the COW synchroniser and the agent commands of
// copy-on-write control land: copy-on-write for a job without agents. The
// start and each refine are answered at once (0x1500, 0x1504) and no agent
// is told anything; a stop is not sent, so the data mover takes it as
// answered.
#include "cow/CowControl.h"

#include "datamover/DM.h"
#include "datamover/DmCow.h"
#include "datamover/DmPost.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"

#include <cstring>

namespace {

JOB_RECORD_def* ActiveJob(DWORD dwJobID) {
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_RECORD_def* j = JOB_S_GetActiveJobByID(dwJobID);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return j;
}

}  // namespace

int COW_SYNC_S_StartCow(DWORD dwJobID, FS_VOLUME_INFO_def*, DWORD, QWORD, QWORD, DWORD) {
  JOB_RECORD_def* j = ActiveJob(dwJobID);
  if (!j) return 0;
  BYTE payload[DM_MESSAGE_PAYLOAD_SIZE] = {};
  DM_COW_START_REPLY_PAYLOAD_def reply{};
  reply.dwJobID = dwJobID;
  memcpy(payload, &reply, sizeof reply);
  return DM_S_PostMessage(j, DM_EXECUTION_JOB_AGENT_START_COW_REPLY, payload, 0);
}

int COW_SYNC_S_RefineCOW(DWORD dwJobID, FS_VOLUME_INFO_def*, QWORD, QWORD, QWORD, QWORD) {
  JOB_RECORD_def* j = ActiveJob(dwJobID);
  if (!j) return 0;
  BYTE payload[DM_MESSAGE_PAYLOAD_SIZE] = {};
  memcpy(payload, &dwJobID, sizeof dwJobID);
  return DM_S_PostMessage(j, DM_EXECUTION_JOB_AGENT_REFINE_COW_REPLY, payload, 0);
}

int AGI_S_StopCOW(DWORD, DWORD, DWORD, DWORD) { return 0; }
