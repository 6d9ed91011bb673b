// What the volume manager and the disks manager need of the agent registry:
// an agent's name and reported counts, its wait-for-update flag, the marking
// of its volumes as known, and the refresh of its information. The registry
// answers through these operations once it is linked in (VMAgents.cpp binds
// them to it); until then no agent is known, and tests put their own
// registry in its place.
#pragma once

#include "platform/WinTypes.h"

// Constants
#define VM_AGENT_NAME_SIZE 256

// Records
struct VM_AGENT_FACTS_def {
  DWORD flConnected;
  DWORD dwKnownVolumesCount;
  DWORD dwKnownPhysicalDisksCount;
  char szLogicName[VM_AGENT_NAME_SIZE];
};

struct VM_AGENT_REGISTRY_def {
  // 1 and the facts when the agent has a registry record, else 0.
  int (*pfnGetAgentFacts)(DWORD dwAgentID, VM_AGENT_FACTS_def* psFacts);
  int (*pfnMarkKnownToVMVolumesPerAgent)(DWORD dwAgentID);
  int (*pfnReArangeKnownVolumesInformation)(void);
  int (*pfnGetWaitForUpdateFlag)(DWORD dwAgentID, DWORD* pdwValue);
  int (*pfnSetWaitForUpdateFlag)(DWORD dwAgentID, DWORD dwValue);
  int (*pfnRemoveWaitForUpdateFlagForAllAgents)(void);
  int (*pfnTryToUpdateAgentInformation)(DWORD dwAgentID);
};

// Operations
// The registry in use (never null; its operations may be).
const VM_AGENT_REGISTRY_def* VM_S_AgentRegistry(void);
// Puts a registry in place of the linked one; null gives the linked one back.
void VM_S_SetAgentRegistry(const VM_AGENT_REGISTRY_def* psRegistry);
