// The agent link and the disk data channel on loop-back for the benchmarks
// that drive the server with test agents: the foundation, both listeners on
// free ports, and the wait for an agent's link node.
#pragma once

#include "agents/DAS.h"
#include "agents/VokAgent.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "foundation/MsgQPriority.h"
#include "foundation/SemPool.h"
#include "service/Init.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

inline DWORD BenchAddress(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

inline void BenchFail(const char* bench, const char* what) {
  fprintf(stderr, "%s: %s\n", bench, what);
  abort();
}

// Starts the foundation, the agent link and the channel; their ports.
inline void BenchStartAgentLink(const char* bench, WORD* pwLinkPort, WORD* pwChannelPort) {
  if (MEM_S_Init() != 1 || MSGQ_S_Init() != 1 || MSGQPRIORITY_S_Init() != 1 || SEM_POOL_S_Init() != 1)
    BenchFail(bench, "foundation");
  GEN_flInitializationStageCompleted = 1;
  VOK_AGENT_sAgentLinkSettings.dwListenAddress = BenchAddress("127.0.0.1");
  VOK_AGENT_sAgentLinkSettings.wListenPort = 0;
  VOK_AGENT_sAgentLinkSettings.wInternalPort = 0;
  if (VOK_AGENT_S_Init() != 1) BenchFail(bench, "agent link");
  DAS_sSettings.dwListenAddress = BenchAddress("127.0.0.1");
  DAS_sSettings.wListenPort = 0;
  // No agent registry runs here to say which addresses are agents'.
  DAS_sSettings.flAnyAddress = 1;
  if (DAS_S_Init() != 1) BenchFail(bench, "channel");
  *pwLinkPort = VOK_AGENT_S_GetListenPort(&VOK_AGENT_sVokAgentInfo, 5000);
  *pwChannelPort = DAS_S_GetListenPort(5000);
  if (!*pwLinkPort || !*pwChannelPort) BenchFail(bench, "ports");
}

// The handshaken link node of the agent at the address (waits up to 5 s).
inline VOK_AGENT_SERVER_INFO_def* BenchAgentNode(const char* bench, const char* address) {
  for (int t = 0; t < 5000; ++t) {
    VOK_AGENT_SERVER_INFO_def* n = nullptr;
    for (VOK_AGENT_S_GetNextConnectedServer(&VOK_AGENT_sVokAgentInfo, nullptr, &n); n;
         VOK_AGENT_S_GetNextConnectedServer(&VOK_AGENT_sVokAgentInfo, n, &n))
      if (n->sAddress.sin_addr.s_addr == BenchAddress(address) && n->flHandshaken) return n;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  BenchFail(bench, "agent node");
  return nullptr;
}
