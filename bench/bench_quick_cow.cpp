// Quick copy-on-write blocks from a test agent over its data connection on
// loop-back into the data mover's queue (DM_COW_S_CowData): transactions of
// 64 blocks of 16 KB, blocks per second until the data mover's handler has
// seen every block.
#include "BenchAgentLink.h"
#include "TestAgent.h"
#include "TestAgentDiskChannel.h"
#include "agents/AGI.h"
#include "datamover/DM.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/RelaxedCounter.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

// Measures the whole path of a block, from the test agent's socket to the data mover's handler.
// Each iteration sends one transaction over the data connection, then waits until Consume has
// raised g_blocks by the number of blocks sent. TheSetup runs once and in a fixed order: data
// mover, handler, agent hello, data connection, and last the running job that the blocks are
// addressed to.
constexpr DWORD kJob = 77;
constexpr DWORD kBlocksPerTransaction = 64;
constexpr const char* kBench = "bench_quick_cow";

std::atomic<uint64_t> g_blocks{0};

// The payload carries a pointer to the block, 20 bytes in; memcpy reads it without needing
// alignment. The handler owns that block and returns it to the storage pool before counting, so a
// counted block no longer holds a chunk. Relaxed order is enough because the waiting thread uses
// only the count.
int Consume(DM_MESSAGE_def* m) {
  void* block = nullptr;
  memcpy(&block, m->abPayload + 5 * sizeof(DWORD), sizeof block);
  if (block) MEM_S_FreeChunk(&DM_sStorageBlocksMemoryPool, block);
  g_blocks.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

struct Setup {
  std::unique_ptr<qvpeer::TestAgent> link;
  std::unique_ptr<qvpeer::DiskChannelAgent> channel;
  JOB_RECORD_def job{};
  JOB_AGENT_INFO_def entry{};
};

Setup& TheSetup() {
  static Setup s = [] {
    Setup s;
    WORD linkPort = 0, dasPort = 0;
    BenchStartAgentLink(kBench, &linkPort, &dasPort);
    if (DM_S_Init() != 1) BenchFail(kBench, "data mover");
    DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_COW_BLOCK_DATA, Consume);
    const char* address = "127.0.4.1";
    qvpeer::TestAgentOptions options;
    options.bindAddress = address;
    options.keepFrames = false;
    options.keepCommands = false;
    s.link = std::make_unique<qvpeer::TestAgent>(options);
    if (!s.link->Connect(linkPort) || !s.link->WaitServerHello(5000)) BenchFail(kBench, "agent hello");
    VOK_AGENT_SERVER_INFO_def* node = BenchAgentNode(kBench, address);
    qvpeer::DiskChannelOptions channelOptions;
    channelOptions.bindAddress = address;
    channelOptions.silent = true;
    s.channel = std::make_unique<qvpeer::DiskChannelAgent>(channelOptions);
    if (!s.channel->Connect(dasPort)) BenchFail(kBench, "data connection");
    MGR_hJobQueuesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    InitializeHeadList(&JOB_sActiveJobsList);
    InitializeHeadList(&JOB_sFinishedJobsList);
    for (LIST_ENTRY* l : {&s.job.sQueueLink, &s.job.sEventsList, &s.job.sAgentsList, &s.job.sDatabasesList})
      InitializeHeadList(l);
    // Must equal the job number that BM_QuickCowBlocks puts in its copy-on-write record.
    s.job.Id = kJob;
    s.job.eState = JOB_STATE_RUNNING;
    s.job.sDataMoverB.sCow.eQuickCOWOnThisJob = 1;
    s.entry.dwAgentID = AGI_S_GetAgentIDOfNode(node);
    InsertTailList(&s.job.sAgentsList, &s.entry.sListEntry);
    JOB_S_InsertActiveJob(&s.job);
    // The data connection is registered once the channel thread took it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return s;
  }();
  return s;
}

void BM_QuickCowBlocks(benchmark::State& state) {
  Setup& s = TheSetup();
  std::vector<qvpeer::Bytes> blocks(kBlocksPerTransaction, qvpeer::Bytes(16384, 0x5A));
  uint32_t id = 1;
  uint64_t sent = 0;
  for (auto _ : state) {
    // Taken before sending, because blocks are consumed while later frames still go out. With 128
    // counted so far the wait ends at 192; a reading taken after 10 had arrived would wait for
    // 202.
    const uint64_t before = g_blocks.load();
    for (const qvpeer::Bytes& f :
         qvpeer::QuickCowTransaction(id++, qvpeer::CowRecord(kJob, 1, 0x1234, 0, 0), blocks))
      if (!s.channel->SendRaw(f)) BenchFail(kBench, "send");
    while (g_blocks.load() < before + kBlocksPerTransaction) std::this_thread::yield();
    sent += kBlocksPerTransaction;
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
}
// The work is spread over other threads, so the rate is taken from wall time, not this thread's
// CPU time.
BENCHMARK(BM_QuickCowBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
