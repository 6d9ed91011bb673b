// Regular copy-on-write driven by test agents over the agent link: their
// notifications and preserved data reach the running synchroniser
// ("tCOWSync"), whose block reads are made over a volume database that the
// test registers over the agents' disks. The data mover's side is the
// test's: it takes the protected reads (0x512) and completes them with the
// live contents of the agent's image, and it keeps the blocks handed over to
// it (0x2100). Check points are posted by the test.
#include "AgentJobFixture.h"
#include "AgiFixture.h"
#include "TestAgentCowNotify.h"
#include "cow/CowReadsTest.h"

#include "cow/AgiCowData.h"
#include "cow/CowReads.h"
#include "cow/CowSignatures.h"
#include "cow/CowSync.h"
#include "datamover/DM.h"
#include "datamover/DmBlockIo.h"
#include "datamover/DmCow.h"
#include "datamover/DmPost.h"
#include "foundation/HashTable.h"
#include "foundation/SignatureList.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"
#include "volumes/FS.h"
#include "volumes/VmdbBuild.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

namespace {

constexpr DWORD kJob = 61;
constexpr DWORD kDisk = 0xD15C0011;  // agent A's disk: the simple volume at kBase
constexpr DWORD kVolume = 0xA1;
constexpr QWORD kBase = 128;
constexpr QWORD kVolumeSectors = 4096;
constexpr DWORD kRaidDisk[3] = {0xD15C0021, 0xD15C0022, 0xD15C0023};  // agent B's disks
constexpr QWORD kRaidStart = 5000;  // units of 128 sectors; row 0's parity is on the third disk
constexpr DWORD kDiskSectors = 8192;
constexpr DWORD kBlockSectors = 32;
constexpr DWORD kBlocksInMegablock = 8192;

// What the data mover got: the protected reads, the blocks handed over, the aborts.
struct DataMoverSide {
  std::mutex lock;
  std::vector<DM_COW_PROTECTED_READ_PAYLOAD_def> reads;   // not yet completed
  std::map<QWORD, std::vector<qvpeer::Bytes>> blocks;      // by block number, in arrival order
  std::atomic<int> aborts{0};
};
DataMoverSide& Dm() {
  static DataMoverSide& d = *new DataMoverSide;
  return d;
}

int OnProtectedRead(DM_MESSAGE_def* m) {
  DM_COW_PROTECTED_READ_PAYLOAD_def p;
  memcpy(&p, m->abPayload, sizeof p);
  std::lock_guard<std::mutex> g(Dm().lock);
  Dm().reads.push_back(p);
  return 1;
}
int OnCowBlock(DM_MESSAGE_def* m) {
  DM_COW_DATA_PAYLOAD_def p;
  memcpy(&p, m->abPayload, sizeof p);
  {
    std::lock_guard<std::mutex> g(Dm().lock);
    Dm().blocks[QWORD{p.psBlock->dwMegablock} * kBlocksInMegablock + p.psBlock->dwBlock].emplace_back(
        p.psBlock->pbData, p.psBlock->pbData + kBlockSectors * 512);
  }
  DM_COW_FreeMemoryForAgentCOWBlock(p.psBlock);
  return 1;
}
int OnAbort(DM_MESSAGE_def*) {
  Dm().aborts.fetch_add(1);
  return 1;
}
int Ignore(DM_MESSAGE_def*) { return 1; }
// The volume database is the test's: rebuilds after agent reports are left undone.
int KeepVolumeDatabase(DWORD, QWORD) { return 1; }

qvpeer::Bytes Pattern(uint32_t sectors, uint8_t seed) {
  qvpeer::Bytes b(sectors * 512);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed * 37 + i * 3 + i / 511);
  return b;
}

class CowScriptTest : public AgiTest {
 protected:
  template <class F>
  static void Queue(F f) {
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    f();
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  }
  template <class F>
  static auto WithJob(F f) {
    M_SemaphoreTake(hCowJobListsSemaphore);
    auto r = f(FindMatchingJobInList(kJob));
    M_SemaphoreGive(hCowJobListsSemaphore);
    return r;
  }

