// A block read of the synchroniser through the real data mover and disk
// layer: a server image disk made by sfdisk and mkfs.fat, the protected read
// run by "tDM" on the volume, the agent's preserved sectors patched in and
// the block handed back to "tDM" as copy-on-write data.
#include "datamover/ImageDiskFixture.h"

#include "agents/VokAgent.h"
#include "cow/CowReads.h"
#include "CowReadsTest.h"
#include "datamover/DmCow.h"
#include "common/WaitFor.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

using namespace datamover_test;

namespace {

constexpr QWORD kFirst = 2048;
constexpr QWORD kSectors = 32768;  // 16 MiB
constexpr QWORD kPatternFrom = 8192;  // logical sector where the pattern starts
constexpr DWORD kAgent = 7;

// The copy-on-write blocks "tDM" got: block number and contents.
std::mutex g_lock;
std::vector<std::pair<QWORD, std::vector<BYTE>>> g_blocks;  // under g_lock

int RecordCowBlock(DM_MESSAGE_def* m) {
  DM_COW_DATA_PAYLOAD_def p;
  memcpy(&p, m->abPayload, sizeof p);
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_blocks.push_back({QWORD{p.psBlock->dwMegablock} * kBlocksInMegablock + p.psBlock->dwBlock,
                        std::vector<BYTE>(p.psBlock->pbData, p.psBlock->pbData + kBlock)});
  }
  M_SemaphoreTake(DM_hProtectionSemaphore);
  --m->psJob->sDataMoverB.dwNumberOfWaitingForWriteCowRequests;
  M_SemaphoreGive(DM_hProtectionSemaphore);
  DM_COW_FreeMemoryForAgentCOWBlock(p.psBlock);
  return 1;
}

class ReadsOnDiskTest : public ImageDiskTest {
 public:
  void SetUp() override {
    ImageDiskTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(1, SignaturesList_S_Init());
  }
  void StopUsers() override {
    COW_SYNC_S_Stop();
    if (job) {
      InitializeHeadList(&job->sAgentsList);
      job->psVolumeMap = nullptr;
      Release(job);
    }
  }
  // One FAT16 partition at sector 2048; from logical 8192 on, every byte of
  // a sector is the sector's number modulo 251.
  void MakeDisk() {
    ASSERT_EQ(0, MakeFat16ImageDisk(Image(), kFirst, kSectors, kFirst + kSectors + 2048));
    ASSERT_EQ(0, Sh("python3 -c \"import sys\nf=open(sys.argv[1],'r+b')\nf.seek(" +
                    std::to_string((kFirst + kPatternFrom) * 512) + ")\nf.write(b''.join(bytes([s % 251])*512 for s in range(" +
                    std::to_string(kPatternFrom) + "," + std::to_string(kSectors) + ")))\" " + Image()));
  }
  JOB_RECORD_def* job = nullptr;
  FSI_VOLUME_MAP_def map{};
  JOB_AGENT_INFO_def agent{};
};

