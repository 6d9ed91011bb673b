// What test agents push on their disk data connection: continuous-data
// records, copy-on-write transactions and quick copy-on-write blocks, taken
// only from the agents of the job they name; the server's continuous-data
// commands; chunk expiry on the injected clock.
#include "AgentJobFixture.h"
#include "AgiFixture.h"
#include "TestAgentDiskChannel.h"

#include "agents/DasInternal.h"
#include "TestAgentCowNotify.h"
#include "cow/AgiCowData.h"
#include "cow/CowData.h"
#include "cow/CowSync.h"
#include "foundation/SignatureList.h"
#include "cow/Scs.h"
#include "datamover/DM.h"
#include "datamover/DmBlockIo.h"
#include "datamover/DmCow.h"
#include "datamover/DmPost.h"
#include "foundation/Date.h"
#include "foundation/RelaxedCounter.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace {

// The expected trace strings spell the job number out as "Job [41]" and "JOB[41]", so a change of
// kJob must be carried into those literals too.
constexpr DWORD kSignature = 0x5EC70A11;
constexpr DWORD kJob = 41;

// The clock counts milliseconds: adding 1000 moves it one second. It is atomic because server
// threads may read it through FakeNow while a test moves it.
std::atomic<LONGLONG> g_now{0};
LONGLONG FakeNow() { return g_now.load(); }

// The 0x2100 messages the data mover's table hands to the test handler.
struct CowBlock {
  DWORD job;
  QWORD sector;
  DWORD disk;
  std::vector<BYTE> data;
};
std::mutex g_blocksLock;
std::vector<CowBlock> g_blocks;  // under g_blocksLock

// The bytes are copied out before the control block is handed back, since the block may not be
// touched after that. The lock is taken only for the push, so copying 16 KB does not hold up a
// test calling Blocks. A message without a block is answered with 1 and leaves no record.
int OnCowBlock(DM_MESSAGE_def* m) {
  DM_COW_DATA_PAYLOAD_def p;
  memcpy(&p, m->abPayload, sizeof p);
  DM_STORAGE_BLOCK_CONTROL_def* c = p.psBlock;
  if (!c) return 1;
  CowBlock b{m->dwJobID, c->qwPhysicalSector, c->dwDiskID, {}};
  if (c->pbData) b.data.assign(c->pbData, c->pbData + DM_STORAGE_BLOCK_SIZE);
  DM_COW_FreeMemoryForAgentCOWBlock(c);
  std::lock_guard<std::mutex> g(g_blocksLock);
  g_blocks.push_back(std::move(b));
  return 1;
}

// Returns a copy, so a test can sort and compare its blocks while the handler may still be
// appending to the shared list.
std::vector<CowBlock> Blocks() {
  std::lock_guard<std::mutex> g(g_blocksLock);
  return g_blocks;
}

int OnFinalise(DM_MESSAGE_def*) { return 1; }

// Abort messages that reached the data mover. SetUp sets it back to zero, because the counter
// outlives a single test.
std::atomic<int> g_aborts{0};
int OnAbort(DM_MESSAGE_def*) {
  g_aborts.fetch_add(1);
  return 1;
}

// The i / 251 term keeps sectors apart: 7 * 512 is a multiple of 256, so without it each 512-byte
// sector would hold the same bytes and a swapped sector would go unnoticed. With seed 3, byte 0 is
// 3 and byte 512 is 3 + 3584 + 2, which wraps to 5.
qvpeer::Bytes Pattern(size_t n, uint8_t seed) {
  qvpeer::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return b;
}

// Walks the circular list until it is back at the head, under the channel's lock because the
// channel changes the list meanwhile. It counts chunks, not transactions: one transaction with two
// chunks waiting gives 2.
size_t ChunksListed() {
  M_SemaphoreTake(DAS_hProtectionSemaphore);
  size_t n = 0;
  for (LIST_ENTRY* e = DAS_sCOWDataBlockChunksList.Flink; e != &DAS_sCOWDataBlockChunksList; e = e->Flink) ++n;
  M_SemaphoreGive(DAS_hProtectionSemaphore);
  return n;
}