  void SetUp() override {
    AgiTest::SetUp();
    InitTestJobQueues();
    ASSERT_EQ(1, MEM_S_Init());
    ASSERT_EQ(1, VM_S_Init());
    ASSERT_EQ(1, HASH_InitializeHashModule());
    ASSERT_EQ(1, FSInitialize());
    FS_S_SetDiskManagerHook(KeepVolumeDatabase);
    ASSERT_EQ(1, DM_S_Init());
    {
      std::lock_guard<std::mutex> g(Dm().lock);
      Dm().reads.clear();
      Dm().blocks.clear();
    }
    Dm().aborts = 0;
    ASSERT_EQ(1, DM_S_RegisterHandler(DM_EXECUTION_JOB_JOB_ABORT, OnAbort));
    ASSERT_EQ(1, DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_PROTECTED_READ_BLOCK, OnProtectedRead));
    ASSERT_EQ(1, DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_COW_BLOCK_DATA, OnCowBlock));
    ASSERT_EQ(1, DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_START_COW_REPLY, Ignore));
    ASSERT_EQ(1, SignaturesList_S_Init());
    ASSERT_EQ(1, COW_SYNC_S_Init());
    m_dataInUse = msCOWDataMemPool.iInUse;
    m_blocksInUse = DM_sStorageBlocksMemoryPool.iInUse;

    InitTestJob(m_job, kJob);
    m_a = &StartAgent({kDisk}, kDisk);
    m_b = &StartAgent({kRaidDisk[0], kRaidDisk[1], kRaidDisk[2]}, kRaidDisk[2]);
    for (Peer* p : {m_a, m_b}) {
      p->entry.dwAgentID = p->id;
      InsertTailList(&m_job.sAgentsList, &p->entry.sListEntry);
    }
    Queue([&] { JOB_S_InsertActiveJob(&m_job); });

    // The simple volume on agent A's disk, and a RAID-5 volume over agent B's three disks.
    VM_S_SuspendUpdate();
    vmdb_build::Reset();
    VMDB_VOLUME* v = vmdb_build::Volume(kVolume, kVolumeSectors, VMDB_VOLUME_TYPE_UNFORMATTED);
    vmdb_build::Partition(vmdb_build::Component(v, VMDB_COMPONENT_TYPE_BASIC), vmdb_build::Disk(40, kDisk), kBase,
                          kVolumeSectors);
    ASSERT_EQ(1, FS_AddPhysicalVolume(v, nullptr));
    VMDB_VOLUME* raid = vmdb_build::Volume(0xB2, 2048, VMDB_VOLUME_TYPE_UNFORMATTED);
    VMDB_COMPONENT* c = vmdb_build::Component(raid, VMDB_COMPONENT_TYPE_RAID5, 128, 3, 3);
    for (DWORD col = 0; col < 3; ++col)
      vmdb_build::Partition(c, vmdb_build::Disk(41 + col, kRaidDisk[col]), kRaidStart, 1024, 0, col);
    ASSERT_EQ(1, FS_AddPhysicalVolume(raid, nullptr));
    VM_S_ResumeUpdate();

    ASSERT_EQ(1, COW_READS_TEST_StartCow(kJob, nullptr, kVolumeSectors));
    // The agents have confirmed a refine beyond every block (the refine
    // exchange is not part of these scripts).
    WithJob([](COW_JOB_def* j) {
      j->qwLastAgentRefineStart = 1ull << 40;
      j->qwLastAgentRefineLength = 100;
      return 0;
    });
    for (Peer* p : {m_a, m_b}) p->peer->StartSnapshot(kJob);
    m_original = m_a->peer->Image();
  }

  void TearDown() override {
    if (HasFailure() && getenv("COW_SCRIPT_TRACE"))
      for (const std::string& l : TraceLines()) printf("%s\n", l.c_str());
    for (auto& p : m_peers) p->peer->Stop();
    COW_SYNC_S_Stop();
    // Reads the test never completed: the data mover reports them failed.
    std::vector<DM_COW_PROTECTED_READ_PAYLOAD_def> open;
    {
      std::lock_guard<std::mutex> g(Dm().lock);
      open.swap(Dm().reads);
    }
    for (const auto& p : open) p.pfnCompletion(DM_COW_PROTECTED_READ_FAILED, p.pvCompletionArgument);
    DM_S_Stop();
    for (DWORD c : {DM_EXECUTION_JOB_JOB_ABORT, DM_EXECUTION_JOB_AGENT_START_COW_REPLY}) DM_S_RegisterHandler(c, nullptr);
    DM_COW_S_RegisterHandlers();
    Queue([&] { JOB_S_RemoveJobFromQueues(&m_job); });
    m_agents.clear();  // the links' readers stop before their peers go
    m_peers.clear();
    AgiTest::TearDown();
    AGI_COW_S_ReleasePending(0);
    COW_SYNC_S_ClearPostedMessages();
    FS_S_SetDiskManagerHook(nullptr);
    FS_S_Stop();
    vmdb_build::Reset();
    EXPECT_EQ(m_dataInUse, msCOWDataMemPool.iInUse);
    EXPECT_EQ(m_blocksInUse, DM_sStorageBlocksMemoryPool.iInUse);
    EXPECT_EQ(0, msSingleCOWSignature.iInUse);
    EXPECT_EQ(0, msReadBlockSignaturesList.iInUse);
  }

  struct Peer {
    DWORD id = 0;
    qvpeer::TestAgent* link = nullptr;
    std::unique_ptr<qvpeer::CowNotifyPeer> peer;
    JOB_AGENT_INFO_def entry{};
  };
  // A discovered test agent with the disks, its copy-on-write side on one of them.
  Peer& StartAgent(std::vector<DWORD> disks, DWORD cowDisk) {
    qvpeer::DiscoveryProfile profile;
    for (DWORD s : disks) {
      qvpeer::DiscoveryDisk d;
      d.signature = s;
      d.sectors = kDiskSectors;
      d.name = "disk" + std::to_string(profile.disks.size());
      profile.disks.push_back(d);
    }
    Agent& a = Connect(profile);
    EXPECT_NE(nullptr, Discovered(a.address));
    auto p = std::make_unique<Peer>();
    p->id = AgentIdOf(a.address);
    p->link = a.link.get();
    p->peer = std::make_unique<qvpeer::CowNotifyPeer>(*a.link, cowDisk, kDiskSectors);
    m_peers.push_back(std::move(p));
    return *m_peers.back();
  }

  // Agent A writes n sectors at a logical sector of the simple volume.
  uint32_t Write(QWORD logical, uint32_t n, uint8_t seed, int parts = 1) {
    return m_a->peer->Write(kBase + logical, Pattern(n, seed), parts);
  }
  // The protected reads waiting in the data mover, once there are n.
  static bool WaitReads(size_t n) {
    const bool ok = WaitFor([&] {
      std::lock_guard<std::mutex> g(Dm().lock);
      return Dm().reads.size() >= n;
    }, 5000);
    return ok;
  }
  static size_t OpenReads() {
    std::lock_guard<std::mutex> g(Dm().lock);
    return Dm().reads.size();
  }
  // The data mover reads the block from the live volume (agent A's image now)
  // and completes the read; the synchroniser has handled the completion.
  void CompleteRead(QWORD block) {
    DM_COW_PROTECTED_READ_PAYLOAD_def p{};
    {
      std::lock_guard<std::mutex> g(Dm().lock);
      auto it = std::find_if(Dm().reads.begin(), Dm().reads.end(),
                             [&](const DM_COW_PROTECTED_READ_PAYLOAD_def& r) { return r.qwBlockNumber == block; });
      ASSERT_NE(it, Dm().reads.end()) << "no protected read of block " << block;
      p = *it;
      Dm().reads.erase(it);
    }
    EXPECT_EQ(kJob, p.dwJobID);
    const qvpeer::Bytes live = m_a->peer->Sectors(kBase + block * kBlockSectors, kBlockSectors);
    memcpy(p.pbBuffer, live.data(), live.size());
    auto* r = static_cast<COW_DATA*>(p.pvCompletionArgument);
    p.pfnCompletion(0, r);
    ASSERT_TRUE(WaitFor([&] { return WithJob([&](COW_JOB_def*) { return (r->eFlags & COW_FLAG_DISK_READ_COMPLETED) != 0; }); },
                        5000));
  }
  // One check point, handled.
  void Checkpoint() {
    const DWORD before = WithJob([](COW_JOB_def* j) { return j->dwCheckPoints; });
    ASSERT_EQ(1, COW_SYNC_S_AddMessage(COW_CHECKPOINT_MESSAGE, nullptr, kJob, COW_SYNC_NO_VALUE));
    ASSERT_TRUE(WaitFor([&] { return WithJob([](COW_JOB_def* j) { return j->dwCheckPoints; }) == before + 1; }, 5000));
  }
  // The server's commands of a kind that agent A received.
  std::vector<qvpeer::CowServerCommand> Got(uint32_t kind, Peer* p = nullptr) {
    std::vector<qvpeer::CowServerCommand> out;
    for (const qvpeer::CowServerCommand& c : (p ? p : m_a)->peer->Received())
      if (c.kind == kind) out.push_back(c);
    return out;
  }
  // The blocks handed to the data mover (0x2100 comes a second late), once there are n.
  std::map<QWORD, std::vector<qvpeer::Bytes>> Blocks(size_t n) {
    WaitFor([&] {
      std::lock_guard<std::mutex> g(Dm().lock);
      size_t k = 0;
      for (const auto& [b, v] : Dm().blocks) k += v.size();
      return k >= n;
    }, 10000);
    std::lock_guard<std::mutex> g(Dm().lock);
    return Dm().blocks;
  }
  qvpeer::Bytes OriginalBlock(QWORD block) const {
    const auto at = m_original.begin() + static_cast<long>((kBase + block * kBlockSectors) * 512);
    return qvpeer::Bytes(at, at + kBlockSectors * 512);
  }
  // The reads of one of the job's lists.
  std::vector<COW_DATA*> Reads(LIST_ENTRY COW_JOB_def::*list) {
    return WithJob([&](COW_JOB_def* j) { return COW_READS_TEST_ReadsOf(j, list); });
  }
  // The slots of a read that hold a READ signature.
  std::vector<int> ReadSlots(COW_DATA* r) {
    return WithJob([&](COW_JOB_def*) {
      std::vector<int> out;
      for (int i = 0; i < static_cast<int>(COW_SIGNATURE_SLOTS); ++i)
        if (!IsListEmpty(&r->psSignatures->asSlots[i].sRead)) out.push_back(i);
      return out;
    });
  }
  bool WaitTrace(const std::string& text) {
    return WaitFor([&] { return TraceHas(text); }, 5000);
  }

  JOB_RECORD_def m_job{};
  Peer* m_a = nullptr;
  Peer* m_b = nullptr;
  std::vector<std::unique_ptr<Peer>> m_peers;
  qvpeer::Bytes m_original;
  INT m_dataInUse = 0, m_blocksInUse = 0;
};

