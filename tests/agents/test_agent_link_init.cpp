// The agent instance as start-up creates it: from its settings, with the
// communication debug mode taken from the data folder.
#include "LinkFixture.h"
#include "foundation/CrashDump.h"

#include <cstdio>

class AgentLinkInitTest : public LinkTest {};

TEST_F(AgentLinkInitTest, StartsTheAgentInstanceFromItsSettingsInDebugMode) {
  snprintf(szFilesPath, sizeof szFilesPath, "%s", root.Path().c_str());
  WriteWholeFile(root / "CommunicationDebug.txt", "");
  VOK_AGENT_sAgentLinkSettings.dwListenAddress = AddressWord("127.0.0.1");
  VOK_AGENT_sAgentLinkSettings.wListenPort = 0;
  VOK_AGENT_sAgentLinkSettings.wInternalPort = 0;
  ASSERT_EQ(VOK_AGENT_S_Init(), 1);
  m_instances.push_back(&VOK_AGENT_sVokAgentInfo);
  EXPECT_EQ(VOK_AGENT_flCommunicationDebug, 1u);
  EXPECT_STREQ(VOK_AGENT_sVokAgentInfo.szName, "tVA");
  EXPECT_EQ(VOK_AGENT_sVokAgentInfo.dwPeerType, VOK_AGENT_PEER_AGENT);
  m_port = VOK_AGENT_S_GetListenPort(&VOK_AGENT_sVokAgentInfo, 5000);
  ASSERT_NE(m_port, 0);
  auto agent = NewAgent();
  // Data sent before the server took the agent's hello is not for it.
  ASSERT_TRUE(Handshake(&VOK_AGENT_sVokAgentInfo, *agent));
  ASSERT_TRUE(agent->SendCommand({'h', 'i'}));
  qvpeer::ReceivedFrame f;
  bool acked = false;
  while (!acked && agent->NextFrame(&f, 20000)) acked = f.type == qvpeer::kAck && f.received == 1;
  EXPECT_TRUE(acked);
  szFilesPath[0] = 0;
}
