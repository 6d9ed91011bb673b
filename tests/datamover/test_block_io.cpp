// Block I/O on megablock files through the repository I/O threads, the
// signature threads, a full location, the free-space check and the job
// folders; the block signature itself.
#include "DataMoverFixture.h"

#include "admin/AdvancedSearch.h"
#include "datamover/DmBlockIter.h"
#include "foundation/Crc32.h"
#include "repository/RepDb.h"
#include "service/CLog.h"
#include "verify/Aver.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

using namespace datamover_test;

namespace {

std::mutex g_clogLock;
std::vector<std::string> g_clog;
int Notify(int, const char* line, const char*, void*, int) {
  std::lock_guard<std::mutex> g(g_clogLock);
  g_clog.push_back(line ? line : "");
  return 1;
}

class BlockIoTest : public DataMoverTest {
 public:
  void SetUp() override {
    DataMoverTest::SetUp();
    StartThreads();
    ASSERT_EQ(1, CLOG_S_Init());
    CLOG_pfnExternalNotification = Notify;
    std::lock_guard<std::mutex> g(g_clogLock);
    g_clog.clear();
  }
  void TearDown() override {
    CLOG_pfnExternalNotification = nullptr;
    DataMoverTest::TearDown();
  }
  // A block in flight of a job, its data filled with a pattern.
  DM_STORAGE_BLOCK_CONTROL_def* Block(JOB_RECORD_def* j, DWORD dwMegablock, DWORD dwIndex, BYTE seed) {
    DM_STORAGE_BLOCK_CONTROL_def* b = DM_S_AllocateStorageBlock();
    b->dwKind = DM_BLOCK_KIND_DATA_MOVER;
    b->dwJobID = j->Id;
    b->psJob = j;
    b->dwMegablock = dwMegablock;
    b->dwBlock = dwIndex;
    b->pbData = static_cast<BYTE*>(MEM_S_GetChunk(&DM_sStorageBlocksMemoryPool));
    std::mt19937 rng(seed);
    for (DWORD i = 0; i < kBlock; ++i) b->pbData[i] = static_cast<BYTE>(rng());
    return b;
  }
  static bool WaitFor(DWORD dwCommand, size_t n) {
    for (int i = 0; i < 3000; ++i) {
      if (Posted(dwCommand).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The customer-log entries 7514 so far.
  static std::vector<std::string> Clog() {
    std::lock_guard<std::mutex> g(g_clogLock);
    std::vector<std::string> out;
    for (const std::string& l : g_clog)
      if (l.find("QVS7514E") != std::string::npos) out.push_back(l);
    return out;
  }
};

// Three appends land at offsets 0, 32 and 64 sectors of the data file; each
// is signed at its place in the file (the third at slot 2 whatever its
// index) and only then acknowledged with 0x1605.
TEST_F(BlockIoTest, AppendedBlocksAreSignedAtTheirPlaceInTheFile) {
  JOB_RECORD_def* j = Snapshot(300, JOB_STATE_RUNNING);
  Activate(j);
  const DWORD indexes[3] = {77, 5, 4000};
  Holds(300, {77, 5, 4000});  // the job's map
  std::vector<DM_STORAGE_BLOCK_CONTROL_def*> blocks;
  for (int k = 0; k < 3; ++k) {
    blocks.push_back(Block(j, 0, indexes[k], static_cast<BYTE>(k)));
    ASSERT_EQ(1, FSI_S_WriteRepositoryBlock(blocks[k], "JOB300\\MBLK0000.DAT", FSI_APPEND_OFFSET, blocks[k]->pbData,
                                            32, 300, j));
    ASSERT_TRUE(WaitFor(0x1605, k + 1));  // one at a time, so the order holds
  }
  std::vector<DM_POSTED_MESSAGE_def> replies = Posted(0x1605);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(Low(blocks[k]), replies[k].dwFirstWord);
    EXPECT_EQ(-1, blocks[k]->hFile);  // the completion closed it
  }
  VolumeControlHandle_def h = Map(300);
  for (DWORD slot = 0; slot < 3; ++slot) {
    DWORD signature = 0;
    ASSERT_EQ(1, VCMLIB_S_GetBlockSignature(&h, 0, slot, &signature));
    EXPECT_EQ(AVER_S_CalculateMemoryBlockCRC(blocks[slot]->pbData, kBlock), signature) << slot;
  }
  // Every stored signature is Python's zlib.crc32(block) ^ 0xFFFFFFFF.
  ASSERT_EQ(1, VCMLIB_S_FlushVolumeControlData(&h, 0));
  HANDLE_MGR_CloseByName("JOB300\\MBLK0000.DAT");
  const std::string check =
      "python3 -c \"import sys,zlib,struct; d=open(sys.argv[1],'rb').read(); s=open(sys.argv[2],'rb').read(); "
      "n=len(d)//16384; print(n, all(struct.unpack_from('<I',s,8+4*i)[0]==zlib.crc32(d[i*16384:(i+1)*16384])^0xFFFFFFFF "
      "for i in range(n)))\" " +
      JobFile(300, "MBLK0000.DAT") + " " + JobFile(300, "MBLK0000.SIG");
  EXPECT_EQ("3 True\n", Run(check));
  for (DM_STORAGE_BLOCK_CONTROL_def* b : blocks) {
    MEM_S_FreeChunk(&DM_sStorageBlocksMemoryPool, b->pbData);
    DM_S_FreeStorageBlock(b);
  }
  Release(j);
}

// A block whose job finished meanwhile is freed with no signature and no
// reply; a message of another type is discarded.
TEST_F(BlockIoTest, ABlockOfAFinishedJobIsFreedWithoutASignature) {
  JOB_RECORD_def* gone = Snapshot(301, JOB_STATE_COMPLETED);  // never active
  const int blocksBefore = DM_sStorageBlocksMemoryPool.iInUse, controlsBefore = DM_sStorageBlockControlMemoryPool.iInUse;
  DM_STORAGE_BLOCK_CONTROL_def* b = Block(gone, 0, 0, 9);
  DM_SIGNATURE_MESSAGE_def m{};
  m.dwType = DM_SIGNATURE_CALCULATE_BLOCK;
  m.psBlock = b;
  EXPECT_EQ(1, DM_SIGNATURE_Dispatch(&m));
  EXPECT_EQ(blocksBefore, DM_sStorageBlocksMemoryPool.iInUse);
  EXPECT_EQ(controlsBefore, DM_sStorageBlockControlMemoryPool.iInUse);
  EXPECT_TRUE(Posted(0x1605).empty());
  DWORD signature = 1;
  VolumeControlHandle_def h = Map(301);
  EXPECT_TRUE(!VCMLIB_S_GetBlockSignature(&h, 0, 0, &signature) || signature == 0);
  m.dwType = 7;
  EXPECT_EQ(0, DM_SIGNATURE_Dispatch(&m));
  EXPECT_TRUE(TraceHas("DM_SIGNATURE_Dispatch: unknown message type [7]"));
  JOB_S_FreeJOBMemory(gone);
}

// A protected read opens the data file with the write permit while the job
// writes it; a plain read of a missing file completes at once with 4.
TEST_F(BlockIoTest, ReadsOfMegablockFiles) {
  JOB_RECORD_def* j = Snapshot(302, JOB_STATE_RUNNING);
  Activate(j);
  DM_STORAGE_BLOCK_CONTROL_def* w = Block(j, 1, 0, 3);
  ASSERT_EQ(1, FSI_S_WriteRepositoryBlock(w, "JOB302\\MBLK0001.DAT", FSI_APPEND_OFFSET, w->pbData, 32, 302, j));
  ASSERT_TRUE(WaitFor(0x1605, 1));
  const INT writer = HANDLE_MGR_OpenFileInRepository("JOB302\\MBLK0001.DAT", FSI_OPEN_WRITE_CREATE, 0, 0);
  ASSERT_NE(-1, writer);
  DM_STORAGE_BLOCK_CONTROL_def* node = DM_S_AllocateStorageBlock();
  node->dwKind = DM_BLOCK_KIND_PROTECTED_READ;
  node->dwJobID = 302;
  std::vector<BYTE> got(kBlock);
  ASSERT_EQ(1, FSI_S_ReadRepositoryBlockWritePermit(node, "JOB302\\MBLK0001.DAT", 0, got.data(), 32));
  ASSERT_TRUE(WaitFor(0x1512, 1));
  EXPECT_EQ(0, memcmp(got.data(), w->pbData, kBlock));
  EXPECT_EQ(-1, node->hFile);
  HANDLE_MGR_Close(writer);

  // The synchronous read, and a missing file.
  std::vector<BYTE> sync(kBlock);
  EXPECT_EQ(1, FSI_S_ReadRepositoryBlock(nullptr, "JOB302\\MBLK0001.DAT", 0, sync.data(), 32));
  EXPECT_EQ(got, sync);
  EXPECT_EQ(0, FSI_S_ReadRepositoryBlock(nullptr, "JOB302\\MBLK0009.DAT", 0, sync.data(), 32));
  DM_STORAGE_BLOCK_CONTROL_def* r = Block(j, 9, 0, 4);
  ASSERT_EQ(1, FSI_S_ReadRepositoryBlock(r, "JOB302\\MBLK0009.DAT", 0, r->pbData, 32));
  EXPECT_EQ(1u, Posted(0x1604).size());  // completed at once with result 4
  EXPECT_EQ(-1, r->hFile);
  for (DM_STORAGE_BLOCK_CONTROL_def* b : {w, r}) {
    MEM_S_FreeChunk(&DM_sStorageBlocksMemoryPool, b->pbData);
    DM_S_FreeStorageBlock(b);
  }
  DM_S_FreeStorageBlock(node);
  Release(j);
}

// A completion whose record now holds another job is dropped without a
// message to the data mover.
TEST_F(BlockIoTest, AReplyOfAReplacedJobIsDropped) {
  JOB_RECORD_def* j = Snapshot(303, JOB_STATE_RUNNING);
  Activate(j);
  DM_STORAGE_BLOCK_CONTROL_def* b = Block(j, 0, 0, 5);
  j->Id = 304;  // the record now holds another job
  EXPECT_EQ(1, FSI_S_ReplyWriteRepositoryBlock(0, b, 0, 0));
  EXPECT_EQ(1, FSI_S_ReplyReadBlock(0, b));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(DM_S_GetPostedMessages().empty());
  EXPECT_TRUE(TraceHas("FSI_S_ReplyWriteRepositoryBlock: From unknown JOB [303] <> [304]"));
  // The block is the caller's again.
  j->Id = 303;
  b->dwState = DM_BLOCK_CONTROL_STATE_DIFFERENTIAL;
  EXPECT_EQ(1, FSI_S_ReplyReadBlock(0, b));
  EXPECT_EQ(1u, Posted(0x1607).size());
  MEM_S_FreeChunk(&DM_sStorageBlocksMemoryPool, b->pbData);
  DM_S_FreeStorageBlock(b);
  Release(j);
}

// ENOSPC on a running job's write: the location goes to the back of the
// placement order, the customer log says 7514 and the job aborts with 7016.
TEST_F(BlockIoTest, AFullLocationMovesBackAndEndsTheJob) {
  const DWORD second = AddFolder("D:\\repo2");
  ASSERT_NE(0u, second);
  JOB_RECORD_def* j = Snapshot(305, JOB_STATE_RUNNING);
  Activate(j);
  DM_STORAGE_BLOCK_CONTROL_def* b = Block(j, 0, 0, 6);
  b->hFile = HANDLE_MGR_OpenFileInRepository("JOB305\\MBLK0000.DAT", FSI_OPEN_WRITE_CREATE, 0, 0);
  ASSERT_NE(-1, b->hFile);
  DWORD full = 0;
  ASSERT_EQ(1, HANDLE_MGR_S_GetLocationIDFromHandle(b->hFile, &full));
  auto last = [] {
    DWORD id = 0;
    for (CLocation* l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, nullptr); l;
         l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, l))
      id = REP_DB_GetLocationParams(l)->Signature;
    return id;
  };
  if (last() == full) REP_DB_MoveLocationToBackOfList(REPLIB_LISTMGR_szRepositoryName, full == second ? location : second,
                                                      nullptr, nullptr, nullptr);
  ASSERT_NE(full, last());
  ASSERT_EQ(1, FSI_S_ReplyWriteRepositoryBlock(4, b, 0, ENOSPC));
  EXPECT_EQ(full, last());
  EXPECT_EQ(static_cast<INT>(FSI_EVENT_NOT_ENOUGH_SPACE), j->iAbortReason);
  ASSERT_EQ(1u, Clog().size());
  EXPECT_NE(std::string::npos, Clog()[0].find("D:\\repo") ) << Clog()[0];
  ASSERT_TRUE(WaitFor(0x1605, 1));  // the failed block still goes on to the signature threads