// Two writes of consecutive sectors of one block under two COW IDs (the
// second in three parts) make one read and, after three check points, two
// data requests; the preserved sectors patched into the live block give the
// block as it was, and both notifications are discarded afterwards.
TEST_F(CowScriptTest, TwoCowIdsOnOneBlockGiveOneReadTwoRequestsAndTheFormerBlock) {
  const uint32_t first = Write(68, 2, 1);
  ASSERT_TRUE(m_a->peer->WaitReceived(0x110, 1, 5000));
  const uint32_t second = Write(70, 3, 2, 3);
  ASSERT_TRUE(m_a->peer->WaitReceived(0x110, 2, 5000));
  ASSERT_TRUE(WaitReads(1));
  ASSERT_TRUE(WaitFor([&] { return WithJob([](COW_JOB_def* j) { return j->dwClientNotifications; }) == 2u; }, 5000));
  EXPECT_EQ(1u, OpenReads());
  CompleteRead(2);
  for (int cp = 1; cp <= 3; ++cp) {
    EXPECT_TRUE(Got(0x200).empty()) << "before check point " << cp;
    Checkpoint();
  }
  ASSERT_TRUE(m_a->peer->WaitReceived(0x200, 2, 5000));
  const std::vector<qvpeer::CowServerCommand> accepts = Got(0x200);
  ASSERT_EQ(2u, accepts.size());
  EXPECT_EQ(first, accepts[0].cow);
  EXPECT_EQ(kBase + 68, accepts[0].start);
  EXPECT_EQ(2u, accepts[0].length);
  EXPECT_EQ(second, accepts[1].cow);
  EXPECT_EQ(kBase + 70, accepts[1].start);
  EXPECT_EQ(3u, accepts[1].length);
  EXPECT_EQ(accepts[0].readID, accepts[1].readID);

  const auto blocks = Blocks(1);
  ASSERT_EQ(1u, blocks.count(2));
  ASSERT_EQ(1u, blocks.at(2).size());
  EXPECT_TRUE(blocks.at(2)[0] == OriginalBlock(2));
  ASSERT_TRUE(m_a->peer->WaitReceived(0x300, 2, 5000));
  EXPECT_EQ(0u, m_a->peer->PreservedSectors());
  EXPECT_TRUE(Reads(&COW_JOB_def::sWaitingForAgentResponseList).empty());
  EXPECT_EQ(0, Dm().aborts.load());
}