// Command, job, length and allocation are the caller's, so a test can make them disagree with each
// other or with the bytes sent. The remaining values are fixed, and the continuous-record test
// compares several of them (77, 4096, 9) with the parsed header.
std::string ContinuousText(DWORD command, DWORD job, int length, int alloc) {
  char text[512];
  snprintf(text, sizeof text,
           "Command[0x%x]JOB[%u]DataID[77]DiskID[0x%x]StartSector[4096]LengthInSectors[%d]AllocMemSize[%d]"
           "DataSignature[0xabcd]UniqeRelativeTimeStamp[5]dwAbsoluteTimeStampInSecs[1700000000]MsgID[9]",
           command, job, kSignature, length, alloc);
  return text;
}

// Sets up one running job whose agent list holds one connected agent. A test sends raw frames with
// Send, then looks at where they ended: the synchroniser's queue (PostedData), the receiver's
// queue, the data mover's handlers (Blocks, g_aborts), the list of waiting chunks, or the trace.
// The first two queues have no thread to empty them, so their contents stay put for inspection.
class DasIntakeTest : public AgiTest {
 protected:
  void SetUp() override {
    AgiTest::SetUp();
    InitTestJobQueues();
    ASSERT_EQ(1, DM_S_Init());
    DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_COW_BLOCK_DATA, OnCowBlock);
    DM_S_RegisterHandler(DM_QUICK_COW_JOB_FINILIZE, OnFinalise);
    ASSERT_EQ(1, DM_S_RegisterHandler(DM_EXECUTION_JOB_JOB_ABORT, OnAbort));
    g_aborts = 0;
    // In seconds this is 1700000000, the value the quick-block test expects as the time of the
    // agent's queue length. It is set before the clock is installed, so no reader sees a time left
    // by an earlier test.
    g_now = 1700000000000LL;
    DATE_S_SetNowSource(FakeNow);
    m_dasPort = DAS_S_GetListenPort(5000);
    ASSERT_NE(0, m_dasPort);
    {
      std::lock_guard<std::mutex> g(g_blocksLock);
      g_blocks.clear();
    }
    // The synchroniser's queue without its thread: what the channel posts waits there.
    ASSERT_EQ(1, SignaturesList_S_Init());
    ASSERT_EQ(1, COW_SYNC_S_Init());
    COW_SYNC_S_Stop();
    // The receiver's queue without its thread: the records posted wait there.
    ASSERT_EQ(1, SCS_S_Init());
    SCS_S_Stop();
    // Baseline for the sector pool. TearDown expects the same figure once the posted messages are
    // cleared, so a sector that a refused or finished transaction keeps makes the test fail.
    m_sectorsInUse = msCOWSectorMemPool.iInUse;
    for (CONT_DATA_HEADER_def* r : SCS_S_TakePostedRecords()) SCS_S_ReleaseContDataForComm(r);
    InitTestJob(m_job, kJob);
    m_job.iPolicyID = 3;
    // StartAgent must come before the entry is filled in, because it sets m_agentAddress, from
    // which the agent's ID is derived.
    m_agent = &StartAgent();
    m_entry = {};
    m_entry.dwAgentID = AgentIdOf(m_agentAddress);
    InsertTailList(&m_job.sAgentsList, &m_entry.sListEntry);
    // The job becomes visible to the server only here, after its policy and agent list are
    // complete.
    Queue([&] { JOB_S_InsertActiveJob(&m_job); });
  }

  void TearDown() override {
    // m_job is a member of the fixture, so the queues must let go of it before the fixture is
    // destroyed, or they would keep a dangling pointer.
    Queue([&] { JOB_S_RemoveJobFromQueues(&m_job); });
    m_channels.clear();
    DM_S_Stop();
    DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_COW_BLOCK_DATA, nullptr);
    DM_S_RegisterHandler(DM_QUICK_COW_JOB_FINILIZE, nullptr);
    DM_S_RegisterHandler(DM_EXECUTION_JOB_JOB_ABORT, nullptr);
    AgiTest::TearDown();
    DATE_S_SetNowSource(nullptr);
    // Posted agent data still holds sectors of the pool, so the queue has to be emptied before the
    // count is compared with the baseline.
    COW_SYNC_S_ClearPostedMessages();
    EXPECT_EQ(msCOWSectorMemPool.iInUse, m_sectorsInUse);
    for (CONT_DATA_HEADER_def* r : SCS_S_TakePostedRecords()) SCS_S_ReleaseContDataForComm(r);
  }

  // Runs f while holding the lock of the job queues, which guards the job's state as well as its
  // place in a queue. f must not throw, since the lock is given back only after it returns
  // normally.
  template <class F>
  static void Queue(F f) {
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    f();
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  }

  // A discovered agent with its data connection; its address in m_agentAddress.
  qvpeer::DiskChannelAgent& StartAgent() {
    qvpeer::DiscoveryProfile profile;
    qvpeer::DiscoveryDisk disk;
    disk.signature = kSignature;
    disk.sectors = 4096;
    disk.name = "disk0";
    profile.disks.push_back(disk);
    qvpeer::DiskChannelOptions options;
    options.bindAddress = NextAgentAddress();
    // A second call overwrites this address, but m_entry still carries the first agent's ID. The
    // test with a foreign agent relies on that.
    m_agentAddress = options.bindAddress;
    // Held through a pointer, so the reference returned here and m_agent stay valid when a second
    // agent makes the vector grow.
    m_channels.push_back(std::make_unique<qvpeer::DiskChannelAgent>(options));
    qvpeer::DiskChannelAgent& d = *m_channels.back();
    Agent& a = Connect(profile, options.bindAddress);
    EXPECT_NE(nullptr, Discovered(a.address));
    EXPECT_TRUE(d.Connect(m_dasPort));
    // A successful connect only speaks for the agent's end. Frames and commands need the server to
    // have listed the connection, so wait for that as well.
    EXPECT_TRUE(WaitFor([&] { return HasConnection(a.address); }, 5000));
    return d;
  }

  static bool HasConnection(const std::string& address) {
    bool found = false;
    M_SemaphoreTake(DAS_hProtectionSemaphore);
    for (LIST_ENTRY* e = DAS_sConnectionsInformationList.Flink; e != &DAS_sConnectionsInformationList; e = e->Flink)
      found |= CONTAINING_RECORD(e, DAS_CONNECTION_INFORMATION_def, sLink)->dwAddress == AddressWord(address);
    M_SemaphoreGive(DAS_hProtectionSemaphore);
    return found;
  }

  // Sends frames, then a marker frame that is refused at once, and waits
  // until the channel has read it: every frame before it has been handled.
  void Send(qvpeer::DiskChannelAgent& d, const std::vector<qvpeer::Bytes>& frames) {
    // Static, so the numbers go on from test to test and a trace line of an earlier marker cannot
    // end a later wait. The first call uses job 900001, which no queue holds.
    static int marks = 0;
    const std::string mark = "DAS_ReadBlockReply : Sorry, don't know this job [" + std::to_string(900000 + ++marks);
    for (const qvpeer::Bytes& f : frames) ASSERT_TRUE(d.SendRaw(f));
    // The marker goes over the same connection as the frames, so it is read after them. A frame
    // that makes the server close the connection must therefore go through SendRaw instead, as the
    // marker would not be answered.
    ASSERT_TRUE(d.SendRaw(qvpeer::CowChunk(qvpeer::kMarkerQuickCow, 900000 + marks, 3, {})));
    ASSERT_TRUE(WaitFor([&] { return TraceHas(mark); }, 5000)) << mark;
  }

  // Read under the queue lock. The tests see 0 for an untouched job, 1 once quick blocks have come
  // in and 2 after the finalising frame.
  DWORD QuickState() {
    DWORD s;
    Queue([&] { s = Ld(m_job.sDataMoverB.sCow.eQuickCOWOnThisJob); });
    return s;
  }

  // The agent data waiting for the synchroniser.
  static std::vector<COW_DATA*> PostedData() {
    std::vector<COW_DATA*> out;
    for (const COW_SYNC_MESSAGE_def& m : COW_SYNC_S_GetPostedMessages())
      if (m.dwCode == COW_AGENT_DATA_MESSAGE) out.push_back(m.psData);
    return out;
  }

  WORD m_dasPort = 0;
  INT m_sectorsInUse = 0;
  std::string m_agentAddress;
  JOB_RECORD_def m_job{};
  JOB_AGENT_INFO_def m_entry{};
  qvpeer::DiskChannelAgent* m_agent = nullptr;
  // Owns the agents' ends of the connections; m_agent only points into it. TearDown clears it
  // before the server side is stopped.
  std::vector<std::unique_ptr<qvpeer::DiskChannelAgent>> m_channels;
};

