// Agent ids once every node of the agent link is held: a new address takes
// the id of the agent away longest that nothing refers to, an agent a policy
// names keeps its id, and a refusal is said once.
#include "AgiFixture.h"

#include "manager/MgrConfLists.h"
#include "manager/MgrScheduler.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr INT kGroup = 41;
constexpr INT kPolicy = 42;

}  // namespace

class AgentNodesTest : public AgiTest {
 protected:
  void SetUp() override {
    AgiTest::SetUp();
    if (!MGR_hJobQueuesProtectionSemaphore) MGR_hJobQueuesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    for (LIST_ENTRY* l : {&MGR_sActionItemsList, &MGR_sClassesList})
      if (!l->Flink) InitializeHeadList(l);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    // As the start-up registers it.
    AGI_pfnIsAgentReferenced = MGR_S_IsAgentReferenced;
  }

  void TearDown() override {
    AGI_pfnIsAgentReferenced = nullptr;
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    if (m_policy) RemoveEntryList(&m_policy->sLink);
    if (m_group) RemoveEntryList(&m_group->sLink);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    AgiTest::TearDown();
    if (m_policy)
      while (!IsListEmpty(&m_policy->sClassIDs))
        delete CONTAINING_RECORD(RemoveHeadList(&m_policy->sClassIDs), MGR_ACTION_ITEM_ID, sLink);
    if (m_group)
      while (!IsListEmpty(&m_group->sVolumes))
        delete CONTAINING_RECORD(RemoveHeadList(&m_group->sVolumes), MGR_CLASS_VOLUME, sLink);
    delete m_policy;
    delete m_group;
  }

  // A policy whose volume group holds a volume of the named agent.
  void MakePolicyNaming(const std::string& agent) {
    m_group = new MGR_CLASS{};
    m_group->iID = kGroup;
    InitializeHeadList(&m_group->sVolumes);
    auto* v = new MGR_CLASS_VOLUME{};
    InitializeHeadList(&v->sDatabases);
    snprintf(v->szVolume, sizeof v->szVolume, "Signature 1234 on %s VolLetter C", agent.c_str());
    InsertTailList(&m_group->sVolumes, &v->sLink);
    m_policy = new MGR_ACTION_ITEM_def{};
    m_policy->iID = kPolicy;
    InitializeHeadList(&m_policy->sJobIDs);
    InitializeHeadList(&m_policy->sClassIDs);
    auto* id = new MGR_ACTION_ITEM_ID{};
    id->iID = kGroup;
    InsertTailList(&m_policy->sClassIDs, &id->sLink);
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    InsertTailList(&MGR_sClassesList, &m_group->sLink);
    InsertTailList(&MGR_sActionItemsList, &m_policy->sLink);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  }

  static LONG ConnectedPeers() { return __atomic_load_n(&VOK_AGENT_sVokAgentInfo.iConnectedPeers, __ATOMIC_ACQUIRE); }

  // An agent on a new address that says hello and leaves; its id while it
  // was there (0 when it was never served).
  DWORD HelloAndLeave(const std::string& address, int helloWaitMs = 5000) {
    qvpeer::TestAgentOptions options;
    options.bindAddress = address;
    options.keepFrames = false;
    qvpeer::TestAgent agent(options);
    if (!agent.Connect(m_port) || !agent.WaitServerHello(helloWaitMs)) return 0;
    // The registry takes the agent in at the agent's own hello.
    DWORD id = 0;
    WaitFor([&] { return (id = AGI_S_GetAgentIDByAddress(AddressWord(address))) != 0; }, helloWaitMs);
    agent.Close();
    WaitFor([] { return ConnectedPeers() == 0; }, 10000);
    return id;
  }

  // Agents on new addresses that come together, say hello and leave
  // together; each one's id while it was there (0 when never served).
  std::vector<DWORD> HelloAndLeaveTogether(const std::vector<std::string>& addresses) {
    std::vector<std::unique_ptr<qvpeer::TestAgent>> agents;
    for (const std::string& address : addresses) {
      qvpeer::TestAgentOptions options;
      options.bindAddress = address;
      options.keepFrames = false;
      agents.push_back(std::make_unique<qvpeer::TestAgent>(options));
      agents.back()->Connect(m_port);
    }
    std::vector<DWORD> ids(addresses.size(), 0);
    for (size_t i = 0; i < addresses.size(); ++i)
      if (agents[i]->WaitServerHello(10000))
        WaitFor([&] { return (ids[i] = AGI_S_GetAgentIDByAddress(AddressWord(addresses[i]))) != 0; }, 10000);
    for (auto& agent : agents) agent->Close();
    WaitFor([] { return ConnectedPeers() == 0; }, 10000);
    return ids;
  }
  // The next n new addresses, twenty at a time; their ids in order.
  std::vector<DWORD> HelloAndLeaveMany(size_t n, std::vector<std::string>* used = nullptr) {
    std::vector<DWORD> ids;
    for (size_t done = 0; done < n;) {
      std::vector<std::string> batch;
      for (; batch.size() < 20 && done < n; ++done) batch.push_back(NextAgentAddress());
      for (DWORD id : HelloAndLeaveTogether(batch)) ids.push_back(id);
      if (used) used->insert(used->end(), batch.begin(), batch.end());
    }
    return ids;
  }