// A write across two 16 KB blocks makes two reads, each with the signatures
// of its own sectors only; each block gets back its own former sectors.
TEST_F(CowScriptTest, AWriteSpanningTwoBlocksGivesTwoReadsWithTheirOwnSectorsSignatures) {
  Write(30, 4, 3);
  ASSERT_TRUE(WaitReads(2));
  std::vector<COW_DATA*> reads = Reads(&COW_JOB_def::sNewCOWDataList);
  ASSERT_EQ(2u, reads.size());
  std::sort(reads.begin(), reads.end(), [](COW_DATA* x, COW_DATA* y) { return x->qwStartSector < y->qwStartSector; });
  EXPECT_EQ(0u, reads[0]->qwStartSector);
  EXPECT_EQ(32u, reads[1]->qwStartSector);
  EXPECT_EQ((std::vector<int>{30, 31}), ReadSlots(reads[0]));
  EXPECT_EQ((std::vector<int>{0, 1}), ReadSlots(reads[1]));
  CompleteRead(0);
  CompleteRead(1);
  for (int cp = 0; cp < 3; ++cp) Checkpoint();
  ASSERT_TRUE(m_a->peer->WaitReceived(0x200, 2, 5000));
  std::vector<qvpeer::CowServerCommand> accepts = Got(0x200);
  std::sort(accepts.begin(), accepts.end(), [](const auto& x, const auto& y) { return x.start < y.start; });
  EXPECT_EQ(kBase + 30, accepts[0].start);
  EXPECT_EQ(2u, accepts[0].length);
  EXPECT_EQ(kBase + 32, accepts[1].start);
  EXPECT_EQ(2u, accepts[1].length);
  EXPECT_NE(accepts[0].readID, accepts[1].readID);
  const auto blocks = Blocks(2);
  for (QWORD b : {0, 1}) {
    ASSERT_EQ(1u, blocks.count(b)) << b;
    EXPECT_TRUE(blocks.at(b).back() == OriginalBlock(b)) << b;
  }
}

