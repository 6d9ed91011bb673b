// The agent link's wire against the test agent on loop-back: hellos, frames
// byte for byte, numbering, exactly-once delivery, size limits, reassembly
// and every kind of bad packet.
#include "LinkFixture.h"

#include <cstring>

using qvpeer::Bytes;
using qvpeer::ReceivedFrame;

class AgentLinkTest : public LinkTest {};

TEST_F(AgentLinkTest, HelloExchangeThenServerCommandFrameIsByteExact) {
  VOK_AGENT_INFO_def* inst = StartInstance();
  auto agent = NewAgent();
  ASSERT_TRUE(agent->Connect(m_port));
  ReceivedFrame hello;
  ASSERT_TRUE(agent->NextFrame(&hello, 5000));
  EXPECT_EQ(hello.raw, (Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(WaitFor([&] { return !StateChanges().empty(); }, 5000)) << "the agent's hello was not seen";
  EXPECT_EQ(StateChanges(), std::vector<int>{1});
  VOK_AGENT_SERVER_INFO_def* peer = nullptr;
  VOK_AGENT_S_GetNextConnectedServer(inst, nullptr, &peer);
  ASSERT_NE(peer, nullptr);

  const BYTE data[] = {1, 2, 3, 4};
  ASSERT_EQ(VOK_AGENT_S_SendCommands(inst, 0x1234, 10, 1, sizeof data, data, peer, 7), 1);
  ReceivedFrame f;
  ASSERT_TRUE(agent->NextFrame(&f, 5000));
  const Bytes expected = {
      0, 0, 0, 2, 0, 0, 0, 28, 0, 0, 0, 0, 0, 0, 0, 1,                 // data, 28 bytes, acks 0, number 1
      0, 0, 0, 10, 0, 0, 0, 20,                                        // command payload of 16 + 4 bytes
      0, 0, 0, 10, 0, 0, 0, 1, 0, 0, 0, 4, 0x49, 0xC3, 0x04, 0x32,     // header and CRC-32
      1, 2, 3, 4};
  EXPECT_EQ(f.raw, expected);
  // On the agent instance a command is released as soon as it is written.
  ASSERT_TRUE(WaitReplies(1, 5000));
  EXPECT_EQ(Replies(), std::vector<ULONG_PTR>{0x1234});
}

TEST_F(AgentLinkTest, AgentDataIsDeliveredOnceAndDuplicatesAreAcknowledged) {
  VOK_AGENT_INFO_def* inst = StartInstance();
  auto agent = NewAgent();
  ASSERT_TRUE(Handshake(inst, *agent));
  ReceivedFrame f;
  while (agent->NextFrame(&f, 50)) {
  }
  const Bytes first = qvpeer::Frame(qvpeer::kData, 0, 1, qvpeer::CommandBody({'a', 'b', 'c'}));
  const Bytes second = qvpeer::Frame(qvpeer::kData, 0, 2, qvpeer::CommandBody({'d'}));
  // Each packet is answered by a bare acknowledgement of the newest number
  // accepted, a repeated or older one too.
  std::vector<uint32_t> acks;
  for (const Bytes* packet : {&first, &first, &second, &first}) {
    ASSERT_TRUE(agent->SendRaw(*packet));
    do {
      ASSERT_TRUE(agent->NextFrame(&f, 5000));
    } while (f.type != qvpeer::kAck);
    acks.push_back(f.received);
  }
  EXPECT_EQ(acks, (std::vector<uint32_t>{1, 1, 2, 2}));
  ASSERT_TRUE(WaitCommands(2, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto got = Commands();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, (std::vector<BYTE>{'a', 'b', 'c'}));
  EXPECT_EQ(got[1].data, (std::vector<BYTE>{'d'}));
}

TEST_F(AgentLinkTest, CommandSizeLimits) {
  VOK_AGENT_INFO_def* inst = StartInstance();
  auto agent = NewAgent();
  VOK_AGENT_SERVER_INFO_def* node = nullptr;
  ASSERT_TRUE(Handshake(inst, *agent, &node));
  std::vector<BYTE> big(17393, 0x5A);
  EXPECT_EQ(VOK_AGENT_S_SendCommands(inst, 1, 10, 1, 17393, big.data(), node, VOK_AGENT_NO_NUMBER), 0);
  EXPECT_EQ(VOK_AGENT_S_SendCommands(inst, 1, 10, 1, 17385, big.data(), node, VOK_AGENT_NO_NUMBER), 0);
  EXPECT_EQ(VOK_AGENT_S_SendCommands(inst, 1, 10, 1, 17384, big.data(), node, VOK_AGENT_NO_NUMBER), 1);
  EXPECT_EQ(VOK_AGENT_S_SendCommands(inst, 1, 10, 1, 4, big.data(), nullptr, VOK_AGENT_NO_NUMBER), 0);
  ASSERT_TRUE(agent->WaitCommands(1, 5000));
  EXPECT_EQ(agent->Commands()[0].size(), 17384u);

  // The largest command an agent may send fills a body of 17,428 bytes.
  Bytes most(17404, 0x33);
  ASSERT_TRUE(agent->SendCommand(most));
  ASSERT_TRUE(WaitCommands(1, 5000));
  EXPECT_EQ(Commands()[0].data.size(), 17404u);
  EXPECT_TRUE(agent->Connected());
}

TEST_F(AgentLinkTest, EmptyCommandAndFragmentAreDelivered) {
  VOK_AGENT_INFO_def* inst = StartInstance();
  auto agent = NewAgent();
  ASSERT_TRUE(Handshake(inst, *agent));
  ASSERT_TRUE(agent->SendCommand({}));
  ASSERT_TRUE(agent->SendChunk(3, 1, {}));
  ASSERT_TRUE(agent->SendChunk(3, 1, Bytes(100, 7)));
  ASSERT_TRUE(WaitCommands(1, 5000));
  EXPECT_TRUE(Commands()[0].data.empty());
  ASSERT_TRUE(WaitFor([&] { return BufferBytes() == 100; }, 5000));
  EXPECT_TRUE(agent->Connected());
}

TEST_F(AgentLinkTest, ReassemblyAcrossAndWithinReads) {
  VOK_AGENT_INFO_def* inst = StartInstance();
  auto agent = NewAgent();
  ASSERT_TRUE(Handshake(inst, *agent));
  Bytes stream;
  for (uint32_t n = 1; n <= 3; ++n) {
    Bytes f = qvpeer::Frame(qvpeer::kData, 0, n, qvpeer::CommandBody(Bytes(n * 10, static_cast<uint8_t>(n))));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  const size_t third = stream.size() - (16 + 8 + 16 + 30);
  // Two packets and half of the third, then its header split, then the rest.
  ASSERT_TRUE(agent->SendRaw(Bytes(stream.begin(), stream.begin() + third + 7)));
  ASSERT_TRUE(WaitCommands(2, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(Commands().size(), 2u);
  ASSERT_TRUE(agent->SendRaw(Bytes(stream.begin() + third + 7, stream.begin() + third + 20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_TRUE(agent->SendRaw(Bytes(stream.begin() + third + 20, stream.end())));
  ASSERT_TRUE(WaitCommands(3, 5000));
  auto got = Commands();
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].data, std::vector<BYTE>((i + 1) * 10, static_cast<BYTE>(i + 1)));
}

// Bad packets close the connection and deliver nothing; the server goes on
// serving other agents.
struct BadPacket {
  const char* name;
  std::function<Bytes()> make;
};

static Bytes CommandWithHeader(uint32_t n, uint32_t crc, size_t dataBytes) {
  Bytes body;
  qvpeer::PutBe32(body, 10);
  qvpeer::PutBe32(body, static_cast<uint32_t>(16 + dataBytes));
  qvpeer::PutBe32(body, 10);
  qvpeer::PutBe32(body, 1);
  qvpeer::PutBe32(body, n);
  qvpeer::PutBe32(body, crc);
  body.resize(body.size() + dataBytes, 0x41);
  return qvpeer::Frame(qvpeer::kData, 0, 1, body);
}

static Bytes ChunkWithLength(uint32_t n, size_t dataBytes, bool goodCrc) {
  Bytes data(dataBytes, 0x42);
  Bytes body = qvpeer::ChunkBody(5, 1, data);
  body[4] = static_cast<uint8_t>(n >> 24);
  body[5] = static_cast<uint8_t>(n >> 16);
  body[6] = static_cast<uint8_t>(n >> 8);
  body[7] = static_cast<uint8_t>(n);
  if (!goodCrc) body[16] ^= 1;
  return qvpeer::Frame(qvpeer::kData, 0, 1, body);
}

TEST_F(AgentLinkTest, BadPacketsCloseTheConnectionAndDeliverNothing) {
  const std::vector<BadPacket> cases = {
      {"length above 17,428", [] { return Bytes{0, 0, 0, 2, 0, 0, 0x44, 0x15, 0, 0, 0, 0, 0, 0, 0, 1}; }},
      {"command CRC", [] { return CommandWithHeader(3, 0x12345678, 3); }},
      {"command n of 17,421", [] { return CommandWithHeader(17421, 0, 10); }},
      {"command n beyond the packet", [] { return CommandWithHeader(100, 0, 10); }},
      {"command header cut short", [] { return qvpeer::Frame(qvpeer::kData, 0, 1, Bytes{0, 0, 0, 10, 0, 0, 0, 16, 0, 0}); }},
      {"no payload header", [] { return qvpeer::Frame(qvpeer::kData, 0, 1, Bytes{0, 0, 0, 10}); }},
      {"payload type 20", [] { return qvpeer::Frame(qvpeer::kData, 0, 1, Bytes{0, 0, 0, 20, 0, 0, 0, 0}); }},
      {"payload type 99", [] { return qvpeer::Frame(qvpeer::kData, 0, 1, Bytes{0, 0, 0, 99, 0, 0, 0, 0}); }},
      {"fragment n beyond the packet", [] { return ChunkWithLength(1000, 10, true); }},
      {"fragment n above 17,408", [] { return ChunkWithLength(0xFFFFFFF0u, 10, true); }},
      {"fragment CRC", [] { return ChunkWithLength(10, 10, false); }},
      {"packet type 7", [] { return qvpeer::Frame(7, 0, 0); }},
      {"packet type 0", [] { return qvpeer::Frame(0, 0, 0); }},
  };
  VOK_AGENT_INFO_def* inst = StartInstance();
  for (const BadPacket& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent = NewAgent();
    ASSERT_TRUE(Handshake(inst, *agent));
    ASSERT_TRUE(agent->SendRaw(c.make()));
    EXPECT_TRUE(agent->WaitClosed(5000));
    EXPECT_TRUE(Commands().empty());
    EXPECT_EQ(BufferBytes(), 0u);
  }
  auto good = NewAgent();
  ASSERT_TRUE(Handshake(inst, *good));
  ASSERT_TRUE(good->SendCommand({'o', 'k'}));
  ASSERT_TRUE(WaitCommands(1, 5000));
}

TEST_F(AgentLinkTest, BuffersGoOutAsFragmentsOfAtMost17408Bytes) {
  VOK_AGENT_INFO_def* inst = StartInstance();
  auto agent = NewAgent();
  VOK_AGENT_SERVER_INFO_def* node = nullptr;
  ASSERT_TRUE(Handshake(inst, *agent, &node));
  ReceivedFrame f;
  while (agent->NextFrame(&f, 50)) {
  }
  struct Case {
    size_t size;
    std::vector<uint32_t> fragments;
  };
  const std::vector<Case> cases = {{17408 * 3, {17408, 17408, 17408}}, {17409, {17408, 1}}, {5, {5}}};
  DWORD transaction = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<BYTE> buffer(c.size);
    for (size_t i = 0; i < c.size; ++i) buffer[i] = static_cast<BYTE>(i * 7);
    ++transaction;
    ASSERT_EQ(VOK_AGENT_S_SendChunks(inst, buffer.data(), VOK_AGENT_CHUNK_SOURCE_BUFFER, transaction, 0, 0,
                                     static_cast<DWORD>(c.size), node),
              1);
    size_t offset = 0;
    for (size_t i = 0; i < c.fragments.size(); ++i) {
      do {
        ASSERT_TRUE(agent->NextFrame(&f, 5000));
      } while (f.type != qvpeer::kData);
      ASSERT_EQ(f.length, 20 + c.fragments[i]);
      EXPECT_EQ(qvpeer::GetBe32(f.body.data()), 25u);
      EXPECT_EQ(qvpeer::GetBe32(f.body.data() + 4), c.fragments[i]);
      EXPECT_EQ(qvpeer::GetBe32(f.body.data() + 8), transaction);
      EXPECT_EQ(qvpeer::GetLe32(f.body.data() + 12), i + 1 == c.fragments.size() ? 1u : 0u);
      EXPECT_EQ(qvpeer::GetBe32(f.body.data() + 16), qvpeer::LinkCrc(f.body.data() + 20, c.fragments[i]));
      EXPECT_EQ(0, memcmp(f.body.data() + 20, buffer.data() + offset, c.fragments[i]));
      offset += c.fragments[i];
    }
    // The buffer's owner hears once, when the last fragment is acknowledged.
    ASSERT_TRUE(WaitFor([&] { return !BufferReplies().empty() && BufferReplies().back() == transaction; }, 5000));
  }
  EXPECT_EQ(BufferReplies(), (std::vector<DWORD>{41, 42, 43}));
}

// A buffer goes out one fragment at a time, the rest queued again behind it.
// When the queue is too full to take that rest, no fragment of the buffer
// goes (the peer would wait for ever for the rest of a buffer it got in
// part, and its owner would never hear): the peer is dropped instead, and
// the link goes on serving the others.
TEST_F(AgentLinkTest, ABufferWhoseRestTheFullQueueCannotTakeDropsThePeerUnsent) {
  VOK_AGENT_INFO_def* inst = StartInstance();
  qvpeer::TestAgentOptions quiet;
  quiet.helloAfterServerHello = false;
  // The connected node that is not one of those given.
  auto connect = [&](qvpeer::TestAgent& agent, VOK_AGENT_SERVER_INFO_def* other) {
    VOK_AGENT_SERVER_INFO_def* node = nullptr;
    EXPECT_TRUE(agent.Connect(m_port) && agent.WaitServerHello(5000));
    EXPECT_TRUE(WaitFor(
        [&] {
          for (DWORD id = 0; (node = VOK_AGENT_S_GetNodeByID(inst, id)) != nullptr; ++id)
            if (node->flConnected && node != other) return true;
          return false;
        },
        5000));
    return node;
  };
  // Both peers hold back their hellos, so that what is queued for them
  // waits: a buffer of three fragments for the first, two commands for the
  // second.
  auto first = NewAgent(quiet), second = NewAgent(quiet);
  VOK_AGENT_SERVER_INFO_def* a = connect(*first, nullptr);
  ASSERT_NE(nullptr, a);
  VOK_AGENT_SERVER_INFO_def* b = connect(*second, a);
  ASSERT_NE(nullptr, b);
  std::vector<BYTE> buffer(3 * VOK_AGENT_MAX_FRAGMENT_LENGTH, 0x5a);
  ASSERT_EQ(1, VOK_AGENT_S_SendChunks(inst, buffer.data(), VOK_AGENT_CHUNK_SOURCE_BUFFER, 77, 0, 0,
                                      static_cast<DWORD>(buffer.size()), a));
  const BYTE x[] = {'x'};
  for (int i = 0; i < 2; ++i) ASSERT_EQ(1, VOK_AGENT_S_SendCommands(inst, 9, 10, 1, 1, x, b, VOK_AGENT_NO_NUMBER));
  // Data may fill the queue only to its alert level: lowered below what it
  // holds, the slot that taking the buffer's descriptor frees is not enough
  // for the rest of the buffer.
  MSGQPRIORITY_def* queue = inst->psSendQueue;
  M_SemaphoreTake(queue->hListSemaphore);
  const DWORD alert = queue->dwAlertLevel, held = queue->dwCount;
  queue->dwAlertLevel = 2;
  M_SemaphoreGive(queue->hListSemaphore);
  ASSERT_EQ(3u, held);

  ASSERT_TRUE(first->SendControl(qvpeer::kHello));
  EXPECT_TRUE(first->WaitClosed(5000));
  EXPECT_EQ(0u, first->CountOf(qvpeer::kData));
  EXPECT_EQ(0u, first->Fragments());
  EXPECT_TRUE(BufferReplies().empty());

  M_SemaphoreTake(queue->hListSemaphore);
  queue->dwAlertLevel = alert;
  M_SemaphoreGive(queue->hListSemaphore);
  ASSERT_TRUE(second->SendControl(qvpeer::kHello));
  EXPECT_TRUE(second->WaitCommands(2, 5000));
}

TEST_F(AgentLinkTest, CommandsWhoseNumberIsNotAboveTheLastSentAreDropped) {
  VOK_AGENT_INFO_def* inst = StartInstance();
  auto agent = NewAgent();
  VOK_AGENT_SERVER_INFO_def* node = nullptr;
  ASSERT_TRUE(Handshake(inst, *agent, &node));
  const BYTE a[] = {'a'}, b[] = {'b'}, c[] = {'c'}, d[] = {'d'};
  ASSERT_EQ(VOK_AGENT_S_SendCommands(inst, 1, 10, 1, 1, a, node, 5), 1);
  ASSERT_TRUE(agent->WaitCommands(1, 5000));
  ASSERT_EQ(VOK_AGENT_S_SendCommands(inst, 2, 10, 1, 1, b, node, 5), 1);  // not above 5: dropped
  ASSERT_EQ(VOK_AGENT_S_SendCommands(inst, 3, 10, 1, 1, c, node, VOK_AGENT_NO_NUMBER), 1);  // no number: sent
  ASSERT_EQ(VOK_AGENT_S_SendCommands(inst, 4, 10, 1, 1, d, node, 6), 1);
  ASSERT_TRUE(agent->WaitCommands(3, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto got = agent->Commands();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], Bytes{'c'});
  EXPECT_EQ(got[2], Bytes{'d'});
}

TEST_F(AgentLinkTest, CommandsWaitForTheAgentsHello) {
  VOK_AGENT_INFO_def* inst = StartInstance();
  qvpeer::TestAgentOptions quiet;
  quiet.helloAfterServerHello = false;
  auto agent = NewAgent(quiet);
  ASSERT_TRUE(agent->Connect(m_port));
  ASSERT_TRUE(agent->WaitServerHello(5000));
  VOK_AGENT_SERVER_INFO_def* node = nullptr;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (DWORD id = 0; (node = VOK_AGENT_S_GetNodeByID(inst, id)) != nullptr; ++id)
          if (node->flConnected) return true;
        return false;
      },
      5000));
  const BYTE x[] = {'x'};
  ASSERT_EQ(VOK_AGENT_S_SendCommands(inst, 9, 10, 1, 1, x, node, VOK_AGENT_NO_NUMBER), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(agent->CountOf(qvpeer::kData), 0u);
  ASSERT_TRUE(agent->SendControl(qvpeer::kHello));
  ASSERT_TRUE(agent->WaitCommands(1, 5000));
}
