// The agent interface as start-up runs it: the version registry, the customer
// log, the disk data channel, the agent interface and the agent link on
// loop-back, with test agents on addresses of their own that answer discovery.
#pragma once

#include "LinkFixture.h"
#include "TestAgentDiscovery.h"
#include "agents/AGI.h"
#include "agents/DAS.h"
#include "agents/Vab.h"
#include "cow/COW.h"
#include "foundation/MsgQPriority.h"
#include "foundation/SemPool.h"
#include "service/CLog.h"
#include "service/Init.h"
#include "service/Liveness.h"
#include "common/LogFixture.h"
#include "service/Versions.h"

#include <mutex>
#include <string>
#include <vector>

// The version registry, the disk data channel, the agent interface and the
// agent link on loop-back, as start-up runs them; the link's port.
inline void StartAgentInterface(WORD* pwPort) {
  ASSERT_EQ(1, VERSION_S_Init());
  GEN_flInitializationStageCompleted = 1;
  MGR_flConfigurationInitialized = 1;
  DAS_sSettings.dwListenAddress = AddressWord("127.0.0.1");
  DAS_sSettings.wListenPort = 0;
  ASSERT_EQ(1, DAS_S_Init());
  ASSERT_EQ(1, AGI_S_Init());
  ASSERT_EQ(1, VAB_S_Init());
  VOK_AGENT_sAgentLinkSettings.dwListenAddress = AddressWord("127.0.0.1");
  VOK_AGENT_sAgentLinkSettings.wListenPort = 0;
  VOK_AGENT_sAgentLinkSettings.wInternalPort = 0;
  VOK_AGENT_sAgentLinkSettings.dwSelectTimeoutMs = 200;
  ASSERT_EQ(1, VOK_AGENT_S_Init());
  *pwPort = VOK_AGENT_S_GetListenPort(&VOK_AGENT_sVokAgentInfo, 5000);
  ASSERT_NE(0, *pwPort);
}
inline void StopAgentInterface() {
  VAI_S_Stop(&VOK_AGENT_sVokAgentInfo);
  DAS_S_Stop();
  AGI_S_Stop();
}

class AgiTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    ASSERT_EQ(1, MSGQPRIORITY_S_Init());
    ASSERT_EQ(1, SEM_POOL_S_Init());
    ASSERT_NE(nullptr, OS_STD_EVENT_LOG_S_Init(OS_STD_EVENT_LOG_SOURCE_NAME));
    ASSERT_EQ(1, CLOG_S_Init());
    CLOG_flEnabled = 1;
    CLOG_pfnExternalNotification = &AgiTest::OnCustomerLog;
    ClearCustomerLog();
    StartAgentInterface(&m_port);
  }

  void TearDown() override {
    m_agents.clear();
    StopAgentInterface();
    CLOG_pfnExternalNotification = nullptr;
    LoggingTest::TearDown();
  }

  // The link goes first (its reader thread calls the responder).
  struct Agent {
    std::string address;
    std::unique_ptr<qvpeer::DiscoveryResponder> responder;
    std::unique_ptr<qvpeer::TestAgent> link;
  };

  // A test agent on a new address with the profile (its address filled in),
  // connected once the server said hello.
  Agent& Connect(qvpeer::DiscoveryProfile profile, const std::string& address = "") {
    auto a = std::make_unique<Agent>();
    a->address = address.empty() ? NextAgentAddress() : address;
    qvpeer::TestAgentOptions options;
    options.bindAddress = a->address;
    a->link = std::make_unique<qvpeer::TestAgent>(options);
    profile.address = ntohl(AddressWord(a->address));
    a->responder = std::make_unique<qvpeer::DiscoveryResponder>(*a->link, profile);
    EXPECT_TRUE(a->link->Connect(m_port));
    EXPECT_TRUE(a->link->WaitServerHello(5000));
    m_agents.push_back(std::move(a));
    return *m_agents.back();
  }

  // Runs f under the registry lock.
  template <class F>
  static auto Locked(F f) -> decltype(f()) {
    struct Hold {
      Hold() { M_SemaphoreTake(AGI_hProtectionSemaphore); }
      ~Hold() { M_SemaphoreGive(AGI_hProtectionSemaphore); }
    } hold;
    return f();
  }

  // The agents an open multi-message still awaits, -1 when it is gone.
  static int Pending(DWORD dwID) {
    M_SemaphoreTake(AGI_hMultiMessageProtectionSemaphore);
    AGI_MULTI_MESSAGE_def* m = AGI_S_FindMultiMessageByID(dwID);
    const int n = m ? static_cast<int>(m->dwPendingAgents) : -1;
    M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
    return n;
  }

  // The agent id of an address once the registry knows it.
  DWORD AgentIdOf(const std::string& address) {
    DWORD id = 0;
    WaitFor([&] { return (id = AGI_S_GetAgentIDByAddress(AddressWord(address))) != 0; }, 5000);
    return id;
  }

  // Waits until the agent's discovery is complete.
  AGI_AGENT_INFORMATION_def* Discovered(const std::string& address) {
    const DWORD id = AgentIdOf(address);
    AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(id);
    if (!a) return nullptr;
    bool done = WaitFor([&] { return Locked([&] { return a->sValidInformationFlags.flAllInformationValid == 1; }); },
                        10000);
    return done ? a : nullptr;
  }

  struct ClogEntry {
    std::string id, line;
  };
  static std::vector<ClogEntry> CustomerLog() {
    std::lock_guard<std::mutex> g(Clog().lock);
    return Clog().entries;
  }
  static void ClearCustomerLog() {
    std::lock_guard<std::mutex> g(Clog().lock);
    Clog().entries.clear();
  }
  static int CountClog(const std::string& number) {
    int n = 0;
    for (const ClogEntry& e : CustomerLog())
      if (e.id.find(number) != std::string::npos) ++n;
    return n;
  }

  WORD m_port = 0;
  std::vector<std::unique_ptr<Agent>> m_agents;

 private:
  struct ClogStore {
    std::mutex lock;
    std::vector<ClogEntry> entries;
  };
  static ClogStore& Clog() {
    static ClogStore s;
    return s;
  }
  static int OnCustomerLog(int, const char* line, const char* id, void*, int) {
    std::lock_guard<std::mutex> g(Clog().lock);
    Clog().entries.push_back({id ? id : "", line ? line : ""});
    return 1;
  }
};
