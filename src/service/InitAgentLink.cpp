// The start-up's hold on the agent link and the agent interface: their steps
// and the link's port. Kept apart because the agent link declares the
// counters of the status indications its own way.
#include "agents/AGI.h"
#include "agents/VokAgent.h"
#include "service/Init.h"

int INIT_S_AgentLinkStep(void) { return VOK_AGENT_S_Init(); }

int INIT_S_AgentInterfaceStep(void) { return AGI_S_Init(); }

void INIT_S_SetAgentLinkPort(WORD wPort) {
  VOK_AGENT_sAgentLinkSettings.wListenPort = wPort;
  VOK_AGENT_sAgentLinkSettings.wInternalPort = 0;
}
