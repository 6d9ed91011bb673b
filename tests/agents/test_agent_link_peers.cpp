// The agent link's peers over time: NACKs and the spool list, keep-alive
// polls and the idle drop, the send burst, counters that wrap, reconnects,
// the denied list, closing and stopping.
#include "LinkFixture.h"
#include "foundation/Date.h"

#include <algorithm>
#include <cstring>

using qvpeer::Bytes;
using qvpeer::ReceivedFrame;

// Adds to LinkTest the clearing of two global hooks and two ways to read frames. Tests that
// examine single frames drain the link after the handshake, so that the next frame they read was
// caused by their own step.
class AgentLinkPeersTest : public LinkTest {
 protected:
  // The base teardown runs first, while the hooks are still set. Clearing them afterwards keeps
  // the fake clock and the log callback of one test out of the next.
  void TearDown() override {
    LinkTest::TearDown();
    DATE_S_SetNowSource(nullptr);
    VOK_AGENT_pfnCustomerLog = nullptr;
  }
  // Next data frame, skipping others.
  static bool NextData(qvpeer::TestAgent& agent, ReceivedFrame* f, int ms = 5000) {
    // The limit ms applies to each frame, not to the whole search, so a stream of other frames can
    // make the wait longer than ms.
    do {
      if (!agent.NextFrame(f, ms)) return false;
    } while (f->type != qvpeer::kData);
    return true;
  }
  // Reads until 30 ms pass without a frame. A frame that arrives later than that is still seen by
  // the test.
  static void Drain(qvpeer::TestAgent& agent) {
    ReceivedFrame f;
    while (agent.NextFrame(&f, 30)) {
    }
  }
};

TEST_F(AgentLinkPeersTest, NacksRepeatThePendingPacketUntilTheSixtiethSpoolsIt) {
  VOK_AGENT_INFO_def* inst = StartInstance();
  qvpeer::TestAgentOptions manual;
  // Without acknowledgements the fragment stays pending, so each NACK has something to act on.
  manual.acknowledgeData = false;
  auto agent = NewAgent(manual);
  VOK_AGENT_SERVER_INFO_def* node = nullptr;
  ASSERT_TRUE(Handshake(inst, *agent, &node));
  Drain(*agent);
  // Static, so the bytes stay valid for every sending, including the one after the reconnect.
  static BYTE buffer[100];
  memset(buffer, 0x77, sizeof buffer);
  ASSERT_EQ(VOK_AGENT_S_SendChunks(inst, buffer, VOK_AGENT_CHUNK_SOURCE_BUFFER, 8, 0, 0, sizeof buffer, node), 1);
  ReceivedFrame fragment, f;
  ASSERT_TRUE(NextData(*agent, &fragment));
  for (int i = 1; i <= 59; ++i) {
    ASSERT_TRUE(agent->SendControl(qvpeer::kNack));
    ASSERT_TRUE(NextData(*agent, &f)) << "repeat " << i;
    // Comparing the raw bytes shows that a repeat keeps its packet number and header as well as
    // its body.
    ASSERT_EQ(f.raw, fragment.raw) << "repeat " << i;
  }
  // The sixtieth moves the fragment to the spool list; the next packet goes.
  ASSERT_TRUE(agent->SendControl(qvpeer::kNack));
  const BYTE next[] = {'n'};
  ASSERT_EQ(VOK_AGENT_S_SendCommands(inst, 5, 10, 1, 1, next, node, VOK_AGENT_NO_NUMBER), 1);
  ASSERT_TRUE(NextData(*agent, &f));
  EXPECT_EQ(qvpeer::GetBe32(f.body.data()), 10u);
  // Spooling does not give the number back: if the fragment was n, this command is n+1 and the
  // fragment sent again later is n+2.
  EXPECT_EQ(f.number, fragment.number + 1);
  // The fragment left the pending place without being acknowledged, so the owner has not been told
  // that buffer 8 is done.
  EXPECT_TRUE(BufferReplies().empty());

  // At the next connection the spooled fragment goes again, with a new number.
  agent->SetOptions({});
  // The default options acknowledge data again, which is what lets the fragment complete this
  // time.
  ASSERT_TRUE(agent->Connect(m_port));
  ASSERT_TRUE(NextData(*agent, &f));
  // The body begins with 25 where the command's began with 10, so this is the fragment and not a
  // repeat of the command.
  EXPECT_EQ(qvpeer::GetBe32(f.body.data()), 25u);
  EXPECT_EQ(Bytes(f.body.begin(), f.body.end()), fragment.body);
  EXPECT_EQ(f.number, fragment.number + 2);
  // The 8 is the number given to SendChunks; its reply comes only after the repeated fragment is
  // acknowledged.
  ASSERT_TRUE(WaitFor([&] { return BufferReplies() == std::vector<DWORD>{8}; }, 5000));
  // A NACK with nothing pending makes nothing be sent.
  Drain(*agent);
  ASSERT_TRUE(agent->SendControl(qvpeer::kNack));
  // Nothing may arrive, so the test can only wait a short time; 100 ms keeps it quick.
  EXPECT_FALSE(agent->NextFrame(&f, 100));
  EXPECT_TRUE(agent->Connected());
}