TEST_F(ReadsOnDiskTest, TheDataMoverReadsTheBlockFromTheVolumeAndGetsItBackWithThePreservedSectors) {
  MakeDisk();
  ASSERT_EQ(1, VM_S_Update(VM_ALL_AGENTS));
  VMDB_PARTITION* partition = PartitionAt(kFirst);
  ASSERT_NE(nullptr, partition);
  const DWORD disk = partition->psDisk->pPhysicalDisk->dwDiskSignature;
  FS_VOLUME_INFO_def* info = FindVolumeInfoBySignature(partition->psComponent->psVolume->physicalSig);
  ASSERT_NE(nullptr, info);
  // A job that has not started its own reads: the data mover's end-of-read
  // bookkeeping leaves it alone.
  job = Snapshot(1, JOB_STATE_NEW);
  job->dwVolumeSignature = job->dwVolumeID = info->dwVolumeSignature;
  job->psSourceVolumeInfo = info;
  map.psVolumeInfo = info;
  ASSERT_EQ(1, FSI_S_BuildFullVolumeMAP(&map, 1));
  job->psVolumeMap = &map;
  agent.dwAgentID = kAgent;
  InsertTailList(&job->sAgentsList, &agent.sListEntry);
  Activate(job);
  // Copy-on-write starts (the agents' start reply is not the data mover's business here).
  ASSERT_EQ(1, COW_READS_TEST_StartCow(1, info, kSectors));
  DM_S_ClearPostedMessages();
  COW_READS_TEST_TakeAgentAnswers();
  ASSERT_EQ(1, DM_S_Init());
  DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_COW_BLOCK_DATA, RecordCowBlock);

  // The agent reports a write of logical 8260..8263 (block 258, slots 4 to 7).
  const QWORD logical = kPatternFrom + 68;
  COW_DATA* n = GetNewCOWData();
  n->eType = COW_QUELM_NOTIFICATION_TYPE;
  n->dwID = 0x10;
  n->dwAgent = kAgent;
  n->dwDisk = disk;
  n->dwJobID = 1;
  n->qwStartSector = n->qwWriteStart = kFirst + logical;
  n->qwLengthInSectors = n->qwWriteLength = 4;
  ASSERT_EQ(1, SignaturesList_S_Add(1, &n->psJobList));
  for (DWORD k = 0; k < 4; ++k) {
    ASSERT_EQ(1, SignaturesList_S_Add(100 + k, &n->psReadSignatures));
    ASSERT_EQ(1, SignaturesList_S_Add(200 + k, &n->psWriteSignatures));
  }
  ASSERT_EQ(1, COW_SYNC_S_AddMessage(COW_NOTIFICATION_MESSAGE, n, 1, 0));
  // "tDM" reads the block and its completion posts 0x213, which this thread
  // handles: it may already be posted when the notification's dispatch
  // looks for the next message, so the read's own state is waited for.
  ASSERT_TRUE(WaitFor([] {
    COW_SYNC_S_DispatchPosted();
    M_SemaphoreTake(hCowJobListsSemaphore);
    bool completed = false;
    for (COW_DATA* r : COW_READS_TEST_ReadsOf(FindMatchingJobInList(1), &COW_JOB_def::sNewCOWDataList))
      completed = completed || (r->eFlags & COW_FLAG_DISK_READ_COMPLETED);
    M_SemaphoreGive(hCowJobListsSemaphore);
    return completed;
  }));
  M_SemaphoreTake(hCowJobListsSemaphore);
  COW_JOB_def* cj = FindMatchingJobInList(1);
  if (cj) {
    cj->qwLastAgentRefineStart = kSectors;
    cj->qwLastAgentRefineLength = 100;
  }
  M_SemaphoreGive(hCowJobListsSemaphore);
  if (!cj)
    for (const std::string& l : TraceLines())
      if (l.find("DM") != std::string::npos || l.find("COW") != std::string::npos) fprintf(stderr, "%s\n", l.c_str());
  ASSERT_NE(nullptr, cj) << "abort reason " << job->iAbortReason;
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(1, COW_SYNC_S_AddMessage(COW_CHECKPOINT_MESSAGE, nullptr, 1, COW_SYNC_NO_VALUE));
    COW_SYNC_S_DispatchPosted();
  }
  std::vector<COW_AGENT_ANSWER_def> answers = COW_READS_TEST_TakeAgentAnswers();
  ASSERT_EQ(1u, answers.size());
  ASSERT_TRUE(answers[0].flAccept);
  EXPECT_EQ(kFirst + logical, answers[0].qwStartSector);
  EXPECT_EQ(4u, answers[0].dwLength);

  // The preserved sectors arrive.
  COW_DATA* d = GetNewCOWData();
  d->eType = COW_QUELM_AGENT_DATA_TYPE;
  d->dwID = 0x10;
  d->dwAgent = kAgent;
  d->dwDisk = disk;
  d->dwJobID = 1;
  d->dwAnsweredReadID = answers[0].dwReadID;
  d->qwStartSector = kFirst + logical;
  d->qwLengthInSectors = 4;
  COW_SECTOR_CHUNK_def** tail = &d->psSectorChunks;
  for (int k = 0; k < 4; ++k) {
    auto* c = static_cast<COW_SECTOR_CHUNK_def*>(MEM_S_GetChunk(&msCOWSectorMemPool));
    c->psNext = nullptr;
    c->qwSector = kFirst + logical + k;
    memset(c->abData, 0xEE, sizeof c->abData);
    *tail = c;
    tail = &c->psNext;
  }
  ASSERT_EQ(1, COW_SYNC_S_AddMessage(COW_AGENT_DATA_MESSAGE, d, COW_SYNC_NO_VALUE, COW_SYNC_NO_VALUE));
  COW_SYNC_S_DispatchPosted();
  ASSERT_TRUE(WaitFor([] {
    std::lock_guard<std::mutex> g(g_lock);
    return !g_blocks.empty();
  }));
  std::lock_guard<std::mutex> g(g_lock);
  ASSERT_EQ(1u, g_blocks.size());
  EXPECT_EQ((kPatternFrom + 64) / 32, g_blocks[0].first);
  for (QWORD s = 0; s < 32; ++s) {
    const BYTE want = s >= 4 && s < 8 ? 0xEE : static_cast<BYTE>((kPatternFrom + 64 + s) % 251);
    EXPECT_EQ(want, g_blocks[0].second[s * 512]) << s;
    EXPECT_EQ(want, g_blocks[0].second[s * 512 + 511]) << s;
  }
  answers = COW_READS_TEST_TakeAgentAnswers();
  ASSERT_EQ(1u, answers.size());
  EXPECT_FALSE(answers[0].flAccept);
}

