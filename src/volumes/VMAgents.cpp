/*
 * Hands the volume manager its view of the agent registry: the linked AGI operations, unless
 * another table has been put in their place through one shared pointer.
 */
#include "volumes/VMAgents.h"

#include <atomic>
#include <cstdio>

#include "agents/AGI.h"
#include "foundation/RelaxedCounter.h"

static int GetFacts(DWORD id, VM_AGENT_FACTS_def* f) {
  AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(id);
  if (!a) return 0;
  // The registry's threads change these while a rebuild reads them.
  f->flConnected = Ld(a->flConnected);
  f->dwKnownVolumesCount = Ld(a->dwKnownVolumesCount);
  f->dwKnownPhysicalDisksCount = Ld(a->dwKnownPhysicalDisksCount);
  snprintf(f->szLogicName, sizeof f->szLogicName, "%s", a->szLogicName);
  return 1;
}

// Filled by position: several entries share a signature, so a swapped pair would still compile.
static const VM_AGENT_REGISTRY_def g_sLinked = {
    GetFacts,
    AGI_MarkKnownToVMVolumesPerAgent,
    AGI_ReArangeKnownVolumesInformation,
    AGI_S_GetWaitForUpdateFlag,
    AGI_S_SetWaitForUpdateFlag,
    AGI_S_RemoveWaitForUpdateFlagForAllAgents,
    AGI_S_TryToUpdateAgentInformation,
};

static std::atomic<const VM_AGENT_REGISTRY_def*> g_psRegistry{nullptr};

const VM_AGENT_REGISTRY_def* VM_S_AgentRegistry(void) {
  // Pairs with the release store below, so a reader also sees the table's contents. The table
  // itself is not copied and must outlive its use.
  const VM_AGENT_REGISTRY_def* r = g_psRegistry.load(std::memory_order_acquire);
  return r ? r : &g_sLinked;
}

void VM_S_SetAgentRegistry(const VM_AGENT_REGISTRY_def* psRegistry) {
  g_psRegistry.store(psRegistry, std::memory_order_release);
}