TEST_F(AgentLinkPeersTest, DataArrivingWhileAFragmentIsPendingResendsTheFragment) {
  VOK_AGENT_INFO_def* inst = StartInstance();
  qvpeer::TestAgentOptions manual;
  manual.acknowledgeData = false;
  auto agent = NewAgent(manual);
  VOK_AGENT_SERVER_INFO_def* node = nullptr;
  ASSERT_TRUE(Handshake(inst, *agent, &node));
  Drain(*agent);
  static BYTE buffer[10] = {1};
  ASSERT_EQ(VOK_AGENT_S_SendChunks(inst, buffer, VOK_AGENT_CHUNK_SOURCE_BUFFER, 3, 0, 0, sizeof buffer, node), 1);
  ReceivedFrame fragment, f;
  ASSERT_TRUE(NextData(*agent, &fragment));
  // A data packet of the agent that does not acknowledge the fragment.
  const uint32_t mine = 1;
  // The second argument is the number being acknowledged and the third is the packet's own. With a
  // fragment numbered 5 this would acknowledge 4, leaving the fragment pending.
  ASSERT_TRUE(agent->SendRaw(qvpeer::Frame(qvpeer::kData, fragment.number - 1, mine, qvpeer::CommandBody({'q'}))));
  // The fragment comes again, now acknowledging the agent's packet, and no
  // bare acknowledgement is sent.
  ASSERT_TRUE(agent->NextFrame(&f, 5000));
  EXPECT_EQ(f.type, qvpeer::kData);
  EXPECT_EQ(f.number, fragment.number);
  // Only the acknowledged number differs from the first sending, so the fields are compared one by
  // one here; the raw frames would not be equal.
  EXPECT_EQ(f.received, mine);
  EXPECT_EQ(f.body, fragment.body);
  EXPECT_EQ(agent->CountOf(qvpeer::kAck), 0u);
}

// A 40 ms cycle: long enough that the test answers a poll before the next one
// goes out, even on a loaded machine.
TEST_F(AgentLinkPeersTest, SilentPeerIsPolledTenTimesThenDropped) {
  VOK_AGENT_INFO_def* inst = StartInstance(VOK_AGENT_PEER_AGENT, 40);
  qvpeer::TestAgentOptions mute;
  mute.answerPolls = false;
  auto agent = NewAgent(mute);
  ASSERT_TRUE(Handshake(inst, *agent));
  ASSERT_TRUE(agent->WaitClosed(20000));
  // The count is exact: the connection closes after the tenth poll without an eleventh being sent.
  EXPECT_EQ(agent->CountOf(qvpeer::kPoll), 10u);

  // A complete packet restarts the count: five polls, an answer, ten polls.
  auto second = NewAgent(mute);
  ASSERT_TRUE(Handshake(inst, *second));
  ASSERT_TRUE(WaitFor([&] { return second->CountOf(qvpeer::kPoll) >= 5; }, 20000));
  // The answer has to arrive before the sixth poll. The total is then 5 + 10 = 15; an answer one
  // poll later would make it 16.
  ASSERT_TRUE(second->SendControl(qvpeer::kPollAnswer));
  ASSERT_TRUE(second->WaitClosed(20000));
  EXPECT_EQ(second->CountOf(qvpeer::kPoll), 15u);

  // A peer that never says hello gets a hello again at idle cycles 60 to 69.
  qvpeer::TestAgentOptions silent = mute;
  silent.helloAfterServerHello = false;
  auto third = NewAgent(silent);
  ASSERT_TRUE(third->Connect(m_port));
  ASSERT_TRUE(third->WaitClosed(20000));
  // One hello at the connect plus ten at idle cycles 60 to 69 makes 11.
  EXPECT_EQ(third->CountOf(qvpeer::kHello), 11u);
  EXPECT_EQ(third->CountOf(qvpeer::kPoll), 0u);
}