// The head of a transaction of preserved sectors: the record announcing them
// and 230 filler bytes, then the sectors.
qvpeer::Bytes DataStream(DWORD readID, QWORD first, uint32_t sectors, const qvpeer::Bytes& data) {
  qvpeer::Bytes stream = qvpeer::CowDataRecord(kJob, 5, kSignature, readID, first, sectors);
  stream.resize(stream.size() + 230, 0xEE);
  stream.insert(stream.end(), data.begin(), data.end());
  return stream;
}

TEST_F(DasIntakeTest, CowTransactionWithAnotherBetweenItsChunksPostsOneRecordOfOneChunkPerSector) {
  const uint32_t sectors = 70;
  const qvpeer::Bytes data = Pattern(sectors * 512, 3);
  // Each accept is matched to its transaction by the read ID, so both must be sent before the
  // chunks. Without one the transaction is refused, as the next test shows.
  ASSERT_EQ(1, AGI_S_SendAcceptCOWData(m_entry.dwAgentID, kJob, 5, 64, sectors, 0x111));
  ASSERT_EQ(1, AGI_S_SendAcceptCOWData(m_entry.dwAgentID, kJob, 5, 64, sectors, 0x112));
  std::vector<qvpeer::Bytes> chunks = qvpeer::CowTransaction(qvpeer::kMarkerCow, 700, DataStream(0x111, 64, sectors, data));
  ASSERT_EQ(chunks.size(), 3u);
  std::vector<qvpeer::Bytes> other = qvpeer::CowTransaction(qvpeer::kMarkerCow, 701, DataStream(0x112, 64, sectors, data));
  // After these five frames transaction 700 is complete while 701 still lacks its last chunk.
  // Chunks must be told apart by transaction ID, not by order of arrival, or the sectors of the
  // two would mix.
  Send(*m_agent, {chunks[0], other[0], chunks[1], other[1], chunks[2]});

  std::vector<COW_DATA*> posted = PostedData();
  ASSERT_EQ(posted.size(), 1u);
  COW_DATA* d = posted[0];
  EXPECT_EQ(d->eType, COW_QUELM_AGENT_DATA_TYPE);
  EXPECT_EQ(d->dwJobID, kJob);
  EXPECT_EQ(d->dwID, 5u);
  EXPECT_EQ(d->dwAnsweredReadID, 0x111u);
  EXPECT_EQ(d->dwAgent, m_entry.dwAgentID);
  EXPECT_EQ(d->qwStartSector, 64u);
  EXPECT_EQ(d->qwLengthInSectors, sectors);
  uint32_t k = 0;
  // Sector 64 + k must hold the 512 bytes at k * 512. For the last one, k = 69, that is sector 133
  // and bytes 35328 to 35839. The count after the loop catches a chain that ends early.
  for (const COW_SECTOR_CHUNK_def* c = d->psSectorChunks; c; c = c->psNext, ++k) {
    EXPECT_EQ(c->qwSector, 64u + k);
    EXPECT_EQ(0, memcmp(c->abData, data.data() + k * 512, 512)) << k;
  }
  EXPECT_EQ(k, sectors);
  // The other transaction's two chunks wait for their last one.
  EXPECT_EQ(ChunksListed(), 2u);
  Send(*m_agent, {other[2]});
  EXPECT_EQ(PostedData().size(), 2u);
  EXPECT_EQ(ChunksListed(), 0u);
}