  MGR_CLASS* m_group = nullptr;
  MGR_ACTION_ITEM_def* m_policy = nullptr;
};

TEST_F(AgentNodesTest, NewAddressesTakeTheIdsOfAgentsAwayLongestAndAPolicysAgentKeepsItsId) {
  // The agent a policy names: discovered under its name, then away.
  qvpeer::DiscoveryProfile profile;
  profile.name = "keeper";
  const std::string keeperAddress = NextAgentAddress();
  ASSERT_NE(nullptr, Discovered(Connect(profile, keeperAddress).address));
  const DWORD keeper = AgentIdOf(keeperAddress);
  ASSERT_NE(0u, keeper);
  MakePolicyNaming("keeper");
  m_agents.clear();
  ASSERT_TRUE(WaitFor([] { return ConnectedPeers() == 0; }, 10000));

  // Twice as many addresses as there are ids, each saying hello and leaving:
  // the first two and the two that take their ids one by one, so that the
  // order of leaving is known; the others twenty at a time.
  std::vector<DWORD> ids;
  std::vector<std::string> addresses;
  auto one = [&] {
    addresses.push_back(NextAgentAddress());
    ids.push_back(HelloAndLeave(addresses.back()));
  };
  one();
  one();
  for (DWORD id : HelloAndLeaveMany(VOK_AGENT_QUEUE_KEYS - 3, &addresses)) ids.push_back(id);
  one();
  one();
  for (DWORD id : HelloAndLeaveMany(VOK_AGENT_QUEUE_KEYS - 1, &addresses)) ids.push_back(id);
  ASSERT_EQ(ids.size(), 2 * VOK_AGENT_QUEUE_KEYS);
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_NE(0u, ids[i]) << "address " << i;
    ASSERT_NE(keeper, ids[i]) << "address " << i;
  }
  EXPECT_EQ(VOK_AGENT_sVokAgentInfo.dwNextNodeID, VOK_AGENT_QUEUE_KEYS);
  // Past the last free id, each new address took the id of the one that
  // left longest ago: the first of the 999 others, in turn.
  EXPECT_EQ(ids[VOK_AGENT_QUEUE_KEYS - 1], ids[0]);
  EXPECT_EQ(ids[VOK_AGENT_QUEUE_KEYS], ids[1]);
  // Every reuse said whose record went, and nothing was refused.
  EXPECT_EQ(CountClog("7555"), static_cast<int>(VOK_AGENT_QUEUE_KEYS + 1));
  EXPECT_EQ(CountClog("7556"), 0);
  // The first line names the first address to leave (these agents gave no
  // name) and the address that took its id.
  bool named = false;
  for (const ClogEntry& e : CustomerLog())
    if (e.id.find("7555") != std::string::npos) {
      named = e.line.find("(" + addresses[0] + ")") != std::string::npos &&
              e.line.find(addresses[VOK_AGENT_QUEUE_KEYS - 1] + ".") != std::string::npos;
      break;
    }
  EXPECT_TRUE(named);

  // The next one is served too.
  EXPECT_NE(0u, HelloAndLeave(NextAgentAddress()));
  // The policy's agent kept its record and comes back to its id.
  AGI_AGENT_INFORMATION_def* kept = AGI_GetAgentInformationByID(keeper);
  ASSERT_NE(nullptr, kept);
  EXPECT_STREQ(kept->szLogicName, "keeper");
  ASSERT_NE(nullptr, Discovered(Connect(profile, keeperAddress).address));
  EXPECT_EQ(AgentIdOf(keeperAddress), keeper);
}

TEST_F(AgentNodesTest, WhenEveryAgentIsReferredToNewAddressesAreRefusedAndThatIsSaidOnce) {
  const std::vector<DWORD> ids = HelloAndLeaveMany(VOK_AGENT_QUEUE_KEYS);
  for (size_t i = 0; i < ids.size(); ++i) ASSERT_NE(0u, ids[i]) << i;
  ASSERT_EQ(std::set<DWORD>(ids.begin(), ids.end()).size(), ids.size());
  // Something refers to every agent.
  AGI_pfnIsAgentReferenced = [](DWORD, const char*) { return 1; };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(0u, HelloAndLeave(NextAgentAddress(), 1000)) << i;
  EXPECT_EQ(CountClog("7556"), 1);
  EXPECT_EQ(CountClog("7555"), 0);
  EXPECT_LE(TraceCount("nodes are in use"), 1);
  // Once nothing does, the next new address is served.
  AGI_pfnIsAgentReferenced = nullptr;
  const std::string late = NextAgentAddress();
  DWORD id = 0;
  ASSERT_TRUE(WaitFor([&] { return (id = HelloAndLeave(late, 1000)) != 0; }, 20000));
  EXPECT_EQ(CountClog("7555"), 1);
}
