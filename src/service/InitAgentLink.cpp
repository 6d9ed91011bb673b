// The start-up's hold on the agent link and the agent interface: their steps
// and the link's port. Kept apart because the agent link declares the
// counters of the status indications its own way.
#include "agents/AGI.h"
#include "agents/VokAgent.h"
#include "service/Init.h"

#include <arpa/inet.h>
#include <cstdio>

int INIT_S_AgentLinkStep(void) { return VOK_AGENT_S_Init(); }

int INIT_S_AgentInterfaceStep(void) { return AGI_S_Init(); }

void INIT_S_SetAgentLinkPort(WORD wPort) {
  VOK_AGENT_sAgentLinkSettings.wListenPort = wPort;
  VOK_AGENT_sAgentLinkSettings.wInternalPort = 0;
}

int INIT_S_AgentLinkAddress(char* pszOut, size_t dwSize, DWORD dwWaitMs) {
  if (!pszOut || !dwSize) return 0;
  const WORD port = VOK_AGENT_S_GetListenPort(&VOK_AGENT_sVokAgentInfo, dwWaitMs);
  if (!port) return 0;
  char address[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &VOK_AGENT_sVokAgentInfo.sListenAddress.sin_addr, address, sizeof address);
  return snprintf(pszOut, dwSize, "%s:%u", address, static_cast<unsigned>(port)) < static_cast<int>(dwSize) ? 1 : 0;
}