TEST_F(DasIntakeTest, CowTransactionsWithMoreOrFewerSectorsThanAnnouncedOrNoAcceptAreRefused) {
  struct Case {
    const char* name;
    uint32_t announced, sent;
    bool accepted;
    const char* trace;
  };
  // The accept allows 4 sectors from sector 64 in the first three cases, so what differs there is
  // the record's count or the data. "More sent" carries 2560 bytes for 2048 announced, "fewer
  // sent" 1536.
  const Case cases[] = {
      {"none announced", 0, 4, true, "AGI_COWDataGetCtrlBlock: invalid number of sectors [0]"},
      {"more sent", 4, 5, true, "pGettingNextCowMemomoryFunctionNextFunc is NULL"},
      {"fewer sent", 4, 3, true, "ended before all its sectors"},
      {"no accept", 4, 4, false, "refused: no accept was sent to it"},
  };
  DWORD id = 740, read = 0x140;
  for (const Case& c : cases) {
    if (c.accepted) { ASSERT_EQ(1, AGI_S_SendAcceptCOWData(m_entry.dwAgentID, kJob, 5, 64, 4, read)); }
    // The read ID is advanced only after the accept above has used it, so accept and record agree
    // within a case and no case can use an accept left by the one before.
    Send(*m_agent, qvpeer::CowTransaction(qvpeer::kMarkerCow, id++, DataStream(read++, 64, c.announced,
                                                                                 Pattern(c.sent * 512 + (c.sent ? 0 : 512), 1))));
    EXPECT_TRUE(TraceHas(c.trace)) << c.name;
    EXPECT_TRUE(PostedData().empty()) << c.name;
    EXPECT_EQ(ChunksListed(), 0u) << c.name;
    // "Fewer sent" fails only at its end, when sectors have already been filled, so this also
    // checks that a transaction given up halfway returns them.
    EXPECT_EQ(msCOWSectorMemPool.iInUse, m_sectorsInUse) << c.name;
  }
  EXPECT_TRUE(m_agent->Connected());
}

