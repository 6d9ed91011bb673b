// The signature threads finding a backlog: blocks of a running job and of a
// finished one, interleaved, taken in batches.
#include "DataMoverFixture.h"

#include "datamover/DmPost.h"
#include "foundation/RelaxedCounter.h"
#include "verify/Aver.h"

#include <chrono>
#include <random>
#include <set>
#include <thread>

using namespace datamover_test;

namespace {

class SignatureBatchTest : public DataMoverTest {
 public:
  void SetUp() override {
    DataMoverTest::SetUp();
    StartThreads();
  }
  DM_STORAGE_BLOCK_CONTROL_def* Block(JOB_RECORD_def* j, DWORD dwJob, DWORD dwIndex) {
    DM_STORAGE_BLOCK_CONTROL_def* b = DM_S_AllocateStorageBlock();
    b->dwKind = DM_BLOCK_KIND_DATA_MOVER;
    b->dwJobID = dwJob;
    b->psJob = j;
    b->dwBlock = dwIndex;
    b->pbData = static_cast<BYTE*>(MEM_S_GetChunk(&DM_sStorageBlocksMemoryPool));
    std::mt19937 rng(dwIndex);
    for (DWORD i = 0; i < kBlock; ++i) b->pbData[i] = static_cast<BYTE>(rng());
    return b;
  }
};

// Every block of the running job is signed at its slot and acknowledged once;
// every block of the finished job is freed with neither, whichever batch and
// thread took it.
TEST_F(SignatureBatchTest, ABacklogOfTwoJobsIsSignedAndFreedBlockByBlock) {
  JOB_RECORD_def* j = Snapshot(310, JOB_STATE_RUNNING);
  Activate(j);
  JOB_RECORD_def* gone = Snapshot(311, JOB_STATE_COMPLETED);  // never active
  ASSERT_EQ(1, DM_SIGNATURE_S_Stop());
  const int blocksBefore = Ld(DM_sStorageBlocksMemoryPool.iInUse);
  constexpr DWORD kRunning = 60;
  std::vector<DM_STORAGE_BLOCK_CONTROL_def*> running;
  // Runs of three blocks of the running job, then one of the finished job.
  for (DWORD k = 0; k < kRunning / 3 * 4; ++k) {
    const bool live = k % 4 != 3;
    DM_STORAGE_BLOCK_CONTROL_def* b = live ? Block(j, 310, k) : Block(gone, 311, k);
    DM_BLOCK_REPLY_PAYLOAD_def reply{b, 0, QWORD{live ? static_cast<DWORD>(running.size()) : 0u} * kBlock};
    BYTE payload[532] = {};
    memcpy(payload, &reply, sizeof reply);
    ASSERT_EQ(1, DM_SIGNATURE_S_PostMessage(DM_SIGNATURE_CALCULATE_BLOCK, payload, b));
    if (live) running.push_back(b);
  }
  ASSERT_EQ(kRunning, running.size());
  std::vector<QWORD> held;
  for (DWORD k = 0; k < kRunning; ++k) held.push_back(k);
  Holds(310, held);  // the job's map
  ASSERT_EQ(1, DM_SIGNATURE_S_Init());
  for (int i = 0; i < 3000 && Posted(0x1605).size() < kRunning; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<DM_POSTED_MESSAGE_def> replies = Posted(0x1605);
  ASSERT_EQ(kRunning, replies.size());
  std::set<DWORD> acknowledged;
  for (const DM_POSTED_MESSAGE_def& m : replies) acknowledged.insert(m.dwFirstWord);
  EXPECT_EQ(kRunning, acknowledged.size());
  VolumeControlHandle_def h = Map(310);
  for (DWORD slot = 0; slot < kRunning; ++slot) {
    EXPECT_EQ(1u, acknowledged.count(Low(running[slot]))) << slot;
    DWORD signature = 0;
    ASSERT_EQ(1, VCMLIB_S_GetBlockSignature(&h, 0, slot, &signature));
    EXPECT_EQ(AVER_S_CalculateMemoryBlockCRC(running[slot]->pbData, kBlock), signature) << slot;
  }
  // The finished job's blocks went back to the pool.
  EXPECT_EQ(blocksBefore + static_cast<int>(kRunning), Ld(DM_sStorageBlocksMemoryPool.iInUse));  // the signature threads still count
  for (DM_STORAGE_BLOCK_CONTROL_def* b : running) {
    MEM_S_FreeChunk(&DM_sStorageBlocksMemoryPool, b->pbData);
    DM_S_FreeStorageBlock(b);
  }
  Release(j);
  JOB_S_FreeJOBMemory(gone);
}

}  // namespace
