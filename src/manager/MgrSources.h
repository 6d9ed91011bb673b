// What the disaster-recovery manager and the heart-beat read of the job and
// manager subsystems (the job table, the configuration lists, the chain
// locks, the schedule search), registered by the server's start-up.
#pragma once

#include "platform/WinTypes.h"

// Registers the server's sources with both modules.
void MGR_S_RegisterDrAndHeartBeatSources(void);
// The start-up steps of the two modules: the sources, then the module's start.
int MGR_S_DrManagerStep(void);
int MGR_S_HeartBeatStep(void);
// The disaster-recovery base job of a chain: newest first, the smallest job
// ID of its completed snapshots down to the first one shown until 100 or
// less; 0 for none.
DWORD MGR_S_GetChainBaseJobForDR(DWORD dwPolicyId, DWORD dwVolumeSignature);

// Marks, for its lifetime, that this thread holds the job-queues lock, so
// that the sources do not wait for it again (the scheduler's pass).
class MGR_JobQueuesHeldHere {
 public:
  MGR_JobQueuesHeldHere();
  ~MGR_JobQueuesHeldHere();
  MGR_JobQueuesHeldHere(const MGR_JobQueuesHeldHere&) = delete;
  MGR_JobQueuesHeldHere& operator=(const MGR_JobQueuesHeldHere&) = delete;
};