// The job is named in the record at the start of the stream, which is in the first chunk. The two
// later chunks are kept until they expire, but they give no job to abort.
TEST_F(DasIntakeTest, TransactionWithoutItsFirstChunkIsRefusedAndExpiresWithoutAnAbort) {
  qvpeer::Bytes stream = qvpeer::CowRecord(kJob, 5, kSignature, 0, 64);
  stream.resize(stream.size() + 230 + 40000, 0x11);
  std::vector<qvpeer::Bytes> chunks = qvpeer::CowTransaction(qvpeer::kMarkerCow, 710, stream);
  Send(*m_agent, {chunks[1], chunks[2]});
  EXPECT_TRUE(TraceHas("Could not find first buffer of transaction [710]"));
  EXPECT_TRUE(PostedData().empty());
  EXPECT_EQ(ChunksListed(), 2u);
  EXPECT_TRUE(m_agent->Connected());

  g_now += 160 * 1000;
  DAS_S_RemoveZombiStorageBlockNodes();
  EXPECT_EQ(ChunksListed(), 2u);  // 160 s are not yet past
  // Now 161 s old. The limit itself does not count as expired, so a chunk goes only once more than
  // 160 s have passed.
  g_now += 1000;
  DAS_S_RemoveZombiStorageBlockNodes();
  EXPECT_EQ(ChunksListed(), 0u);
  EXPECT_EQ(g_aborts.load(), 0);
  EXPECT_FALSE(TraceHas("DAS_RequestJobAbortOrRepair"));
}

TEST_F(DasIntakeTest, ExpiredFirstChunkAbortsItsRunningJob) {
  qvpeer::Bytes stream = qvpeer::CowRecord(kJob, 5, kSignature, 0, 64);
  stream.resize(stream.size() + 230 + 40000, 0x11);
  std::vector<qvpeer::Bytes> chunks = qvpeer::CowTransaction(qvpeer::kMarkerCow, 720, stream);
  Send(*m_agent, {chunks[0]});
  g_now += 161 * 1000;
  DAS_S_RemoveZombiStorageBlockNodes();
  EXPECT_EQ(ChunksListed(), 0u);
  EXPECT_TRUE(TraceHas("DAS_RequestJobAbortOrRepair: Job [41] is in progress -> Aborting job"));
  // The trace line is written during the expiry call, while the abort travels to the data mover as
  // a message, hence the wait.
  EXPECT_TRUE(WaitFor([] { return g_aborts.load() == 1; }, 5000));
}

