// Sending a bitmap to a test agent over the agent link on loop-back: 16 and
// 256 blocks of bits, each a buffer transaction of its own, until the agent
// has every block.
#include "BenchAgentLink.h"
#include "TestAgent.h"
#include "TestAgentBitmaps.h"
#include "agents/AGI.h"
#include "agents/Vab.h"
#include "foundation/Bitmap.h"
#include "service/Versions.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

constexpr const char* kBench = "bench_bitmap_transfer";

// The peer is built on *link, so link is declared first and destroyed last. Both objects live on
// the heap, so their addresses stay the same when the Setup is moved out of the lambda.
struct Setup {
  std::unique_ptr<qvpeer::TestAgent> link;
  std::unique_ptr<qvpeer::BitmapPeer> peer;
  DWORD agent = 0;
};

// Builds the link on the first call; later runs get the same one, already connected.
Setup& TheSetup() {
  static Setup s = [] {
    Setup s;
    if (MEM_S_Init() != 1 || MSGQ_S_Init() != 1 || MSGQPRIORITY_S_Init() != 1 || SEM_POOL_S_Init() != 1 ||
        VERSION_S_Init() != 1)
      BenchFail(kBench, "foundation");
    GEN_flInitializationStageCompleted = 1;
    if (AGI_S_Init() != 1 || VAB_S_Init() != 1) BenchFail(kBench, "agent interface");
    VOK_AGENT_sAgentLinkSettings.dwListenAddress = BenchAddress("127.0.0.1");
    // Port 0 lets the system pick a free port, which is why the real one is asked for after
    // VOK_AGENT_S_Init.
    VOK_AGENT_sAgentLinkSettings.wListenPort = 0;
    VOK_AGENT_sAgentLinkSettings.wInternalPort = 0;
    if (VOK_AGENT_S_Init() != 1) BenchFail(kBench, "agent link");
    const WORD port = VOK_AGENT_S_GetListenPort(&VOK_AGENT_sVokAgentInfo, 5000);
    const char* address = "127.0.5.1";
    qvpeer::TestAgentOptions options;
    options.bindAddress = address;
    options.keepFrames = false;
    options.keepCommands = false;
    s.link = std::make_unique<qvpeer::TestAgent>(options);
    s.peer = std::make_unique<qvpeer::BitmapPeer>(*s.link);
    if (!s.link->Connect(port) || !s.link->WaitServerHello(5000)) BenchFail(kBench, "agent hello");
    s.agent = AGI_S_GetAgentIDOfNode(BenchAgentNode(kBench, address));
    // The agent's record can appear later than its hello, so look every millisecond, up to 5,000
    // times.
    for (int t = 0; t < 5000 && !AGI_GetAgentInformationByID(s.agent); ++t) Sleep(1);
    if (!AGI_GetAgentInformationByID(s.agent)) BenchFail(kBench, "agent record");
    return s;
  }();
  return s;
}

void BM_SendBitmap(benchmark::State& state) {
  Setup& s = TheSetup();
  const DWORD blocks = static_cast<DWORD>(state.range(0));
  BITMAP_def* b = BITMAP_S_Create(0, QWORD(1) << 33, 0);
  b->apsPages[0] = BITMAP_S_GetNewLutPage();
  for (DWORD i = 0; i < blocks; ++i) {
    BYTE* bits = BITMAP_S_GetNewBitBlock();
    memset(bits, static_cast<int>(i), BITMAP_BLOCK_BYTES);
    // Only every third slot is used: 16 blocks take slots 0 to 45, 256 take 0 to 765, with gaps
    // for the sender to pass over.
    b->apsPages[0]->apbyBlocks[i * 3] = bits;
  }
  for (auto _ : state) {
    // Each pass sends the same bitmap under the same numbers, so the blocks of the pass before
    // must be forgotten first or the wait could end early.
    s.peer->Clear();
    if (VAB_SendBitmap(s.agent, 1, 2, b, 3, 4) != 1) BenchFail(kBench, "send");
    if (!s.peer->WaitComplete(1, 60000)) BenchFail(kBench, "the agent did not get every block");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * blocks * BITMAP_BLOCK_BYTES);
  BITMAP_S_Delete(b);
}
// Wall time, because the sending thread spends much of a pass waiting for the agent.
BENCHMARK(BM_SendBitmap)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
