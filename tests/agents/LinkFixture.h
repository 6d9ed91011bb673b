// A link instance on loop-back with hooks that record what its owner would
// be told, and test agents on addresses of their own.
#pragma once

#include "TestAgent.h"
#include "agents/VokAgent.h"
#include "common/TestRoot.h"
#include "common/WaitFor.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQPriority.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A new loop-back address for every test agent of the process, from 127.0.1.1
// on, so that no two agents share a peer node or a denied-list record.
inline std::string NextAgentAddress() {
  static std::atomic<unsigned> next{0};
  unsigned n = next++;
  return "127.0." + std::to_string(1 + n / 250) + "." + std::to_string(1 + n % 250);
}

// The word is in network byte order, as the link settings and sin_addr hold it. A discovery
// profile takes host order, so its callers wrap this in ntohl.
inline DWORD AddressWord(const std::string& text) {
  in_addr a{};
  inet_pton(AF_INET, text.c_str(), &a);
  return a.s_addr;
}


class LinkTest : public RootedTest {
 protected:
  // The bytes are a copy, so a record stays readable after the hook that delivered it has
  // returned.
  struct Received {
    DWORD node;
    std::vector<BYTE> data;
  };

  void SetUp() override {
    ASSERT_EQ(MEM_S_Init(), 1);
    ASSERT_EQ(MSGQPRIORITY_S_Init(), 1);
    // No start-up sequence runs in this fixture, so the two flags it would leave behind are set by
    // hand before an instance starts.
    GEN_flInitializationStageCompleted = 1;
    MGR_flConfigurationInitialized = 1;
  }

  void TearDown() override {
    // The instances must stop before the fixture goes, because their hooks reach it through
    // pContext.
    for (VOK_AGENT_INFO_def* i : m_instances) VAI_S_Stop(i);
  }

  // Starts an instance on 127.0.0.1 with free ports. Instances are never
  // freed: their pools and queue stay listed for the life of the process.
  VOK_AGENT_INFO_def* StartInstance(DWORD peerType = VOK_AGENT_PEER_AGENT, DWORD selectTimeoutMs = 200) {
    auto* inst = new VOK_AGENT_INFO_def{};
    inst->dwPeerType = peerType;
    inst->sSettings.dwListenAddress = AddressWord("127.0.0.1");
    inst->sSettings.dwSelectTimeoutMs = selectTimeoutMs;
    inst->sHooks.pfnReceiveCommand = &LinkTest::OnReceiveCommand;
    inst->sHooks.pfnSendCommandReply = &LinkTest::OnSendCommandReply;
    inst->sHooks.pfnReceiveBuffer = &LinkTest::OnReceiveBuffer;
    inst->sHooks.pfnSendBufferReply = &LinkTest::OnSendBufferReply;
    inst->sHooks.pfnUpdatePeerState = &LinkTest::OnUpdatePeerState;
    // The hooks are static functions; this pointer is how Self finds the fixture again, so it has
    // to be set before VAI_S_Init starts the instance.
    inst->sHooks.pContext = this;
    const char* name = peerType == VOK_AGENT_PEER_AGENT ? "tVA" : "tKZC";
    // An instance that fails to start is not listed in m_instances, so TearDown does not stop it,
    // and the caller gets null.
    if (VAI_S_Init(inst, name, 0, 0) != 1) {
      ADD_FAILURE() << "VAI_S_Init failed";
      return nullptr;
    }
    m_instances.push_back(inst);
    // The listen port was left at zero, so the real one is known once the instance listens. m_port
    // holds the port of the instance started last, and that is the one Handshake connects to.
    m_port = VOK_AGENT_S_GetListenPort(inst, 5000);
    EXPECT_NE(m_port, 0);
    return inst;
  }

  std::unique_ptr<qvpeer::TestAgent> NewAgent(qvpeer::TestAgentOptions options = {}) {
    // This replaces a bind address the caller may have put into the options.
    options.bindAddress = NextAgentAddress();
    return std::make_unique<qvpeer::TestAgent>(options);
  }

  // Connects an agent and waits until both sides said hello.
  bool Handshake(VOK_AGENT_INFO_def* inst, qvpeer::TestAgent& agent, VOK_AGENT_SERVER_INFO_def** node = nullptr) {
    if (!agent.Connect(m_port)) return false;
    if (!agent.WaitServerHello(5000)) return false;
    VOK_AGENT_SERVER_INFO_def* found = nullptr;
    // The search does not compare addresses: with several agents connected, the last handshaken
    // node in the list is taken. Use NodeOf to get the node of one particular agent.
    bool ok = WaitFor(
        [&] {
          VOK_AGENT_SERVER_INFO_def* n = nullptr;
          for (VOK_AGENT_S_GetNextConnectedServer(inst, nullptr, &n); n; VOK_AGENT_S_GetNextConnectedServer(inst, n, &n))
            if (n->flConnected && n->flHandshaken) found = n;
          return found != nullptr;
        },
        5000);
    // After a time-out the caller's pointer becomes null; after a failed connect or hello it is
    // left as it was.
    if (node) *node = found;
    return ok;
  }