TEST_F(DasIntakeTest, ShortFirstChunkStopsTheTransaction) {
  qvpeer::Bytes head = qvpeer::CowRecord(kJob, 5, kSignature, 0, 64);
  head.resize(1000);  // less than the 1,024-byte head
  // The number after the transaction ID gives the chunk's place: 0 opens a transaction, 2 ends it,
  // and 3 is the finalising frame. The last chunk sent here must not be kept either, since its
  // transaction has already been stopped.
  Send(*m_agent, {qvpeer::CowChunk(qvpeer::kMarkerCow, 730, 0, head),
                  qvpeer::CowChunk(qvpeer::kMarkerCow, 730, 2, Pattern(100, 1))});
  EXPECT_TRUE(PostedData().empty());
  EXPECT_EQ(ChunksListed(), 0u);
  EXPECT_TRUE(TraceHas("DAS_RequestJobAbortOrRepair: Job [41] is in progress -> Aborting job"));
}

TEST_F(DasIntakeTest, QuickBlocksReachTheDataMoverThirtyTwoSectorsApartAndTheFinaliseSetsTwo) {
  std::vector<qvpeer::Bytes> blocks = {Pattern(16384, 1), Pattern(16384, 2), Pattern(16384, 3)};
  // Lies above 32 bits on purpose: a sector number cut to a DWORD anywhere on the way would arrive
  // as 1000.
  const QWORD s = (QWORD(1) << 32) + 1000;
  Send(*m_agent, qvpeer::QuickCowTransaction(800, qvpeer::CowRecord(kJob, 6, kSignature, 17, s), blocks));
  // The first block of a job without quick copy-on-write data yet waits one
  // second of the data mover's clock.
  g_now += 2000;
  ASSERT_TRUE(WaitFor([] { return Blocks().size() == 3; }, 5000));
  std::vector<CowBlock> got = Blocks();
  // The order of arrival is not part of what is checked, so sort by sector. Each block is 16384
  // bytes, or 32 sectors of 512, which puts the three at s, s + 32 and s + 64.
  std::sort(got.begin(), got.end(), [](const CowBlock& a, const CowBlock& b) { return a.sector < b.sector; });
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].job, kJob);
    EXPECT_EQ(got[i].sector, s + 32 * i);
    EXPECT_EQ(got[i].disk, kSignature);
    EXPECT_EQ(got[i].data, std::vector<BYTE>(blocks[i].begin(), blocks[i].end()));
  }
  EXPECT_EQ(QuickState(), 1u);
  AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(m_entry.dwAgentID);
  ASSERT_NE(nullptr, a);
  // 17 is the queue length given in the record. Its time is still 1700000000 because Send
  // returned, with the frames handled, before the clock was moved on.
  EXPECT_EQ(Ld(a->dwDASQueueLength), 17u);
  EXPECT_EQ(Ld(a->tDASQueueLengthTime), 1700000000u);
  g_now -= 2000;

  // A finalising frame has no record and no data; the job number stands where other frames have
  // the transaction ID.
  Send(*m_agent, {qvpeer::CowChunk(qvpeer::kMarkerQuickCow, kJob, 3, {})});
  EXPECT_EQ(QuickState(), 2u);
  EXPECT_TRUE(TraceHas("received finilizing COW block for job 41"));
  // A block that comes after the finalising frame is still delivered, but must not take the state
  // back from 2 to 1.
  Send(*m_agent, qvpeer::QuickCowTransaction(801, qvpeer::CowRecord(kJob, 6, kSignature, 0, 0), {Pattern(16384, 4)}));
  ASSERT_TRUE(WaitFor([] { return Blocks().size() == 4; }, 5000));
  EXPECT_EQ(QuickState(), 2u);
  EXPECT_EQ(ChunksListed(), 0u);
}

TEST_F(DasIntakeTest, QuickTransactionsThatCannotGoOnAreStopped) {
  // A finalising frame for a job nobody knows.
  Send(*m_agent, {qvpeer::CowChunk(qvpeer::kMarkerQuickCow, 4242, 3, {})});
  EXPECT_TRUE(TraceHas("don't know this job [4242]"));
  // A short block: the job is aborted and nothing reaches the data mover.
  Send(*m_agent, qvpeer::QuickCowTransaction(810, qvpeer::CowRecord(kJob, 6, kSignature, 0, 0), {Pattern(1000, 1)}));
  EXPECT_TRUE(TraceHas("quick COW block of only 1000 bytes"));
  EXPECT_TRUE(TraceHas("DAS_RequestJobAbortOrRepair: Job [41] is in progress -> Aborting job"));
  EXPECT_TRUE(Blocks().empty());
  EXPECT_EQ(ChunksListed(), 0u);
  EXPECT_TRUE(m_agent->Connected());
  // A last chunk without its first closes the connection.
  ASSERT_TRUE(m_agent->SendRaw(qvpeer::CowChunk(qvpeer::kMarkerQuickCow, 811, 2, Pattern(16384, 1))));
  EXPECT_TRUE(m_agent->WaitClosed(5000));
  EXPECT_TRUE(TraceHas("transaction 0x32B started with last block"));
}

