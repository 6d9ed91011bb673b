// The agent link under hostile or unlucky peers: floods of packets before the
// hello, peers that never read, thousands of addresses, crowds of silent
// connections, bursts of connects, churn in the trace, a port already taken,
// denied addresses by the dozen and a process out of descriptors.
#include "LinkFixture.h"
#include "service/Init.h"
#include "common/LogFixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

using qvpeer::Bytes;

namespace {

// Resident memory of a process in kB, 0 when it cannot be read.
long ResidentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// A peer on a plain socket, for what the test agent does not do: never
// read, or connect while the process has no descriptor to spare.
struct RawPeer {
  int fd = -1;
  ~RawPeer() {
    if (fd >= 0) close(fd);
  }
  bool Open(const std::string& address, int receiveBuffer = 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (receiveBuffer) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = AddressWord(address);
    return bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  }
  bool Connect(WORD port) {
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = AddressWord("127.0.0.1");
    return connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
  }
  // The type of the next whole frame (its body is skipped), 0 on time-out
  // or end of the connection.
  uint32_t NextFrame(int ms) {
    BYTE header[16];
    if (!Read(header, sizeof header, ms)) return 0;
    std::vector<BYTE> body(qvpeer::GetBe32(header + 4));
    if (!body.empty() && !Read(body.data(), body.size(), ms)) return 0;
    return qvpeer::GetBe32(header);
  }
  bool Read(BYTE* p, size_t n, int ms) {
    for (size_t got = 0; got < n;) {
      struct pollfd w = {fd, POLLIN, 0};
      if (poll(&w, 1, ms) <= 0) return false;
      ssize_t r = recv(fd, p + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  // Waits until the server ends the connection (reading whatever came).
  bool WaitEnd(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char discard[65536];
    while (std::chrono::steady_clock::now() < end) {
      struct pollfd w = {fd, POLLIN, 0};
      if (poll(&w, 1, 50) <= 0) continue;
      ssize_t r = recv(fd, discard, sizeof discard, 0);
      if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
    return false;
  }
};

// Polls as one block of bytes.
Bytes Polls(size_t n) {
  const Bytes one = qvpeer::Frame(qvpeer::kPoll, 0, 0);
  Bytes all;
  all.reserve(n * one.size());
  for (size_t i = 0; i < n; ++i) all.insert(all.end(), one.begin(), one.end());
  return all;
}

}  // namespace

class AgentLinkHostileTest : public LinkTest {
 protected:
  size_t Connected(VOK_AGENT_INFO_def* inst) {
    return static_cast<size_t>(__atomic_load_n(&inst->iConnectedPeers, __ATOMIC_ACQUIRE));
  }
  // A plain peer that has said hello and reads nothing, with small buffers
  // at both ends so that what the server sends it soon has to wait. Its
  // node, or null.
  VOK_AGENT_SERVER_INFO_def* SlowPeer(VOK_AGENT_INFO_def* inst, RawPeer& peer) {
    const std::string address = NextAgentAddress();
    if (!peer.Open(address, 2048) || !peer.Connect(m_port) || peer.NextFrame(5000) != qvpeer::kHello) return nullptr;
    const Bytes hello = qvpeer::Frame(qvpeer::kHello, 0, 0);
    if (send(peer.fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) return nullptr;
    VOK_AGENT_SERVER_INFO_def* node = NodeOf(inst, address);
    if (!node || !WaitFor([&] { return node->flHandshaken != 0; }, 5000))
      return nullptr;
    const int small = 4096;
    return setsockopt(node->iSocket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small) == 0 ? node : nullptr;
  }
};

// The server runs in a child, so that its resident memory is its own.
TEST_F(AgentLinkHostileTest, PollFloodBeforeTheHelloKeepsResidentMemoryFlat) {
  int pipeFds[2];
  ASSERT_EQ(0, pipe(pipeFds));
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    close(pipeFds[0]);
    auto* inst = new VOK_AGENT_INFO_def{};
    inst->dwPeerType = VOK_AGENT_PEER_AGENT;
    inst->sSettings.dwListenAddress = AddressWord("127.0.0.1");
    inst->sSettings.dwSelectTimeoutMs = 200;
    WORD port = 0;
    if (VAI_S_Init(inst, "tVA", 0, 0) == 1) port = VOK_AGENT_S_GetListenPort(inst, 5000);
    if (write(pipeFds[1], &port, sizeof port) != sizeof port) _exit(1);
    for (;;) pause();
  }
  close(pipeFds[1]);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reaper{child};
  WORD port = 0;
  ASSERT_EQ(static_cast<ssize_t>(sizeof port), read(pipeFds[0], &port, sizeof port));
  close(pipeFds[0]);
  ASSERT_NE(0, port);

  qvpeer::TestAgentOptions silent;
  silent.helloAfterServerHello = false;
  silent.bindAddress = NextAgentAddress();
  qvpeer::TestAgent agent(silent);
  ASSERT_TRUE(agent.Connect(port));
  ASSERT_TRUE(agent.WaitServerHello(5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long idle = ResidentKb(child);
  ASSERT_GT(idle, 0);

  const size_t total = 250000, block = 5000;
  const Bytes polls = Polls(block);
  for (size_t sent = 0; sent < total; sent += block) {
    ASSERT_TRUE(agent.SendRaw(polls)) << "after " << sent << " polls";
    // A server that keeps what it cannot send would soon be gigabytes.
    ASSERT_LT(ResidentKb(child) - idle, 200 * 1024) << "after " << sent << " polls";
  }
  // Once every poll has been read, the hello and a poll get their answer.
  ASSERT_TRUE(agent.SendControl(qvpeer::kHello));
  ASSERT_TRUE(agent.SendControl(qvpeer::kPoll));
  ASSERT_TRUE(WaitFor([&] { return agent.CountOf(qvpeer::kPollAnswer) >= 1; }, 60000));
  EXPECT_EQ(1u, agent.CountOf(qvpeer::kPollAnswer));
  const long after = ResidentKb(child);
  EXPECT_LT(after - idle, 50 * 1024) << "idle " << idle << " kB, after the flood " << after << " kB";
  EXPECT_TRUE(agent.Connected());
}

// A handshaken peer that polls without reading the answers: they cannot be
// written, so they wait in the queue until there are too many.
TEST_F(AgentLinkHostileTest, PeerThatNeverReadsIsDroppedWhenItsBacklogIsFull) {
  VOK_AGENT_INFO_def* inst = StartInstance();
  RawPeer peer;
  ASSERT_NE(nullptr, SlowPeer(inst, peer));
  const Bytes polls = Polls(10000);
  for (int i = 0; i < 40; ++i) {
    // A send that fails means the server has closed the connection already.
    size_t done = 0;
    while (done < polls.size()) {
      struct pollfd w = {peer.fd, POLLOUT, 0};
      if (poll(&w, 1, 5000) <= 0) break;
      ssize_t r = send(peer.fd, polls.data() + done, polls.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r <= 0) break;
      done += static_cast<size_t>(r);
    }
    if (done < polls.size()) break;
  }
  EXPECT_TRUE(peer.WaitEnd(20000));
  // What waited for it never grew past the bound.
  M_SemaphoreTake(inst->psSendQueue->hListSemaphore);
  const DWORD peak = inst->psSendQueue->dwPeak;
  M_SemaphoreGive(inst->psSendQueue->hListSemaphore);
  EXPECT_LE(peak, VOK_AGENT_MAX_CONTROL_BACKLOG + 8);
}

TEST_F(AgentLinkHostileTest, TwoThousandAddressesLeaveEveryNewAddressServedAndNoDescriptorHeld) {
  VOK_AGENT_INFO_def* inst = StartInstance();
  const int descriptors = OpenDescriptors();
  // The first agent is held, as the agent registry holds the agents it knows.
  qvpeer::TestAgentOptions heldOptions;
  heldOptions.bindAddress = NextAgentAddress();
  auto held = std::make_unique<qvpeer::TestAgent>(heldOptions);
  VOK_AGENT_SERVER_INFO_def* heldNode = nullptr;
  ASSERT_TRUE(Handshake(inst, *held, &heldNode));
  VOK_AGENT_S_HoldNode(heldNode);
  const DWORD heldID = heldNode->dwID;
  const BYTE data[] = {'h'};
  ASSERT_EQ(1, VOK_AGENT_S_SendCommands(inst, 1, 10, 1, 1, data, heldNode, VOK_AGENT_NO_NUMBER));
  ASSERT_TRUE(held->WaitCommands(1, 5000));
  held->Close();
  ASSERT_TRUE(WaitFor([&] { return Connected(inst) == 0; }, 10000));

  // Twenty addresses at a time come, are greeted and leave together.
  constexpr int kAddresses = 2000, kTogether = 20;
  for (int i = 0; i < kAddresses; i += kTogether) {
    std::vector<std::unique_ptr<qvpeer::TestAgent>> agents;
    for (int j = 0; j < kTogether; ++j) {
      agents.push_back(NewAgent());
      ASSERT_TRUE(agents.back()->Connect(m_port)) << "address " << i + j;
    }
    for (int j = 0; j < kTogether; ++j) ASSERT_TRUE(agents[j]->WaitServerHello(10000)) << "address " << i + j;
    for (auto& agent : agents) agent->Close();
    ASSERT_TRUE(WaitFor([&] { return Connected(inst) == 0; }, 10000)) << "addresses from " << i;
  }
  EXPECT_LE(inst->dwNextNodeID, VOK_AGENT_QUEUE_KEYS);

  auto late = NewAgent();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(late->Connect(m_port));
  ASSERT_TRUE(late->WaitServerHello(2000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  late->Close();
  ASSERT_TRUE(WaitFor([&] { return Connected(inst) == 0; }, 10000));

  // The held agent comes back to its own node, ID and numbering.
  ASSERT_TRUE(Handshake(inst, *held));
  VOK_AGENT_SERVER_INFO_def* again = NodeOf(inst, heldOptions.bindAddress);
  EXPECT_EQ(heldNode, again);
  EXPECT_EQ(heldID, again->dwID);
  ASSERT_EQ(1, VOK_AGENT_S_SendCommands(inst, 2, 10, 1, 1, data, again, VOK_AGENT_NO_NUMBER));
  qvpeer::ReceivedFrame f;
  do {
    ASSERT_TRUE(held->NextFrame(&f, 5000));
  } while (f.type != qvpeer::kData);
  EXPECT_EQ(2u, f.number);
  VOK_AGENT_S_ReleaseNode(heldNode);
  held->Close();
  ASSERT_TRUE(WaitFor([&] { return Connected(inst) == 0; }, 10000));
  EXPECT_EQ(descriptors, OpenDescriptors());
}

// Polls from an agent that connected first are answered at once however many
// silent connections came after it.
TEST_F(AgentLinkHostileTest, TwoHundredSilentConnectionsDoNotStarveAnOlderAgent) {
  VOK_AGENT_INFO_def* inst = StartInstance(VOK_AGENT_PEER_AGENT, VOK_AGENT_DEFAULT_SELECT_TIMEOUT_MS);
  auto older = NewAgent();
  ASSERT_TRUE(Handshake(inst, *older));
  qvpeer::TestAgentOptions silent;
  silent.helloAfterServerHello = false;
  silent.answerPolls = false;
  std::vector<std::unique_ptr<qvpeer::TestAgent>> crowd;
  for (int i = 0; i < 200; ++i) {
    crowd.push_back(NewAgent(silent));
    ASSERT_TRUE(crowd.back()->Connect(m_port)) << i;
  }
  ASSERT_TRUE(WaitFor([&] { return Connected(inst) == 201; }, 20000)) << Connected(inst);
  for (size_t round = 1; round <= 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(older->SendControl(qvpeer::kPoll));
    ASSERT_TRUE(WaitFor([&] { return older->CountOf(qvpeer::kPollAnswer) >= round; }, 10000)) << "round " << round;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "round " << round;
  }
}

// Idle time is the peer's own: the polls of a busy peer keep every wait
// short, and a silent peer is still polled and dropped in its time.
TEST_F(AgentLinkHostileTest, SilentPeerIsDroppedOnABusyServer) {
  VOK_AGENT_INFO_def* inst = StartInstance(VOK_AGENT_PEER_AGENT, 40);
  auto busy = NewAgent();
  ASSERT_TRUE(Handshake(inst, *busy));
  qvpeer::TestAgentOptions mute;
  mute.answerPolls = false;
  auto quiet = NewAgent(mute);
  ASSERT_TRUE(Handshake(inst, *quiet));
  std::atomic<bool> stop{false};
  std::thread chatter([&] {
    while (!stop) {
      busy->SendControl(qvpeer::kPoll);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const bool dropped = quiet->WaitClosed(20000);
  stop = true;
  chatter.join();
  EXPECT_TRUE(dropped);
  EXPECT_EQ(10u, quiet->CountOf(qvpeer::kPoll));
  EXPECT_TRUE(busy->Connected());
}

TEST_F(AgentLinkHostileTest, TwoHundredSimultaneousConnectsAllGetTheirHello) {
  StartInstance(VOK_AGENT_PEER_AGENT, VOK_AGENT_DEFAULT_SELECT_TIMEOUT_MS);
  const int n = 200;
  std::vector<std::unique_ptr<qvpeer::TestAgent>> agents;
  for (int i = 0; i < n; ++i) agents.push_back(NewAgent());
  std::atomic<int> ready{0}, greeted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      ++ready;
      while (ready < n) std::this_thread::yield();
      if (agents[i]->Connect(m_port) && agents[i]->WaitServerHello(5000)) ++greeted;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(n, greeted.load());
}

// The link's tests that read the trace.
class AgentLinkTraceTest : public AgentLinkHostileTest {
 protected:
  void SetUp() override {
    AgentLinkHostileTest::SetUp();
    ASSERT_TRUE(StartTraceLog());
  }
  void TearDown() override {
    AgentLinkHostileTest::TearDown();
    StopTraceLog();
  }
  static int LinesWith(const std::string& text) {
    int n = 0;
    for (const std::string& l : TraceLines()) n += l.find(text) != std::string::npos;
    return n;
  }
};

// A peer that closed its end shows readable at every cycle until the drop:
// the line that says so is written once per address, not once per cycle.
TEST_F(AgentLinkTraceTest, RepeatedLinesOfAClosedConnectionAreWrittenOncePerAddress) {
  VOK_AGENT_INFO_def* inst = StartInstance(VOK_AGENT_PEER_AGENT, 40);
  for (int i = 0; i < 3; ++i) {
    auto agent = NewAgent();
    ASSERT_TRUE(Handshake(inst, *agent));
    agent->Close();
    ASSERT_TRUE(WaitFor([&] { return Connected(inst) == 0; }, 10000));
  }
  EXPECT_EQ(3, LinesWith("Connection was gracefully closed by the other side"));
}

// Floods of one address: thousands of NACKs on one connection, and
// connection after connection that sends a packet of an unknown kind (each
// closed for it, then the address denied). Each kind of line the flood
// causes is written once in the minute, whatever the count; another address
// still gets its own lines.
TEST_F(AgentLinkTraceTest, AFloodOfBadOrRepeatedPacketsWritesEachKindOfLineOnce) {
  VOK_AGENT_INFO_def* inst = StartInstance(VOK_AGENT_PEER_AGENT, 40);
  qvpeer::TestAgentOptions o;
  o.bindAddress = NextAgentAddress();
  qvpeer::TestAgent agent(o);
  ASSERT_TRUE(Handshake(inst, agent));
  const size_t before = TraceLines().size();
  const int nacks = 6000;  // a hundred times the NACKs that make one "Got ... NACKs" line
  Bytes all;
  for (int i = 0; i < nacks; ++i) {
    const Bytes one = qvpeer::Frame(qvpeer::kNack, 0, 0);
    all.insert(all.end(), one.begin(), one.end());
  }
  // A poll after the NACKs: its answer comes once they were all taken.
  const Bytes poll = qvpeer::Frame(qvpeer::kPoll, 0, 0);
  all.insert(all.end(), poll.begin(), poll.end());
  const size_t answers = agent.CountOf(qvpeer::kPollAnswer);
  ASSERT_TRUE(agent.SendRaw(all));
  ASSERT_TRUE(WaitFor([&] { return agent.CountOf(qvpeer::kPollAnswer) > answers; }, 20000));
  // Bad packets: a data packet whose payload is of no known kind closes the
  // connection; the address comes back until it is denied.
  const Bytes unknownKind = {0, 0, 0, 0x99, 0, 0, 0, 0};
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(agent.Connect(m_port));
    agent.SendData(1, unknownKind);
    agent.WaitClosed(1000);
  }
  // A second address, one bad packet: its lines are its own.
  auto other = NewAgent();
  ASSERT_TRUE(Handshake(inst, *other));
  other->SendData(1, unknownKind);
  ASSERT_TRUE(WaitFor([&] { return LinesWith("Dispatch mistake") == 2; }, 10000)) << LinesWith("Dispatch mistake");
  for (const char* kind : {"Got NACK on last message", "NACKs from [", "Multiple NACKs on NULL message",
                           "Connected to [", "Socket closed"}) {
    EXPECT_LE(LinesWith(kind), 2) << kind;
    EXPECT_GE(LinesWith(kind), 1) << kind;
  }
  EXPECT_EQ(2, LinesWith("Data with failure"));
  // All the lines of the flood stay a few dozen.
  EXPECT_LT(TraceLines().size() - before, 60u);
}

TEST_F(AgentLinkTraceTest, AcceptOutOfDescriptorsBacksOffAndServesThePeersOnceDescriptorsReturn) {
  StartInstance();
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(std::make_unique<RawPeer>());
    ASSERT_TRUE(peers.back()->Open(NextAgentAddress()));
  }
  // Every descriptor taken: the peers' connects complete in the backlog, and
  // accept has nothing to give them.
  std::vector<int> filler;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ASSERT_EQ(EMFILE, errno);
  bool connected = true;
  for (auto& p : peers) connected = p->Connect(m_port) && connected;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (int fd : filler) close(fd);
  ASSERT_TRUE(connected);
  for (auto& p : peers) EXPECT_EQ(qvpeer::kHello, p->NextFrame(5000));
  ASSERT_EQ(1, LinesWith("accepting again after"));
  for (const std::string& l : TraceLines()) {
    const size_t at = l.find("accepting again after ");
    if (at == std::string::npos) continue;
    const int attempts = atoi(l.c_str() + at + strlen("accepting again after "));
    EXPECT_GE(attempts, 1);
    EXPECT_LE(attempts, 12) << l;
  }
}

TEST_F(AgentLinkHostileTest, PortAlreadyBoundFailsTheStartOfTheLink) {
  StartInstance();
  auto* second = new VOK_AGENT_INFO_def{};
  second->dwPeerType = VOK_AGENT_PEER_AGENT;
  second->sSettings.dwListenAddress = AddressWord("127.0.0.1");
  EXPECT_EQ(0, VAI_S_Init(second, "tVA2", m_port, 0));
  EXPECT_EQ(0, VOK_AGENT_S_GetListenPort(second, 0));
  // The start-up step of the agent link fails the same way.
  VOK_AGENT_sAgentLinkSettings.dwListenAddress = AddressWord("127.0.0.1");
  VOK_AGENT_sAgentLinkSettings.wListenPort = m_port;
  VOK_AGENT_sAgentLinkSettings.wInternalPort = 0;
  EXPECT_EQ(0, INIT_S_AgentLinkStep());
}

TEST_F(AgentLinkHostileTest, ParkedSocketsOfDeniedAddressesAreBoundedOldestClosedFirst) {
  StartInstance();
  const size_t addresses = VOK_AGENT_MAX_PARKED_SOCKETS + 2;
  std::vector<std::unique_ptr<qvpeer::TestAgent>> agents;
  std::vector<std::string> names;
  for (size_t a = 0; a < addresses; ++a) {
    qvpeer::TestAgentOptions o;
    o.bindAddress = NextAgentAddress();
    names.push_back(o.bindAddress);
    agents.push_back(std::make_unique<qvpeer::TestAgent>(o));
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(agents.back()->Connect(m_port));
      ASSERT_TRUE(agents.back()->WaitServerHello(5000)) << "address " << a << " connect " << i;
    }
    ASSERT_TRUE(agents.back()->Connect(m_port));  // the sixth: denied and parked
  }
  for (size_t a = 0; a < addresses; ++a)
    ASSERT_EQ(1, VOK_AGENT_S_SetAgentNameByIP(("agent" + std::to_string(a)).c_str(),
                                              AddressWord(names[a])));
  // The two parked first were closed; their addresses stay denied.
  EXPECT_TRUE(agents[0]->WaitClosed(5000));
  EXPECT_TRUE(agents[1]->WaitClosed(5000));
  EXPECT_FALSE(agents[2]->WaitClosed(200));
  EXPECT_TRUE(agents.back()->Connected());
  DWORD length = 0;
  ASSERT_EQ(1, VOK_AGENT_S_PrintAlldeniedAgent(nullptr, &length));
  std::vector<char> text(length);
  ASSERT_EQ(1, VOK_AGENT_S_PrintAlldeniedAgent(text.data(), &length));
  EXPECT_EQ(addresses, static_cast<size_t>(std::count(text.begin(), text.end(), '|')));
  ASSERT_TRUE(agents[0]->Connect(m_port));
  EXPECT_FALSE(agents[0]->WaitServerHello(300));
}

// A peer that closes takes only its own control packets with it: those that
// wait for other peers (here the answers of one that reads slowly) stay.
TEST_F(AgentLinkHostileTest, ClosingAPeerKeepsTheControlPacketsOfOthers) {
  VOK_AGENT_INFO_def* inst = StartInstance();
  RawPeer slow;
  VOK_AGENT_SERVER_INFO_def* slowNode = SlowPeer(inst, slow);
  ASSERT_NE(nullptr, slowNode);
  // Polls in steps until some answers wait.
  const Bytes polls = Polls(100);
  size_t sent = 0;
  auto fill = [&] {
    while (slowNode->dwQueuedControl.load() < 20 && sent < 40000) {
      if (send(slow.fd, polls.data(), polls.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(polls.size())) return;
      sent += 100;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  fill();
  ASSERT_GE(slowNode->dwQueuedControl.load(), 20u);

  auto gone = NewAgent();
  ASSERT_TRUE(Handshake(inst, *gone));
  // The other peer goes while answers still wait for the slow one (the
  // handshake may have given the slow peer's socket time to take some).
  fill();
  ASSERT_GE(slowNode->dwQueuedControl.load(), 20u);
  gone->Close();
  ASSERT_TRUE(WaitFor([&] { return Connected(inst) == 1; }, 20000));
  // Every poll gets its answer once the slow peer reads.
  size_t answers = 0;
  for (uint32_t type; answers < sent && (type = slow.NextFrame(5000)) != 0;) answers += type == qvpeer::kPollAnswer;
  EXPECT_EQ(sent, answers);
}

// Commands queued for a peer that takes none: beyond the bound its
// connection is closed, and the trace says why.
TEST_F(AgentLinkTraceTest, PeerThatTakesNoDataIsDroppedWhenItsDataBacklogIsFull) {
  VOK_AGENT_INFO_def* inst = StartInstance();
  RawPeer peer;
  VOK_AGENT_SERVER_INFO_def* node = SlowPeer(inst, peer);
  ASSERT_NE(nullptr, node);
  std::vector<BYTE> data(4000, 0x5A);
  DWORD queued = 0;
  while (queued < VOK_AGENT_MAX_DATA_BACKLOG + 100 &&
         VOK_AGENT_S_SendCommands(inst, queued, 10, 1, static_cast<DWORD>(data.size()), data.data(), node,
                                  VOK_AGENT_NO_NUMBER))
    ++queued;
  EXPECT_EQ(VOK_AGENT_MAX_DATA_BACKLOG + 100, queued);
  EXPECT_TRUE(peer.WaitEnd(20000));
  EXPECT_EQ(1, LinesWith("data packets wait unsent"));
  // The owner was told (and dropped what waited).
  EXPECT_TRUE(WaitFor([&] { return StateChanges() == std::vector<int>{1, 0}; }, 5000));
}

// A burst the server queues for a peer that keeps acknowledging (as the
// accepts and discards of copy-on-write after a check point) drains without
// the connection being closed.
TEST_F(AgentLinkTraceTest, PeerThatAcknowledgesKeepsItsConnectionThroughABurstOfData) {
  VOK_AGENT_INFO_def* inst = StartInstance();
  qvpeer::TestAgentOptions options;
  options.keepFrames = false;
  options.keepCommands = false;
  auto agent = NewAgent(options);
  VOK_AGENT_SERVER_INFO_def* node = nullptr;
  ASSERT_TRUE(Handshake(inst, *agent, &node));
  std::vector<BYTE> data(100, 0x5A);
  const DWORD burst = 3 * VOK_AGENT_MAX_DATA_BACKLOG;
  for (DWORD i = 0; i < burst; ++i)
    ASSERT_TRUE(VOK_AGENT_S_SendCommands(inst, i, 10, 1, static_cast<DWORD>(data.size()), data.data(), node,
                                         VOK_AGENT_NO_NUMBER)) << i;
  EXPECT_TRUE(agent->WaitCommandCount(burst, 60000)) << agent->CommandCount();
  EXPECT_TRUE(agent->Connected());
  EXPECT_EQ(0, LinesWith("data packets wait unsent"));
}