  // A job that no longer runs: neither a customer-log entry nor an abort.
  JOB_RECORD_def* k = Snapshot(306, JOB_STATE_ABORTING);
  Activate(k);
  k->iAbortReason = 0;
  DM_STORAGE_BLOCK_CONTROL_def* c = Block(k, 0, 0, 7);
  c->hFile = HANDLE_MGR_OpenFileInRepository("JOB306\\MBLK0000.DAT", FSI_OPEN_WRITE_CREATE, 0, 0);
  ASSERT_EQ(1, FSI_S_ReplyWriteRepositoryBlock(4, c, 0, ENOSPC));
  EXPECT_EQ(1u, Clog().size());
  EXPECT_EQ(0, k->iAbortReason);
  ASSERT_TRUE(WaitFor(0x1605, 2));
  for (DM_STORAGE_BLOCK_CONTROL_def* x : {b, c}) {
    MEM_S_FreeChunk(&DM_sStorageBlocksMemoryPool, x->pbData);
    DM_S_FreeStorageBlock(x);
  }
  Release(j);
  Release(k);
}

// Two jobs that each fit alone fail the free-space check together.
TEST_F(BlockIoTest, TheFreeSpaceCheckCountsEveryActiveJob) {
  // 10 GiB less the 1 GiB reserve; 4 GiB of blocks need 4.8 GiB, 8 GiB 9.6.
  const DWORD fourGiB = static_cast<DWORD>(4ull * 1024 * 1024 * 1024 / kBlock);
  JOB_RECORD_def* a = Snapshot(307, JOB_STATE_RUNNING);
  a->psVolumeMap = FSI_S_AllocateVolumeMapping();
  a->psVolumeMap->dwNumberOfValidBlocks = fourGiB;
  Activate(a);
  ASSERT_EQ(1, FSI_S_CalculateFreeSpace(a));
  EXPECT_EQ(1u, Posted(0x601).size());
  JOB_RECORD_def* b = Snapshot(308, JOB_STATE_RUNNING);
  b->psVolumeMap = FSI_S_AllocateVolumeMapping();
  b->psVolumeMap->dwNumberOfValidBlocks = fourGiB;
  b->eSubType = JOB_SUB_TYPE_CONSOLIDATION;
  Activate(b);
  EXPECT_EQ(0, FSI_S_CalculateFreeSpace(b));
  EXPECT_EQ(static_cast<INT>(FSI_EVENT_NOT_ENOUGH_SPACE), b->iAbortReason);
  EXPECT_TRUE(TraceHas("FSI_S_CalculateFreeSpace : Free Space is NOT enough"));
  Release(a);
  ASSERT_EQ(1, FSI_S_CalculateFreeSpace(b));  // alone it fits: a consolidation reads the repository
  EXPECT_EQ(1u, Posted(0x604).size());
  Release(b);
}

TEST_F(BlockIoTest, JobFoldersGoWithTheirEventsFileOnlyForAJobNumber) {
  for (const char* folder : {"JOBabc", "JOB0", "JOB12"}) {
    std::filesystem::create_directories(OnLocation(location, std::string(folder) + "\\x"));
    WriteWholeFile(OnLocation(location, std::string(folder) + "\\x\\MBLK0000.DAT"), "data");
  }
  char events[1024];
  for (DWORD job : {0u, 12u}) {
    JOB_EventsFilePath(job, events, sizeof events);
    std::filesystem::create_directories(std::filesystem::path(events).parent_path());
    WriteWholeFile(events, "event\n");
  }
  EXPECT_EQ(1, FSI_S_RemoveSubDirectoriesInRepository("JOBabc", 1, 0, 0, 0, 1, 0));
  EXPECT_EQ(1, FSI_S_RemoveSubDirectoriesInRepository("JOB0", 1, 0, 0, 0, 1, 0));
  EXPECT_FALSE(std::filesystem::exists(OnLocation(location, "JOBabc")));
  EXPECT_FALSE(std::filesystem::exists(OnLocation(location, "JOB0")));
  JOB_EventsFilePath(0, events, sizeof events);
  EXPECT_TRUE(std::filesystem::exists(events));
  EXPECT_TRUE(ADVANCED_SEARCH_S_GetDeindexedJobs().empty());
  EXPECT_EQ(1, FSI_S_RemoveSubDirectoriesInRepository("JOB12", 1, 0, 0, 0, 1, 0));
  JOB_EventsFilePath(12, events, sizeof events);
  EXPECT_FALSE(std::filesystem::exists(events));
  EXPECT_EQ(std::vector<DWORD>{12}, ADVANCED_SEARCH_S_GetDeindexedJobs());
}

// The signature is the CRC-32 register from 0xFFFFFFFF without the final
// complement; zlib beneath it gives the table walk's values.
TEST(BlockSignatureTest, TheSignatureOfKnownBytes) {
  EXPECT_EQ(0xCADBBE3Du, AVER_S_CalculateMemoryBlockCRC("abc", 3));
  EXPECT_EQ(0xFFFFFFFFu, AVER_S_CalculateMemoryBlockCRC("abc", 0));
  std::vector<BYTE> data(70000);
  std::mt19937 rng(11);
  for (BYTE& x : data) x = static_cast<BYTE>(rng());
  for (size_t n : {0ul, 1ul, 15ul, 16ul, 17ul, 16384ul, 69999ul})
    for (DWORD start : {0xFFFFFFFFu, 0u, 0x12345678u})
      EXPECT_EQ(CalcHashValueWithLengthSliced(data.data() + 1, start, n), CalcHashValueWithLength(data.data() + 1, start, n))
          << n << " " << start;
}

}  // namespace