TEST_F(DasIntakeTest, FirstChunkOfAJobThatNoLongerRunsMarksACompletedChainAndLeavesAFailedJobAlone) {
  struct Case {
    DWORD state;
    const char* trace;
  };
  const Case cases[] = {
      {JOB_STATE_COMPLETED, "Job [41] was not aborted, we will scheduale a repair chain"},
      {JOB_STATE_FAILED, nullptr},
  };
  // The job has to be found among the finished ones, so it leaves the active queue before the
  // first frame. Its state is then changed in place for each case.
  Queue([&] { JOB_S_MoveJobToFinishedQueue(&m_job); });
  DWORD id = 820;
  for (const Case& c : cases) {
    Queue([&] { m_job.eState = c.state; });
    Send(*m_agent, qvpeer::QuickCowTransaction(id++, qvpeer::CowRecord(kJob, 6, kSignature, 0, 0), {Pattern(16384, 1)}));
    if (c.trace) { EXPECT_TRUE(TraceHas(c.trace)) << c.state; }
    // One line in both rounds: the completed job writes it, and the failed job must not add a
    // second.
    EXPECT_EQ(TraceCount("we will scheduale a repair chain"), 1) << c.state;
  }
  EXPECT_TRUE(Blocks().empty());
  EXPECT_EQ(ChunksListed(), 0u);
}

TEST_F(DasIntakeTest, ContinuousRecordsAreCopiedFromByte512AndBadOnesRefused) {
  // 31 sectors of 512 bytes are 15872, which with the 512 bytes ahead of the data makes up the
  // 16384 of AllocMemSize.
  const qvpeer::Bytes data = Pattern(16384 - 512, 9);
  Send(*m_agent, {qvpeer::ContinuousFrame(ContinuousText(0x53, kJob, 31, 16384), data),
                  qvpeer::ContinuousFrame(ContinuousText(0x52, kJob, 31, 16384))});
  std::vector<CONT_DATA_HEADER_def*> posted = SCS_S_TakePostedRecords();
  ASSERT_EQ(posted.size(), 2u);
  CONT_DATA_HEADER_def* r = posted[0];
  EXPECT_EQ(r->JOB, static_cast<INT>(kJob));
  EXPECT_EQ(r->DataID, 77);
  EXPECT_EQ(r->StartSector, 4096);
  EXPECT_EQ(r->LengthInSectors, 31);
  EXPECT_EQ(r->AllocMemSize, 16384);
  EXPECT_EQ(r->DiskID, kSignature);
  EXPECT_EQ(r->MsgID, 9);
  EXPECT_EQ(r->dwPeerAddress, AddressWord(m_agentAddress));
  ASSERT_NE(nullptr, r->pbData);
  EXPECT_EQ(0, memcmp(r->pbData, data.data(), 15872));
  EXPECT_EQ(nullptr, posted[1]->pbData);
  for (CONT_DATA_HEADER_def* p : posted) SCS_S_ReleaseContDataForComm(p);

  // Taken after the good records are released, so the later comparison shows that refused frames
  // leave no record held.
  const DWORD inUse = SCS_S_GetRecordsInUse();
  Send(*m_agent, {qvpeer::ContinuousFrame("Command[0x0]JOB[41]"),
                  qvpeer::ContinuousFrame(ContinuousText(0x53, kJob, 33, 16384), data),  // past AllocMemSize
                  qvpeer::ContinuousFrame(ContinuousText(0x53, kJob, 31, 16384), Pattern(100, 1)),  // past the bytes
                  qvpeer::ContinuousFrame(ContinuousText(0x53, 999, 31, 16384), data)});  // not the agent's job
  EXPECT_TRUE(TraceHas("Continuous : can't parse command"));
  EXPECT_TRUE(SCS_S_TakePostedRecords().empty());
  EXPECT_EQ(SCS_S_GetRecordsInUse(), inUse);

  Send(*m_agent, {qvpeer::ContinuousFrame("Command[0x300]JOB[41]")});
  EXPECT_TRUE(TraceHas("Got CONT_COMMAND_JOB_STOPPED for job [41]"));
  EXPECT_TRUE(m_agent->Connected());
}