TEST_F(AgentLinkPeersTest, EighteenCommandsAreReleasedAtOnceTheNineteenthWaitsForItsAcknowledgement) {
  VOK_AGENT_INFO_def* inst = StartInstance();
  qvpeer::TestAgentOptions manual;
  // Holding back the agent's hello lets all nineteen commands queue up before the first one can go
  // out.
  manual.helloAfterServerHello = false;
  manual.acknowledgeData = false;
  auto agent = NewAgent(manual);
  ASSERT_TRUE(agent->Connect(m_port));
  ASSERT_TRUE(agent->WaitServerHello(5000));
  VOK_AGENT_SERVER_INFO_def* node = nullptr;
  // The node is looked up directly because Handshake would complete the hello exchange that this
  // test delays.
  ASSERT_TRUE(WaitFor([&] { return (node = VOK_AGENT_S_GetNodeByID(inst, 0)) && node->flConnected; }, 5000));
  for (DWORD i = 1; i <= 19; ++i) {
    BYTE b = static_cast<BYTE>(i);
    // The 100 + i comes back in Replies, so the nineteenth command is the one that reports 119.
    ASSERT_EQ(VOK_AGENT_S_SendCommands(inst, 100 + i, 10, 1, 1, &b, node, i), 1);
  }
  // This hello starts the burst. All nineteen commands reach the agent, but only eighteen are
  // reported to the owner while none is acknowledged.
  ASSERT_TRUE(agent->SendControl(qvpeer::kHello));
  ASSERT_TRUE(agent->WaitCommands(19, 5000));
  ASSERT_TRUE(WaitReplies(18, 5000));
  // Gives a wrongly early nineteenth reply time to show up before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Replies().size(), 18u);
  // The nineteenth is still held as the pending message. The load is atomic because the field can
  // change on another thread.
  EXPECT_NE(__atomic_load_n(&node->psPendingMessage, __ATOMIC_ACQUIRE), nullptr);
  // Acknowledging the last accepted number releases the nineteenth command, and its reply follows.
  ASSERT_TRUE(agent->SendRaw(qvpeer::Frame(qvpeer::kAck, agent->LastAccepted(), 0)));
  ASSERT_TRUE(WaitReplies(19, 5000));
  EXPECT_EQ(Replies().back(), 119u);
}

TEST_F(AgentLinkPeersTest, ServerNumbersKeepWorkingAcrossTheWrap) {
  for (DWORD peerType : {VOK_AGENT_PEER_AGENT, VOK_AGENT_PEER_KZCLI}) {
    SCOPED_TRACE(peerType);
    VOK_AGENT_INFO_def* inst = StartInstance(peerType);
    auto agent = NewAgent();
    VOK_AGENT_SERVER_INFO_def* node = nullptr;
    ASSERT_TRUE(Handshake(inst, *agent, &node));
    Drain(*agent);
    // The loop runs twice in one test, so replies of the first round may still be counted; the
    // second round is measured from this baseline.
    const size_t repliesBefore = Replies().size();
    // Set only after the link is drained, so that no packet numbered from the old counter is still
    // under way. The first send uses the counter plus one, 0xFFFFFFFD.
    node->dwSendCounter = 0xFFFFFFFCu;
    std::vector<uint32_t> numbers;
    for (BYTE i = 0; i < 6; ++i) {
      ASSERT_EQ(VOK_AGENT_S_SendCommands(inst, i, 10, 1, 1, &i, node, VOK_AGENT_NO_NUMBER), 1);
      ReceivedFrame f;
      ASSERT_TRUE(NextData(*agent, &f));
      numbers.push_back(f.number);
    }
    // 0xFFFFFFFF is never given to a packet: 0xFFFFFFFE is followed by 0, and 0 is used like any
    // other number.
    EXPECT_EQ(numbers, (std::vector<uint32_t>{0xFFFFFFFD, 0xFFFFFFFE, 0, 1, 2, 3}));
    ASSERT_TRUE(agent->WaitCommands(6, 5000));
    // On the command-line instance every command waits for its
    // acknowledgement, so each had to be acknowledged across the wrap.
    ASSERT_TRUE(WaitReplies(repliesBefore + 6, 5000));
  }
}

