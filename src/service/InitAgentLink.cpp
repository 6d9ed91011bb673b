// The start-up's hold on the agent link, the agent interface and the
// administrative links: their steps and ports. Kept apart because the agent link declares the
// counters of the status indications its own way.
#include "admin/KzCli.h"
#include "agents/AGI.h"
#include "agents/VokAgent.h"
#include "manager/MgrScheduler.h"
#include "service/Init.h"

#include <arpa/inet.h>
#include <cstdio>

int INIT_S_AgentLinkStep(void) { return VOK_AGENT_S_Init(); }

// The registry asks the manager what refers to an agent before it gives the
// agent's id to a new address.
int INIT_S_AgentInterfaceStep(void) {
  AGI_pfnIsAgentReferenced = MGR_S_IsAgentReferenced;
  return AGI_S_Init();
}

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

int INIT_S_AdminRecordStep(void) { return KZCLI_IF_S_Init(); }

int INIT_S_AdminExecutorStep(void) { return KZ_CLI_S_Init(); }

int INIT_S_AdminLinksStep(void) { return KZ_AGENT_S_Init(); }

void INIT_S_SetAdminPorts(int iAdminPort, int iCliPort, int iStatusPort) {
  if (iAdminPort >= 0) KZ_AGENT_sSettings.wListenPort = static_cast<WORD>(iAdminPort);
  if (iStatusPort >= 0) KZ_AGENT_sSettings.wUdpPort = static_cast<WORD>(iStatusPort);
  if (iCliPort >= 0) {
    KZ_CLI_sLinkSettings.wListenPort = static_cast<WORD>(iCliPort);
    KZ_CLI_sLinkSettings.wInternalPort = 0;
  }
}

void INIT_S_AdminLinkAddress(int iKind, char* pszOut, size_t dwSize, DWORD dwWaitMs) {
  if (!pszOut || !dwSize) return;
  WORD port = 0;
  in_addr address = {};
  const char* note = "";
  if (iKind == 1) {
    port = KZ_CLI_S_GetListenPort(dwWaitMs);
    address = KZ_CLI_sVokAgentInfo.sListenAddress.sin_addr;
    // Bound at start, it listens once the scheduler has loaded the configuration.
    if (!port && (port = KZ_CLI_sVokAgentInfo.wBoundListenPort) != 0) note = " (after the first configuration load)";
  } else {
    port = iKind == 0 ? KZ_AGENT_S_GetListenPort() : KZ_AGENT_S_GetUdpPort();
    address = KZ_AGENT_sListenAdr.sin_addr;
  }
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address, text, sizeof text);
  if (port)
    snprintf(pszOut, dwSize, "%s:%u%s", text, static_cast<unsigned>(port), note);
  else
    snprintf(pszOut, dwSize, "not listening");
}
