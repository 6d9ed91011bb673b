// Throughput of the agent link between the server's agent instance and the
// test agent on loop-back: command records each way, and buffer data sent as
// chunk fragments (each fragment waits for its acknowledgement).
#include "TestAgent.h"
#include "agents/VacCommand.h"
#include "agents/VokAgent.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQPriority.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Raised by the link's hooks and read by the benchmark thread. Relaxed order is enough because the
// counters carry no other data between threads. They are never reset, so each benchmark works out
// its target from the current value.
std::atomic<size_t> g_received{0};
std::atomic<size_t> g_bufferReplies{0};

int OnReceiveCommand(VOK_AGENT_SERVER_INFO_def*, const BYTE*, DWORD) {
  g_received.fetch_add(1, std::memory_order_relaxed);
  return 1;
}
int OnSendCommandReply(ULONG_PTR, VOK_AGENT_SERVER_INFO_def*) { return 1; }
int OnSendBufferReply(DWORD, VOK_AGENT_SERVER_INFO_def*) {
  g_bufferReplies.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

// The link and its two endpoints, shared by the three benchmarks. The pointers are never deleted,
// so the connection lasts until the process ends.
struct Link {
  VOK_AGENT_INFO_def* instance = nullptr;
  VOK_AGENT_SERVER_INFO_def* node = nullptr;
  qvpeer::TestAgent* agent = nullptr;
};

// One server instance and one agent for the whole run.
Link& TheLink() {
  // The static initializer runs once, on the first call; later calls return the same connected
  // link, so connection set-up is not repeated per benchmark. Any failed step aborts, as nothing
  // can be measured without a link.
  static Link link = [] {
    Link l;
    if (MEM_S_Init() != 1 || MSGQPRIORITY_S_Init() != 1) abort();
    GEN_flInitializationStageCompleted = 1;
    l.instance = new VOK_AGENT_INFO_def{};
    l.instance->dwPeerType = VOK_AGENT_PEER_AGENT;
    inet_pton(AF_INET, "127.0.0.1", &l.instance->sSettings.dwListenAddress);
    // The hooks go in before VAI_S_Init, so they are in place before the instance can have any
    // traffic to report.
    l.instance->sHooks.pfnReceiveCommand = OnReceiveCommand;
    l.instance->sHooks.pfnSendCommandReply = OnSendCommandReply;
    l.instance->sHooks.pfnSendBufferReply = OnSendBufferReply;
    if (VAI_S_Init(l.instance, "tVA", 0, 0) != 1) abort();
    WORD port = VOK_AGENT_S_GetListenPort(l.instance, 5000);
    qvpeer::TestAgentOptions options;
    options.bindAddress = "127.0.0.2";
    // The benchmarks use only the agent's running counts, so it is told not to keep frames or
    // commands.
    options.keepFrames = false;
    options.keepCommands = false;
    l.agent = new qvpeer::TestAgent(options);
    if (!port || !l.agent->Connect(port) || !l.agent->WaitServerHello(5000)) abort();
    // The agent having its hello does not yet give the server's node, so this polls for it: up to
    // 5000 tries with 1 ms sleeps, at least five seconds before giving up.
    for (int i = 0; i < 5000 && !l.node; ++i) {
      VOK_AGENT_S_GetNextConnectedServer(l.instance, nullptr, &l.node);
      if (!l.node) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!l.node) abort();
    return l;
  }();
  return link;
}

// A record as the agent interface queues it: filled in host order, then
// converted to wire order.
std::vector<BYTE> WireRecord(DWORD number) {
  VAC_AGENT_COMMAND_INFORMATION r{};
  r.dwCommandNumber.set(number);
  r.dwCommandCode.set(0x0500);
  VAC_S_SetArgument32(&r, 0, number);
  VAC_S_SwapCommand(&r, VAC_SWAP_TO_WIRE);
  const BYTE* b = reinterpret_cast<const BYTE*>(&r);
  return std::vector<BYTE>(b, b + sizeof r);
}

void BM_CommandsServerToAgent(benchmark::State& state) {
  Link& l = TheLink();
  const size_t batch = static_cast<size_t>(state.range(0));
  const std::vector<BYTE> record = WireRecord(1);
  for (auto _ : state) {
    // Taken before queueing, since commands may arrive while the loop still runs. With 3000
    // already counted and a batch of 1000, the wait is for 4000.
    const size_t target = l.agent->CommandCount() + batch;
    for (size_t i = 0; i < batch; ++i)
      if (!VOK_AGENT_S_SendCommands(l.instance, 0, 10, 1, static_cast<DWORD>(record.size()), record.data(), l.node,
                                    VOK_AGENT_NO_NUMBER))
        state.SkipWithError("queueing failed");
    if (!l.agent->WaitCommandCount(target, 30000)) state.SkipWithError("commands lost");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch * record.size()));
}
// Real time, because much of the work happens on other threads while this one waits; its own CPU
// time would overstate the rate.
BENCHMARK(BM_CommandsServerToAgent)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CommandsAgentToServer(benchmark::State& state) {
  Link& l = TheLink();
  const size_t batch = static_cast<size_t>(state.range(0));
  const std::vector<BYTE> record = WireRecord(2);
  const qvpeer::Bytes data(record.begin(), record.end());
  for (auto _ : state) {
    const size_t target = g_received.load() + batch;
    for (size_t i = 0; i < batch; ++i) l.agent->SendCommand(data);
    while (g_received.load() < target) std::this_thread::yield();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch * record.size()));
}
BENCHMARK(BM_CommandsAgentToServer)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ChunkDataServerToAgent(benchmark::State& state) {
  Link& l = TheLink();
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<BYTE> buffer(size);
  // The cast keeps the low byte, so i = 9 gives 279 - 256 = 23. The pattern repeats every 256
  // bytes.
  for (size_t i = 0; i < size; ++i) buffer[i] = static_cast<BYTE>(i * 31);
  DWORD transaction = 1;
  for (auto _ : state) {
    const size_t target = l.agent->ChunkBytes() + size;
    // One send raises the reply count by one. An iteration ends only when the agent has the bytes
    // and the server has reported its reply, so sends never overlap.
    const size_t replies = g_bufferReplies.load() + 1;
    if (!VOK_AGENT_S_SendChunks(l.instance, buffer.data(), VOK_AGENT_CHUNK_SOURCE_BUFFER, transaction++, 0, 0,
                                static_cast<DWORD>(size), l.node))
      state.SkipWithError("queueing failed");
    if (!l.agent->WaitChunkBytes(target, 60000)) state.SkipWithError("fragments lost");
    while (g_bufferReplies.load() < replies) std::this_thread::yield();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
// 8 << 20 is 8388608 bytes, 8 MiB per send.
BENCHMARK(BM_ChunkDataServerToAgent)->Arg(8 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