// A read completed before the first check point moves to the agents at the
// third; one completed after it not before the sixth.
TEST_F(CowScriptTest, AReadCompletedBeforeTheFirstCheckPointMovesAtTheThirdOneAfterItAtTheSixth) {
  const uint32_t early = Write(100, 1, 4);  // block 3
  const uint32_t late = Write(200, 1, 5);   // block 6
  ASSERT_TRUE(WaitReads(2));
  CompleteRead(3);
  Checkpoint();
  CompleteRead(6);
  std::map<int, std::vector<uint32_t>> acceptedAt;
  size_t seen = 0;
  for (int cp = 2; cp <= 6; ++cp) {
    Checkpoint();
    if (cp == 3 || cp == 6) { ASSERT_TRUE(m_a->peer->WaitReceived(0x200, seen + 1, 5000)) << cp; }
    const std::vector<qvpeer::CowServerCommand> accepts = Got(0x200);
    for (; seen < accepts.size(); ++seen) acceptedAt[cp].push_back(accepts[seen].cow);
  }
  EXPECT_EQ((std::map<int, std::vector<uint32_t>>{{3, {early}}, {6, {late}}}), acceptedAt);
  Blocks(2);
}

// While a read waits for the agent's data, a new write to its block makes a
// second read, which goes its own way; data whose first sector maps outside
// the first read is refused (its job is aborted with 1033), and that read
// keeps waiting.
TEST_F(CowScriptTest, AWriteToABlockWaitingForAgentDataMakesASecondReadAndDataOutsideTheReadIsRefused) {
  m_a->peer->SetDataBehaviour({0, false, true});  // the agent's answers are sent by hand
  const qvpeer::Bytes former = m_a->peer->Sectors(kBase + 260, 2);
  const uint32_t cow = Write(260, 2, 6);  // block 8
  ASSERT_TRUE(WaitReads(1));
  CompleteRead(8);
  for (int cp = 0; cp < 3; ++cp) Checkpoint();
  ASSERT_TRUE(m_a->peer->WaitReceived(0x200, 1, 5000));
  const qvpeer::CowServerCommand accept = Got(0x200)[0];
  ASSERT_EQ(1u, Reads(&COW_JOB_def::sWaitingForAgentResponseList).size());

  // Block 9's sectors for block 8's read.
  ASSERT_TRUE(m_a->peer->SendData(kJob, cow, accept.readID, kBase + 290, 2, former));
  ASSERT_TRUE(WaitTrace("ReceiveAgentData: Sector is out of range"));
  EXPECT_EQ(1u, Reads(&COW_JOB_def::sWaitingForAgentResponseList).size());
  EXPECT_TRUE(WaitFor([&] {
    INT reason;
    Queue([&] { reason = m_job.iAbortReason; });
    return reason == 1033;
  }, 5000));

  const qvpeer::Bytes secondFormer = m_a->peer->Sectors(kBase + 262, 1);
  const uint32_t second = Write(262, 1, 7);
  ASSERT_TRUE(WaitReads(1));
  ASSERT_EQ(1u, Reads(&COW_JOB_def::sNewCOWDataList).size());
  EXPECT_EQ(1u, Reads(&COW_JOB_def::sWaitingForAgentResponseList).size());
  const qvpeer::Bytes live = m_a->peer->Sectors(kBase + 256, 32);
  CompleteRead(8);
  for (int cp = 0; cp < 3; ++cp) Checkpoint();
  ASSERT_TRUE(m_a->peer->WaitReceived(0x200, 2, 5000));
  const qvpeer::CowServerCommand secondAccept = Got(0x200)[1];
  EXPECT_EQ(second, secondAccept.cow);
  EXPECT_EQ(kBase + 262, secondAccept.start);
  EXPECT_EQ(1u, secondAccept.length);
  EXPECT_NE(accept.readID, secondAccept.readID);
  ASSERT_TRUE(m_a->peer->SendData(kJob, second, secondAccept.readID, kBase + 262, 1, secondFormer));

  const auto blocks = Blocks(1);
  ASSERT_EQ(1u, blocks.count(8));
  qvpeer::Bytes expected = live;
  memcpy(expected.data() + 6 * 512, secondFormer.data(), secondFormer.size());
  EXPECT_TRUE(blocks.at(8)[0] == expected) << "the second read's block with its own preserved sector";
  // The first read still waits for its sectors.
  const std::vector<COW_DATA*> waiting = Reads(&COW_JOB_def::sWaitingForAgentResponseList);
  ASSERT_EQ(1u, waiting.size());
  EXPECT_EQ(accept.readID, WithJob([&](COW_JOB_def*) { return waiting[0]->dwID; }));
}