  // The node of an agent address, once connected and handshaken.
  VOK_AGENT_SERVER_INFO_def* NodeOf(VOK_AGENT_INFO_def* inst, const std::string& address) {
    // The node is matched by address among the connected ones; the result is null when none turns
    // up within 5 s.
    VOK_AGENT_SERVER_INFO_def* found = nullptr;
    WaitFor(
        [&] {
          VOK_AGENT_SERVER_INFO_def* n = nullptr;
          for (VOK_AGENT_S_GetNextConnectedServer(inst, nullptr, &n); n; VOK_AGENT_S_GetNextConnectedServer(inst, n, &n))
            if (n->sAddress.sin_addr.s_addr == AddressWord(address) && n->flConnected) found = n;
          return found != nullptr;
        },
        5000);
    return found;
  }

  std::vector<Received> Commands() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_commands;
  }
  bool WaitCommands(size_t n, int ms) {
    // The count runs from the start of the test, since the list is not emptied between waits: to
    // await one more command, pass the present size plus one.
    std::unique_lock<std::mutex> g(m_lock);
    return m_changed.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_commands.size() >= n; });
  }
  std::vector<ULONG_PTR> Replies() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_replies;
  }
  bool WaitReplies(size_t n, int ms) {
    std::unique_lock<std::mutex> g(m_lock);
    return m_changed.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_replies.size() >= n; });
  }
  std::vector<DWORD> BufferReplies() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_bufferReplies;
  }
  size_t BufferBytes() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_bufferBytes;
  }
  std::vector<int> StateChanges() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_states;
  }

  WORD m_port = 0;
  std::vector<VOK_AGENT_INFO_def*> m_instances;

 private:
  static LinkTest* Self(VOK_AGENT_SERVER_INFO_def* node) {
    return static_cast<LinkTest*>(node->psInstance->sHooks.pContext);
  }
  static int OnReceiveCommand(VOK_AGENT_SERVER_INFO_def* node, const BYTE* data, DWORD n) {
    LinkTest* t = Self(node);
    std::lock_guard<std::mutex> g(t->m_lock);
    t->m_commands.push_back({node->dwID, std::vector<BYTE>(data, data + n)});
    t->m_changed.notify_all();
    return 1;
  }
  static int OnSendCommandReply(ULONG_PTR owner, VOK_AGENT_SERVER_INFO_def* node) {
    LinkTest* t = Self(node);
    std::lock_guard<std::mutex> g(t->m_lock);
    t->m_replies.push_back(owner);
    t->m_changed.notify_all();
    return 1;
  }
  static int OnReceiveBuffer(VOK_AGENT_SERVER_INFO_def* node, DWORD, const BYTE*, DWORD n) {
    LinkTest* t = Self(node);
    std::lock_guard<std::mutex> g(t->m_lock);
    t->m_bufferBytes += n;
    t->m_changed.notify_all();
    return 1;
  }
  static int OnSendBufferReply(DWORD transaction, VOK_AGENT_SERVER_INFO_def* node) {
    LinkTest* t = Self(node);
    std::lock_guard<std::mutex> g(t->m_lock);
    t->m_bufferReplies.push_back(transaction);
    t->m_changed.notify_all();
    return 1;
  }
  // As the owners do: a closed peer's queued packets are dropped.
  static int OnUpdatePeerState(VOK_AGENT_SERVER_INFO_def* node, int state) {
    LinkTest* t = Self(node);
    // The queue is cleaned before m_lock is taken. The mutex is not recursive, so a reply hook
    // called on this thread during the clean-up would otherwise block on it.
    if (state == 0) VOK_AGENT_S_CleanServerMessages(node->psInstance, node);
    std::lock_guard<std::mutex> g(t->m_lock);
    t->m_states.push_back(state);
    t->m_changed.notify_all();
    return 1;
  }

  // Guards the five records below, which the hooks write and the accessors copy out; m_changed is
  // signalled after each change to them.
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Received> m_commands;
  std::vector<ULONG_PTR> m_replies;
  std::vector<DWORD> m_bufferReplies;
  size_t m_bufferBytes = 0;
  std::vector<int> m_states;
};