TEST_F(DasIntakeTest, ContinuousCommandsGoToTheAddressConnectionOnly) {
  ASSERT_EQ(1, DAS_S_PostContinuousMessage(276, AddressWord(m_agentAddress), 0x1234567));
  ASSERT_TRUE(m_agent->WaitRequests(1, 5000));
  qvpeer::DiskRequest r = m_agent->Requests().back();
  EXPECT_EQ(r.id, 276u);
  EXPECT_EQ(qvpeer::GetBe32(&r.raw[12]), 0x1234567u);
  EXPECT_EQ(qvpeer::GetBe32(&r.raw[16]), 0xFFFFFFB3u);
  EXPECT_EQ(r.start, 0u);

  // Posting succeeds even for an address without a connection or an unknown command; the refusal
  // shows only in the trace. The final count of two requests proves that neither reached the
  // agent.
  ASSERT_EQ(1, DAS_S_PostContinuousMessage(277, AddressWord("127.0.0.250"), 1));
  EXPECT_TRUE(WaitFor([] { return TraceHas("DAS_SendContinuousData: Couldn't find a connection"); }, 5000));
  ASSERT_EQ(1, DAS_S_PostContinuousMessage(5, AddressWord(m_agentAddress), 1));
  EXPECT_TRUE(WaitFor([] { return TraceHas("DAS_SendContinuousData: Unsupported command"); }, 5000));
  ASSERT_EQ(1, DAS_S_PostContinuousMessage(768, AddressWord(m_agentAddress), kJob));
  ASSERT_TRUE(m_agent->WaitRequests(2, 5000));
  EXPECT_EQ(m_agent->Requests().back().id, 768u);
  EXPECT_EQ(m_agent->Requests().size(), 2u);
}

TEST_F(DasIntakeTest, FramesFromAnAgentThatIsNotTheJobsAreRefusedAndChangeNothing) {
  // This agent is discovered and connected like the first, but the job's list does not name it.
  // Being connected must not be enough to feed a job.
  qvpeer::DiskChannelAgent& other = StartAgent();
  qvpeer::Bytes stream = qvpeer::CowRecord(kJob, 5, kSignature, 0, 64);
  stream.resize(stream.size() + 230 + 40000, 0x11);
  std::vector<qvpeer::Bytes> frames = qvpeer::CowTransaction(qvpeer::kMarkerCow, 900, stream);
  for (const qvpeer::Bytes& f :
       qvpeer::QuickCowTransaction(901, qvpeer::CowRecord(kJob, 6, kSignature, 0, 0), {Pattern(16384, 1)}))
    frames.push_back(f);
  frames.push_back(qvpeer::CowChunk(qvpeer::kMarkerQuickCow, kJob, 3, {}));
  frames.push_back(qvpeer::ContinuousFrame(ContinuousText(0x53, kJob, 31, 16384), Pattern(16384 - 512, 1)));
  frames.push_back(qvpeer::ContinuousFrame("Command[0x300]JOB[41]"));
  Send(other, frames);
  // One refusal each for the copy-on-write transaction, the quick transaction, the finalising
  // frame, the continuous record and the stop command. The later chunks of a refused transaction
  // add no further line.
  EXPECT_EQ(TraceCount("not an agent of the job"), 5);
  EXPECT_TRUE(PostedData().empty());
  EXPECT_TRUE(SCS_S_TakePostedRecords().empty());
  EXPECT_TRUE(Blocks().empty());
  EXPECT_EQ(QuickState(), 0u);
  EXPECT_EQ(g_aborts.load(), 0);
  EXPECT_FALSE(TraceHas("DAS_RequestJobAbortOrRepair"));
  EXPECT_EQ(ChunksListed(), 0u);
  EXPECT_TRUE(other.Connected());
}

}  // namespace
