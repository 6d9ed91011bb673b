// The manager's reaction to an overflowing message queue. Until the job
// manager exists there is no snapshot job to abort: the overflow is logged
// and no abort is decided.
#include "foundation/MsgQ.h"
#include "foundation/MsgQPriority.h"
#include "manager/MGR.h"
#include "service/EventLog.h"

int MGR_S_MSGQResourcesExceeded(void* pQueue, void* pMessage, int iKind) {
  (void)pMessage;
  if (!pQueue) return 0;
  const char* name = iKind == 1 ? static_cast<MSGQPRIORITY_def*>(pQueue)->szName : static_cast<MSGQ_def*>(pQueue)->szName;
  EVENT_LOG_TRACE(14, MGR, "MGR_S_MSGQResourcesExceeded: message queue [%s] is over its limit\n", name);
  return 0;
}
