#include "jobs/JobShowUntil.h"

#include "foundation/MsgQ.h"
#include "jobs/JOB.h"
#include "service/EventLog.h"

int JOB_S_UpdateShowUntilForChain(DWORD dwPolicyID, DWORD dwVolumeSignature) {
  MSGQ_def* queue = JOB_sUpdateShowUntilMessageQueue;
  auto* m = queue ? static_cast<JOB_SHOW_UNTIL_MESSAGE_def*>(MSGQ_S_GetChunkForMessage(queue)) : nullptr;
  if (!m) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_UpdateShowUntilForChain: Can't allocate new message for Action Item [%d], volume 0x%x\n",
                    static_cast<int>(dwPolicyID), dwVolumeSignature);
    return 0;
  }
  m->dwPolicyID = dwPolicyID;
  m->dwVolumeSignature = dwVolumeSignature;
  if (!MSGQ_S_PostMessage(queue, m, 0)) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_UpdateShowUntilForChain: Can't post the message of Action Item [%d], volume 0x%x\n",
                    static_cast<int>(dwPolicyID), dwVolumeSignature);
    MSGQ_S_FreeMessage(queue, m);
    return 0;
  }
  return 1;
}