// Agents report writes from the start of copy-on-write, before the job's map
// is asked for and while a scan thread builds it: a protected read then reads
// the block from the job's volume, without looking at the map.
TEST_F(ReadsOnDiskTest, AReadBeforeOrWhileTheJobsMapIsBuiltReadsTheVolume) {
  MakeDisk();
  ASSERT_EQ(1, VM_S_Update(VM_ALL_AGENTS));
  VMDB_PARTITION* partition = PartitionAt(kFirst);
  ASSERT_NE(nullptr, partition);
  FS_VOLUME_INFO_def* info = FindVolumeInfoBySignature(partition->psComponent->psVolume->physicalSig);
  ASSERT_NE(nullptr, info);
  job = Snapshot(1, JOB_STATE_RUNNING);
  job->dwVolumeSignature = job->dwVolumeID = info->dwVolumeSignature;
  job->psSourceVolumeInfo = info;
  Activate(job);
  ASSERT_EQ(1, DM_S_Init());
  struct Done {
    std::mutex lock;
    bool done = false;
    DWORD result = 0;
    static void Completion(DWORD dwResult, void* pv) {
      auto* d = static_cast<Done*>(pv);
      std::lock_guard<std::mutex> g(d->lock);
      d->done = true;
      d->result = dwResult;
    }
  };
  for (const DWORD pending : {DWORD{DM_PENDING_NONE}, DWORD{DM_PENDING_SCAN_THREAD}}) {
    SCOPED_TRACE(pending);
    DM_S_SetPendingOperation(job, pending);
    Done done;
    DM_COW_PROTECTED_READ_PAYLOAD_def p{};
    p.dwJobID = 1;
    p.pbBuffer = static_cast<BYTE*>(MEM_S_GetChunk(&DM_sStorageBlocksMemoryPool));
    ASSERT_NE(nullptr, p.pbBuffer);
    p.qwBlockNumber = (kPatternFrom + 64) / 32;
    p.pfnCompletion = Done::Completion;
    p.pvCompletionArgument = &done;
    BYTE payload[DM_MESSAGE_PAYLOAD_SIZE] = {};
    memcpy(payload, &p, sizeof p);
    ASSERT_EQ(1, DM_S_PostMessage(nullptr, DM_EXECUTION_JOB_AGENT_PROTECTED_READ_BLOCK, payload, 0));
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> g(done.lock);
      return done.done;
    }));
    EXPECT_EQ(0u, done.result);
    for (QWORD s = 0; s < 32; ++s) EXPECT_EQ((kPatternFrom + 64 + s) % 251, p.pbBuffer[s * 512 + 7]) << s;
    MEM_S_FreeChunk(&DM_sStorageBlocksMemoryPool, p.pbBuffer);
  }
  DM_S_SetPendingOperation(job, DM_PENDING_NONE);
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  const INT reason = job->iAbortReason;
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  EXPECT_EQ(JOB_ABORT_REASON_NONE, reason);
}

}  // namespace