TEST_F(AgentLinkPeersTest, AgentNumbersKeepWorkingAcrossTheWrap) {
  VOK_AGENT_INFO_def* inst = StartInstance();
  auto agent = NewAgent();
  ASSERT_TRUE(Handshake(inst, *agent));
  // Close enough to the top that the six commands below run past it and continue from the low
  // numbers.
  agent->SetSendCounter(0xFFFFFFFBu);
  for (uint8_t i = 0; i < 6; ++i) ASSERT_TRUE(agent->SendCommand({i}));
  ASSERT_TRUE(WaitCommands(6, 5000));
  // A packet from before the wrap that comes again is not delivered again.
  ASSERT_TRUE(agent->SendData(0xFFFFFFFEu, qvpeer::CommandBody({'o', 'l', 'd'})));
  // Sent after the old packet on the same connection, so once it is delivered the old one has
  // already been dealt with.
  ASSERT_TRUE(agent->SendCommand({'n', 'e', 'w'}));
  ASSERT_TRUE(WaitCommands(7, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto got = Commands();
  ASSERT_EQ(got.size(), 7u);
  for (uint8_t i = 0; i < 6; ++i) EXPECT_EQ(got[i].data, std::vector<BYTE>{i});
  EXPECT_EQ(got[6].data, (std::vector<BYTE>{'n', 'e', 'w'}));
}

TEST_F(AgentLinkPeersTest, FirstPacketOfAConnectionIsNewWhateverItsNumber) {
  VOK_AGENT_INFO_def* inst = StartInstance();
  auto agent = NewAgent();
  agent->SetSendCounter(0x90000000u);
  ASSERT_TRUE(Handshake(inst, *agent));
  ASSERT_TRUE(agent->SendCommand({1}));
  ASSERT_TRUE(WaitCommands(1, 5000));
  // Reconnecting with a counter far behind the last number accepted.
  agent->SetSendCounter(4);
  ASSERT_TRUE(Handshake(inst, *agent));
  ASSERT_TRUE(agent->SendCommand({2}));
  ASSERT_TRUE(WaitCommands(2, 5000));
  // Number 0 is a number like any other on a new connection.
  agent->SetSendCounter(0xFFFFFFFEu);
  // The next number after 0xFFFFFFFE is 0, since 0xFFFFFFFF is skipped.
  ASSERT_TRUE(Handshake(inst, *agent));
  ASSERT_TRUE(agent->SendCommand({3}));
  ASSERT_TRUE(WaitCommands(3, 5000));
}

TEST_F(AgentLinkPeersTest, ReconnectKeepsTheNodeItsIdAndItsCounter) {
  // The hook is a plain function pointer, so its lambda cannot capture anything; the log and its
  // lock have to be static.
  static std::mutex logLock;
  static std::vector<DWORD> log;
  VOK_AGENT_pfnCustomerLog = [](DWORD message, int, int, int, int) {
    std::lock_guard<std::mutex> g(logLock);
    log.push_back(message);
  };
  VOK_AGENT_INFO_def* inst = StartInstance();
  auto agent = NewAgent();
  VOK_AGENT_SERVER_INFO_def* node = nullptr;
  ASSERT_TRUE(Handshake(inst, *agent, &node));
  const BYTE a[] = {'a'};
  ASSERT_EQ(VOK_AGENT_S_SendCommands(inst, 1, 10, 1, 1, a, node, VOK_AGENT_NO_NUMBER), 1);
  ReceivedFrame f;
  ASSERT_TRUE(NextData(*agent, &f));
  EXPECT_EQ(f.number, 1u);

  VOK_AGENT_SERVER_INFO_def* again = nullptr;
  agent->Close();
  ASSERT_TRUE(Handshake(inst, *agent, &again));
  // The peer is recognised by its address: the same node serves the new connection and keeps ID 0.
  EXPECT_EQ(again, node);
  EXPECT_EQ(again->dwID, 0u);
  ASSERT_EQ(VOK_AGENT_S_SendCommands(inst, 2, 10, 1, 1, a, node, VOK_AGENT_NO_NUMBER), 1);
  ASSERT_TRUE(NextData(*agent, &f));
  // The send counter continues from 1 to 2 instead of starting again with the connection.
  EXPECT_EQ(f.number, 2u);
  std::lock_guard<std::mutex> g(logLock);
  // Connect, close and connect again leave exactly three entries, in this order.
  EXPECT_EQ(log, (std::vector<DWORD>{1502, 1503, 1502}));
}

TEST_F(AgentLinkPeersTest, NewConnectionFromAConnectedAddressClosesTheOldOne) {
  VOK_AGENT_INFO_def* inst = StartInstance();
  qvpeer::TestAgentOptions o;
  // Both agents bind the same address, which makes the server take the second for the first one
  // reconnecting.
  o.bindAddress = NextAgentAddress();
  qvpeer::TestAgent first(o), twin(o);
  ASSERT_TRUE(Handshake(inst, first));
  ASSERT_TRUE(twin.Connect(m_port));
  ASSERT_TRUE(twin.WaitServerHello(5000));
  EXPECT_TRUE(first.WaitClosed(5000));
  EXPECT_TRUE(twin.Connected());
  // No second node was made; the twin took over node 0.
  EXPECT_EQ(VOK_AGENT_S_GetNodeByID(inst, 1), nullptr);
}

// Milliseconds, accessed atomically because the test moves the clock while the instance's thread
// may read it.
static LONGLONG s_nowMs = 0;
static LONGLONG FakeNow() { return __atomic_load_n(&s_nowMs, __ATOMIC_ACQUIRE); }
static void SetNowSeconds(LONGLONG s) { __atomic_store_n(&s_nowMs, s * 1000, __ATOMIC_RELEASE); }

TEST_F(AgentLinkPeersTest, SixthConnectWithin300SecondsIsDenied) {
  // Set before the instance starts, so that no connect is timed by the real clock.
  DATE_S_SetNowSource(FakeNow);
  VOK_AGENT_INFO_def* inst = StartInstance();
  auto agent = NewAgent();
  for (int i = 0; i < 5; ++i) {
    SetNowSeconds(100000 + i * 10);
    ASSERT_TRUE(agent->Connect(m_port));
    ASSERT_TRUE(agent->WaitServerHello(5000)) << "connect " << i + 1;
  }
  // The earlier connects were at 0, 10, 20, 30 and 40 seconds. At 299 all five still lie within
  // 300 seconds, so this one is the sixth.
  SetNowSeconds(100000 + 299);
  ASSERT_TRUE(agent->Connect(m_port));
  EXPECT_FALSE(agent->WaitServerHello(400));
  EXPECT_TRUE(agent->Connected());  // parked, not closed

  VOK_AGENT_SERVER_INFO_def* node = VOK_AGENT_S_GetNodeByID(inst, 0);
  ASSERT_NE(node, nullptr);
  const DWORD ip = node->sAddress.sin_addr.s_addr;
  ASSERT_EQ(VOK_AGENT_S_SetAgentNameByIP("busy-agent", ip), 1);
  // The length goes in as the buffer size and comes back as the size needed, terminator included.
  DWORD length = 4;
  char small[4];
  EXPECT_EQ(VOK_AGENT_S_PrintAlldeniedAgent(small, &length), 0);
  char expected[64];
  // The address is padded to eight characters, so the text is 10 + 1 + 8 + 1 = 20 characters and
  // the length 21, even when the hex value has fewer digits.
  snprintf(expected, sizeof expected, "busy-agent|%8x,", ip);
  EXPECT_EQ(length, strlen(expected) + 1);
  char text[256];
  // Has to be set again, because the failed call replaced it with the needed size.
  length = sizeof text;
  ASSERT_EQ(VOK_AGENT_S_PrintAlldeniedAgent(text, &length), 1);
  EXPECT_STREQ(text, expected);

  // A seventh connect replaces the parked socket.
  auto seventh = std::make_unique<qvpeer::TestAgent>([&] {
    qvpeer::TestAgentOptions o;
    char t[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &ip, t, sizeof t);
    // The seventh connect must come from the denied address, so the node's address is turned back
    // into text for the bind.
    o.bindAddress = t;
    return o;
  }());
  ASSERT_TRUE(seventh->Connect(m_port));
  EXPECT_TRUE(agent->WaitClosed(5000));
  EXPECT_FALSE(seventh->WaitServerHello(300));

  // Removing the address closes the parked socket and lets the next one in.
  ASSERT_EQ(VOK_AGENT_S_RemoveAgentFromDeniedList(ip), 1);
  EXPECT_TRUE(seventh->WaitClosed(5000));
  // The history goes too. The clock still stands at 299 seconds, so with the old connects still
  // counted the next one would be denied again.
  EXPECT_EQ(VOK_AGENT_S_GetAgentConnectionHistory(ip), nullptr);
  ASSERT_TRUE(agent->Connect(m_port));
  EXPECT_TRUE(agent->WaitServerHello(5000));
}

TEST_F(AgentLinkPeersTest, SixthConnect301SecondsAfterTheFirstIsAccepted) {
  DATE_S_SetNowSource(FakeNow);
  StartInstance();
  auto agent = NewAgent();
  for (int i = 0; i < 5; ++i) {
    SetNowSeconds(200000 + i);
    ASSERT_TRUE(agent->Connect(m_port));
    ASSERT_TRUE(agent->WaitServerHello(5000));
  }
  // The first connect is now 301 seconds old and no longer counts. The other four, 297 to 300
  // seconds old, leave room for this one.
  SetNowSeconds(200000 + 301);
  ASSERT_TRUE(agent->Connect(m_port));
  EXPECT_TRUE(agent->WaitServerHello(5000));
}

TEST_F(AgentLinkPeersTest, CommandLineInstanceKeepsNoDeniedList) {
  StartInstance(VOK_AGENT_PEER_KZCLI);
  auto client = NewAgent();
  // Seven quick connects from one address are more than the five an agent instance would accept.
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(client->Connect(m_port));
    ASSERT_TRUE(client->WaitServerHello(5000)) << "connect " << i + 1;
  }
  // The hello sent to a new command-line connection tells the owner.
  EXPECT_FALSE(StateChanges().empty());
  EXPECT_EQ(StateChanges().front(), 1);
}

TEST_F(AgentLinkPeersTest, CloseRequestFromAnotherThreadClosesThePeer) {
  VOK_AGENT_INFO_def* inst = StartInstance();
  auto agent = NewAgent();
  VOK_AGENT_SERVER_INFO_def* node = nullptr;
  ASSERT_TRUE(Handshake(inst, *agent, &node));
  ASSERT_EQ(VOK_AGENT_S_CloseConnection(node), 1);
  // The flag stays set after the connection has closed, so this check does not depend on how fast
  // the link acts.
  EXPECT_EQ(node->flClosing, 1u);
  ASSERT_TRUE(agent->WaitClosed(5000));
  // The agent may see the close before the owner is told, so the second state change is waited for
  // separately.
  ASSERT_TRUE(WaitFor([&] { return StateChanges().size() == 2; }, 5000));
  EXPECT_EQ(StateChanges(), (std::vector<int>{1, 0}));
  EXPECT_EQ(node->flConnected, 0u);
  // The next connection clears the closing flag.
  ASSERT_TRUE(Handshake(inst, *agent));
  EXPECT_EQ(node->flClosing, 0u);
}

TEST_F(AgentLinkPeersTest, StopClosesEveryConnectionAndTellsTheOwner) {
  VOK_AGENT_INFO_def* inst = StartInstance();
  auto a = NewAgent(), b = NewAgent();
  ASSERT_TRUE(Handshake(inst, *a));
  ASSERT_TRUE(Handshake(inst, *b));
  ASSERT_EQ(VAI_S_Stop(inst), 1);
  // The instance is already stopped, so it is taken off the fixture's list before teardown.
  m_instances.clear();
  EXPECT_TRUE(a->WaitClosed(5000));
  EXPECT_TRUE(b->WaitClosed(5000));
  auto states = StateChanges();
  // Only the number of disconnects is checked, one for each agent; their order does not matter.
  EXPECT_EQ(std::count(states.begin(), states.end(), 0), 2);
  EXPECT_EQ(inst->iConnectedPeers, 0);
  qvpeer::TestAgent late(qvpeer::TestAgentOptions{.bindAddress = NextAgentAddress()});
  // The listening socket is closed as well, so even an address not used before cannot connect.
  EXPECT_FALSE(late.Connect(m_port));
}