// A write to a range of RAID-5 parity is discarded at once, without a read.
TEST_F(CowScriptTest, AWriteInRaid5ParityIsDiscardedAtOnceWithoutARead) {
  const uint32_t cow = m_b->peer->Write(kRaidStart + 10, Pattern(4, 8));
  ASSERT_TRUE(m_b->peer->WaitReceived(0x300, 1, 5000));
  const qvpeer::CowServerCommand discard = Got(0x300, m_b)[0];
  EXPECT_EQ(cow, discard.cow);
  EXPECT_EQ(kJob, discard.job);
  EXPECT_EQ(kRaidStart + 10, discard.start);
  EXPECT_EQ(4u, discard.length);
  EXPECT_EQ(0u, m_b->peer->PreservedSectors());
  EXPECT_EQ(0u, OpenReads());
  EXPECT_TRUE(Reads(&COW_JOB_def::sNewCOWDataList).empty());
}

// The parts of a notification that an agent leaves waiting are dropped when
// it disconnects.
TEST_F(CowScriptTest, PendingPartsOfAnAgentThatDisconnectsAreDropped) {
  qvpeer::CowNotifyPart part;
  part.job = kJob;
  part.cow = 0x801;
  part.disk = kDisk;
  part.readStart = part.writeStart = kBase + 10;
  part.readLength = part.writeLength = 2;
  part.first = true;
  part.last = false;
  part.signatures = {1, 2, 3, 4};
  ASSERT_TRUE(m_a->peer->SendPart(part));
  ASSERT_TRUE(m_b->peer->SendPart(part));
  ASSERT_TRUE(WaitFor([] { return Locked([] { return AGI_COW_S_PendingCount(0); }) == 2u; }, 5000));
  const DWORD a = m_a->id, b = m_b->id;
  m_a->peer->Stop();
  m_a->link->Close();
  EXPECT_TRUE(WaitFor([&] { return Locked([&] { return AGI_COW_S_PendingCount(a); }) == 0u; }, 5000));
  EXPECT_EQ(1u, Locked([&] { return AGI_COW_S_PendingCount(b); }));
}

}  // namespace
